#include "utf16.h"

#include <unicode/unistr.h>

namespace platform::unicode {

std::u16string toUtf16(std::string_view utf8) {
    const icu::UnicodeString s = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
    return std::u16string(s.getBuffer(), static_cast<std::size_t>(s.length()));
}

std::string toUtf8(std::u16string_view utf16) {
    const icu::UnicodeString s(utf16.data(), static_cast<std::int32_t>(utf16.size()));
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace platform::unicode
