// The matrix product with AVX2 and FMA, and a convolution's output row through it
// (see kernels_avx2_vectors.h for what these files may call). A tile of 6 rows x 16
// columns (12 vector accumulators, two weight vectors and one broadcast: 15 of the 16
// registers) stays in registers for the whole depth; the bias (the accumulators' start)
// and the epilogue are applied before its one store.
#include "engines/segmentation/ops/kernels_avx2.h"

#include <immintrin.h>

#include <cstddef>

#include "engines/segmentation/ops/kernels_avx2_vectors.h"

namespace engines::segmentation::ops::avx2 {
namespace {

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

}  // namespace engines::segmentation::ops::avx2
