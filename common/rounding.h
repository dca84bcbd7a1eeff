// Rounding half away from zero: the rule wherever a double becomes an integer or a
// shorter decimal.
#pragma once

#include <cmath>

namespace common {

// std::round rounds halves away from zero; named here so callers say which rule they use.
inline double roundHalfAwayFromZero(double x) {
    return std::round(x);
}

}  // namespace common
