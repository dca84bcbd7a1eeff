#include "engines/speech/ops/reduced_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "engines/speech/ops/lane_reductions.h"
#include "engines/speech/ops/processor_features.h"

namespace engines::speech {

float halfToFloat(std::uint16_t half) {
    const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
    std::uint32_t exponent = (half >> 10) & 0x1fu;
    std::uint32_t mantissa = half & 0x3ffu;
    std::uint32_t bits = 0;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa != 0) {
        // Subnormal: shift the mantissa up until its leading bit is the implicit one.
        exponent = 113;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        bits = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
    } else {
        bits = sign;
    }
    return std::bit_cast<float>(bits);
}

bool hasVectorUnit() {
    // Read once: cpuid is slow, under a hypervisor very slow, and this is asked at every
    // product.
    return processorFeatures().avx2;
}

namespace {

// One weight as a float, as both forms read it.
float weightAt(const WeightMatrix& w, std::size_t row, std::size_t col) {
    const std::size_t at = row * static_cast<std::size_t>(w.cols) + col;
    switch (w.format) {
        case WeightFormat::f32:
            return static_cast<const float*>(w.values)[at];
        case WeightFormat::f16:
            return halfToFloat(static_cast<const std::uint16_t*>(w.values)[at]);
        case WeightFormat::q8:
            return w.scales[row * w.blocksPerRow() + col / kEightBitBlock] *
                   static_cast<float>(static_cast<const std::int8_t*>(w.values)[at]);
    }
    return 0.0f;
}

// The integers of one block, given its largest magnitude: the same arithmetic in both
// forms, so that both give the same bytes.
float scaleFor(float largest) {
    return largest / 127.0f;
}

std::int8_t quantise(float value, float inverse) {
    const float scaled = std::nearbyint(value * inverse);
    return static_cast<std::int8_t>(std::clamp(scaled, -127.0f, 127.0f));
}

// ---- Vector forms ----------------------------------------------------------------------

#define VECTOR_UNIT __attribute__((target("avx2,fma,f16c")))

VECTOR_UNIT inline __m256 load8(WeightFormat format, const void* values, std::size_t at) {
    if (format == WeightFormat::f16) {
        return loadEightHalves(static_cast<const std::uint16_t*>(values) + at);
    }
    return _mm256_loadu_ps(static_cast<const float*>(values) + at);
}

// Eight 8-bit integers at `q` as floats.
VECTOR_UNIT inline __m256 loadQuants8(const std::int8_t* q) {
    return _mm256_cvtepi32_ps(
        _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q))));
}

VECTOR_UNIT bool quantiseRowsVector(WeightFormat from, const void* values, std::size_t rows,
                                    int cols, std::int8_t* quants, float* scales) {
    const __m256 signBit = _mm256_set1_ps(-0.0f);
    const __m256 infinity = _mm256_set1_ps(INFINITY);
    const std::size_t blocks = rows * static_cast<std::size_t>(cols) / kEightBitBlock;
    __m256 anyNotFinite = _mm256_setzero_ps();
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t at = b * kEightBitBlock;
        __m256 v[4];
        __m256 largest = _mm256_setzero_ps();
        for (int j = 0; j < 4; ++j) {
            v[j] = load8(from, values, at + 8 * static_cast<std::size_t>(j));
            const __m256 magnitude = _mm256_andnot_ps(signBit, v[j]);
            // NaN compares unordered: "not less than infinity" catches it and infinities.
            anyNotFinite =
                _mm256_or_ps(anyNotFinite, _mm256_cmp_ps(magnitude, infinity, _CMP_NLT_UQ));
            largest = _mm256_max_ps(largest, magnitude);
        }
        const float scale = scaleFor(largestOfLanes(largest));
        scales[b] = scale;
        const __m256 inverse = _mm256_set1_ps(scale == 0.0f ? 0.0f : 1.0f / scale);
        const __m256 low = _mm256_set1_ps(-127.0f), high = _mm256_set1_ps(127.0f);
        alignas(32) std::int32_t integers[kEightBitBlock];
        for (int j = 0; j < 4; ++j) {
            __m256 scaled = _mm256_round_ps(_mm256_mul_ps(v[j], inverse),
                                            _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            scaled = _mm256_min_ps(_mm256_max_ps(scaled, low), high);
            _mm256_store_si256(reinterpret_cast<__m256i*>(integers + 8 * j),
                               _mm256_cvtps_epi32(scaled));
        }
        for (int i = 0; i < kEightBitBlock; ++i) {
            quants[at + i] = static_cast<std::int8_t>(integers[i]);
        }
    }
    return _mm256_movemask_ps(anyNotFinite) == 0;
}

