#include "engines/speech/ops/fused_attention.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "engines/speech/ops/attention.h"
#include "engines/speech/ops/processor_features.h"

namespace engines::speech {

namespace {

constexpr int kLanes = 16;
// Queries whose scores are worked out together: 6 rows × 4 vectors of keys (or of a
// 64-column head's values) are 24 accumulators, leaving registers for what is loaded.
constexpr int kTileRows = 6;
constexpr int kKeyVectors = 4;
constexpr int kMostHeadVectors = 4;

#define AVX512_FUNCTION __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,fma")))

// e^x for x ≤ 0, within 2 units in the last place: e^x = 2^n · e^r with n the nearest
// integer to x / ln 2 and |r| ≤ ln 2 / 2 (ln 2 in two parts, so that r is exact), e^r by
// its minimax polynomial of degree 7, 2^n applied with vscalefps (which goes smoothly to
// 0 far below).
AVX512_FUNCTION inline __m512 exponential(__m512 x) {
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    const __m512 y =
        _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
    return _mm512_scalef_ps(y, n);
}

AVX512_FUNCTION inline __mmask16 tailMask(int count) {
    return static_cast<__mmask16>((1u << count) - 1u);
}

// scores[i · ld + j0 …] = scale · q_i · k_j for the tile's rows i and the 16·V keys from j0,
// `keys` holding the head's keys by column (stride `stride`).
template <int V>
AVX512_FUNCTION void scoreKeys(const float* const* rows, const float* keys, int stride,
                               int headSize, int j0, float scale, float* scores, int ld) {
    __m512 sum[kTileRows][V];
    for (int i = 0; i < kTileRows; ++i) {
        for (int c = 0; c < V; ++c) {
            sum[i][c] = _mm512_setzero_ps();
        }
    }
    const float* column = keys + j0;
    for (int d = 0; d < headSize; ++d, column += stride) {
        __m512 k[V];
        for (int c = 0; c < V; ++c) {
            k[c] = _mm512_loadu_ps(column + c * kLanes);
        }
        for (int i = 0; i < kTileRows; ++i) {
            const __m512 q = _mm512_set1_ps(rows[i][d]);
            for (int c = 0; c < V; ++c) {
                sum[i][c] = _mm512_fmadd_ps(q, k[c], sum[i][c]);
            }
        }
    }
    const __m512 factor = _mm512_set1_ps(scale);
    for (int i = 0; i < kTileRows; ++i) {
        for (int c = 0; c < V; ++c) {
            _mm512_storeu_ps(scores + i * ld + j0 + c * kLanes, _mm512_mul_ps(sum[i][c], factor));
        }
    }
}

// The scores of the tile's rows for keys [0, count), count a multiple of 16.
AVX512_FUNCTION void scoreTile(const float* const* rows, const float* keys, int stride,
                               int headSize, int count, float scale, float* scores) {
    int j0 = 0;
    for (; j0 + kKeyVectors * kLanes <= count; j0 += kKeyVectors * kLanes) {
        scoreKeys<kKeyVectors>(rows, keys, stride, headSize, j0, scale, scores, stride);
    }
    switch ((count - j0) / kLanes) {
        case 3:
            scoreKeys<3>(rows, keys, stride, headSize, j0, scale, scores, stride);
            break;
        case 2:
            scoreKeys<2>(rows, keys, stride, headSize, j0, scale, scores, stride);
            break;
        case 1:
            scoreKeys<1>(rows, keys, stride, headSize, j0, scale, scores, stride);
            break;
        default:
            break;
    }
}

// row[0 … seen) ← e^(row − its largest), row[seen … count) ← 0; returns 1 / their sum (0
// when seen is 0).
AVX512_FUNCTION float exponentiateRow(float* row, int seen, int count) {
    float inverse = 0.0f;
    if (seen > 0) {
        __m512 top = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
        const int whole = seen - seen % kLanes;
        for (int j = 0; j < whole; j += kLanes) {
            top = _mm512_max_ps(top, _mm512_loadu_ps(row + j));
        }
        const __mmask16 tail = tailMask(seen - whole);
        top = _mm512_mask_max_ps(top, tail, top, _mm512_maskz_loadu_ps(tail, row + whole));
        const __m512 largest = _mm512_set1_ps(_mm512_reduce_max_ps(top));
        __m512 sum = _mm512_setzero_ps();
        for (int j = 0; j < whole; j += kLanes) {
            const __m512 e = exponential(_mm512_sub_ps(_mm512_loadu_ps(row + j), largest));
            _mm512_storeu_ps(row + j, e);
            sum = _mm512_add_ps(sum, e);
        }
        const __m512 e = exponential(_mm512_sub_ps(_mm512_maskz_loadu_ps(tail, row + whole), largest));
        _mm512_mask_storeu_ps(row + whole, tail, e);
        sum = _mm512_mask_add_ps(sum, tail, sum, e);
        inverse = 1.0f / _mm512_reduce_add_ps(sum);
    }
    std::fill(row + seen, row + count, 0.0f);
    return inverse;
}

// out_i = inverse_i · Σ_j scores[i · ld + j] · v_j over keys [0, count), for the first
// `real` rows of the tile; v_j is the head's 16·H columns of row j of the values.
template <int H>
AVX512_FUNCTION void weighValues(const float* scores, int ld, const float* v, int ldv, int count,
                                 const float* inverse, float* const* out, int real) {
    __m512 sum[kTileRows][H];
    for (int i = 0; i < kTileRows; ++i) {
        for (int c = 0; c < H; ++c) {
            sum[i][c] = _mm512_setzero_ps();
        }
    }
    for (int j = 0; j < count; ++j, v += ldv) {
        __m512 value[H];
        for (int c = 0; c < H; ++c) {
            value[c] = _mm512_loadu_ps(v + c * kLanes);
        }
        for (int i = 0; i < kTileRows; ++i) {
            const __m512 p = _mm512_set1_ps(scores[i * ld + j]);
            for (int c = 0; c < H; ++c) {
                sum[i][c] = _mm512_fmadd_ps(p, value[c], sum[i][c]);
            }
        }
    }
    for (int i = 0; i < real; ++i) {
        const __m512 factor = _mm512_set1_ps(inverse[i]);
        for (int c = 0; c < H; ++c) {
            _mm512_storeu_ps(out[i] + c * kLanes, _mm512_mul_ps(sum[i][c], factor));
        }
    }
}

int roundUp(int count, int step) { return (count + step - 1) / step * step; }

}  // namespace

bool headAttentionFits(const AttentionShape& shape) {
    if (!processorFeatures().avx512 || shape.heads <= 0 || shape.state % shape.heads != 0) {
        return false;
    }
    const int headSize = shape.state / shape.heads;
    return headSize % kLanes == 0 && headSize / kLanes >= 1 &&
           headSize / kLanes <= kMostHeadVectors && shape.rows > 0 && shape.keys > 0;
}

void HeadAttention::takeKeys(const AttentionShape& shape, int head, const float* k) {
    const int headSize = shape.state / shape.heads;
    stride_ = roundUp(shape.keys, kLanes);
    keys_.assign(static_cast<std::size_t>(headSize) * stride_, 0.0f);
    const float* from = k + static_cast<std::size_t>(head) * headSize;
    for (int j = 0; j < shape.keys; ++j, from += shape.state) {
        for (int d = 0; d < headSize; ++d) {
            keys_[static_cast<std::size_t>(d) * stride_ + j] = from[d];
        }
    }
    scores_.resize(static_cast<std::size_t>(kTileRows) * stride_);
    head_ = head;
}

void HeadAttention::attendRows(const AttentionShape& shape, int first, int last, const float* q,
                               const float* v, float* out) {
    const int headSize = shape.state / shape.heads;
    const std::size_t column = static_cast<std::size_t>(head_) * headSize;
    const float scale = 1.0f / std::sqrt(static_cast<float>(headSize));
    const float* rows[kTileRows];
    float* outRows[kTileRows];
    float inverse[kTileRows];
    for (int r0 = first; r0 < last; r0 += kTileRows) {
        // A last tile of fewer rows repeats its last row, whose results it drops.
        const int real = std::min(kTileRows, last - r0);
        int seenMost = 0;
        int seen[kTileRows];
        for (int i = 0; i < kTileRows; ++i) {
            const int r = r0 + std::min(i, real - 1);
            rows[i] = q + static_cast<std::size_t>(r) * shape.state + column;
            outRows[i] = out + static_cast<std::size_t>(r) * shape.state + column;
            seen[i] = shape.firstRowPosition < 0
                          ? shape.keys
                          : std::clamp(shape.firstRowPosition + r + 1, 0, shape.keys);
            seenMost = std::max(seenMost, seen[i]);
        }
        const int count = roundUp(seenMost, kLanes);
        scoreTile(rows, keys_.data(), stride_, headSize, count, scale, scores_.data());
        for (int i = 0; i < kTileRows; ++i) {
            inverse[i] = exponentiateRow(scores_.data() + static_cast<std::size_t>(i) * stride_,
                                         seen[i], seenMost);
        }
        const float* values = v + column;
        switch (headSize / kLanes) {
            case 4:
                weighValues<4>(scores_.data(), stride_, values, shape.state, seenMost, inverse,
                               outRows, real);
                break;
            case 3:
                weighValues<3>(scores_.data(), stride_, values, shape.state, seenMost, inverse,
                               outRows, real);
                break;
            case 2:
                weighValues<2>(scores_.data(), stride_, values, shape.state, seenMost, inverse,
                               outRows, real);
                break;
            default:
                weighValues<1>(scores_.data(), stride_, values, shape.state, seenMost, inverse,
                               outRows, real);
                break;
        }
    }
}

}  // namespace engines::speech
