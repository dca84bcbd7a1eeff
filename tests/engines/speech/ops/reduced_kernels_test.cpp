// Products with weights in 16 and 8 bits against the 32-bit reference operators, on a
// table of shapes that takes every path (a few rows in registers, many rows through
// OpenBLAS, bands shared over threads, rows that are not whole vectors); and the 8-bit
// form itself: its error, its zero blocks, non-finite input, the vector and plain forms
// giving the same bytes.
#include "engines/speech/ops/reduced_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engines/speech/ops/blas_kernels.h"
#include "engines/speech/ops/processor_features.h"
#include "engines/speech/ops/reference_kernels.h"
#include "tests/engines/speech/random_values.h"

namespace {

using namespace engines::speech;

using speech_test::randomValues;

// A half near `value` (its mantissa cut short; tiny values become zero): the tests need
// halves, not the nearest ones.
std::uint16_t floatToHalf(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const int exponent = static_cast<int>((bits >> 23) & 0xffu) - 127 + 15;
    if (exponent <= 0) {
        return sign;
    }
    if (exponent >= 31) {
        return static_cast<std::uint16_t>(sign | 0x7bffu);  // the largest finite half
    }
    return static_cast<std::uint16_t>(sign | (exponent << 10) | ((bits >> 13) & 0x3ffu));
}

// A weight matrix in each reduced form, with its own storage.
struct Stored {
    std::vector<std::uint16_t> halves;
    std::vector<std::int8_t> quants;
    std::vector<float> scales;
    WeightMatrix matrix;
};

Stored stored(WeightFormat format, const std::vector<float>& w, int rows, int cols) {
    Stored s;
    s.matrix.format = format;
    s.matrix.rows = rows;
    s.matrix.cols = cols;
    if (format == WeightFormat::f16) {
        for (const float value : w) {
            s.halves.push_back(floatToHalf(value));
        }
        s.matrix.values = s.halves.data();
    } else {
        s.quants.resize(w.size());
        s.scales.resize(w.size() / kEightBitBlock);
        EXPECT_TRUE(quantiseRows(WeightFormat::f32, w.data(), static_cast<std::size_t>(rows), cols,
                                 s.quants.data(), s.scales.data()));
        s.matrix.values = s.quants.data();
        s.matrix.scales = s.scales.data();
    }
    return s;
}

float largestDifference(const std::vector<float>& a, const std::vector<float>& b) {
    float largest = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        largest = std::max(largest, std::abs(a[i] - b[i]));
    }
    return largest;
}

// rows of activations × weights [out × in]: 1–4 rows take the register loops (4 and 5
// and 8 in groups of four), 9 and more the expanded bands on OpenBLAS (300 rows × 200
// outputs is shared over the threads, 200 outputs being more than one band of 128).
TEST(ReducedKernels, ProductsAgreeWithTheReferenceOnTheSameWeights) {
    struct Shape {
        int rows, in, out;
    };
    const Shape shapes[] = {{1, 32, 1},    {1, 384, 80},    {2, 96, 7},     {3, 64, 33},
                            {4, 128, 64},  {5, 96, 50},     {8, 256, 129},  {9, 96, 40},
                            {64, 384, 96}, {300, 256, 200}, {1, 1280, 300}, {3, 5120, 20}};
    std::mt19937 random(11);
    // Many rows of 8-bit weights on OpenBLAS: the integer products have their own test.
    BlasKernels fast(2, EightBitProducts::floats);
    ReferenceKernels plain;
    for (const WeightFormat format : {WeightFormat::f16, WeightFormat::q8}) {
        for (const Shape& s : shapes) {
            const auto w = randomValues(static_cast<std::size_t>(s.out) * s.in, random, 0.1f);
            const auto x = randomValues(static_cast<std::size_t>(s.rows) * s.in, random, 1.0f);
            const auto bias = randomValues(static_cast<std::size_t>(s.out), random, 1.0f);
            const Stored weights = stored(format, w, s.out, s.in);
            std::vector<float> a(static_cast<std::size_t>(s.rows) * s.out), b(a.size());
            // Sums of `in` products of about 0.1 each: float rounding grows with √in.
            const float bound = 2e-5f * std::sqrt(static_cast<float>(s.in));
            const char* name = format == WeightFormat::f16 ? "f16 " : "q8 ";
            fast.linear(x.data(), s.rows, weights.matrix, bias.data(), a.data());
            plain.linear(x.data(), s.rows, weights.matrix, bias.data(), b.data());
            EXPECT_LT(largestDifference(a, b), bound)
                << name << s.rows << "×" << s.in << "→" << s.out;
            fast.linear(x.data(), s.rows, weights.matrix, nullptr, a.data());
            plain.linear(x.data(), s.rows, weights.matrix, nullptr, b.data());
            EXPECT_LT(largestDifference(a, b), bound)
                << name << "without bias " << s.rows << "×" << s.in << "→" << s.out;
            if (s.rows <= 4) {
                std::vector<float> c(a.size());
                plain::multiplyFewRows(weights.matrix, 0, s.out, x.data(), s.rows, nullptr,
                                       c.data(), s.out);
                EXPECT_LT(largestDifference(a, c), bound)
                    << name << "plain form " << s.rows << "×" << s.in << "→" << s.out;
            }
        }
    }
}

