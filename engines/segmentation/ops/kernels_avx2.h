// The AVX2 and FMA implementations behind kernels.h, with the same meaning; the packed
// weights passed as their parts. Called only through kernels.cpp.
#pragma once

#include <cstddef>

#include "engines/segmentation/ops/kernels.h"

namespace engines::segmentation::ops::avx2 {

void matrixProduct(const float* a, std::size_t rows, std::size_t aStride, const float* packed,
                   const PackedWeights::Panel* panels, std::size_t panelCount, int depth, float* c,
                   std::size_t cStride, const Epilogue& epilogue);
void depthwiseConvolution(const float* in, const float* weights, const float* bias, float* out,
                          const DepthwiseShape& shape, const Epilogue& epilogue);
void gatherWindows(const float* in, const DepthwiseShape& shape, int outRow, int firstPixel,
                   int pixels, float* rows);
void convolutionRow(const float* in, const DepthwiseShape& shape, int outRow, const float* packed,
                    const PackedWeights::Panel* panels, std::size_t panelCount, float* out,
                    std::size_t outStride, float* scratch, const Epilogue& epilogue);
void applyEpilogue(const float* in, float* out, std::size_t count, const Epilogue& epilogue);
void logistic(const float* in, float* out, std::size_t count);
void add(const float* a, const float* b, float* out, std::size_t count, const Epilogue& epilogue);
void multiply(const float* a, const float* b, float* out, std::size_t count,
              const Epilogue& epilogue);
void scaleChannels(const float* in, const float* scale, float* out, std::size_t pixels,
                   std::size_t channels, const Epilogue& epilogue);
void meanOfPixels(const float* in, float* out, std::size_t pixels, std::size_t channels,
                  const Epilogue& epilogue);
void resizeBilinear(const float* in, float* out, const ResizeShape& shape);

}  // namespace engines::segmentation::ops::avx2
