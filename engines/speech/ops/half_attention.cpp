#include "engines/speech/ops/half_attention.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "engines/speech/ops/lane_reductions.h"
#include "engines/speech/ops/reduced_kernels.h"

namespace engines::speech {

namespace {

// ---- Plain forms ------------------------------------------------------------------------

std::uint16_t nearestHalf(float value) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    std::uint32_t magnitude = bits & 0x7fffffffu;
    if (magnitude > 0x7f800000u) {
        return static_cast<std::uint16_t>(sign | 0x7e00u);  // not a number
    }
    if (magnitude >= 0x47800000u) {
        return static_cast<std::uint16_t>(sign | 0x7c00u);  // 65536 and above: ∞
    }
    if (magnitude < 0x38800000u) {
        // Below the smallest normal half (2⁻¹⁴): a multiple of 2⁻²⁴. Adding 0.5 puts the
        // value's multiples of 2⁻²⁴ in the low mantissa bits, rounded to nearest by the
        // addition itself.
        const float shifted = std::bit_cast<float>(magnitude) + 0.5f;
        return static_cast<std::uint16_t>(
            sign | (std::bit_cast<std::uint32_t>(shifted) - std::bit_cast<std::uint32_t>(0.5f)));
    }
    // Rebias the exponent (127 → 15) and drop 13 mantissa bits, rounding to nearest with
    // ties to even; a carry out of the mantissa moves the exponent, up to ∞ at 65520.
    const std::uint32_t odd = (magnitude >> 13) & 1u;
    magnitude += 0xc8000000u + 0xfffu + odd;  // 0xc8000000: (15 − 127) << 23, wrapped
    return static_cast<std::uint16_t>(sign | (magnitude >> 13));
}

float dotTail(const float* q, const std::uint16_t* k, int from, int to) {
    float sum = 0.0f;
    for (int d = from; d < to; ++d) {
        sum += q[d] * halfToFloat(k[d]);
    }
    return sum;
}

// ---- Vector forms ----------------------------------------------------------------------

#define HALF_VECTOR_UNIT __attribute__((target("avx2,fma,f16c")))

HALF_VECTOR_UNIT void toHalvesVector(const float* values, std::size_t count,
                                     std::uint16_t* halves) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(halves + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(values + i), _MM_FROUND_TO_NEAREST_INT));
    }
    for (; i < count; ++i) {
        halves[i] = nearestHalf(values[i]);
    }
}

HALF_VECTOR_UNIT void fromHalvesVector(const std::uint16_t* halves, std::size_t count,
                                       float* values) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        _mm256_storeu_ps(values + i, loadEightHalves(halves + i));
    }
    for (; i < count; ++i) {
        values[i] = halfToFloat(halves[i]);
    }
}

// Scores of `Rows` queries against four keys from `key` on: each key's halves are turned
// into floats once for every query.
template <int Rows>
HALF_VECTOR_UNIT void scoresOfFourKeys(int depth, float alpha, const float* q, int ldq,
                                       const std::uint16_t* k, int ldk, float* scores, int lds) {
    const int whole = depth - depth % 8;
    __m256 sums[Rows][4];
    for (int r = 0; r < Rows; ++r) {
        for (int t = 0; t < 4; ++t) {
            sums[r][t] = _mm256_setzero_ps();
        }
    }
    for (int d = 0; d < whole; d += 8) {
        __m256 queries[Rows];
        for (int r = 0; r < Rows; ++r) {
            queries[r] = _mm256_loadu_ps(q + static_cast<std::size_t>(r) * ldq + d);
        }
        for (int t = 0; t < 4; ++t) {
            const __m256 key = loadEightHalves(k + static_cast<std::size_t>(t) * ldk + d);
            for (int r = 0; r < Rows; ++r) {
                sums[r][t] = _mm256_fmadd_ps(queries[r], key, sums[r][t]);
            }
        }
    }
    for (int r = 0; r < Rows; ++r) {
        const float* query = q + static_cast<std::size_t>(r) * ldq;
        for (int t = 0; t < 4; ++t) {
            const float tail = dotTail(query, k + static_cast<std::size_t>(t) * ldk, whole, depth);
            scores[static_cast<std::size_t>(r) * lds + t] = alpha * (sumOfLanes(sums[r][t]) + tail);
        }
    }
}

HALF_VECTOR_UNIT float scoreOfOneKey(int depth, float alpha, const float* q,
                                     const std::uint16_t* k) {
    const int whole = depth - depth % 8;
    __m256 sum = _mm256_setzero_ps();
    for (int d = 0; d < whole; d += 8) {
        sum = _mm256_fmadd_ps(_mm256_loadu_ps(q + d), loadEightHalves(k + d), sum);
    }
    return alpha * (sumOfLanes(sum) + dotTail(q, k, whole, depth));
}

