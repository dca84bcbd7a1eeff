#include "engines/speech/ops/fused_attention.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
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
// Keys whose columns lie together (16 KB for a 64-column head), and tiles of queries that
// use them while they are in the first-level cache.
constexpr int kStretchKeys = kKeyVectors * kLanes;
constexpr int kGroupTiles = 4;
constexpr int kGroupRows = kGroupTiles * kTileRows;

#define AVX512_FUNCTION __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,fma")))
// The two innermost loops (scores of a tile, its sums of values) take most of a
// transcription; under AddressSanitizer a check on each of their loads made a sanitized
// transcription twice as slow. They are left uninstrumented, as the OpenBLAS products they
// replace are, and requireBuffersFit(), run once a call in every build, bounds what they
// touch of this object's buffers; the queries are the caller's, as with OpenBLAS.
#define UNINSTRUMENTED_KERNEL __attribute__((no_sanitize("address", "undefined")))

// e^x for x ≤ 0: e^x = 2^n · e^r with n the nearest integer to x / ln 2 and
// |r| ≤ ln 2 / 2 (ln 2 in two parts, so that r is exact), e^r by a polynomial of degree 7,
// 2^n applied with vscalefps (which goes smoothly to 0 far below). On every 16th float
// from −87 to 0 it is at most 1.24 units in the last place off.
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

// scores[i · ld + j] = scale · q_i · k_j for the tile's rows i and the 16·V keys of a
// stretch, `keys` holding them by column (keys[d · kStretchKeys + j] = k_j[d]).
template <int V>
UNINSTRUMENTED_KERNEL AVX512_FUNCTION void scoreKeys(const float* const* rows, const float* keys,
                                                     int headSize, float scale, float* scores,
                                                     int ld) {
    __m512 sum[kTileRows][V];
    for (int i = 0; i < kTileRows; ++i) {
        for (int c = 0; c < V; ++c) {
            sum[i][c] = _mm512_setzero_ps();
        }
    }
    for (int d = 0; d < headSize; ++d, keys += kStretchKeys) {
        __m512 k[V];
        for (int c = 0; c < V; ++c) {
            k[c] = _mm512_loadu_ps(keys + c * kLanes);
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
            _mm512_storeu_ps(scores + i * ld + c * kLanes, _mm512_mul_ps(sum[i][c], factor));
        }
    }
}

// The scores of the group's `tiles` tiles for keys [0, count), count a multiple of 16: a
// stretch of keys at a time, for every tile while the stretch is in the first-level cache.
AVX512_FUNCTION void scoreGroup(const float* const (*rows)[kTileRows], int tiles, const float* keys,
                                int headSize, int count, float scale, float* scores, int ld) {
    for (int j0 = 0; j0 < count; j0 += kStretchKeys) {
        const float* stretch = keys + static_cast<std::size_t>(j0) * headSize;
        for (int t = 0; t < tiles; ++t) {
            float* at = scores + static_cast<std::size_t>(t) * kTileRows * ld + j0;
            switch (std::min(kStretchKeys, count - j0) / kLanes) {
                case 4:
                    scoreKeys<4>(rows[t], stretch, headSize, scale, at, ld);
                    break;
                case 3:
                    scoreKeys<3>(rows[t], stretch, headSize, scale, at, ld);
                    break;
                case 2:
                    scoreKeys<2>(rows[t], stretch, headSize, scale, at, ld);
                    break;
                default:
                    scoreKeys<1>(rows[t], stretch, headSize, scale, at, ld);
                    break;
            }
        }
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
        const __m512 e =
            exponential(_mm512_sub_ps(_mm512_maskz_loadu_ps(tail, row + whole), largest));
        _mm512_mask_storeu_ps(row + whole, tail, e);
        sum = _mm512_mask_add_ps(sum, tail, sum, e);
        inverse = 1.0f / _mm512_reduce_add_ps(sum);
    }
    std::fill(row + seen, row + count, 0.0f);
    return inverse;
}

