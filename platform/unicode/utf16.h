// Conversions between UTF-8 and UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace platform::unicode {

// Invalid UTF-8 sequences become U+FFFD.
std::u16string toUtf16(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string toUtf8(std::u16string_view utf16);

}  // namespace platform::unicode
