#include "white_space.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include "graphemes.h"

namespace platform::unicode {

namespace {

char32_t scalarAt(std::u16string_view text, std::size_t at) {
    UChar32 c = 0;
    std::size_t i = at;
    U16_NEXT(text.data(), i, text.size(), c);
    return static_cast<char32_t>(c);
}

}  // namespace

bool containsWhiteSpaceCharacter(std::u16string_view text) {
    for (const std::size_t at : graphemeClusterStarts(text)) {
        if (u_hasBinaryProperty(static_cast<UChar32>(scalarAt(text, at)), UCHAR_WHITE_SPACE)) {
            return true;
        }
    }
    return false;
}

bool isWhitespaceOrNewline(char32_t c) {
    if (c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85) {
        return true;
    }
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

std::u16string_view trimmedWhitespaceAndNewlines(std::u16string_view text) {
    // Every member of the set lies in the BMP, so a surrogate code unit never matches
    // and trimming one code unit at a time is trimming one scalar at a time.
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isWhitespaceOrNewline(text[begin])) {
        ++begin;
    }
    while (end > begin && isWhitespaceOrNewline(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

}  // namespace platform::unicode
