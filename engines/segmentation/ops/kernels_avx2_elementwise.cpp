// The elementwise kernels with AVX2 and FMA (the epilogue alone, the logistic, sums,
// products, a scale per channel), the mean of pixels and bilinear resampling (see
// kernels_avx2_vectors.h for what these files may call).
#include "engines/segmentation/ops/kernels_avx2.h"

#include <immintrin.h>

#include <cstddef>

#include "engines/segmentation/ops/kernels_avx2_vectors.h"

namespace engines::segmentation::ops::avx2 {
namespace {

// out[i] = f(a[i], b[i]) eight at a time, the last few through masked loads and stores.
template <typename F>
void binaryEach(const float* a, const float* b, float* out, std::size_t count, F f) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(out + i, f(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    if (i < count) {
        const int n = static_cast<int>(count - i);
        storeFirst(out + i, f(loadFirst(a + i, n), loadFirst(b + i, n)), n);
    }
}

template <typename F>
void unaryEach(const float* in, float* out, std::size_t count, F f) {
    binaryEach(in, in, out, count, [&](__m256 x, __m256) { return f(x); });
}

// exp(z) for z in [-87, 0]: z = n ln 2 + r with |r| <= ln 2 / 2, exp(r) by its Taylor
// polynomial of degree 7 (relative error below 2e-8 there), 2^n put into the exponent.
__m256 expNonPositive(__m256 z) {
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(z, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693145751953125f), z);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(1.428606765330187045e-06f), r);
    __m256 p = _mm256_set1_ps(1.0f / 5040.0f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 720.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 120.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 24.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 6.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
    const __m256i exponent =
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(exponent));
}

// 1 / (1 + exp(-x)) from e = exp(-|x|), which cannot overflow: e / (1 + e) for x <= 0,
// 1 - that for x > 0. Below -87 the result is under 2e-38 and taken at -87.
__m256 logisticOf(__m256 x) {
    const __m256 negativeAbs = _mm256_or_ps(x, _mm256_set1_ps(-0.0f));
    const __m256 z = _mm256_max_ps(_mm256_set1_ps(-87.0f), negativeAbs);
    const __m256 e = expNonPositive(z);
    const __m256 low = _mm256_div_ps(e, _mm256_add_ps(_mm256_set1_ps(1.0f), e));
    const __m256 high = _mm256_sub_ps(_mm256_set1_ps(1.0f), low);
    return _mm256_blendv_ps(low, high, _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GT_OQ));
}

}  // namespace

void applyEpilogue(const float* in, float* out, std::size_t count, const Epilogue& epilogue) {
    const VectorEpilogue e(epilogue);
    unaryEach(in, out, count, e);
}

void logistic(const float* in, float* out, std::size_t count) {
    unaryEach(in, out, count, logisticOf);
}

void add(const float* a, const float* b, float* out, std::size_t count, const Epilogue& epilogue) {
    const VectorEpilogue e(epilogue);
    binaryEach(a, b, out, count, [&](__m256 x, __m256 y) { return e(_mm256_add_ps(x, y)); });
}

void multiply(const float* a, const float* b, float* out, std::size_t count,
              const Epilogue& epilogue) {
    const VectorEpilogue e(epilogue);
    binaryEach(a, b, out, count, [&](__m256 x, __m256 y) { return e(_mm256_mul_ps(x, y)); });
}

void scaleChannels(const float* in, const float* scale, float* out, std::size_t pixels,
                   std::size_t channels, const Epilogue& epilogue) {
    const VectorEpilogue e(epilogue, out);
    for (std::size_t p = 0; p < pixels; ++p) {
        const float* x = in + p * channels;
        float* o = out + p * channels;
        for (std::size_t c = 0; c < channels; c += 8) {
            const int n = static_cast<int>(minSize(8, channels - c));
            const __m256 v = _mm256_mul_ps(loadFirst(x + c, n), loadFirst(scale + c, n));
            storeFirst(o + c, e.finish(v, o + c, n), n);
        }
    }
}

