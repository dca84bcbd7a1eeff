// Products of many rows of 32-bit activations with 8-bit weights (WeightFormat::q8) on
// integers: each row of x is put into blocks of kEightBitBlock, like the weights, in 8
// bits (scale = largest magnitude / 127) or 16 bits (/ 32767), values rounded to
// nearest; each block's dot products are summed exactly on 32-bit integers, then scaled
// by both blocks' scales and summed in floats. The integer sums run on VNNI, on 512-bit
// registers with AVX512-VNNI or 256-bit ones with AVX-VNNI, chosen at run time: 8-bit
// activations on vpdpbusd (unsigned × signed bytes, so they are stored offset by 128 and
// the offset's share is taken off again), 16-bit ones on vpdpwssd with the weights widened
// to 16 bits. A plain form gives the same sums on any processor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engines/speech/ops/processor_features.h"
#include "engines/speech/ops/weight_matrix.h"

namespace engines::speech {

enum class IntegerUnit { plain, avxVnni, avx512Vnni };

// The fastest unit of a processor with `features`.
IntegerUnit integerUnitFor(const ProcessorFeatures& features);

// Output columns one tile of the unit computes at a time; a band given to
// multiplyQuantised() starts at a multiple of it.
int integerTileColumns(IntegerUnit unit);

enum class ActivationBits { eight, sixteen };

// Rows of activations in blocks of 8 or 16 bits.
struct QuantisedRows {
    int rows = 0;
    int cols = 0;
    ActivationBits bits = ActivationBits::eight;
    std::vector<std::uint8_t> bytes;   // eight: [rows × cols], each value + 128
    std::vector<std::int16_t> halves;  // sixteen: [rows × cols]
    std::vector<float> scales;         // [rows × cols / kEightBitBlock]

    // Sized for x[rows × cols] (cols a multiple of kEightBitBlock); keeps its storage.
    void resize(int rows, int cols, ActivationBits bits);
};

// Rows [first, last) of x[rows × cols] into `q`, which has been resized for x.
void quantiseActivations(const float* x, std::size_t first, std::size_t last, QuantisedRows& q);

// y[r·ldy + o] = Σ_blocks x̂_r · ŵ_o + bias[o] (bias may be null) for every row r of `x`
// and every weight row o in [first, last), `w` being q8 with w.cols == x.cols.
void multiplyQuantised(IntegerUnit unit, const QuantisedRows& x, const WeightMatrix& w, int first,
                       int last, const float* bias, float* y, int ldy);

}  // namespace engines::speech
