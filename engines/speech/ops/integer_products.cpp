#include "engines/speech/ops/integer_products.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "engines/speech/ops/reduced_kernels.h"

namespace engines::speech {

namespace {

// vpdpbusd adds the products of four byte pairs into each 32-bit lane, so a tile's weights
// are laid out four consecutive elements of a column at a time: per block, for each of
// its 8 groups of 4 elements, the tile's columns side by side.
constexpr int kGroup = 4;
constexpr int kGroups = kEightBitBlock / kGroup;
// What the activations' offset of 128 adds to a block's integer sum: 128 · Σ weights.
constexpr std::int32_t kOffset = 128;

// One tile of weight columns, laid out for the kernels; columns past the matrix's last
// are zeros with scale 0.
struct Tile {
    int columns = 0;                   // the tile's width, its stored columns included
    std::vector<std::int8_t> bytes;    // [blocks][kGroups][columns][kGroup]
    std::vector<float> scales;         // [blocks][columns]
    std::vector<std::int32_t> starts;  // [blocks][columns]: −128 · Σ the block's weights

    Tile(int columns, std::size_t blocks)
        : columns(columns),
          bytes(blocks * static_cast<std::size_t>(columns) * kEightBitBlock),
          scales(blocks * static_cast<std::size_t>(columns)),
          starts(blocks * static_cast<std::size_t>(columns)) {}

    // Weight rows [first, first + stored) of w.
    void pack(const WeightMatrix& w, int first, int stored) {
        const std::size_t blocks = w.blocksPerRow();
        const auto* quants = static_cast<const std::int8_t*>(w.values);
        std::fill(bytes.begin(), bytes.end(), std::int8_t{0});
        std::fill(scales.begin(), scales.end(), 0.0f);
        std::fill(starts.begin(), starts.end(), 0);
        for (int j = 0; j < stored; ++j) {
            const std::size_t row = static_cast<std::size_t>(first + j);
            const std::int8_t* source = quants + row * static_cast<std::size_t>(w.cols);
            for (std::size_t b = 0; b < blocks; ++b) {
                const std::int8_t* block = source + b * kEightBitBlock;
                std::int32_t sum = 0;
                for (int i = 0; i < kEightBitBlock; ++i) {
                    sum += block[i];
                }
                const std::size_t at = b * static_cast<std::size_t>(columns) + j;
                scales[at] = w.scales[row * blocks + b];
                starts[at] = -kOffset * sum;
                for (int g = 0; g < kGroups; ++g) {
                    std::memcpy(&bytes[((b * kGroups + g) * columns + j) * kGroup],
                                block + g * kGroup, kGroup);
                }
            }
        }
    }
};

std::int32_t fourBytes(const std::uint8_t* at) {
    std::int32_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// ---- AVX512-VNNI: 32 columns (two registers of 16 lanes) by up to 6 rows -----------------

#define AVX512_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))

constexpr int kColumns512 = 32;
constexpr int kRows512 = 6;

template <int Rows>
AVX512_VNNI void tile512(const QuantisedRows& x, int row, const Tile& t, float* out) {
    const std::size_t cols = static_cast<std::size_t>(x.cols);
    const std::size_t blocks = cols / kEightBitBlock;
    const std::uint8_t* q = x.values.data() + static_cast<std::size_t>(row) * cols;
    const float* s = x.scales.data() + static_cast<std::size_t>(row) * blocks;
    __m512 sums[Rows][2];
    for (int r = 0; r < Rows; ++r) {
        sums[r][0] = sums[r][1] = _mm512_setzero_ps();
    }
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::int8_t* weights = t.bytes.data() + b * kColumns512 * kEightBitBlock;
        const __m512i start0 = _mm512_loadu_si512(t.starts.data() + b * kColumns512);
        const __m512i start1 = _mm512_loadu_si512(t.starts.data() + b * kColumns512 + 16);
        __m512i integers[Rows][2];
        for (int r = 0; r < Rows; ++r) {
            integers[r][0] = start0;
            integers[r][1] = start1;
        }
        for (int g = 0; g < kGroups; ++g) {
            const __m512i w0 = _mm512_loadu_si512(weights + g * kColumns512 * kGroup);
            const __m512i w1 = _mm512_loadu_si512(weights + g * kColumns512 * kGroup + 64);
            for (int r = 0; r < Rows; ++r) {
                const __m512i a =
                    _mm512_set1_epi32(fourBytes(q + r * cols + b * kEightBitBlock + g * kGroup));
                integers[r][0] = _mm512_dpbusd_epi32(integers[r][0], a, w0);
                integers[r][1] = _mm512_dpbusd_epi32(integers[r][1], a, w1);
            }
        }
        const __m512 scale0 = _mm512_loadu_ps(t.scales.data() + b * kColumns512);
        const __m512 scale1 = _mm512_loadu_ps(t.scales.data() + b * kColumns512 + 16);
        for (int r = 0; r < Rows; ++r) {
            const __m512 rowScale = _mm512_set1_ps(s[r * blocks + b]);
            sums[r][0] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(integers[r][0]),
                                         _mm512_mul_ps(scale0, rowScale), sums[r][0]);
            sums[r][1] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(integers[r][1]),
                                         _mm512_mul_ps(scale1, rowScale), sums[r][1]);
        }
    }
    for (int r = 0; r < Rows; ++r) {
        _mm512_storeu_ps(out + r * kColumns512, sums[r][0]);
        _mm512_storeu_ps(out + r * kColumns512 + 16, sums[r][1]);
    }
}

