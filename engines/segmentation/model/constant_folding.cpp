#include "engines/segmentation/model/constant_folding.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace engines::segmentation {

float halfToFloat(std::uint16_t h) {
    std::uint32_t sign = (h >> 15) & 1u;
    std::uint32_t exponent = (h >> 10) & 0x1fu;
    std::uint32_t mantissa = h & 0x3ffu;
    float value;
    if (exponent == 0) {
        value = std::ldexp(static_cast<float>(mantissa), -24);
    } else if (exponent == 31) {
        value = mantissa == 0 ? std::numeric_limits<float>::infinity()
                              : std::numeric_limits<float>::quiet_NaN();
    } else {
        value = std::ldexp(static_cast<float>(mantissa | 0x400u), static_cast<int>(exponent) - 25);
    }
    return sign ? -value : value;
}

std::vector<float> float16Constant(std::span<const std::uint8_t> halves) {
    std::vector<float> values(halves.size() / 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint16_t h;
        std::memcpy(&h, halves.data() + 2 * i, 2);
        values[i] = halfToFloat(h);
    }
    return values;
}

}  // namespace engines::segmentation
