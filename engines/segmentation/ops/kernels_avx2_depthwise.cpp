// The depthwise convolution with AVX2 and FMA, and the gathering of a convolution's
// windows into rows of a matrix product (see kernels_avx2_vectors.h for what these files
// may call). Up to 32 channels of one output pixel stay in registers across the
// filter's taps, the taps outside the picture skipped.
#include "engines/segmentation/ops/kernels_avx2.h"

#include <immintrin.h>

#include <cstddef>

#include "engines/segmentation/ops/kernels_avx2_vectors.h"

namespace engines::segmentation::ops::avx2 {
namespace {

struct Taps {
    int y0, kyBegin, kyEnd;  // input row of tap 0 and the taps inside the picture
    int x0, kxBegin, kxEnd;
};

// The taps [begin, end) of a filter of `size` taps starting at input sample `first`
// (negative inside the padding) that fall on one of `length` samples.
void tapsInside(int first, int size, int dilation, int length, int& begin, int& end) {
    begin = first < 0 ? (-first + dilation - 1) / dilation : 0;
    const int room = length - first;
    end = room <= 0 ? 0 : minInt(size, (room + dilation - 1) / dilation);
    begin = minInt(begin, end);
}

// P output pixels side by side (`P` strides apart in the input) for NV vectors of
// channels from `channel` on, the last vector `lastValid` lanes wide when Masked: P x NV
// independent sums, so that the taps' multiply-adds do not wait for each other. For
// P > 1 every pixel's taps [kxBegin, kxEnd) must be the same, inside the picture.
template <int P, int NV, bool Masked>
void depthwisePixels(const float* in, const float* weights, const float* bias, float* out,
                     const DepthwiseShape& s, const Taps& t, int channel, int lastValid,
                     const VectorEpilogue& epilogue) {
    const __m256i mask = laneMask(Masked ? lastValid : 8);
    auto load = [&](const float* p, int v) {
        return Masked && v == NV - 1 ? _mm256_maskload_ps(p + 8 * v, mask)
                                     : _mm256_loadu_ps(p + 8 * v);
    };
    const std::size_t C = static_cast<std::size_t>(s.channels);
    const std::size_t step = static_cast<std::size_t>(s.strideW) * C;
    __m256 acc[P][NV];
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) {
        const __m256 b = bias == nullptr ? _mm256_setzero_ps() : load(bias + channel, v);
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p)
            acc[p][v] = b;
    }
    for (int ky = t.kyBegin; ky < t.kyEnd; ++ky) {
        const std::size_t iy = static_cast<std::size_t>(t.y0 + ky * s.dilationH);
        const float* inRow = in + iy * s.inWidth * C + channel;
        const float* wRow = weights + static_cast<std::size_t>(ky) * s.kernelWidth * C + channel;
        for (int kx = t.kxBegin; kx < t.kxEnd; ++kx) {
            const float* x = inRow + static_cast<std::size_t>(t.x0 + kx * s.dilationW) * C;
            const float* q = wRow + static_cast<std::size_t>(kx) * C;
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) {
                const __m256 w = load(q, v);
#pragma GCC unroll 8
                for (int p = 0; p < P; ++p)
                    acc[p][v] = _mm256_fmadd_ps(load(x + p * step, v), w, acc[p][v]);
            }
        }
    }
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) {
        float* o = out + static_cast<std::size_t>(p) * C + channel;
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) {
            if (Masked && v == NV - 1) {
                storeFirst(o + 8 * v, epilogue.finish(acc[p][v], o + 8 * v, lastValid), lastValid);
            } else {
                _mm256_storeu_ps(o + 8 * v, epilogue.finish(acc[p][v], o + 8 * v, 8));
            }
        }
    }
}

// Output pixels [begin, end) of one row for the channels [channel, channel + 8 * NV),
// P at a time while the taps allow.
template <int P, int NV, bool Masked>
void depthwiseRun(const float* in, const float* weights, const float* bias, float* outRow,
                  const DepthwiseShape& s, Taps t, int begin, int end, int channel, int lastValid,
                  const VectorEpilogue& e) {
    const std::size_t C = static_cast<std::size_t>(s.channels);
    int ox = begin;
    for (; ox + P <= end; ox += P) {
        t.x0 = ox * s.strideW - s.padLeft;
        depthwisePixels<P, NV, Masked>(in, weights, bias, outRow + ox * C, s, t, channel, lastValid,
                                       e);
    }
    for (; ox < end; ++ox) {
        t.x0 = ox * s.strideW - s.padLeft;
        depthwisePixels<1, NV, Masked>(in, weights, bias, outRow + ox * C, s, t, channel, lastValid,
                                       e);
    }
}

}  // namespace

