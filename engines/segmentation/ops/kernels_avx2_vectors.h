// What the AVX2 and FMA kernels share: lane masks, partial loads and stores, the
// epilogue on eight values. Included only by the kernels_avx2_*.cpp files, which alone
// are compiled for those instructions. Everything here sits in an unnamed namespace:
// each of those files keeps its own copy, so the linker never has an AVX2 copy of a
// function to pick for the rest of the program. For the same reason this header and
// the files that include it call no inline function of another header (not even
// std::min).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "engines/segmentation/ops/kernels.h"

namespace engines::segmentation::ops::avx2 {
namespace {

[[maybe_unused]] int clampInt(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}
[[maybe_unused]] int minInt(int a, int b) {
    return a < b ? a : b;
}
[[maybe_unused]] std::size_t minSize(std::size_t a, std::size_t b) {
    return a < b ? a : b;
}
[[maybe_unused]] std::size_t maxSize(std::size_t a, std::size_t b) {
    return a > b ? a : b;
}

// Lanes [0, n) on, the rest off, for n in [0, 8].
__m256i laneMask(int n) {
    alignas(32) static constexpr std::int32_t kTable[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                            0,  0,  0,  0,  0,  0,  0,  0};
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTable + 8 - n));
}

__m256 loadFirst(const float* in, int n);

// The epilogue on eight values. max(min, x) and min(max, x) in this order keep a NaN.
// `outBase` is where the kernel's output starts, which the residual is aligned with.
struct VectorEpilogue {
    explicit VectorEpilogue(const Epilogue& e, const float* outBase = nullptr)
        : lo(_mm256_set1_ps(e.min)),
          hi(_mm256_set1_ps(e.max)),
          sumLo(_mm256_set1_ps(e.sumMin)),
          sumHi(_mm256_set1_ps(e.sumMax)),
          hardSwish(e.hardSwish),
          residual(e.residual),
          base(outBase) {}

    __m256 operator()(__m256 x) const {
        x = _mm256_min_ps(hi, _mm256_max_ps(lo, x));
        if (hardSwish) {
            const __m256 gate = _mm256_min_ps(
                _mm256_set1_ps(6.0f),
                _mm256_max_ps(_mm256_setzero_ps(), _mm256_add_ps(x, _mm256_set1_ps(3.0f))));
            x = _mm256_mul_ps(_mm256_mul_ps(x, gate), _mm256_set1_ps(1.0f / 6.0f));
        }
        return x;
    }

    // The value to store at `at` (its first `n` lanes count): the epilogue, then the
    // residual's values at the same place added and the sum clamped.
    __m256 finish(__m256 x, const float* at, int n) const {
        x = (*this)(x);
        if (residual != nullptr) {
            const __m256 r = loadFirst(residual + (at - base), n);
            x = _mm256_min_ps(sumHi, _mm256_max_ps(sumLo, _mm256_add_ps(x, r)));
        }
        return x;
    }

    __m256 lo, hi, sumLo, sumHi;
    bool hardSwish;
    const float* residual;
    const float* base;
};

// Stores the first `n` (0..8) lanes of `v`. Not with a masked store: some processors
// take many times longer over one of those than over eight plain stores.
void storeFirst(float* out, __m256 v, int n) {
    if (n == 8) {
        _mm256_storeu_ps(out, v);
        return;
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, v);
    for (int i = 0; i < n; ++i)
        out[i] = lanes[i];
}

// Loads the first `n` (0..8) floats at `in`, zeros in the other lanes.
__m256 loadFirst(const float* in, int n) {
    return n == 8 ? _mm256_loadu_ps(in) : _mm256_maskload_ps(in, laneMask(n));
}

}  // namespace
}  // namespace engines::segmentation::ops::avx2
