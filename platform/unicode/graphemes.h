// User-perceived characters: extended grapheme clusters as UAX #29 defines them.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace platform::unicode {

// Offsets, in UTF-16 code units, at which the grapheme clusters of `text` begin, in order
// (empty for the empty string).
std::vector<std::size_t> graphemeClusterStarts(std::u16string_view text);

// Number of extended grapheme clusters in `text`.
std::size_t graphemeClusterCount(std::u16string_view text);

}  // namespace platform::unicode