VECTOR_UNIT void expandRowsVector(const WeightMatrix& w, int first, int last, float* out) {
    const std::size_t cols = static_cast<std::size_t>(w.cols);
    const std::size_t begin = static_cast<std::size_t>(first) * cols;
    const std::size_t count = static_cast<std::size_t>(last - first) * cols;
    if (w.format == WeightFormat::q8) {
        const auto* q = static_cast<const std::int8_t*>(w.values) + begin;
        const float* scale = w.scales + begin / kEightBitBlock;
        for (std::size_t b = 0; b < count / kEightBitBlock; ++b) {
            const __m256 s = _mm256_set1_ps(scale[b]);
            for (int j = 0; j < 4; ++j) {
                const std::size_t at = b * kEightBitBlock + 8 * static_cast<std::size_t>(j);
                _mm256_storeu_ps(out + at, _mm256_mul_ps(s, loadQuants8(q + at)));
            }
        }
        return;
    }
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        _mm256_storeu_ps(out + i, load8(w.format, w.values, begin + i));
    }
    for (; i < count; ++i) {
        out[i] = weightAt(w, (begin + i) / cols, (begin + i) % cols);
    }
}

// Rows of x times weight rows [first, last), for exactly `Rows` rows of x. Two running
// sums per row of x, so that the multiply-adds of a row do not wait on each other.
template <int Rows>
VECTOR_UNIT void multiplyRowsVector(const WeightMatrix& w, int first, int last, const float* x,
                                    const float* bias, float* y, int ldy) {
    const std::size_t cols = static_cast<std::size_t>(w.cols);
    for (int o = first; o < last; ++o) {
        __m256 sums[Rows][2];
        for (int r = 0; r < Rows; ++r) {
            sums[r][0] = sums[r][1] = _mm256_setzero_ps();
        }
        const std::size_t row = static_cast<std::size_t>(o) * cols;
        std::size_t c = 0;
        if (w.format == WeightFormat::q8) {
            const auto* q = static_cast<const std::int8_t*>(w.values) + row;
            const float* scale = w.scales + row / kEightBitBlock;
            for (; c < cols; c += kEightBitBlock) {
                const __m256 s = _mm256_set1_ps(scale[c / kEightBitBlock]);
                for (int j = 0; j < 4; ++j) {
                    const std::size_t at = c + 8 * static_cast<std::size_t>(j);
                    const __m256 weights = _mm256_mul_ps(s, loadQuants8(q + at));
                    for (int r = 0; r < Rows; ++r) {
                        sums[r][j & 1] = _mm256_fmadd_ps(
                            weights, _mm256_loadu_ps(x + r * cols + at), sums[r][j & 1]);
                    }
                }
            }
        } else {
            for (; c + 16 <= cols; c += 16) {
                const __m256 a = load8(w.format, w.values, row + c);
                const __m256 b = load8(w.format, w.values, row + c + 8);
                for (int r = 0; r < Rows; ++r) {
                    sums[r][0] = _mm256_fmadd_ps(a, _mm256_loadu_ps(x + r * cols + c), sums[r][0]);
                    sums[r][1] =
                        _mm256_fmadd_ps(b, _mm256_loadu_ps(x + r * cols + c + 8), sums[r][1]);
                }
            }
        }
        for (int r = 0; r < Rows; ++r) {
            float sum = sumOfLanes(_mm256_add_ps(sums[r][0], sums[r][1]));
            for (std::size_t tail = c; tail < cols; ++tail) {
                sum += weightAt(w, static_cast<std::size_t>(o), tail) * x[r * cols + tail];
            }
            y[static_cast<std::size_t>(r) * ldy + o] = sum + (bias != nullptr ? bias[o] : 0.0f);
        }
    }
}

// ---- AVX-512, 8-bit weights --------------------------------------------------------------

#define WIDE_UNIT __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma,f16c")))

// multiplyRowsVector's 8-bit products on 512-bit registers, bit for bit: lanes 0-7 of a
// row's sum are its first running sum and lanes 8-15 its second, which take the same
// products in the same order, and the two halves are added as it adds its two sums. One
// weight row at a time, read in order: with several rows at a time, taken side by side,
// reading the weights from memory was slower than the multiply-adds waiting on each other.
template <int Rows>
WIDE_UNIT void multiplyEightBitRowsWide(const WeightMatrix& w, int first, int last, const float* x,
                                        const float* bias, float* y, int ldy) {
    const std::size_t cols = static_cast<std::size_t>(w.cols);
    for (int o = first; o < last; ++o) {
        const std::size_t row = static_cast<std::size_t>(o) * cols;
        const auto* q = static_cast<const std::int8_t*>(w.values) + row;
        const float* scale = w.scales + row / kEightBitBlock;
        __m512 sums[Rows];
        for (int r = 0; r < Rows; ++r) {
            sums[r] = _mm512_setzero_ps();
        }
        for (std::size_t c = 0; c < cols; c += kEightBitBlock) {
            const __m512 s = _mm512_set1_ps(scale[c / kEightBitBlock]);
            for (int half = 0; half < 2; ++half) {
                const std::size_t at = c + 16 * static_cast<std::size_t>(half);
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + at));
                const __m512 weights =
                    _mm512_mul_ps(s, _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(bytes)));
                for (int r = 0; r < Rows; ++r) {
                    sums[r] = _mm512_fmadd_ps(weights, _mm512_loadu_ps(x + r * cols + at), sums[r]);
                }
            }
        }
        for (int r = 0; r < Rows; ++r) {
            const float sum = sumOfLanes(
                _mm256_add_ps(_mm512_castps512_ps256(sums[r]), _mm512_extractf32x8_ps(sums[r], 1)));
            y[static_cast<std::size_t>(r) * ldy + o] = sum + (bias != nullptr ? bias[o] : 0.0f);
        }
    }
}

}  // namespace

