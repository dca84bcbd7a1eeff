// Reading a command-line argument as a C-locale floating-point number.
#pragma once

#include <optional>
#include <string_view>

namespace common {

// The whole text read as a C-locale floating-point number: optional sign, decimal or
// hexadecimal digits with optional fraction and exponent, or the infinity and
// not-a-number words. Empty text, leading whitespace or anything after the number
// gives nullopt. Out-of-range values give an infinity or zero as strtod does.
std::optional<double> parseCNumber(std::string_view text);

}  // namespace common