// sums[i · 16H …] (+)= Σ_j scores[i · ld + j] · v_j over `count` keys, for the tile's
// rows i; v_j is the head's 16·H values of key j (values[j · 16H …]). The sums start at
// zero when `fresh`, else from what they hold.
template <int H>
UNINSTRUMENTED_KERNEL AVX512_FUNCTION void weighValues(const float* scores, int ld,
                                                       const float* values, int count, bool fresh,
                                                       float* sums) {
    __m512 sum[kTileRows][H];
    for (int i = 0; i < kTileRows; ++i) {
        for (int c = 0; c < H; ++c) {
            sum[i][c] = fresh ? _mm512_setzero_ps() : _mm512_loadu_ps(sums + (i * H + c) * kLanes);
        }
    }
    for (int j = 0; j < count; ++j, values += H * kLanes) {
        __m512 value[H];
        for (int c = 0; c < H; ++c) {
            value[c] = _mm512_loadu_ps(values + c * kLanes);
        }
        for (int i = 0; i < kTileRows; ++i) {
            const __m512 p = _mm512_set1_ps(scores[i * ld + j]);
            for (int c = 0; c < H; ++c) {
                sum[i][c] = _mm512_fmadd_ps(p, value[c], sum[i][c]);
            }
        }
    }
    for (int i = 0; i < kTileRows; ++i) {
        for (int c = 0; c < H; ++c) {
            _mm512_storeu_ps(sums + (i * H + c) * kLanes, sum[i][c]);
        }
    }
}

// The group's sums over keys [0, count): a stretch of values at a time, for every tile
// while the stretch is in the first-level cache.
AVX512_FUNCTION void weighGroup(const float* scores, int ld, int tiles, const float* values,
                                int headSize, int count, float* sums) {
    for (int j0 = 0; j0 < count; j0 += kStretchKeys) {
        const int keys = std::min(kStretchKeys, count - j0);
        const float* stretch = values + static_cast<std::size_t>(j0) * headSize;
        for (int t = 0; t < tiles; ++t) {
            const float* at = scores + static_cast<std::size_t>(t) * kTileRows * ld + j0;
            float* tileSums = sums + static_cast<std::size_t>(t) * kTileRows * headSize;
            switch (headSize / kLanes) {
                case 4:
                    weighValues<4>(at, ld, stretch, keys, j0 == 0, tileSums);
                    break;
                case 3:
                    weighValues<3>(at, ld, stretch, keys, j0 == 0, tileSums);
                    break;
                case 2:
                    weighValues<2>(at, ld, stretch, keys, j0 == 0, tileSums);
                    break;
                default:
                    weighValues<1>(at, ld, stretch, keys, j0 == 0, tileSums);
                    break;
            }
        }
    }
}

int roundUp(int count, int step) {
    return (count + step - 1) / step * step;
}

}  // namespace

bool headAttentionFits(const AttentionShape& shape) {
    if (!processorFeatures().avx512 || shape.heads <= 0 || shape.state % shape.heads != 0) {
        return false;
    }
    const int headSize = shape.state / shape.heads;
    return headSize % kLanes == 0 && headSize / kLanes >= 1 &&
           headSize / kLanes <= kMostHeadVectors && shape.rows > 0 && shape.keys > 0;
}

