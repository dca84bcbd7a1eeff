#include "engines/speech/ops/reference_kernels.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engines/speech/ops/reduced_kernels.h"

namespace engines::speech {

namespace {

// Σ a[i]·b[i] in double precision, four running sums at a time.
double dot(const float* a, const float* b, int n) {
    double sums[4] = {0, 0, 0, 0};
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        for (int k = 0; k < 4; ++k) {
            sums[k] += static_cast<double>(a[i + k]) * b[i + k];
        }
    }
    for (; i < n; ++i) {
        sums[0] += static_cast<double>(a[i]) * b[i];
    }
    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

}  // namespace

void ReferenceKernels::linear(const float* x, int rows, const WeightMatrix& w, const float* bias,
                              float* y) {
    // Each weight row as floats first: scale · integer for the 8-bit form, the exact
    // value of each half for the 16-bit one.
    const int in = w.cols, out = w.rows;
    std::vector<float> row(static_cast<std::size_t>(in));
    for (int o = 0; o < out; ++o) {
        const std::size_t at = static_cast<std::size_t>(o) * in;
        for (int i = 0; i < in; ++i) {
            switch (w.format) {
                case WeightFormat::f32:
                    row[i] = static_cast<const float*>(w.values)[at + i];
                    break;
                case WeightFormat::f16:
                    row[i] = halfToFloat(static_cast<const std::uint16_t*>(w.values)[at + i]);
                    break;
                case WeightFormat::q8:
                    row[i] = w.scales[(at + i) / kEightBitBlock] *
                             static_cast<float>(static_cast<const std::int8_t*>(w.values)[at + i]);
                    break;
            }
        }
        for (int r = 0; r < rows; ++r) {
            const double sum = dot(x + static_cast<std::size_t>(r) * in, row.data(), in);
            y[static_cast<std::size_t>(r) * out + o] =
                static_cast<float>(sum + (bias != nullptr ? bias[o] : 0.0));
        }
    }
}

void ReferenceKernels::multiplyTransposed(int m, int n, int k, float alpha, const float* a, int lda,
                                          const float* b, int ldb, float* c, int ldc) {
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            const double sum = dot(a + static_cast<std::size_t>(i) * lda,
                                   b + static_cast<std::size_t>(j) * ldb, k);
            c[static_cast<std::size_t>(i) * ldc + j] = static_cast<float>(alpha * sum);
        }
    }
}

void ReferenceKernels::multiply(int m, int n, int k, const float* a, int lda, const float* b,
                                int ldb, float* c, int ldc) {
    // Row by row: each row of the result is the rows of b weighed by a row of a.
    std::vector<double> row(static_cast<std::size_t>(n));
    for (int i = 0; i < m; ++i) {
        std::fill(row.begin(), row.end(), 0.0);
        for (int p = 0; p < k; ++p) {
            const double weight = a[static_cast<std::size_t>(i) * lda + p];
            const float* from = b + static_cast<std::size_t>(p) * ldb;
            for (int j = 0; j < n; ++j) {
                row[j] += weight * from[j];
            }
        }
        for (int j = 0; j < n; ++j) {
            c[static_cast<std::size_t>(i) * ldc + j] = static_cast<float>(row[j]);
        }
    }
}

void ReferenceKernels::layerNorm(const float* x, int rows, int cols, const float* gamma,
                                 const float* beta, float* y) {
    for (int r = 0; r < rows; ++r) {
        const float* in = x + static_cast<std::size_t>(r) * cols;
        double mean = 0;
        for (int i = 0; i < cols; ++i) {
            mean += in[i];
        }
        mean /= cols;
        double variance = 0;
        for (int i = 0; i < cols; ++i) {
            variance += (in[i] - mean) * (in[i] - mean);
        }
        variance /= cols;
        const double scale = 1.0 / std::sqrt(variance + 1e-5);
        std::vector<float> row(in, in + cols);
        for (int i = 0; i < cols; ++i) {
            y[static_cast<std::size_t>(r) * cols + i] =
                static_cast<float>((row[i] - mean) * scale * gamma[i] + beta[i]);
        }
    }
}

void ReferenceKernels::gelu(float* x, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const double v = x[i];
        x[i] = static_cast<float>(0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))));
    }
}

void ReferenceKernels::softmaxRows(float* x, int rows, int cols, int ld) {
    for (int r = 0; r < rows; ++r) {
        float* row = x + static_cast<std::size_t>(r) * ld;
        double top = -std::numeric_limits<double>::infinity();
        for (int i = 0; i < cols; ++i) {
            top = std::max(top, static_cast<double>(row[i]));
        }
        if (top <= kMaskedScore) {
            for (int i = 0; i < cols; ++i) {
                row[i] = 0;
            }
            continue;
        }
        double sum = 0;
        for (int i = 0; i < cols; ++i) {
            sum += row[i] <= kMaskedScore ? 0.0 : std::exp(row[i] - top);
        }
        for (int i = 0; i < cols; ++i) {
            row[i] =
                row[i] <= kMaskedScore ? 0.0f : static_cast<float>(std::exp(row[i] - top) / sum);
        }
    }
}

}  // namespace engines::speech
