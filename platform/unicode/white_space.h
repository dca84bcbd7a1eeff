// Unicode whitespace classes used when reading recognised text.
#pragma once

#include <string_view>

namespace platform::unicode {

// Whether some character (grapheme cluster) of `text` begins with a scalar that has the
// Unicode White_Space property. Newlines count.
bool containsWhiteSpaceCharacter(std::u16string_view text);

// Whether `c` belongs to the whitespace-and-newline trimming set: the space separators
// (Zs), the line and paragraph separators (Zl, Zp), tab, U+000A to U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t c);

// `text` without leading and trailing code points of the whitespace-and-newline set;
// inner characters are untouched. Returns a view into `text`.
std::u16string_view trimmedWhitespaceAndNewlines(std::u16string_view text);

}  // namespace platform::unicode
