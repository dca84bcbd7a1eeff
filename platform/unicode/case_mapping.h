// Case mapping.
#pragma once

#include <string>
#include <string_view>

namespace platform::unicode {

// The full upper-case mapping, the same in every locale (so "ß" becomes "SS" and
// "i" becomes "I" even where the language says otherwise).
std::u16string toUpperFull(std::u16string_view text);

}  // namespace platform::unicode
