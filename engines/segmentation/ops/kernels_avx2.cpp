// The kernels with AVX2 and FMA: this file alone is compiled for those instructions, and
// nothing in it runs unless kernelsSupported() said yes. It calls no inline function of
// a header (not even std::min): the linker could keep this file's copy of one for the
// whole program, and that copy would use AVX2 on processors without it.
//
// The matrix product keeps a tile of 6 rows x 16 columns (12 vector accumulators, two
// weight vectors and one broadcast: 15 of the 16 registers) in registers for the whole
// depth, and applies the bias (the accumulators' start) and the epilogue before its one
// store. Depthwise convolutions keep up to 32 channels of one output pixel in registers
// across the filter's taps, the taps outside the picture skipped.
#include "engines/segmentation/ops/kernels_avx2.h"

#include <immintrin.h>

#include <cstdint>

namespace engines::segmentation::ops::avx2 {
namespace {

int clampInt(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}
int minInt(int a, int b) {
    return a < b ? a : b;
}
std::size_t minSize(std::size_t a, std::size_t b) {
    return a < b ? a : b;
}
std::size_t maxSize(std::size_t a, std::size_t b) {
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

// ---- matrix product ----

// Where a row's depth lies: `segments` runs of `length` values, each `stride` floats
// after the one before (one run for a plain matrix; for a convolution's window, one run
// per filter row, a picture row apart).
struct Runs {
    int segments;
    int length;
    std::size_t stride;
};

// One tile: MR rows of `a` times one panel of 8 * NV columns, `valid` of which exist.
template <int MR, int NV>
void productTile(const float* a, std::size_t aStride, const Runs& runs, const float* panel,
                 float* c, std::size_t cStride, int valid, const VectorEpilogue& epilogue) {
    __m256 acc[MR][NV];
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) {
        const __m256 bias = _mm256_loadu_ps(panel + 8 * v);
#pragma GCC unroll 8
        for (int r = 0; r < MR; ++r)
            acc[r][v] = bias;
    }
    const float* w = panel + 8 * NV;
    for (int segment = 0; segment < runs.segments; ++segment) {
        const float* row[MR];
#pragma GCC unroll 8
        for (int r = 0; r < MR; ++r)
            row[r] = a + static_cast<std::size_t>(r) * aStride + segment * runs.stride;
        for (int d = 0; d < runs.length; ++d) {
            __m256 wv[NV];
#pragma GCC unroll 2
            for (int v = 0; v < NV; ++v)
                wv[v] = _mm256_loadu_ps(w + 8 * v);
            w += 8 * NV;
#pragma GCC unroll 8
            for (int r = 0; r < MR; ++r) {
                const __m256 x = _mm256_broadcast_ss(row[r] + d);
#pragma GCC unroll 2
                for (int v = 0; v < NV; ++v)
                    acc[r][v] = _mm256_fmadd_ps(x, wv[v], acc[r][v]);
            }
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) {
        float* out = c + static_cast<std::size_t>(r) * cStride;
        if (valid == 8 * NV) {
#pragma GCC unroll 2
            for (int v = 0; v < NV; ++v)
                _mm256_storeu_ps(out + 8 * v, epilogue.finish(acc[r][v], out + 8 * v, 8));
        } else {
#pragma GCC unroll 2
            for (int v = 0; v < NV; ++v) {
                const int n = clampInt(valid - 8 * v, 0, 8);
                if (n > 0)
                    storeFirst(out + 8 * v, epilogue.finish(acc[r][v], out + 8 * v, n), n);
            }
        }
    }
}

constexpr int kTileRows = 6;

template <int NV>
void productPanel(const float* a, std::size_t rows, std::size_t aStride, const Runs& runs,
                  const float* panel, float* c, std::size_t cStride, int valid,
                  const VectorEpilogue& epilogue) {
    std::size_t r = 0;
    for (; r + kTileRows <= rows; r += kTileRows) {
        productTile<kTileRows, NV>(a + r * aStride, aStride, runs, panel, c + r * cStride, cStride,
                                   valid, epilogue);
    }
    const float* ar = a + r * aStride;
    float* cr = c + r * cStride;
    switch (rows - r) {
        case 5:
            productTile<5, NV>(ar, aStride, runs, panel, cr, cStride, valid, epilogue);
            break;
        case 4:
            productTile<4, NV>(ar, aStride, runs, panel, cr, cStride, valid, epilogue);
            break;
        case 3:
            productTile<3, NV>(ar, aStride, runs, panel, cr, cStride, valid, epilogue);
            break;
        case 2:
            productTile<2, NV>(ar, aStride, runs, panel, cr, cStride, valid, epilogue);
            break;
        case 1:
            productTile<1, NV>(ar, aStride, runs, panel, cr, cStride, valid, epilogue);
            break;
        default:
            break;
    }
}

void product(const float* a, std::size_t rows, std::size_t aStride, const Runs& runs,
             const float* packed, const PackedWeights::Panel* panels, std::size_t panelCount,
             float* c, std::size_t cStride, const VectorEpilogue& e) {
    // Blocks of rows small enough to stay in the first-level cache while every panel
    // passes over them.
    const std::size_t depth = static_cast<std::size_t>(runs.segments) * runs.length;
    const std::size_t blockRows =
        maxSize(kTileRows, (16384 / (depth * sizeof(float))) / kTileRows * kTileRows);
    for (std::size_t r0 = 0; r0 < rows; r0 += blockRows) {
        const std::size_t n = minSize(blockRows, rows - r0);
        for (std::size_t i = 0; i < panelCount; ++i) {
            const PackedWeights::Panel& p = panels[i];
            const float* panel = packed + p.offset;
            float* out = c + r0 * cStride + p.firstColumn;
            if (p.width == 16) {
                productPanel<2>(a + r0 * aStride, n, aStride, runs, panel, out, cStride, p.valid,
                                e);
            } else {
                productPanel<1>(a + r0 * aStride, n, aStride, runs, panel, out, cStride, p.valid,
                                e);
            }
        }
    }
}

// ---- depthwise convolution ----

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

// ---- elementwise ----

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

void matrixProduct(const float* a, std::size_t rows, std::size_t aStride, const float* packed,
                   const PackedWeights::Panel* panels, std::size_t panelCount, int depth, float* c,
                   std::size_t cStride, const Epilogue& epilogue) {
    if (depth <= 0)
        return;
    product(a, rows, aStride, Runs{1, depth, 0}, packed, panels, panelCount, c, cStride,
            VectorEpilogue(epilogue, c));
}

void convolutionRow(const float* in, const DepthwiseShape& s, int outRow, const float* packed,
                    const PackedWeights::Panel* panels, std::size_t panelCount, float* out,
                    std::size_t outStride, float* scratch, const Epilogue& epilogue) {
    const VectorEpilogue e(epilogue, out);
    const std::size_t C = static_cast<std::size_t>(s.channels);
    const int length = s.kernelWidth * s.channels;
    const std::size_t depth = static_cast<std::size_t>(s.kernelHeight) * length;
    const Runs gathered{1, static_cast<int>(depth), 0};
    // Pixels [begin, end) through gathered windows.
    auto throughWindows = [&](int begin, int end) {
        if (begin >= end)
            return;
        avx2::gatherWindows(in, s, outRow, begin, end - begin, scratch);
        product(scratch, static_cast<std::size_t>(end - begin), depth, gathered, packed, panels,
                panelCount, out + static_cast<std::size_t>(begin) * outStride, outStride, e);
    };
    const int y0 = outRow * s.strideH - s.padTop;
    if (s.dilationH != 1 || s.dilationW != 1 || y0 < 0 || y0 + s.kernelHeight > s.inHeight) {
        throughWindows(0, s.outWidth);
        return;
    }
    // The pixels whose windows lie inside the picture read it in place: a filter row's
    // taps are side by side in a picture row.
    int begin = (s.padLeft + s.strideW - 1) / s.strideW;
    const int last = s.inWidth - s.kernelWidth + s.padLeft;
    int end = last < 0 ? 0 : minInt(last / s.strideW + 1, s.outWidth);
    begin = minInt(begin, end);
    throughWindows(0, begin);
    if (begin < end) {
        const float* first =
            in + (static_cast<std::size_t>(y0) * s.inWidth + (begin * s.strideW - s.padLeft)) * C;
        product(first, static_cast<std::size_t>(end - begin), s.strideW * C,
                Runs{s.kernelHeight, length, static_cast<std::size_t>(s.inWidth) * C}, packed,
                panels, panelCount, out + static_cast<std::size_t>(begin) * outStride, outStride,
                e);
    }
    throughWindows(end, s.outWidth);
}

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