// ---- AVX-VNNI: 16 columns (two registers of 8 lanes) by up to 3 rows ---------------------

#define AVX_VNNI __attribute__((target("avx2,fma,avxvnni")))

constexpr int kColumns256 = 16;
constexpr int kRows256 = 3;

template <int Rows>
AVX_VNNI void tile256(const QuantisedRows& x, int row, const Tile& t, float* out) {
    const std::size_t cols = static_cast<std::size_t>(x.cols);
    const std::size_t blocks = cols / kEightBitBlock;
    const std::uint8_t* q = x.values.data() + static_cast<std::size_t>(row) * cols;
    const float* s = x.scales.data() + static_cast<std::size_t>(row) * blocks;
    __m256 sums[Rows][2];
    for (int r = 0; r < Rows; ++r) {
        sums[r][0] = sums[r][1] = _mm256_setzero_ps();
    }
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::int8_t* weights = t.bytes.data() + b * kColumns256 * kEightBitBlock;
        const auto* starts = reinterpret_cast<const __m256i*>(t.starts.data() + b * kColumns256);
        __m256i integers[Rows][2];
        for (int r = 0; r < Rows; ++r) {
            integers[r][0] = _mm256_loadu_si256(starts);
            integers[r][1] = _mm256_loadu_si256(starts + 1);
        }
        for (int g = 0; g < kGroups; ++g) {
            const auto* at = reinterpret_cast<const __m256i*>(weights + g * kColumns256 * kGroup);
            const __m256i w0 = _mm256_loadu_si256(at);
            const __m256i w1 = _mm256_loadu_si256(at + 1);
            for (int r = 0; r < Rows; ++r) {
                const __m256i a =
                    _mm256_set1_epi32(fourBytes(q + r * cols + b * kEightBitBlock + g * kGroup));
                integers[r][0] = _mm256_dpbusd_avx_epi32(integers[r][0], a, w0);
                integers[r][1] = _mm256_dpbusd_avx_epi32(integers[r][1], a, w1);
            }
        }
        const __m256 scale0 = _mm256_loadu_ps(t.scales.data() + b * kColumns256);
        const __m256 scale1 = _mm256_loadu_ps(t.scales.data() + b * kColumns256 + 8);
        for (int r = 0; r < Rows; ++r) {
            const __m256 rowScale = _mm256_set1_ps(s[r * blocks + b]);
            sums[r][0] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(integers[r][0]),
                                         _mm256_mul_ps(scale0, rowScale), sums[r][0]);
            sums[r][1] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(integers[r][1]),
                                         _mm256_mul_ps(scale1, rowScale), sums[r][1]);
        }
    }
    for (int r = 0; r < Rows; ++r) {
        _mm256_storeu_ps(out + r * kColumns256, sums[r][0]);
        _mm256_storeu_ps(out + r * kColumns256 + 8, sums[r][1]);
    }
}

using TileKernel = void (*)(const QuantisedRows&, int, const Tile&, float*);

// The kernel for 1 … N rows, by number of rows − 1.
template <int... Less>
constexpr std::array<TileKernel, sizeof...(Less)> kernels512(std::integer_sequence<int, Less...>) {
    return {&tile512<Less + 1>...};
}
template <int... Less>
constexpr std::array<TileKernel, sizeof...(Less)> kernels256(std::integer_sequence<int, Less...>) {
    return {&tile256<Less + 1>...};
}

