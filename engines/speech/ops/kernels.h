// The operators a Whisper network is made of. Matrices are row-major with an explicit
// leading dimension (the distance between rows, in elements), so that one head of a
// [positions × state] matrix can be used in place.
#pragma once

#include <cstddef>

#include "engines/speech/ops/weight_matrix.h"

namespace engines::speech {

// The score of a key that a query may not see: far below any real score, yet finite.
inline constexpr float kMaskedScore = -1e30f;

struct AttentionShape;

class Kernels {
  public:
    virtual ~Kernels() = default;

    // y[rows × w.rows] = x[rows × w.cols] · wᵀ + bias; bias may be null. The weights may
    // be kept in any WeightFormat; x and y are 32-bit.
    virtual void linear(const float* x, int rows, const WeightMatrix& w, const float* bias,
                        float* y) = 0;

    // The same with 32-bit weights w[out × in].
    void linear(const float* x, int rows, int in, const float* w, const float* bias, int out,
                float* y) {
        linear(x, rows, WeightMatrix::ofFloats(w, out, in), bias, y);
    }

    // c[m × n] = alpha · a[m × k] · bᵀ, b being [n × k].
    virtual void multiplyTransposed(int m, int n, int k, float alpha, const float* a, int lda,
                                    const float* b, int ldb, float* c, int ldc) = 0;

    // c[m × n] = a[m × k] · b[k × n].
    virtual void multiply(int m, int n, int k, const float* a, int lda, const float* b, int ldb,
                          float* c, int ldc) = 0;

    // Each row of x[rows × cols] normalised to zero mean and unit variance (ε = 1e-5),
    // then scaled by gamma and shifted by beta, written to y (which may be x).
    virtual void layerNorm(const float* x, int rows, int cols, const float* gamma,
                           const float* beta, float* y) = 0;

    // x ← GELU(x) with the exact error function, element by element.
    virtual void gelu(float* x, std::size_t count) = 0;

    // Each row of x[rows × cols] (leading dimension ld) ← softmax of the row. Entries at
    // or below kMaskedScore get probability 0; a row of nothing else becomes zeros.
    virtual void softmaxRows(float* x, int rows, int cols, int ld) = 0;

    // out = attend(q, k, v) for every head (attention.h) with the scores kept in the cache,
    // where these operators have such a form for `shape`; returns false, having done
    // nothing, where they have not (then attend() does it).
    virtual bool attendInCache(const AttentionShape& /*shape*/, const float* /*q*/,
                               const float* /*k*/, const float* /*v*/, float* /*out*/) {
        return false;
    }
};

}  // namespace engines::speech
