#include "engines/speech/ops/blas_kernels.h"

#include <cblas.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engines/speech/ops/attention.h"
#include "engines/speech/ops/processor_features.h"
#include "engines/speech/ops/reduced_kernels.h"

namespace engines::speech {

int usableCpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    return std::max(1, CPU_COUNT(&set));
}

namespace {

// Below this many elements a loop is not worth waking the pool for.
constexpr std::size_t kSharedWork = 1 << 15;
// Below this many multiply-adds, nor a product.
constexpr std::size_t kSharedProduct = 1 << 18;
// Up to this many rows of activations, a product with weights of fewer than 32 bits reads
// each weight once and multiplies it by every row; more rows go to OpenBLAS.
constexpr int kFewRows = 8;
// Weight rows turned into floats at a time for such a product on OpenBLAS.
constexpr std::size_t kExpandedRows = 128;
// Queries of one head that a thread takes at a time for the attention in the cache: a
// 1500-position window has 12 stretches a head, so that two threads' shares of whisper-
// tiny's 6 heads stay even, while each head's keys are laid out about once per thread.
constexpr int kAttentionStretch = 128;

// The element-wise loops, each built for the widest vector unit the processor has
// (chosen when the program loads), so that exp and erf run on whole vectors.
#define VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))

VECTOR_CLONES void normaliseRows(const float* x, std::size_t first, std::size_t last, int cols,
                                 const float* gamma, const float* beta, float* y) {
    for (std::size_t r = first; r < last; ++r) {
        const float* in = x + r * cols;
        float* out = y + r * cols;
        float sum = 0;
        for (int i = 0; i < cols; ++i) {
            sum += in[i];
        }
        const float mean = sum / static_cast<float>(cols);
        float squares = 0;
        for (int i = 0; i < cols; ++i) {
            const float d = in[i] - mean;
            squares += d * d;
        }
        const float scale = 1.0f / std::sqrt(squares / static_cast<float>(cols) + 1e-5f);
        for (int i = 0; i < cols; ++i) {
            out[i] = (in[i] - mean) * scale * gamma[i] + beta[i];
        }
    }
}

VECTOR_CLONES void geluRange(float* x, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
        x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * static_cast<float>(M_SQRT1_2)));
    }
}

VECTOR_CLONES void softmaxRange(float* x, std::size_t first, std::size_t last, int cols, int ld) {
    for (std::size_t r = first; r < last; ++r) {
        float* row = x + r * static_cast<std::size_t>(ld);
        float top = row[0];
        for (int i = 1; i < cols; ++i) {
            top = std::max(top, row[i]);
        }
        // Masked entries are far below any score (this file is built for speed, which
        // assumes finite numbers); a row with nothing unmasked gets zeros.
        if (top <= kMaskedScore) {
            std::fill(row, row + cols, 0.0f);
            continue;
        }
        float sum = 0;
        for (int i = 0; i < cols; ++i) {
            row[i] = std::exp(row[i] - top);
            sum += row[i];
        }
        const float inverse = 1.0f / sum;
        for (int i = 0; i < cols; ++i) {
            row[i] *= inverse;
        }
    }
}

}  // namespace

BlasKernels::BlasKernels(int threads, EightBitProducts products)
    : BlasKernels(threads, integerUnitFor(processorFeatures()),
                  products == EightBitProducts::integers8 ? ActivationBits::eight
                                                          : ActivationBits::sixteen) {
    // The plain integer form is for tests: OpenBLAS is faster without VNNI.
    integerProducts_ = products != EightBitProducts::floats && unit_ != IntegerUnit::plain;
}

BlasKernels::BlasKernels(int threads, IntegerUnit unit, ActivationBits bits)
    : pool_(std::max(1, threads)), integerProducts_(true), unit_(unit), bits_(bits) {
    // OpenBLAS's own threads wait for work by spinning, which on a shared machine takes the
    // processor from the work itself; it runs on the caller's thread, and large products
    // are shared out over the pool, whose idle threads sleep.
    openblas_set_num_threads(1);
}

