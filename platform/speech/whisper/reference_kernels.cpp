#include "platform/speech/whisper/reference_kernels.h"

#include <cmath>
#include <limits>
#include <vector>

namespace platform::speech::whisper {

void ReferenceKernels::linear(const float* x, int rows, int in, const float* w, const float* bias,
                              int out, float* y) {
    for (int r = 0; r < rows; ++r) {
        for (int o = 0; o < out; ++o) {
            double sum = bias != nullptr ? bias[o] : 0.0;
            for (int i = 0; i < in; ++i) {
                sum += static_cast<double>(x[static_cast<std::size_t>(r) * in + i]) *
                       w[static_cast<std::size_t>(o) * in + i];
            }
            y[static_cast<std::size_t>(r) * out + o] = static_cast<float>(sum);
        }
    }
}

void ReferenceKernels::multiplyTransposed(int m, int n, int k, float alpha, const float* a, int lda,
                                          const float* b, int ldb, float* c, int ldc) {
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            double sum = 0;
            for (int p = 0; p < k; ++p) {
                sum += static_cast<double>(a[static_cast<std::size_t>(i) * lda + p]) *
                       b[static_cast<std::size_t>(j) * ldb + p];
            }
            c[static_cast<std::size_t>(i) * ldc + j] = static_cast<float>(alpha * sum);
        }
    }
}

void ReferenceKernels::multiply(int m, int n, int k, const float* a, int lda, const float* b,
                                int ldb, float* c, int ldc) {
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            double sum = 0;
            for (int p = 0; p < k; ++p) {
                sum += static_cast<double>(a[static_cast<std::size_t>(i) * lda + p]) *
                       b[static_cast<std::size_t>(p) * ldb + j];
            }
            c[static_cast<std::size_t>(i) * ldc + j] = static_cast<float>(sum);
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

}  // namespace platform::speech::whisper
