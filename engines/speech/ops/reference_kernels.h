// The network's operators as plain loops accumulating in double precision: the oracle
// that the optimised operators are tested against. Written for clarity, not speed.
#pragma once

#include "engines/speech/ops/kernels.h"

namespace engines::speech {

class ReferenceKernels final : public Kernels {
  public:
    using Kernels::linear;
    void linear(const float* x, int rows, const WeightMatrix& w, const float* bias,
                float* y) override;
    void multiplyTransposed(int m, int n, int k, float alpha, const float* a, int lda,
                            const float* b, int ldb, float* c, int ldc) override;
    void multiply(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c,
                  int ldc) override;
    void layerNorm(const float* x, int rows, int cols, const float* gamma, const float* beta,
                   float* y) override;
    void gelu(float* x, std::size_t count) override;
    void softmaxRows(float* x, int rows, int cols, int ld) override;
};

}  // namespace engines::speech