void BlasKernels::forParts(int count, std::size_t work,
                           const std::function<void(std::size_t, std::size_t)>& part) {
    if (work < kSharedProduct || count < pool_.threads()) {
        part(0, static_cast<std::size_t>(count));
    } else {
        pool_.forEachPart(static_cast<std::size_t>(count), part);
    }
}

void BlasKernels::forRows(int rows, std::size_t elements,
                          const std::function<void(std::size_t, std::size_t)>& work) {
    if (elements < kSharedWork) {
        work(0, static_cast<std::size_t>(rows));
    } else {
        pool_.forEachPart(static_cast<std::size_t>(rows), work);
    }
}

void BlasKernels::linear(const float* x, int rows, const WeightMatrix& w, const float* bias,
                         float* y) {
    const int in = w.cols, out = w.rows;
    const std::size_t work = static_cast<std::size_t>(rows) * in * out;
    if (w.format == WeightFormat::q8 && rows > kFewRows && integerProducts_) {
        // Many rows on integers: the activations are put into 8 or 16 bits once, then each
        // thread takes a band of whole tiles of output columns.
        quantised_.resize(rows, in, bits_);
        forRows(rows, static_cast<std::size_t>(rows) * in,
                [&](std::size_t first, std::size_t last) {
                    quantiseActivations(x, first, last, quantised_);
                });
        const int tile = integerTileColumns(unit_);
        forParts((out + tile - 1) / tile, work, [&](std::size_t first, std::size_t last) {
            multiplyQuantised(unit_, quantised_, w, static_cast<int>(first) * tile,
                              std::min(out, static_cast<int>(last) * tile), bias, y, out);
        });
        return;
    }
    // Each thread takes a band of the output columns (of the weights' rows), so that the
    // weights are read once in all.
    forParts(out, work, [&](std::size_t first, std::size_t last) {
        const int columns = static_cast<int>(last - first);
        if (w.format != WeightFormat::f32 && rows <= kFewRows) {
            // A few rows (decoding steps, a prompt): each weight is read once and turned into
            // a float in a register, four rows of x at a time.
            for (int r = 0; r < rows; r += 4) {
                multiplyFewRows(w, static_cast<int>(first), static_cast<int>(last),
                                x + static_cast<std::size_t>(r) * in, std::min(4, rows - r), bias,
                                y + static_cast<std::size_t>(r) * out, out);
            }
            return;
        }
        if (bias != nullptr) {
            for (int r = 0; r < rows; ++r) {
                std::copy(bias + first, bias + last, y + static_cast<std::size_t>(r) * out + first);
            }
        }
        const float beta = bias != nullptr ? 1.0f : 0.0f;
        if (w.format == WeightFormat::f32) {
            const float* band = static_cast<const float*>(w.values) + first * in;
            if (rows == 1) {
                // One row: a matrix-vector product reads the weights once, which is all it
                // costs.
                cblas_sgemv(CblasRowMajor, CblasNoTrans, columns, in, 1.0f, band, in, x, 1, beta,
                            y + first, 1);
            } else {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, columns, in, 1.0f, x, in,
                            band, in, beta, y + first, out);
            }
            return;
        }
        // Many rows (an encoder pass): a few weight rows at a time become floats in a small
        // buffer, multiplied on OpenBLAS; the buffer stays in the cache while it is used.
        std::vector<float> expanded(static_cast<std::size_t>(kExpandedRows) * in);
        for (std::size_t from = first; from < last; from += kExpandedRows) {
            const std::size_t to = std::min(last, from + kExpandedRows);
            expandRows(w, static_cast<int>(from), static_cast<int>(to), expanded.data());
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, static_cast<int>(to - from),
                        in, 1.0f, x, in, expanded.data(), in, beta, y + from, out);
        }
    });
}

