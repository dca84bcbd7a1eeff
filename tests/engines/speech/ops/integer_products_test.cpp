// Products of many rows with 8-bit weights on integers, on every unit this processor has
// and the plain form, against the 32-bit reference operators on the same 8-bit weights:
// a table of shapes that takes whole and partial tiles of rows and columns, bands shared
// over threads, a block of zeros; each result within what putting the activations into
// 8 or 16 bits can cost it, and every unit giving the plain form's numbers exactly.
#include "engines/speech/ops/integer_products.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engines/speech/ops/blas_kernels.h"
#include "engines/speech/ops/processor_features.h"
#include "engines/speech/ops/reduced_kernels.h"
#include "engines/speech/ops/reference_kernels.h"
#include "tests/engines/speech/random_values.h"

namespace {

using namespace engines::speech;

using speech_test::randomValues;

// For each output: what rounding each activation to its block's step can move it by,
// Σ |ŵ| · step / 2, and a little for the sums' float rounding.
std::vector<float> quantisationBounds(const std::vector<float>& x, int rows,
                                      const std::vector<float>& expanded, int in, int out,
                                      float steps) {
    std::vector<float> bounds(static_cast<std::size_t>(rows) * out);
    for (int r = 0; r < rows; ++r) {
        std::vector<float> halfSteps(static_cast<std::size_t>(in));
        for (int b = 0; b < in; b += kEightBitBlock) {
            const auto first = x.begin() + static_cast<std::ptrdiff_t>(r) * in + b;
            float largest = 0;
            for (auto v = first; v != first + kEightBitBlock; ++v) {
                largest = std::max(largest, std::abs(*v));
            }
            std::fill(halfSteps.begin() + b, halfSteps.begin() + b + kEightBitBlock,
                      largest / steps * 0.5f);
        }
        for (int o = 0; o < out; ++o) {
            double bound = 0;
            for (int k = 0; k < in; ++k) {
                bound += std::abs(expanded[static_cast<std::size_t>(o) * in + k]) * halfSteps[k];
            }
            bounds[static_cast<std::size_t>(r) * out + o] =
                static_cast<float>(bound * 1.001) + 3e-5f * std::sqrt(static_cast<float>(in));
        }
    }
    return bounds;
}

TEST(IntegerProducts, ManyRowsStayWithinTheActivationsRoundingOfTheReference) {
    struct Shape {
        int rows, in, out;
    };
    // 9 rows: the fewest that take this path; 6, 3 and 32, 16: the tiles of the units.
    const Shape shapes[] = {{9, 32, 1},      {12, 64, 32},   {13, 96, 33},
                            {20, 384, 100},  {37, 256, 17},  {64, 512, 64},
                            {300, 256, 200}, {31, 1536, 48}, {100, 64, 129}};
    std::vector<IntegerUnit> units{IntegerUnit::plain};
    if (processorFeatures().avxVnni) {
        units.push_back(IntegerUnit::avxVnni);
    }
    if (processorFeatures().avx512Vnni) {
        units.push_back(IntegerUnit::avx512Vnni);
    }
    std::mt19937 random(23);
    ReferenceKernels reference;
    for (const Shape& s : shapes) {
        const auto w = randomValues(static_cast<std::size_t>(s.out) * s.in, random, 0.1f);
        auto x = randomValues(static_cast<std::size_t>(s.rows) * s.in, random, 1.0f);
        std::fill(x.begin(), x.begin() + kEightBitBlock, 0.0f);  // a block of scale 0
        x[static_cast<std::size_t>(s.in) + 3] = 40.0f;           // an outlier in row 1
        const auto bias = randomValues(static_cast<std::size_t>(s.out), random, 1.0f);
        std::vector<std::int8_t> quants(w.size());
        std::vector<float> scales(w.size() / kEightBitBlock);
        ASSERT_TRUE(quantiseRows(WeightFormat::f32, w.data(), static_cast<std::size_t>(s.out), s.in,
                                 quants.data(), scales.data()));
        const WeightMatrix weights{WeightFormat::q8, s.out, s.in, quants.data(), scales.data()};
        std::vector<float> expanded(w.size());
        expandRows(weights, 0, s.out, expanded.data());
        std::vector<float> expected(static_cast<std::size_t>(s.rows) * s.out);
        reference.linear(x.data(), s.rows, weights, bias.data(), expected.data());
        for (const ActivationBits bits : {ActivationBits::eight, ActivationBits::sixteen}) {
            const auto bounds =
                quantisationBounds(x, s.rows, expanded, s.in, s.out,
                                   bits == ActivationBits::eight ? 127.0f : 32767.0f);
            std::vector<float> plainResult;
            for (const IntegerUnit unit : units) {
                BlasKernels kernels(2, unit, bits);
                std::vector<float> y(expected.size());
                kernels.linear(x.data(), s.rows, weights, bias.data(), y.data());
                for (std::size_t i = 0; i < y.size(); ++i) {
                    ASSERT_LE(std::abs(y[i] - expected[i]), bounds[i])
                        << "unit " << static_cast<int>(unit) << ", bits " << static_cast<int>(bits)
                        << ", " << s.rows << "×" << s.in << "→" << s.out << " at " << i;
                }
                if (unit == IntegerUnit::plain) {
                    plainResult = y;
                } else {
                    EXPECT_EQ(y, plainResult)
                        << "unit " << static_cast<int>(unit) << ", bits " << static_cast<int>(bits)
                        << ", " << s.rows << "×" << s.in << "→" << s.out;
                }
                std::vector<float> unbiased(expected.size());
                kernels.linear(x.data(), s.rows, weights, nullptr, unbiased.data());
                for (std::size_t i = 0; i < y.size(); ++i) {
                    ASSERT_EQ(unbiased[i] + bias[i % s.out], y[i])
                        << "without bias, unit " << static_cast<int>(unit) << " at " << i;
                }
            }
        }
    }
}

}  // namespace