// The same sums, one at a time, in the same order and rounding as the kernels.
void multiplyPlain(const QuantisedRows& x, const WeightMatrix& w, int first, int last,
                   const float* bias, float* y, int ldy) {
    const std::size_t cols = static_cast<std::size_t>(x.cols);
    const std::size_t blocks = cols / kEightBitBlock;
    const auto* quants = static_cast<const std::int8_t*>(w.values);
    for (int o = first; o < last; ++o) {
        const std::int8_t* weights = quants + static_cast<std::size_t>(o) * cols;
        const float* weightScales = w.scales + static_cast<std::size_t>(o) * blocks;
        for (int r = 0; r < x.rows; ++r) {
            const std::uint8_t* q = x.values.data() + static_cast<std::size_t>(r) * cols;
            const float* s = x.scales.data() + static_cast<std::size_t>(r) * blocks;
            float sum = 0.0f;
            for (std::size_t b = 0; b < blocks; ++b) {
                std::int32_t integer = 0;
                for (std::size_t i = b * kEightBitBlock; i < (b + 1) * kEightBitBlock; ++i) {
                    integer += (static_cast<std::int32_t>(q[i]) - kOffset) * weights[i];
                }
                sum = std::fma(static_cast<float>(integer), weightScales[b] * s[b], sum);
            }
            y[static_cast<std::size_t>(r) * ldy + o] = sum + (bias != nullptr ? bias[o] : 0.0f);
        }
    }
}

}  // namespace

IntegerUnit integerUnitFor(const ProcessorFeatures& features) {
    if (features.avx512Vnni) {
        return IntegerUnit::avx512Vnni;
    }
    if (features.avxVnni) {
        return IntegerUnit::avxVnni;
    }
    return IntegerUnit::plain;
}

int integerTileColumns(IntegerUnit unit) {
    switch (unit) {
        case IntegerUnit::avx512Vnni:
            return kColumns512;
        case IntegerUnit::avxVnni:
            return kColumns256;
        case IntegerUnit::plain:
            break;
    }
    return 16;
}

void QuantisedRows::resize(int newRows, int newCols) {
    rows = newRows;
    cols = newCols;
    const std::size_t count = static_cast<std::size_t>(rows) * cols;
    values.resize(count);
    scales.resize(count / kEightBitBlock);
}

void quantiseActivations(const float* x, std::size_t first, std::size_t last, QuantisedRows& q) {
    const std::size_t cols = static_cast<std::size_t>(q.cols);
    std::uint8_t* values = q.values.data() + first * cols;
    // Activations are not checked: a product of numbers that are no numbers is not one
    // either, whatever its form.
    static_cast<void>(quantiseRows(WeightFormat::f32, x + first * cols, last - first, q.cols,
                                   reinterpret_cast<std::int8_t*>(values),
                                   q.scales.data() + first * cols / kEightBitBlock));
    // From −127 … 127 to 1 … 255: the two's complement byte with its top bit flipped.
    for (std::size_t i = 0; i < (last - first) * cols; ++i) {
        values[i] ^= 0x80u;
    }
}

void multiplyQuantised(IntegerUnit unit, const QuantisedRows& x, const WeightMatrix& w, int first,
                       int last, const float* bias, float* y, int ldy) {
    if (unit == IntegerUnit::plain) {
        multiplyPlain(x, w, first, last, bias, y, ldy);
        return;
    }
    const bool wide = unit == IntegerUnit::avx512Vnni;
    static constexpr auto wideKernels = kernels512(std::make_integer_sequence<int, kRows512>());
    static constexpr auto narrowKernels = kernels256(std::make_integer_sequence<int, kRows256>());
    const int columns = wide ? kColumns512 : kColumns256;
    const int most = wide ? kRows512 : kRows256;
    Tile tile(columns, w.blocksPerRow());
    alignas(64) float out[kRows512 * kColumns512];
    for (int from = first; from < last; from += columns) {
        const int stored = std::min(columns, last - from);
        tile.pack(w, from, stored);
        for (int row = 0; row < x.rows; row += most) {
            const int rows = std::min(most, x.rows - row);
            const auto which = static_cast<std::size_t>(rows - 1);
            (wide ? wideKernels[which] : narrowKernels[which])(x, row, tile, out);
            for (int r = 0; r < rows; ++r) {
                float* target = y + static_cast<std::size_t>(row + r) * ldy + from;
                const float* sums = out + r * columns;
                for (int j = 0; j < stored; ++j) {
                    target[j] = sums[j] + (bias != nullptr ? bias[from + j] : 0.0f);
                }
            }
        }
    }
}

}  // namespace engines::speech