void HeadAttention::takeKeys(const AttentionShape& shape, int head, const float* k,
                             const float* v) {
    const int headSize = shape.state / shape.heads;
    stride_ = roundUp(shape.keys, kStretchKeys);
    // keys_[j0 · headSize + d · kStretchKeys + j − j0] = k_j[d] for the stretch from j0; the keys
    // past the last are zeros.
    keys_.assign(static_cast<std::size_t>(headSize) * stride_, 0.0f);
    values_.resize(static_cast<std::size_t>(headSize) * shape.keys);
    const std::size_t column = static_cast<std::size_t>(head) * headSize;
    for (int j = 0; j < shape.keys; ++j) {
        const float* key = k + static_cast<std::size_t>(j) * shape.state + column;
        float* to = keys_.data() + static_cast<std::size_t>(j - j % kStretchKeys) * headSize +
                    j % kStretchKeys;
        for (int d = 0; d < headSize; ++d) {
            to[static_cast<std::size_t>(d) * kStretchKeys] = key[d];
        }
        const float* value = v + static_cast<std::size_t>(j) * shape.state + column;
        std::copy(value, value + headSize, values_.data() + static_cast<std::size_t>(j) * headSize);
    }
    scores_.resize(static_cast<std::size_t>(kGroupRows) * stride_);
    sums_.resize(static_cast<std::size_t>(kGroupRows) * headSize);
    head_ = head;
}

void HeadAttention::requireBuffersFit(const AttentionShape& shape, int first, int last) const {
    const int headSize = shape.state / shape.heads;
    const auto size = [](int a, int b) { return static_cast<std::size_t>(a) * b; };
    const bool fit =
        shape.heads > 0 && headSize % kLanes == 0 && headSize >= kLanes &&
        headSize <= kMostHeadVectors * kLanes && head_ >= 0 && head_ < shape.heads &&
        shape.keys > 0 && stride_ == roundUp(shape.keys, kStretchKeys) &&
        keys_.size() == size(headSize, stride_) && values_.size() >= size(headSize, shape.keys) &&
        scores_.size() >= size(kGroupRows, stride_) && sums_.size() >= size(kGroupRows, headSize) &&
        0 <= first && first <= last && last <= shape.rows;
    if (!fit) {
        std::abort();
    }
}

void HeadAttention::attendRows(const AttentionShape& shape, int first, int last, const float* q,
                               float* out) {
    requireBuffersFit(shape, first, last);
    const int headSize = shape.state / shape.heads;
    const std::size_t column = static_cast<std::size_t>(head_) * headSize;
    const float scale = 1.0f / std::sqrt(static_cast<float>(headSize));
    const float* rows[kGroupTiles][kTileRows];
    int seen[kGroupRows];
    float inverse[kGroupRows];
    for (int g0 = first; g0 < last; g0 += kGroupRows) {
        // A last tile of fewer rows repeats its last row, whose results are dropped.
        const int real = std::min(kGroupRows, last - g0);
        const int tiles = (real + kTileRows - 1) / kTileRows;
        int seenMost = 0;
        for (int i = 0; i < tiles * kTileRows; ++i) {
            const int r = g0 + std::min(i, real - 1);
            rows[i / kTileRows][i % kTileRows] =
                q + static_cast<std::size_t>(r) * shape.state + column;
            seen[i] = shape.firstRowPosition < 0
                          ? shape.keys
                          : std::clamp(shape.firstRowPosition + r + 1, 0, shape.keys);
            seenMost = std::max(seenMost, seen[i]);
        }
        scoreGroup(rows, tiles, keys_.data(), headSize, roundUp(seenMost, kLanes), scale,
                   scores_.data(), stride_);
        for (int i = 0; i < tiles * kTileRows; ++i) {
            inverse[i] = exponentiateRow(scores_.data() + static_cast<std::size_t>(i) * stride_,
                                         seen[i], seenMost);
        }
        weighGroup(scores_.data(), stride_, tiles, values_.data(), headSize, seenMost,
                   sums_.data());
        for (int i = 0; i < real; ++i) {
            const float* sum = sums_.data() + static_cast<std::size_t>(i) * headSize;
            float* to = out + static_cast<std::size_t>(g0 + i) * shape.state + column;
            for (int c = 0; c < headSize; ++c) {
                to[c] = sum[c] * inverse[i];
            }
        }
    }
}

}  // namespace engines::speech
