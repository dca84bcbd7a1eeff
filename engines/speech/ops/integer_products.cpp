#include "engines/speech/ops/integer_products.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "engines/speech/ops/lane_reductions.h"
#include "engines/speech/ops/reduced_kernels.h"

namespace engines::speech {

namespace {

// VNNI adds the products of four byte pairs (or two pairs of 16-bit values) into each
// 32-bit lane, so a tile's weights are laid out four bytes of a column at a time: per
// block, for each of its groups of 4 bytes, the tile's columns side by side.
constexpr int kLaneBytes = 4;
// What the 8-bit activations' offset of 128 adds to a block's integer sum: 128 · Σ weights.
constexpr std::int32_t kOffset = 128;

// The two forms of activations and weights that a kernel multiplies.
struct EightBitForm {
    using Activation = std::uint8_t;
    using Weight = std::int8_t;
};
struct SixteenBitForm {
    using Activation = std::int16_t;
    using Weight = std::int16_t;
};

// The widest tile, in columns.
constexpr int kMostColumns = 32;

// One tile of weight columns, laid out for the kernels; columns past the matrix's last
// are zeros with scale 0.
template <class Form>
struct Tile {
    using Weight = typename Form::Weight;
    static constexpr int kGroups = kEightBitBlock * static_cast<int>(sizeof(Weight)) / kLaneBytes;
    static constexpr int kPerGroup = kLaneBytes / static_cast<int>(sizeof(Weight));

    int columns = 0;                   // the tile's width, its stored columns included
    std::vector<Weight> weights;       // [blocks][kGroups][columns][kPerGroup]
    std::vector<float> scales;         // [blocks][columns]
    std::vector<std::int32_t> starts;  // eight bits: [blocks][columns], −128 · Σ the block

    Tile(int columns, std::size_t blocks)
        : columns(columns),
          weights(blocks * static_cast<std::size_t>(columns) * kEightBitBlock),
          scales(blocks * static_cast<std::size_t>(columns)),
          starts(blocks * static_cast<std::size_t>(columns)) {}

