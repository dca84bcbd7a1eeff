// What the AVX2 kernels of several operator files share: the sum and the largest of a
// register's eight floats, and eight halves loaded as floats. Each carries the smallest
// instruction set it needs, so that it inlines into any kernel built for AVX2.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace engines::speech {

__attribute__((target("avx"))) inline float sumOfLanes(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
    return _mm_cvtss_f32(s);
}

__attribute__((target("avx"))) inline float largestOfLanes(__m256 v) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
    return _mm_cvtss_f32(m);
}

__attribute__((target("avx,f16c"))) inline __m256 loadEightHalves(const std::uint16_t* at) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
}

}  // namespace engines::speech