void meanOfPixels(const float* in, float* out, std::size_t pixels, std::size_t channels,
                  const Epilogue& epilogue) {
    const VectorEpilogue e(epilogue);
    const __m256 count = _mm256_set1_ps(static_cast<float>(pixels));
    for (std::size_t c = 0; c < channels; c += 8) {
        const int lanes = static_cast<int>(minSize(8, channels - c));
        // Two sums, even and odd pixels: half the dependency chain.
        __m256 even = _mm256_setzero_ps(), odd = _mm256_setzero_ps();
        std::size_t p = 0;
        for (; p + 2 <= pixels; p += 2) {
            even = _mm256_add_ps(even, loadFirst(in + p * channels + c, lanes));
            odd = _mm256_add_ps(odd, loadFirst(in + (p + 1) * channels + c, lanes));
        }
        if (p < pixels)
            even = _mm256_add_ps(even, loadFirst(in + p * channels + c, lanes));
        storeFirst(out + c, e(_mm256_div_ps(_mm256_add_ps(even, odd), count)), lanes);
    }
}

void resizeBilinear(const float* in, float* out, const ResizeShape& s) {
    const std::size_t C = static_cast<std::size_t>(s.channels);
    auto source = [&](int i, float scale) {
        return s.halfPixelCenters ? (static_cast<float>(i) + 0.5f) * scale - 0.5f
                                  : static_cast<float>(i) * scale;
    };
    // A block of output columns at a time, their neighbours and weights worked out once
    // for all rows.
    constexpr int kBlock = 32;
    std::size_t left[kBlock], right[kBlock];
    float weight[kBlock];
    for (int first = 0; first < s.outWidth; first += kBlock) {
        const int columns = minInt(kBlock, s.outWidth - first);
        for (int i = 0; i < columns; ++i) {
            const float fx = source(first + i, s.scaleX);
            const int x0 = static_cast<int>(__builtin_floorf(fx));
            weight[i] = fx - static_cast<float>(x0);
            left[i] = static_cast<std::size_t>(clampInt(x0, 0, s.inWidth - 1)) * C;
            right[i] = static_cast<std::size_t>(clampInt(x0 + 1, 0, s.inWidth - 1)) * C;
        }
        for (int oy = 0; oy < s.outHeight; ++oy) {
            const float fy = source(oy, s.scaleY);
            const int y0 = static_cast<int>(__builtin_floorf(fy));
            const float ly = fy - static_cast<float>(y0);
            const float* top =
                in + static_cast<std::size_t>(clampInt(y0, 0, s.inHeight - 1)) * s.inWidth * C;
            const float* bottom =
                in + static_cast<std::size_t>(clampInt(y0 + 1, 0, s.inHeight - 1)) * s.inWidth * C;
            const __m256 wy1 = _mm256_set1_ps(ly), wy0 = _mm256_set1_ps(1.0f - ly);
            float* o = out + (static_cast<std::size_t>(oy) * s.outWidth + first) * C;
            for (int i = 0; i < columns; ++i, o += C) {
                const __m256 wx1 = _mm256_set1_ps(weight[i]),
                             wx0 = _mm256_set1_ps(1.0f - weight[i]);
                const float* aa = top + left[i];
                const float* ab = top + right[i];
                const float* ba = bottom + left[i];
                const float* bb = bottom + right[i];
                for (std::size_t c = 0; c < C; c += 8) {
                    const int lanes = static_cast<int>(minSize(8, C - c));
                    const __m256 t = _mm256_fmadd_ps(loadFirst(ab + c, lanes), wx1,
                                                     _mm256_mul_ps(loadFirst(aa + c, lanes), wx0));
                    const __m256 b = _mm256_fmadd_ps(loadFirst(bb + c, lanes), wx1,
                                                     _mm256_mul_ps(loadFirst(ba + c, lanes), wx0));
                    storeFirst(o + c, _mm256_fmadd_ps(b, wy1, _mm256_mul_ps(t, wy0)), lanes);
                }
            }
        }
    }
}

}  // namespace engines::segmentation::ops::avx2