    // Weight rows [first, first + stored) of w.
    void pack(const WeightMatrix& w, int first, int stored) {
        const std::size_t blocks = w.blocksPerRow();
        const auto* quants = static_cast<const std::int8_t*>(w.values);
        if (stored < columns) {
            std::fill(weights.begin(), weights.end(), Weight{0});
            std::fill(scales.begin(), scales.end(), 0.0f);
            std::fill(starts.begin(), starts.end(), 0);
        }
        // One block of every column at a time: each column's block in the tile's form
        // (a loop the compiler vectorises), then its groups of four bytes gathered in
        // `groups` in the tile's order, which is copied whole: the tile is written in
        // order, not four bytes at a time all over it.
        Weight widened[kMostColumns][kEightBitBlock];
        unsigned char groups[kGroups][kMostColumns][kLaneBytes];
        const auto width = static_cast<std::size_t>(stored) * kLaneBytes;
        for (std::size_t b = 0; b < blocks; ++b) {
            for (int j = 0; j < stored; ++j) {
                const std::size_t row =
                    static_cast<std::size_t>(first) + static_cast<std::size_t>(j);
                const std::int8_t* block =
                    quants + row * static_cast<std::size_t>(w.cols) + b * kEightBitBlock;
                const std::size_t at = b * static_cast<std::size_t>(columns) + j;
                scales[at] = w.scales[row * blocks + b];
                if constexpr (std::is_same_v<Form, EightBitForm>) {
                    std::int32_t sum = 0;
                    for (int i = 0; i < kEightBitBlock; ++i) {
                        sum += block[i];
                    }
                    starts[at] = -kOffset * sum;
                }
                for (int i = 0; i < kEightBitBlock; ++i) {
                    widened[j][i] = block[i];
                }
            }
            for (int g = 0; g < kGroups; ++g) {
                for (int j = 0; j < stored; ++j) {
                    std::memcpy(groups[g][j], widened[j] + g * kPerGroup, kLaneBytes);
                }
            }
            unsigned char* target = reinterpret_cast<unsigned char*>(weights.data()) +
                                    b * kGroups * static_cast<std::size_t>(columns) * kLaneBytes;
            for (int g = 0; g < kGroups; ++g) {
                std::memcpy(target + static_cast<std::size_t>(g) * columns * kLaneBytes, groups[g],
                            width);
            }
        }
    }
};

// The activations of the form, as bytes (each row cols · sizeof(Activation) of them).
template <class Form>
const unsigned char* activationBytes(const QuantisedRows& x) {
    if constexpr (std::is_same_v<Form, EightBitForm>) {
        return x.bytes.data();
    } else {
        return reinterpret_cast<const unsigned char*>(x.halves.data());
    }
}

std::int32_t fourBytes(const unsigned char* at) {
    std::int32_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// The tile kernels below are a transcription's hottest loops, and they read only what this
// check bounds: `Rows` activation rows from `row`, the whole packed tile, and `columns` × `Rows`
// sums written to `out` (the caller's buffer of kRows512 × kColumns512). Under
// AddressSanitizer, a check on each of their loads made a sanitized transcription twice as
// slow, so the kernels are left uninstrumented (TILE_KERNEL) and this check, run once a tile
// in every build, stands for them; the packing and the callers stay instrumented.
#define TILE_KERNEL __attribute__((no_sanitize("address", "undefined")))

template <class Form>
void requireTileInRange(const QuantisedRows& x, int row, int rows, const Tile<Form>& t,
                        int columns) {
    const auto cols = static_cast<std::size_t>(x.cols);
    const std::size_t blocks = cols / kEightBitBlock;
    const std::size_t end = static_cast<std::size_t>(row) + static_cast<std::size_t>(rows);
    const std::size_t activations =
        std::is_same_v<Form, EightBitForm> ? x.bytes.size() : x.halves.size();
    const std::size_t tileValues = blocks * static_cast<std::size_t>(columns);
    const bool inRange = row >= 0 && row + rows <= x.rows && t.columns == columns &&
                         activations >= end * cols && x.scales.size() >= end * blocks &&
                         t.weights.size() >= tileValues * kEightBitBlock &&
                         t.scales.size() >= tileValues &&
                         (!std::is_same_v<Form, EightBitForm> || t.starts.size() >= tileValues);
    if (!inRange) {
        std::abort();
    }
}

// ---- AVX512-VNNI: 32 columns (two registers of 16 lanes) by up to 6 rows -----------------

#define AVX512_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))

constexpr int kColumns512 = kMostColumns;
constexpr int kRows512 = 6;

template <class Form, int Rows>
TILE_KERNEL AVX512_VNNI void tile512(const QuantisedRows& x, int row, const Tile<Form>& t,
                                     float* out) {
    constexpr int kGroups = Tile<Form>::kGroups;
    constexpr bool kEight = std::is_same_v<Form, EightBitForm>;
    const std::size_t cols = static_cast<std::size_t>(x.cols);
    const std::size_t blocks = cols / kEightBitBlock;
    const std::size_t rowBytes = cols * sizeof(typename Form::Activation);
    const unsigned char* q = activationBytes<Form>(x) + static_cast<std::size_t>(row) * rowBytes;
    const float* s = x.scales.data() + static_cast<std::size_t>(row) * blocks;
    const auto* tileBytes = reinterpret_cast<const unsigned char*>(t.weights.data());
    __m512 sums[Rows][2];
    for (int r = 0; r < Rows; ++r) {
        sums[r][0] = sums[r][1] = _mm512_setzero_ps();
    }
    for (std::size_t b = 0; b < blocks; ++b) {
        const unsigned char* weights = tileBytes + b * kGroups * kColumns512 * kLaneBytes;
        __m512i start0 = _mm512_setzero_si512(), start1 = _mm512_setzero_si512();
        if constexpr (kEight) {
            start0 = _mm512_loadu_si512(t.starts.data() + b * kColumns512);
            start1 = _mm512_loadu_si512(t.starts.data() + b * kColumns512 + 16);
        }
        __m512i integers[Rows][2];
        for (int r = 0; r < Rows; ++r) {
            integers[r][0] = start0;
            integers[r][1] = start1;
        }
        const unsigned char* blockBytes =
            q + b * kEightBitBlock * sizeof(typename Form::Activation);
        // Unrolled whole, so that the sums stay in their registers.
#pragma GCC unroll 16
        for (int g = 0; g < kGroups; ++g) {
            const __m512i w0 = _mm512_loadu_si512(weights + g * kColumns512 * kLaneBytes);
            const __m512i w1 = _mm512_loadu_si512(weights + g * kColumns512 * kLaneBytes + 64);
            for (int r = 0; r < Rows; ++r) {
                const __m512i a =
                    _mm512_set1_epi32(fourBytes(blockBytes + r * rowBytes + g * kLaneBytes));
                if constexpr (kEight) {
                    integers[r][0] = _mm512_dpbusd_epi32(integers[r][0], a, w0);
                    integers[r][1] = _mm512_dpbusd_epi32(integers[r][1], a, w1);
                } else {
                    integers[r][0] = _mm512_dpwssd_epi32(integers[r][0], a, w0);
                    integers[r][1] = _mm512_dpwssd_epi32(integers[r][1], a, w1);
                }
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

template <class Form, int Rows>
TILE_KERNEL AVX_VNNI void tile256(const QuantisedRows& x, int row, const Tile<Form>& t,
                                  float* out) {
    constexpr int kGroups = Tile<Form>::kGroups;
    constexpr bool kEight = std::is_same_v<Form, EightBitForm>;
    const std::size_t cols = static_cast<std::size_t>(x.cols);
    const std::size_t blocks = cols / kEightBitBlock;
    const std::size_t rowBytes = cols * sizeof(typename Form::Activation);
    const unsigned char* q = activationBytes<Form>(x) + static_cast<std::size_t>(row) * rowBytes;
    const float* s = x.scales.data() + static_cast<std::size_t>(row) * blocks;
    const auto* tileBytes = reinterpret_cast<const unsigned char*>(t.weights.data());
    __m256 sums[Rows][2];
    for (int r = 0; r < Rows; ++r) {
        sums[r][0] = sums[r][1] = _mm256_setzero_ps();
    }
    for (std::size_t b = 0; b < blocks; ++b) {
        const unsigned char* weights = tileBytes + b * kGroups * kColumns256 * kLaneBytes;
        const auto* starts = reinterpret_cast<const __m256i*>(t.starts.data() + b * kColumns256);
        __m256i integers[Rows][2];
        for (int r = 0; r < Rows; ++r) {
            if constexpr (kEight) {
                integers[r][0] = _mm256_loadu_si256(starts);
                integers[r][1] = _mm256_loadu_si256(starts + 1);
            } else {
                integers[r][0] = integers[r][1] = _mm256_setzero_si256();
            }
        }
        const unsigned char* blockBytes =
            q + b * kEightBitBlock * sizeof(typename Form::Activation);
        // Unrolled whole, so that the sums stay in their registers.
#pragma GCC unroll 16
        for (int g = 0; g < kGroups; ++g) {
            const auto* at =
                reinterpret_cast<const __m256i*>(weights + g * kColumns256 * kLaneBytes);
            const __m256i w0 = _mm256_loadu_si256(at);
            const __m256i w1 = _mm256_loadu_si256(at + 1);
            for (int r = 0; r < Rows; ++r) {
                const __m256i a =
                    _mm256_set1_epi32(fourBytes(blockBytes + r * rowBytes + g * kLaneBytes));
                if constexpr (kEight) {
                    integers[r][0] = _mm256_dpbusd_avx_epi32(integers[r][0], a, w0);
                    integers[r][1] = _mm256_dpbusd_avx_epi32(integers[r][1], a, w1);
                } else {
                    integers[r][0] = _mm256_dpwssd_avx_epi32(integers[r][0], a, w0);
                    integers[r][1] = _mm256_dpwssd_avx_epi32(integers[r][1], a, w1);
                }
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

template <class Form>
using TileKernel = void (*)(const QuantisedRows&, int, const Tile<Form>&, float*);

// The kernels for 1 … N rows, by number of rows − 1.
template <class Form, int... Less>
constexpr std::array<TileKernel<Form>, sizeof...(Less)> kernels512(
    std::integer_sequence<int, Less...>) {
    return {&tile512<Form, Less + 1>...};
}
template <class Form, int... Less>
constexpr std::array<TileKernel<Form>, sizeof...(Less)> kernels256(
    std::integer_sequence<int, Less...>) {
    return {&tile256<Form, Less + 1>...};
}

// Tiles whose products go over the rows of activations together.
constexpr int kTilesTogether = 2;

template <class Form>
void multiplyTiles(IntegerUnit unit, const QuantisedRows& x, const WeightMatrix& w, int first,
                   int last, const float* bias, float* y, int ldy) {
    static constexpr auto wideKernels =
        kernels512<Form>(std::make_integer_sequence<int, kRows512>());
    static constexpr auto narrowKernels =
        kernels256<Form>(std::make_integer_sequence<int, kRows256>());
    const bool wide = unit == IntegerUnit::avx512Vnni;
    const int columns = wide ? kColumns512 : kColumns256;
    const int most = wide ? kRows512 : kRows256;
    // Two tiles at a time, so that each row of activations, read from memory for the
    // first, is still in the first-level cache for the second.
    std::vector<Tile<Form>> tiles(kTilesTogether, Tile<Form>(columns, w.blocksPerRow()));
    int stored[kTilesTogether];
    alignas(64) float out[kRows512 * kColumns512];
    for (int from = first; from < last; from += columns * kTilesTogether) {
        int count = 0;
        for (; count < kTilesTogether && from + count * columns < last; ++count) {
            stored[count] = std::min(columns, last - from - count * columns);
            tiles[count].pack(w, from + count * columns, stored[count]);
        }
        for (int row = 0; row < x.rows; row += most) {
            const int rows = std::min(most, x.rows - row);
            const auto which = static_cast<std::size_t>(rows - 1);
            for (int t = 0; t < count; ++t) {
                requireTileInRange(x, row, rows, tiles[t], columns);
                (wide ? wideKernels[which] : narrowKernels[which])(x, row, tiles[t], out);
                const int at = from + t * columns;
                for (int r = 0; r < rows; ++r) {
                    float* target = y + static_cast<std::size_t>(row + r) * ldy + at;
                    const float* sums = out + r * columns;
                    for (int j = 0; j < stored[t]; ++j) {
                        target[j] = sums[j] + (bias != nullptr ? bias[at + j] : 0.0f);
                    }
                }
            }
        }
    }
}

// An activation as its integer, either form.
std::int32_t activationAt(const QuantisedRows& x, std::size_t at) {
    return x.bits == ActivationBits::eight ? static_cast<std::int32_t>(x.bytes[at]) - kOffset
                                           : static_cast<std::int32_t>(x.halves[at]);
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
            const std::size_t row = static_cast<std::size_t>(r) * cols;
            const float* s = x.scales.data() + static_cast<std::size_t>(r) * blocks;
            float sum = 0.0f;
            for (std::size_t b = 0; b < blocks; ++b) {
                std::int32_t integer = 0;
                for (std::size_t i = b * kEightBitBlock; i < (b + 1) * kEightBitBlock; ++i) {
                    integer += activationAt(x, row + i) * weights[i];
                }
                sum = std::fma(static_cast<float>(integer), weightScales[b] * s[b], sum);
            }
            y[static_cast<std::size_t>(r) * ldy + o] = sum + (bias != nullptr ? bias[o] : 0.0f);
        }
    }
}

// x's rows [first, last) in 16-bit blocks: the 8-bit form's arithmetic with 32767 steps.
#define VECTOR_UNIT __attribute__((target("avx2,fma")))

VECTOR_UNIT void quantiseSixteenVector(const float* x, std::size_t blocks, std::int16_t* q,
                                       float* scales) {
    const __m256 signBit = _mm256_set1_ps(-0.0f);
    const __m256 low = _mm256_set1_ps(-32767.0f), high = _mm256_set1_ps(32767.0f);
    for (std::size_t b = 0; b < blocks; ++b) {
        const float* at = x + b * kEightBitBlock;
        __m256 v[4];
        __m256 largest = _mm256_setzero_ps();
        for (int j = 0; j < 4; ++j) {
            v[j] = _mm256_loadu_ps(at + 8 * j);
            largest = _mm256_max_ps(largest, _mm256_andnot_ps(signBit, v[j]));
        }
        const float scale = largestOfLanes(largest) / 32767.0f;
        scales[b] = scale;
        const __m256 inverse = _mm256_set1_ps(scale == 0.0f ? 0.0f : 1.0f / scale);
        __m256i integers[4];
        for (int j = 0; j < 4; ++j) {
            __m256 scaled = _mm256_round_ps(_mm256_mul_ps(v[j], inverse),
                                            _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            scaled = _mm256_min_ps(_mm256_max_ps(scaled, low), high);
            integers[j] = _mm256_cvtps_epi32(scaled);
        }
        // packs works within 128-bit lanes: put the eight 64-bit quarters back in order.
        const __m256i first =
            _mm256_permute4x64_epi64(_mm256_packs_epi32(integers[0], integers[1]), 0xd8);
        const __m256i second =
            _mm256_permute4x64_epi64(_mm256_packs_epi32(integers[2], integers[3]), 0xd8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + b * kEightBitBlock), first);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + b * kEightBitBlock + 16), second);
    }
}

void quantiseSixteenPlain(const float* x, std::size_t blocks, std::int16_t* q, float* scales) {
    for (std::size_t b = 0; b < blocks; ++b) {
        const float* at = x + b * kEightBitBlock;
        float largest = 0.0f;
        for (int i = 0; i < kEightBitBlock; ++i) {
            largest = std::max(largest, std::abs(at[i]));
        }
        const float scale = largest / 32767.0f;
        scales[b] = scale;
        const float inverse = scale == 0.0f ? 0.0f : 1.0f / scale;
        for (int i = 0; i < kEightBitBlock; ++i) {
            q[b * kEightBitBlock + i] = static_cast<std::int16_t>(
                std::clamp(std::nearbyint(at[i] * inverse), -32767.0f, 32767.0f));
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

void QuantisedRows::resize(int newRows, int newCols, ActivationBits newBits) {
    rows = newRows;
    cols = newCols;
    bits = newBits;
    const std::size_t count = static_cast<std::size_t>(rows) * cols;
    bytes.resize(bits == ActivationBits::eight ? count : 0);
    halves.resize(bits == ActivationBits::sixteen ? count : 0);
    scales.resize(count / kEightBitBlock);
}

void quantiseActivations(const float* x, std::size_t first, std::size_t last, QuantisedRows& q) {
    const std::size_t cols = static_cast<std::size_t>(q.cols);
    float* scales = q.scales.data() + first * cols / kEightBitBlock;
    if (q.bits == ActivationBits::sixteen) {
        const std::size_t blocks = (last - first) * cols / kEightBitBlock;
        std::int16_t* values = q.halves.data() + first * cols;
        if (processorFeatures().avx2) {
            quantiseSixteenVector(x + first * cols, blocks, values, scales);
        } else {
            quantiseSixteenPlain(x + first * cols, blocks, values, scales);
        }
        return;
    }
    std::uint8_t* values = q.bytes.data() + first * cols;
    // Activations are not checked: a product of numbers that are no numbers is not one
    // either, whatever its form.
    static_cast<void>(quantiseRows(WeightFormat::f32, x + first * cols, last - first, q.cols,
                                   reinterpret_cast<std::int8_t*>(values), scales));
    // From −127 … 127 to 1 … 255: the two's complement byte with its top bit flipped.
    for (std::size_t i = 0; i < (last - first) * cols; ++i) {
        values[i] ^= 0x80u;
    }
}

void multiplyQuantised(IntegerUnit unit, const QuantisedRows& x, const WeightMatrix& w, int first,
                       int last, const float* bias, float* y, int ldy) {
    if (unit == IntegerUnit::plain) {
        multiplyPlain(x, w, first, last, bias, y, ldy);
    } else if (x.bits == ActivationBits::eight) {
        multiplyTiles<EightBitForm>(unit, x, w, first, last, bias, y, ldy);
    } else {
        multiplyTiles<SixteenBitForm>(unit, x, w, first, last, bias, y, ldy);
    }
}

}  // namespace engines::speech
