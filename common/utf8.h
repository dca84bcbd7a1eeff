// UTF-8 validation shared by the JSON writer and reader.
#pragma once

#include <cstddef>
#include <string_view>

namespace common {

// Length of the well-formed UTF-8 sequence starting at text[at], or 0 when the bytes
// there are not one (overlong forms, surrogates and code points above U+10FFFF are
// rejected).
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);

bool isValidUtf8(std::string_view text);

}  // namespace common
