// The portable half of the kernels: the processor check, the packing of weights and the
// entry points, compiled for any x86-64 processor; the work is in kernels_avx2_*.cpp.
#include "engines/segmentation/ops/kernels.h"

#include "engines/segmentation/ops/kernels_avx2.h"

#include <algorithm>
#include <stdexcept>

namespace engines::segmentation::ops {

bool kernelsSupported() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

bool kernelsPreferred() {
#if defined(__x86_64__) || defined(__i386__)
    return kernelsSupported() && !__builtin_cpu_supports("avx512f");
#else
    return false;
#endif
}

PackedWeights::PackedWeights(std::span<const float> weights, std::span<const float> bias,
                             int columns, int depth)
    : columns_(columns), depth_(depth) {
    if (columns <= 0 || depth <= 0 ||
        weights.size() != static_cast<std::size_t>(columns) * static_cast<std::size_t>(depth) ||
        (!bias.empty() && bias.size() != static_cast<std::size_t>(columns))) {
        throw std::invalid_argument("weights of the wrong size");
    }
    std::size_t size = 0;
    for (int first = 0; first < columns;) {
        const int left = columns - first;
        const int width = left <= 8 ? 8 : 16;
        const int valid = std::min(left, width);
        panels_.push_back({size, first, width, valid});
        size += static_cast<std::size_t>(width) * (static_cast<std::size_t>(depth) + 1);
        first += valid;
    }
    data_.assign(size, 0.0f);
    for (const Panel& p : panels_) {
        float* out = data_.data() + p.offset;
        for (int j = 0; j < p.valid; ++j) {
            const int column = p.firstColumn + j;
            out[j] = bias.empty() ? 0.0f : bias[column];
            for (int d = 0; d < depth; ++d) {
                out[static_cast<std::size_t>(d + 1) * p.width + j] =
                    weights[static_cast<std::size_t>(column) * depth + d];
            }
        }
    }
}

void matrixProduct(const float* a, std::size_t rows, std::size_t aStride, const PackedWeights& w,
                   float* c, std::size_t cStride, const Epilogue& epilogue) {
    const auto panels = w.panels();
    avx2::matrixProduct(a, rows, aStride, w.data(), panels.data(), panels.size(), w.depth(), c,
                        cStride, epilogue);
}

void depthwiseConvolution(const float* in, const float* weights, const float* bias, float* out,
                          const DepthwiseShape& shape, const Epilogue& epilogue) {
    avx2::depthwiseConvolution(in, weights, bias, out, shape, epilogue);
}

void gatherWindows(const float* in, const DepthwiseShape& shape, int outRow, int firstPixel,
                   int pixels, float* rows) {
    avx2::gatherWindows(in, shape, outRow, firstPixel, pixels, rows);
}

void convolutionRow(const float* in, const DepthwiseShape& shape, int outRow,
                    const PackedWeights& w, float* out, std::size_t outStride, float* scratch,
                    const Epilogue& epilogue) {
    const auto panels = w.panels();
    avx2::convolutionRow(in, shape, outRow, w.data(), panels.data(), panels.size(), out, outStride,
                         scratch, epilogue);
}

void applyEpilogue(const float* in, float* out, std::size_t count, const Epilogue& epilogue) {
    avx2::applyEpilogue(in, out, count, epilogue);
}

void logistic(const float* in, float* out, std::size_t count) {
    avx2::logistic(in, out, count);
}

void add(const float* a, const float* b, float* out, std::size_t count, const Epilogue& epilogue) {
    avx2::add(a, b, out, count, epilogue);
}

void multiply(const float* a, const float* b, float* out, std::size_t count,
              const Epilogue& epilogue) {
    avx2::multiply(a, b, out, count, epilogue);
}

void scaleChannels(const float* in, const float* scale, float* out, std::size_t pixels,
                   std::size_t channels, const Epilogue& epilogue) {
    avx2::scaleChannels(in, scale, out, pixels, channels, epilogue);
}

void meanOfPixels(const float* in, float* out, std::size_t pixels, std::size_t channels,
                  const Epilogue& epilogue) {
    avx2::meanOfPixels(in, out, pixels, channels, epilogue);
}

void resizeBilinear(const float* in, float* out, const ResizeShape& shape) {
    avx2::resizeBilinear(in, out, shape);
}

}  // namespace engines::segmentation::ops
