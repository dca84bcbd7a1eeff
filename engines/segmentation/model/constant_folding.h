// Constants a model stores in another form than the runners read: float16 weights
// behind DEQUANTIZE become float32 constants at load.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace engines::segmentation {

// The float32 value of an IEEE 754 half-precision number.
float halfToFloat(std::uint16_t h);

// The float32 values of `halves` (little-endian float16, two bytes each).
std::vector<float> float16Constant(std::span<const std::uint8_t> halves);

}  // namespace engines::segmentation