// With 8-bit weights a processor with AVX-512 runs the few-rows product on 512-bit
// registers; it must give the AVX2 form's bits, so that the words do not depend on the
// processor: every count of rows, bands that do not start at the first weight row, and
// outputs written into wider rows.
TEST(ReducedKernels, EightBitFewRowsGiveTheSameBitsOnEitherVectorUnit) {
    if (!processorFeatures().avx512) {
        GTEST_SKIP() << "this processor has no AVX-512";
    }
    struct Shape {
        int rows, in, out, first, last;
    };
    const Shape shapes[] = {{1, 32, 1, 0, 1},      {1, 1280, 300, 0, 300}, {2, 96, 7, 2, 7},
                            {3, 64, 33, 5, 30},    {4, 384, 64, 0, 64},    {4, 5120, 20, 3, 4},
                            {1, 160, 129, 64, 129}};
    std::mt19937 random(12);
    for (const Shape& s : shapes) {
        const auto w = randomValues(static_cast<std::size_t>(s.out) * s.in, random, 0.1f);
        const auto x = randomValues(static_cast<std::size_t>(s.rows) * s.in, random, 1.0f);
        const auto bias = randomValues(static_cast<std::size_t>(s.out), random, 1.0f);
        const Stored weights = stored(WeightFormat::q8, w, s.out, s.in);
        const int ldy = s.out + 3;
        for (const float* b : {bias.data(), static_cast<const float*>(nullptr)}) {
            std::vector<float> wide(static_cast<std::size_t>(s.rows) * ldy, -7.0f), narrow(wide);
            multiplyFewRows(weights.matrix, s.first, s.last, x.data(), s.rows, b, wide.data(), ldy);
            avx2::multiplyFewRows(weights.matrix, s.first, s.last, x.data(), s.rows, b,
                                  narrow.data(), ldy);
            EXPECT_EQ(0, std::memcmp(wide.data(), narrow.data(), wide.size() * sizeof(float)))
                << s.rows << "×" << s.in << "→" << s.out << " [" << s.first << ", " << s.last << ")"
                << (b != nullptr ? "" : " without bias");
        }
    }
}

// Each value comes back within half its block's step (largest magnitude / 127), the
// largest of each block exactly; a block of zeros keeps scale 0; both forms agree
// byte for byte, from floats and from halves.
TEST(ReducedKernels, EightBitFormKeepsEachValueWithinHalfAStep) {
    std::mt19937 random(5);
    const int rows = 6, cols = 96;
    auto w = randomValues(static_cast<std::size_t>(rows) * cols, random, 0.05f);
    std::fill(w.begin() + 32, w.begin() + 64, 0.0f);  // row 0, block 1
    w[100] = 3.0f;                                    // one outlier in row 1, block 0
    std::vector<std::int8_t> quants(w.size()), plainQuants(w.size());
    std::vector<float> scales(w.size() / kEightBitBlock), plainScales(scales.size());
    ASSERT_TRUE(
        quantiseRows(WeightFormat::f32, w.data(), rows, cols, quants.data(), scales.data()));
    ASSERT_TRUE(plain::quantiseRows(WeightFormat::f32, w.data(), rows, cols, plainQuants.data(),
                                    plainScales.data()));
    EXPECT_EQ(quants, plainQuants);
    EXPECT_EQ(scales, plainScales);
    EXPECT_EQ(scales[1], 0.0f);
    EXPECT_FLOAT_EQ(scales[3], 3.0f / 127.0f);

    const WeightMatrix matrix{WeightFormat::q8, rows, cols, quants.data(), scales.data()};
    std::vector<float> back(w.size()), plainBack(w.size());
    expandRows(matrix, 0, rows, back.data());
    plain::expandRows(matrix, 0, rows, plainBack.data());
    EXPECT_EQ(back, plainBack);
    for (std::size_t i = 0; i < w.size(); ++i) {
        const float step = scales[i / kEightBitBlock];
        EXPECT_LE(std::abs(back[i] - w[i]), step * 0.5f + 1e-7f) << i;
    }
    EXPECT_FLOAT_EQ(back[100], 3.0f);

    std::vector<std::uint16_t> halves;
    for (const float value : w) {
        halves.push_back(floatToHalf(value));
    }
    ASSERT_TRUE(
        quantiseRows(WeightFormat::f16, halves.data(), rows, cols, quants.data(), scales.data()));
    ASSERT_TRUE(plain::quantiseRows(WeightFormat::f16, halves.data(), rows, cols,
                                    plainQuants.data(), plainScales.data()));
    EXPECT_EQ(quants, plainQuants);
    EXPECT_EQ(scales, plainScales);

    // Halves expand to exactly their values, in both forms, rows from the middle too.
    const WeightMatrix half{WeightFormat::f16, rows, cols, halves.data(), nullptr};
    std::vector<float> two(2 * static_cast<std::size_t>(cols)),
        plainTwo(2 * static_cast<std::size_t>(cols));
    expandRows(half, 3, 5, two.data());
    plain::expandRows(half, 3, 5, plainTwo.data());
    EXPECT_EQ(two, plainTwo);
    for (int i = 0; i < 2 * cols; ++i) {
        EXPECT_EQ(two[i], halfToFloat(halves[3 * cols + i]));
    }
}

TEST(ReducedKernels, EightBitFormRefusesValuesThatAreNoNumbers) {
    for (const float bad : {NAN, INFINITY, -INFINITY}) {
        std::vector<float> w(64, 0.5f);
        w[40] = bad;
        std::vector<std::int8_t> quants(w.size());
        std::vector<float> scales(2);
        EXPECT_FALSE(quantiseRows(WeightFormat::f32, w.data(), 1, 64, quants.data(), scales.data()))
            << bad;
        EXPECT_FALSE(
            plain::quantiseRows(WeightFormat::f32, w.data(), 1, 64, quants.data(), scales.data()))
            << bad;
        std::vector<std::uint16_t> halves(64, 0x3800);  // 0.5
        halves[7] = std::isnan(bad) ? 0x7e00 : 0x7c00;
        EXPECT_FALSE(
            quantiseRows(WeightFormat::f16, halves.data(), 2, 32, quants.data(), scales.data()))
            << bad;
    }
}

}  // namespace