void BlasKernels::multiplyTransposed(int m, int n, int k, float alpha, const float* a, int lda,
                                     const float* b, int ldb, float* c, int ldc) {
    if (m == 1) {
        // One query (a decoding step): c = alpha · b · a, without packing b for a product.
        cblas_sgemv(CblasRowMajor, CblasNoTrans, n, k, alpha, b, ldb, a, 1, 0.0f, c, 1);
        return;
    }
    const std::size_t work = static_cast<std::size_t>(m) * n * k;
    forParts(m, work, [&](std::size_t first, std::size_t last) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(last - first), n, k,
                    alpha, a + first * lda, lda, b, ldb, 0.0f, c + first * ldc, ldc);
    });
}

void BlasKernels::multiply(int m, int n, int k, const float* a, int lda, const float* b, int ldb,
                           float* c, int ldc) {
    if (m == 1) {
        cblas_sgemv(CblasRowMajor, CblasTrans, k, n, 1.0f, b, ldb, a, 1, 0.0f, c, 1);
        return;
    }
    const std::size_t work = static_cast<std::size_t>(m) * n * k;
    forParts(m, work, [&](std::size_t first, std::size_t last) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(last - first), n, k,
                    1.0f, a + first * lda, lda, b, ldb, 0.0f, c + first * ldc, ldc);
    });
}

bool BlasKernels::attendInCache(const AttentionShape& shape, const float* q, const float* k,
                                const float* v, float* out) {
    if (!headAttentionFits(shape)) {
        return false;
    }
    const int stretches = (shape.rows + kAttentionStretch - 1) / kAttentionStretch;
    const int units = shape.heads * stretches;
    const std::size_t work = static_cast<std::size_t>(shape.rows) * shape.keys * shape.state;
    const int parts = work < kSharedProduct ? 1 : std::min(pool_.threads(), units);
    headAttention_.resize(static_cast<std::size_t>(std::max(1, pool_.threads())));
    // Part p takes units [p · units / parts, (p + 1) · units / parts), head by head, so
    // that it lays out the keys of only the heads it meets.
    const auto run = [&](std::size_t part) {
        HeadAttention& attention = headAttention_[part];
        const int begin = static_cast<int>(part * units / parts);
        const int end = static_cast<int>((part + 1) * units / parts);
        for (int unit = begin, taken = -1; unit < end; ++unit) {
            const int head = unit / stretches;
            if (head != taken) {
                attention.takeKeys(shape, head, k, v);
                taken = head;
            }
            const int first = unit % stretches * kAttentionStretch;
            attention.attendRows(shape, first, std::min(shape.rows, first + kAttentionStretch), q,
                                 out);
        }
    };
    if (parts == 1) {
        run(0);
    } else {
        pool_.forEachPart(static_cast<std::size_t>(parts),
                          [&](std::size_t first, std::size_t last) {
                              for (std::size_t part = first; part < last; ++part) {
                                  run(part);
                              }
                          });
    }
    return true;
}

void BlasKernels::layerNorm(const float* x, int rows, int cols, const float* gamma,
                            const float* beta, float* y) {
    forRows(rows, static_cast<std::size_t>(rows) * cols, [&](std::size_t first, std::size_t last) {
        normaliseRows(x, first, last, cols, gamma, beta, y);
    });
}

void BlasKernels::gelu(float* x, std::size_t count) {
    // Shared out in blocks of whole cache lines.
    constexpr std::size_t kBlock = 1024;
    const std::size_t blocks = (count + kBlock - 1) / kBlock;
    forRows(static_cast<int>(blocks), count, [&](std::size_t first, std::size_t last) {
        geluRange(x, first * kBlock, std::min(count, last * kBlock));
    });
}

void BlasKernels::softmaxRows(float* x, int rows, int cols, int ld) {
    forRows(rows, static_cast<std::size_t>(rows) * cols,
            [&](std::size_t first, std::size_t last) { softmaxRange(x, first, last, cols, ld); });
}

}  // namespace engines::speech