// ---- Plain forms -----------------------------------------------------------------------

namespace plain {

bool quantiseRows(WeightFormat from, const void* values, std::size_t rows, int cols,
                  std::int8_t* quants, float* scales) {
    const std::size_t count = rows * static_cast<std::size_t>(cols);
    bool finite = true;
    float block[kEightBitBlock];
    for (std::size_t b = 0; b < count / kEightBitBlock; ++b) {
        float largest = 0.0f;
        for (int i = 0; i < kEightBitBlock; ++i) {
            const std::size_t at = b * kEightBitBlock + i;
            block[i] = from == WeightFormat::f16
                           ? halfToFloat(static_cast<const std::uint16_t*>(values)[at])
                           : static_cast<const float*>(values)[at];
            finite = finite && std::isfinite(block[i]);
            largest = std::max(largest, std::abs(block[i]));
        }
        const float scale = scaleFor(largest);
        scales[b] = scale;
        const float inverse = scale == 0.0f ? 0.0f : 1.0f / scale;
        for (int i = 0; i < kEightBitBlock; ++i) {
            quants[b * kEightBitBlock + i] = quantise(block[i], inverse);
        }
    }
    return finite;
}

void expandRows(const WeightMatrix& w, int first, int last, float* out) {
    for (int r = first; r < last; ++r) {
        for (int c = 0; c < w.cols; ++c) {
            *out++ = weightAt(w, static_cast<std::size_t>(r), static_cast<std::size_t>(c));
        }
    }
}

void multiplyFewRows(const WeightMatrix& w, int first, int last, const float* x, int xRows,
                     const float* bias, float* y, int ldy) {
    const std::size_t cols = static_cast<std::size_t>(w.cols);
    for (int o = first; o < last; ++o) {
        for (int r = 0; r < xRows; ++r) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < cols; ++c) {
                sum += weightAt(w, static_cast<std::size_t>(o), c) * x[r * cols + c];
            }
            y[static_cast<std::size_t>(r) * ldy + o] = sum + (bias != nullptr ? bias[o] : 0.0f);
        }
    }
}

}  // namespace plain

bool quantiseRows(WeightFormat from, const void* values, std::size_t rows, int cols,
                  std::int8_t* quants, float* scales) {
    if (hasVectorUnit()) {
        return quantiseRowsVector(from, values, rows, cols, quants, scales);
    }
    return plain::quantiseRows(from, values, rows, cols, quants, scales);
}

void expandRows(const WeightMatrix& w, int first, int last, float* out) {
    if (w.format == WeightFormat::f32) {
        const std::size_t cols = static_cast<std::size_t>(w.cols);
        std::memcpy(out, static_cast<const float*>(w.values) + first * cols,
                    static_cast<std::size_t>(last - first) * cols * sizeof(float));
    } else if (hasVectorUnit()) {
        expandRowsVector(w, first, last, out);
    } else {
        plain::expandRows(w, first, last, out);
    }
}

void multiplyFewRows(const WeightMatrix& w, int first, int last, const float* x, int xRows,
                     const float* bias, float* y, int ldy) {
    if (!hasVectorUnit() || w.format == WeightFormat::f32) {
        plain::multiplyFewRows(w, first, last, x, xRows, bias, y, ldy);
        return;
    }
    if (w.format == WeightFormat::q8 && processorFeatures().avx512) {
        switch (xRows) {
            case 1:
                multiplyEightBitRowsWide<1>(w, first, last, x, bias, y, ldy);
                break;
            case 2:
                multiplyEightBitRowsWide<2>(w, first, last, x, bias, y, ldy);
                break;
            case 3:
                multiplyEightBitRowsWide<3>(w, first, last, x, bias, y, ldy);
                break;
            default:
                multiplyEightBitRowsWide<4>(w, first, last, x, bias, y, ldy);
                break;
        }
        return;
    }
    avx2::multiplyFewRows(w, first, last, x, xRows, bias, y, ldy);
}

namespace avx2 {

void multiplyFewRows(const WeightMatrix& w, int first, int last, const float* x, int xRows,
                     const float* bias, float* y, int ldy) {
    switch (xRows) {
        case 1:
            multiplyRowsVector<1>(w, first, last, x, bias, y, ldy);
            break;
        case 2:
            multiplyRowsVector<2>(w, first, last, x, bias, y, ldy);
            break;
        case 3:
            multiplyRowsVector<3>(w, first, last, x, bias, y, ldy);
            break;
        default:
            multiplyRowsVector<4>(w, first, last, x, bias, y, ldy);
            break;
    }
}

}  // namespace avx2

}  // namespace engines::speech
