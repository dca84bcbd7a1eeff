#include "normalization.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace platform::unicode {

std::string toNfc(std::string_view utf8) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    std::string out;
    if (U_FAILURE(status) || nfc == nullptr) {
        // ICU's data is built in; without it, fall back to the text's own form.
        text.toUTF8String(out);
        return out;
    }
    const icu::UnicodeString normalized = nfc->normalize(text, status);
    (U_FAILURE(status) ? text : normalized).toUTF8String(out);
    return out;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    return a == b || toNfc(a) == toNfc(b);
}

}  // namespace platform::unicode
