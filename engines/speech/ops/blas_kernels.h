// The network's operators: matrix products on OpenBLAS, or for many rows with 8-bit
// weights on integers (integer_products.h), with plain loops the compiler vectorises for
// the rest.
#pragma once

#include <vector>

#include "engines/speech/ops/fused_attention.h"
#include "engines/speech/ops/integer_products.h"
#include "engines/speech/ops/kernels.h"
#include "engines/speech/ops/worker_pool.h"

namespace engines::speech {

// How a product of many rows with 8-bit weights is computed: with `floats` the weights
// are turned into floats for OpenBLAS; on integers (integer_products.h) where the
// processor has VNNI, the activations put into 8 bits (`integers8`) or 16 bits
// (`integers16`). On one core with AVX512-VNNI, 1500 rows × 512 → 2048 take 16, 5.4 and
// 9.5 ms. 16-bit activations cost nothing measurable in precision: whisper-tiny's encoder
// output on a recording is 2.68 % off the 32-bit network (root mean square) and at most
// 2.85 off in one value, as with floats; 8-bit ones take it to 5.1 % and 9.0.
enum class EightBitProducts { floats, integers8, integers16 };
inline constexpr EightBitProducts kDefaultEightBitProducts = EightBitProducts::integers16;

class BlasKernels final : public Kernels {
  public:
    // Matrix products on OpenBLAS, and the element-wise operators, with large ones
    // shared out over a pool of `threads` threads (at least 1, the caller included).
    explicit BlasKernels(int threads, EightBitProducts products = kDefaultEightBitProducts);
    // The same with the integer products on `unit`, with activations of `bits` (tests
    // choose each unit the processor has).
    BlasKernels(int threads, IntegerUnit unit, ActivationBits bits);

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
    // On AVX-512 (fused_attention.h), each thread taking whole heads' stretches of queries.
    bool attendInCache(const AttentionShape& shape, const float* q, const float* k, const float* v,
                       float* out) override;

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
    ActivationBits bits_ = ActivationBits::eight;
    // The activations of the product in hand, in 8 bits.
    QuantisedRows quantised_;
    // Each thread's keys and scores for the attention in the cache.
    std::vector<HeadAttention> headAttention_;
};

// The CPUs this process may run on (its affinity mask), at least 1.
int usableCpuCount();

}  // namespace engines::speech
