// Unicode normalisation.
#pragma once

#include <string>
#include <string_view>

namespace platform::unicode {

// The NFC (canonical composition) form of `utf8`. Invalid UTF-8 sequences become U+FFFD
// before normalising.
std::string toNfc(std::string_view utf8);

// True when the two texts are canonically equivalent: their NFC forms are equal.
bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace platform::unicode
