// A weight matrix [rows × cols], row-major, in one of the forms it is kept in: 32-bit
// floats, 16-bit IEEE halves as the model file publishes them, or 8-bit integers in
// blocks of kEightBitBlock along each row, each block with a 32-bit scale of its own
// (value = scale · integer).
#pragma once

#include <cstddef>
#include <cstdint>

namespace engines::speech {

enum class WeightFormat { f32, f16, q8 };

// Elements of a row that share one scale in the 8-bit form.
inline constexpr int kEightBitBlock = 32;

struct WeightMatrix {
    WeightFormat format = WeightFormat::f32;
    int rows = 0;
    int cols = 0;
    // f32: float[rows·cols]; f16: std::uint16_t[rows·cols]; q8: std::int8_t[rows·cols].
    const void* values = nullptr;
    // q8 only: float[rows · cols / kEightBitBlock], row by row.
    const float* scales = nullptr;

    static WeightMatrix ofFloats(const float* values, int rows, int cols) {
        return {WeightFormat::f32, rows, cols, values, nullptr};
    }
    std::size_t blocksPerRow() const { return static_cast<std::size_t>(cols) / kEightBitBlock; }
};

}  // namespace engines::speech