HALF_VECTOR_UNIT void halfScoresVector(int rows, int keys, int depth, float alpha, const float* q,
                                       int ldq, const std::uint16_t* k, int ldk, float* scores,
                                       int lds) {
    for (int r = 0; r < rows; r += 2) {
        const int pair = std::min(2, rows - r);
        const float* queries = q + static_cast<std::size_t>(r) * ldq;
        float* out = scores + static_cast<std::size_t>(r) * lds;
        int j = 0;
        for (; j + 4 <= keys; j += 4) {
            const std::uint16_t* key = k + static_cast<std::size_t>(j) * ldk;
            if (pair == 2) {
                scoresOfFourKeys<2>(depth, alpha, queries, ldq, key, ldk, out + j, lds);
            } else {
                scoresOfFourKeys<1>(depth, alpha, queries, ldq, key, ldk, out + j, lds);
            }
        }
        for (; j < keys; ++j) {
            const std::uint16_t* key = k + static_cast<std::size_t>(j) * ldk;
            for (int i = 0; i < pair; ++i) {
                out[static_cast<std::size_t>(i) * lds + j] =
                    scoreOfOneKey(depth, alpha, queries + static_cast<std::size_t>(i) * ldq, key);
            }
        }
    }
}

// out[r][c] for `Rows` rows and 8·Vectors columns from `v` on: the values' halves are
// turned into floats once for every row.
template <int Rows, int Vectors>
HALF_VECTOR_UNIT void weightedColumns(int keys, const float* p, int ldp, const std::uint16_t* v,
                                      int ldv, float* out, int ldo) {
    __m256 sums[Rows][Vectors];
    for (int r = 0; r < Rows; ++r) {
        for (int t = 0; t < Vectors; ++t) {
            sums[r][t] = _mm256_setzero_ps();
        }
    }
    for (int j = 0; j < keys; ++j) {
        __m256 values[Vectors];
        for (int t = 0; t < Vectors; ++t) {
            values[t] = loadEightHalves(v + static_cast<std::size_t>(j) * ldv + 8 * t);
        }
        for (int r = 0; r < Rows; ++r) {
            const __m256 weight = _mm256_broadcast_ss(p + static_cast<std::size_t>(r) * ldp + j);
            for (int t = 0; t < Vectors; ++t) {
                sums[r][t] = _mm256_fmadd_ps(weight, values[t], sums[r][t]);
            }
        }
    }
    for (int r = 0; r < Rows; ++r) {
        for (int t = 0; t < Vectors; ++t) {
            _mm256_storeu_ps(out + static_cast<std::size_t>(r) * ldo + 8 * t, sums[r][t]);
        }
    }
}

template <int Rows>
HALF_VECTOR_UNIT void weightedRows(int columns, int keys, const float* p, int ldp,
                                   const std::uint16_t* v, int ldv, float* out, int ldo) {
    // Eight vectors of sums at a time in all: 64 columns of one row, 32 of two.
    constexpr int kWide = 8 / Rows;
    int c = 0;
    for (; c + 8 * kWide <= columns; c += 8 * kWide) {
        weightedColumns<Rows, kWide>(keys, p, ldp, v + c, ldv, out + c, ldo);
    }
    for (; c + 8 <= columns; c += 8) {
        weightedColumns<Rows, 1>(keys, p, ldp, v + c, ldv, out + c, ldo);
    }
    if (c < columns) {
        plain::halfWeightedSum(Rows, columns - c, keys, p, ldp, v + c, ldv, out + c, ldo);
    }
}

HALF_VECTOR_UNIT void halfWeightedSumVector(int rows, int columns, int keys, const float* p,
                                            int ldp, const std::uint16_t* v, int ldv, float* out,
                                            int ldo) {
    for (int r = 0; r < rows; r += 2) {
        const float* weights = p + static_cast<std::size_t>(r) * ldp;
        float* into = out + static_cast<std::size_t>(r) * ldo;
        if (rows - r >= 2) {
            weightedRows<2>(columns, keys, weights, ldp, v, ldv, into, ldo);
        } else {
            weightedRows<1>(columns, keys, weights, ldp, v, ldv, into, ldo);
        }
    }
}

}  // namespace

namespace plain {

void toHalves(const float* values, std::size_t count, std::uint16_t* halves) {
    for (std::size_t i = 0; i < count; ++i) {
        halves[i] = nearestHalf(values[i]);
    }
}

void fromHalves(const std::uint16_t* halves, std::size_t count, float* values) {
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = halfToFloat(halves[i]);
    }
}

