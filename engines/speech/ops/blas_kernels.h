// The network's operators on OpenBLAS's matrix products, with plain loops the compiler
// vectorises for the rest.
#pragma once

#include "engines/speech/ops/integer_products.h"
#include "engines/speech/ops/kernels.h"
#include "engines/speech/ops/worker_pool.h"

namespace engines::speech {

// How a product of many rows with 8-bit weights is computed: with `floats` the weights
// are turned into floats for OpenBLAS; with `integers`, where the processor has VNNI, the
// activations too are put into 8 bits and the products run on integers
// (integer_products.h), faster but less precise: on whisper-tiny's encoder it is 5.1 %
// off the 32-bit network in root mean square and up to 9.0 off in one value, against
// 2.7 % and 2.9 with the floats.
enum class EightBitProducts { floats, integers };

class BlasKernels final : public Kernels {
  public:
    // Matrix products on OpenBLAS, and the element-wise operators, with large ones
    // shared out over a pool of `threads` threads (at least 1, the caller included).
    explicit BlasKernels(int threads, EightBitProducts products = EightBitProducts::floats);
    // The same with the integer products on `unit` (tests choose each one the processor has).
    BlasKernels(int threads, IntegerUnit unit);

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

  private:
    // Runs work(begin, end) over the rows, on the pool when there is enough to share.
    void forRows(int rows, std::size_t elements,
                 const std::function<void(std::size_t, std::size_t)>& work);
    // Runs part(begin, end) over bands of a product's `count` rows or columns, on the
    // pool when it has `work` multiply-adds enough to share.
    void forParts(int count, std::size_t work,
                  const std::function<void(std::size_t, std::size_t)>& part);

    WorkerPool pool_;
    // Whether products of many rows with 8-bit weights run on integers, and on what.
    bool integerProducts_ = false;
    IntegerUnit unit_ = IntegerUnit::plain;
    // The activations of the product in hand, in 8 bits.
    QuantisedRows quantised_;
};

// The CPUs this process may run on (its affinity mask), at least 1.
int usableCpuCount();

}  // namespace engines::speech