void depthwiseConvolution(const float* in, const float* weights, const float* bias, float* out,
                          const DepthwiseShape& s, const Epilogue& epilogue) {
    const VectorEpilogue e(epilogue, out);
    const int C = s.channels;
    // The output columns whose taps all fall inside the picture's width.
    const int reach = (s.kernelWidth - 1) * s.dilationW;
    int interiorBegin = (s.padLeft + s.strideW - 1) / s.strideW;
    int interiorEnd = s.inWidth - 1 - reach + s.padLeft < 0
                          ? 0
                          : (s.inWidth - 1 - reach + s.padLeft) / s.strideW + 1;
    interiorEnd = minInt(interiorEnd, s.outWidth);
    interiorBegin = minInt(interiorBegin, interiorEnd);
    for (int oy = 0; oy < s.outHeight; ++oy) {
        Taps t{};
        t.y0 = oy * s.strideH - s.padTop;
        tapsInside(t.y0, s.kernelHeight, s.dilationH, s.inHeight, t.kyBegin, t.kyEnd);
        float* outRow = out + static_cast<std::size_t>(oy) * s.outWidth * C;
        // The edges a pixel at a time, with the taps that fall inside.
        for (int ox = 0; ox < s.outWidth; ++ox) {
            if (ox == interiorBegin)
                ox = interiorEnd;
            if (ox >= s.outWidth)
                break;
            Taps edge = t;
            tapsInside(ox * s.strideW - s.padLeft, s.kernelWidth, s.dilationW, s.inWidth,
                       edge.kxBegin, edge.kxEnd);
            int c = 0;
            for (; c + 32 <= C; c += 32)
                depthwiseRun<1, 4, false>(in, weights, bias, outRow, s, edge, ox, ox + 1, c, 8, e);
            for (; c + 8 <= C; c += 8)
                depthwiseRun<1, 1, false>(in, weights, bias, outRow, s, edge, ox, ox + 1, c, 8, e);
            if (c < C)
                depthwiseRun<1, 1, true>(in, weights, bias, outRow, s, edge, ox, ox + 1, c, C - c,
                                         e);
        }
        // The inside several pixels at a time.
        t.kxBegin = 0;
        t.kxEnd = s.kernelWidth;
        const int a = interiorBegin, b = interiorEnd;
        int c = 0;
        for (; c + 32 <= C; c += 32)
            depthwiseRun<2, 4, false>(in, weights, bias, outRow, s, t, a, b, c, 8, e);
        switch ((C - c) / 8) {
            case 3:
                depthwiseRun<3, 3, false>(in, weights, bias, outRow, s, t, a, b, c, 8, e);
                break;
            case 2:
                depthwiseRun<4, 2, false>(in, weights, bias, outRow, s, t, a, b, c, 8, e);
                break;
            case 1:
                depthwiseRun<8, 1, false>(in, weights, bias, outRow, s, t, a, b, c, 8, e);
                break;
            default:
                break;
        }
        c += (C - c) / 8 * 8;
        if (c < C)
            depthwiseRun<8, 1, true>(in, weights, bias, outRow, s, t, a, b, c, C - c, e);
    }
}

void gatherWindows(const float* in, const DepthwiseShape& s, int outRow, int firstPixel, int pixels,
                   float* rows) {
    const std::size_t C = static_cast<std::size_t>(s.channels);
    const std::size_t depth = static_cast<std::size_t>(s.kernelHeight) * s.kernelWidth * C;
    // Copies `count` floats eight at a time, the last few masked.
    auto copy = [](const float* from, float* to, std::size_t count) {
        std::size_t i = 0;
        for (; i + 8 <= count; i += 8)
            _mm256_storeu_ps(to + i, _mm256_loadu_ps(from + i));
        for (; i < count; ++i)
            to[i] = from[i];
    };
    auto zero = [](float* to, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            to[i] = 0.0f;
    };
    const int y0 = outRow * s.strideH - s.padTop;
    for (int ox = firstPixel; ox < firstPixel + pixels; ++ox) {
        float* row = rows + static_cast<std::size_t>(ox - firstPixel) * depth;
        const int x0 = ox * s.strideW - s.padLeft;
        int kxBegin = 0, kxEnd = 0;
        tapsInside(x0, s.kernelWidth, s.dilationW, s.inWidth, kxBegin, kxEnd);
        for (int ky = 0; ky < s.kernelHeight; ++ky) {
            float* taps = row + static_cast<std::size_t>(ky) * s.kernelWidth * C;
            const int iy = y0 + ky * s.dilationH;
            if (iy < 0 || iy >= s.inHeight) {
                zero(taps, s.kernelWidth * C);
                continue;
            }
            const float* line = in + static_cast<std::size_t>(iy) * s.inWidth * C;
            zero(taps, kxBegin * C);
            if (s.dilationW == 1) {  // the taps inside are side by side in the input
                copy(line + static_cast<std::size_t>(x0 + kxBegin) * C, taps + kxBegin * C,
                     static_cast<std::size_t>(kxEnd - kxBegin) * C);
            } else {
                for (int kx = kxBegin; kx < kxEnd; ++kx)
                    copy(line + static_cast<std::size_t>(x0 + kx * s.dilationW) * C, taps + kx * C,
                         C);
            }
            zero(taps + kxEnd * C, static_cast<std::size_t>(s.kernelWidth - kxEnd) * C);
        }
    }
}

}  // namespace engines::segmentation::ops::avx2