void halfScores(int rows, int keys, int depth, float alpha, const float* q, int ldq,
                const std::uint16_t* k, int ldk, float* scores, int lds) {
    for (int r = 0; r < rows; ++r) {
        for (int j = 0; j < keys; ++j) {
            scores[static_cast<std::size_t>(r) * lds + j] =
                alpha * dotTail(q + static_cast<std::size_t>(r) * ldq,
                                k + static_cast<std::size_t>(j) * ldk, 0, depth);
        }
    }
}

void halfWeightedSum(int rows, int columns, int keys, const float* p, int ldp,
                     const std::uint16_t* v, int ldv, float* out, int ldo) {
    for (int r = 0; r < rows; ++r) {
        float* row = out + static_cast<std::size_t>(r) * ldo;
        std::fill_n(row, columns, 0.0f);
        for (int j = 0; j < keys; ++j) {
            const float weight = p[static_cast<std::size_t>(r) * ldp + j];
            const std::uint16_t* values = v + static_cast<std::size_t>(j) * ldv;
            for (int c = 0; c < columns; ++c) {
                row[c] += weight * halfToFloat(values[c]);
            }
        }
    }
}

}  // namespace plain

void toHalves(const float* values, std::size_t count, std::uint16_t* halves) {
    if (hasVectorUnit()) {
        toHalvesVector(values, count, halves);
    } else {
        plain::toHalves(values, count, halves);
    }
}

void fromHalves(const std::uint16_t* halves, std::size_t count, float* values) {
    if (hasVectorUnit()) {
        fromHalvesVector(halves, count, values);
    } else {
        plain::fromHalves(halves, count, values);
    }
}

void halfScores(int rows, int keys, int depth, float alpha, const float* q, int ldq,
                const std::uint16_t* k, int ldk, float* scores, int lds) {
    if (hasVectorUnit()) {
        halfScoresVector(rows, keys, depth, alpha, q, ldq, k, ldk, scores, lds);
    } else {
        plain::halfScores(rows, keys, depth, alpha, q, ldq, k, ldk, scores, lds);
    }
}

void halfWeightedSum(int rows, int columns, int keys, const float* p, int ldp,
                     const std::uint16_t* v, int ldv, float* out, int ldo) {
    if (hasVectorUnit()) {
        halfWeightedSumVector(rows, columns, keys, p, ldp, v, ldv, out, ldo);
    } else {
        plain::halfWeightedSum(rows, columns, keys, p, ldp, v, ldv, out, ldo);
    }
}

void attendHalves(Kernels& kernels, const AttentionShape& shape, const float* q,
                  const std::uint16_t* k, const std::uint16_t* v, int stride, float* out,
                  std::vector<float>& scratch, const ScoreObserver& observer) {
    const int headSize = shape.state / shape.heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(headSize));
    const std::size_t scoreCount = static_cast<std::size_t>(shape.rows) * shape.keys;
    const std::size_t headValues = static_cast<std::size_t>(shape.keys) * headSize;
    const bool expand = shape.rows >= kExpandedQueries;
    scratch.resize(scoreCount + (expand ? 2 * headValues : 0));
    float* scores = scratch.data();
    float* const keys = scores + scoreCount;
    float* const values = keys + headValues;
    for (int h = 0; h < shape.heads; ++h) {
        const int column = h * headSize;
        if (expand) {
            for (int j = 0; j < shape.keys; ++j) {
                const std::size_t at = static_cast<std::size_t>(j) * stride + column;
                const std::size_t to = static_cast<std::size_t>(j) * headSize;
                fromHalves(k + at, headSize, keys + to);
                fromHalves(v + at, headSize, values + to);
            }
            kernels.multiplyTransposed(shape.rows, shape.keys, headSize, scale, q + column,
                                       shape.state, keys, headSize, scores, shape.keys);
        } else {
            halfScores(shape.rows, shape.keys, headSize, scale, q + column, shape.state, k + column,
                       stride, scores, shape.keys);
        }
        maskUnseenKeys(shape, scores);
        if (observer) {
            observer(h, scores, shape.rows, shape.keys);
        }
        kernels.softmaxRows(scores, shape.rows, shape.keys, shape.keys);
        if (expand) {
            kernels.multiply(shape.rows, headSize, shape.keys, scores, shape.keys, values, headSize,
                             out + column, shape.state);
        } else {
            halfWeightedSum(shape.rows, headSize, shape.keys, scores, shape.keys, v + column,
                            stride, out + column, shape.state);
        }
    }
}

}  // namespace engines::speech
