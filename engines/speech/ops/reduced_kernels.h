// The loops over weights kept in 16 or 8 bits (see weight_matrix.h): turning them into
// the 8-bit form at load, back into floats for a matrix product, and multiplying a few
// rows of 32-bit activations by them directly. Each has a vector form for processors
// with AVX2, FMA and F16C (chosen at run time) and a plain form for the others; both
// give the same quantised values, and products that differ only in rounding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engines/speech/ops/weight_matrix.h"

namespace engines::speech {

// IEEE half precision to single precision, exactly (subnormals and infinities included).
float halfToFloat(std::uint16_t half);

// Whether this processor runs the vector forms.
bool hasVectorUnit();

// The 8-bit form of `rows` rows of `cols` 32-bit floats (`from` f32) or halves (`from`
// f16) at `values`; `cols` is a multiple of kEightBitBlock. Each block's scale is its
// largest magnitude / 127, each integer the value / scale rounded to nearest (ties to
// even); a block of zeros has scale 0. Writes quants[rows·cols] and
// scales[rows · cols / kEightBitBlock]. Returns false, leaving them unspecified, when a
// value is not a finite number.
bool quantiseRows(WeightFormat from, const void* values, std::size_t rows, int cols,
                  std::int8_t* quants, float* scales);

// Rows [first, last) of `w` as floats, into out[(last − first) × w.cols].
void expandRows(const WeightMatrix& w, int first, int last, float* out);

// For each of the `xRows` rows r of x[xRows × w.cols] (1 to 4) and each weight row o in
// [first, last): y[r·ldy + o] = x_r · w_o + bias[o] (bias may be null).
void multiplyFewRows(const WeightMatrix& w, int first, int last, const float* x, int xRows,
                     const float* bias, float* y, int ldy);

// The plain forms, for tests that hold the vector forms to them.
namespace plain {
bool quantiseRows(WeightFormat from, const void* values, std::size_t rows, int cols,
                  std::int8_t* quants, float* scales);
void expandRows(const WeightMatrix& w, int first, int last, float* out);
void multiplyFewRows(const WeightMatrix& w, int first, int last, const float* x, int xRows,
                     const float* bias, float* y, int ldy);
}  // namespace plain

// The AVX2 form of multiplyFewRows, which processors with AVX-512 run on 512-bit registers
// with 8-bit weights, bit for bit the same: for tests that hold the one to the other.
namespace avx2 {
void multiplyFewRows(const WeightMatrix& w, int first, int last, const float* x, int xRows,
                     const float* bias, float* y, int ldy);
}  // namespace avx2

}  // namespace engines::speech
