// Attention over keys and values kept as halves against attend() on the same values as
// floats, on a table of shapes that takes every path (one query and pairs, keys in fours
// and the ones left over, head sizes that are not whole vectors, a causal mask); and the
// conversion to halves itself: rounding to nearest with ties to even, subnormals, the
// edge of ∞, the vector and plain forms giving the same bits.
#include "engines/speech/ops/half_attention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engines/speech/ops/reduced_kernels.h"
#include "engines/speech/ops/reference_kernels.h"
#include "tests/engines/speech/random_values.h"

namespace {

using namespace engines::speech;

using speech_test::randomValues;

std::vector<std::uint16_t> halvesOf(const std::vector<float>& values) {
    std::vector<std::uint16_t> halves(values.size());
    toHalves(values.data(), values.size(), halves.data());
    return halves;
}

std::vector<float> floatsOf(const std::vector<std::uint16_t>& halves) {
    std::vector<float> values;
    for (const std::uint16_t half : halves) {
        values.push_back(halfToFloat(half));
    }
    return values;
}

float largestGap(const std::vector<float>& a, const std::vector<float>& b) {
    float largest = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        largest = std::max(largest, std::abs(a[i] - b[i]));
    }
    return largest;
}

TEST(HalfAttention, ConversionRoundsToTheNearestHalfWithTiesToEven) {
    struct Case {
        float value;
        std::uint16_t half;
    };
    const Case cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3c00},
        {-2.0f, 0xc000},
        {1.0f + 0x1p-11f, 0x3c00},    // halfway between 1 and the next half: to even
        {1.0f + 0x3p-11f, 0x3c02},    // halfway between odd and even: up to even
        {1.0f + 0x1.2p-11f, 0x3c01},  // past halfway
        {65504.0f, 0x7bff},           // the largest half
        {65519.0f, 0x7bff},           // still nearer 65504 than the next step
        {65520.0f, 0x7c00},           // halfway to the next step, which is ∞
        {-1e10f, 0xfc00},             //
        {INFINITY, 0x7c00},           //
        {0x1p-14f, 0x0400},           // the smallest normal half
        {0x1p-24f, 0x0001},           // the smallest subnormal
        {0x1p-25f, 0x0000},           // halfway to it: to even, zero
        {0x3p-25f, 0x0002},           // halfway between 1 and 2 steps: to 2
        {-0x1.ff8p-15f, 0x83ff},      // the largest subnormal, negative
        {0x1.ffcp-15f, 0x0400},       // rounds up into the normal range
        {1e-9f, 0x0000},              //
        {3.14159265f, 0x4248},        //
    };
    std::vector<float> values;
    for (const Case& c : cases) {
        values.push_back(c.value);
    }
    // Converted in one call (whole vectors and the rest) and one value at a time.
    const std::vector<std::uint16_t> halves = halvesOf(values);
    std::vector<std::uint16_t> plainHalves(values.size());
    plain::toHalves(values.data(), values.size(), plainHalves.data());
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint16_t one = 0;
        toHalves(&values[i], 1, &one);
        EXPECT_EQ(halves[i], cases[i].half) << values[i];
        EXPECT_EQ(plainHalves[i], cases[i].half) << values[i];
        EXPECT_EQ(one, cases[i].half) << values[i];
    }
}

// Every finite half comes back as itself, and random floats of every size convert to the
// same bits in both forms.
TEST(HalfAttention, BothFormsAgreeOnEveryHalfAndOnRandomFloats) {
    std::vector<float> values;
    for (std::uint32_t bits = 0; bits < 0x10000u; ++bits) {
        if ((bits & 0x7c00u) != 0x7c00u) {
            values.push_back(halfToFloat(static_cast<std::uint16_t>(bits)));
        }
    }
    const std::vector<std::uint16_t> back = halvesOf(values);
    for (std::size_t i = 0, bits = 0; i < values.size(); ++bits) {
        if ((bits & 0x7c00u) != 0x7c00u) {
            ASSERT_EQ(back[i], bits) << values[i];
            ++i;
        }
    }
    std::mt19937 random(3);
    std::uniform_real_distribution<float> exponent(-30.0f, 17.0f);
    std::vector<float> floats = randomValues(4099, random);
    for (float& value : floats) {
        value *= std::exp2(exponent(random));
    }
    std::vector<std::uint16_t> plainHalves(floats.size());
    plain::toHalves(floats.data(), floats.size(), plainHalves.data());
    EXPECT_EQ(halvesOf(floats), plainHalves);
}

// attendHalves against attend() with the keys and values as the floats the halves hold:
// only the order of the sums differs, for a few queries read from the halves in place
// and for more turned into floats first.
TEST(HalfAttention, AgreesWithFloatAttentionOnTheSameValues) {
    struct Shape {
        int rows, keys, state, heads, firstRowPosition;
    };
    const Shape shapes[] = {
        {1, 1500, 384, 6, -1},  // one decoding step of whisper-tiny
        {2, 1500, 512, 8, -1},  // a pair of queries
        {5, 37, 128, 2, -1},    // an odd query left over; keys not a multiple of four
        {3, 3, 64, 1, -1},      // fewer keys than four
        {4, 9, 24, 2, -1},      // heads of 12: a vector and four left over
        {3, 11, 20, 4, -1},     // heads of 5: no whole vector
        {6, 10, 256, 2, 4},     // causal: query r sees keys 0 … 4 + r
        {1, 1500, 1280, 20, -1},
        {8, 1500, 384, 6, -1},  // from here on each head's halves become floats first
        {41, 37, 128, 2, 20},   // causal, and a head size that is whole vectors
        {9, 11, 20, 4, -1},     // heads of 5
    };
    std::mt19937 random(17);
    ReferenceKernels kernels;
    for (const Shape& s : shapes) {
        const std::size_t queries = static_cast<std::size_t>(s.rows) * s.state;
        const std::size_t keys = static_cast<std::size_t>(s.keys) * s.state;
        const auto q = randomValues(queries, random);
        const auto kHalves = halvesOf(randomValues(keys, random));
        const auto vHalves = halvesOf(randomValues(keys, random));
        const AttentionShape shape{s.rows, s.keys, s.state, s.heads, s.firstRowPosition};
        std::vector<float> expected(queries), actual(queries), scratch;
        std::vector<std::vector<float>> expectedScores, actualScores;
        attend(kernels, shape, q.data(), floatsOf(kHalves).data(), floatsOf(vHalves).data(),
               expected.data(), scratch, [&](int, const float* scores, int rows, int count) {
                   expectedScores.emplace_back(scores, scores + rows * count);
               });
        const std::string name = std::to_string(s.rows) + "×" + std::to_string(s.keys) + " " +
                                 std::to_string(s.state) + "/" + std::to_string(s.heads);
        // Keys and values apart, and each position's key and value in one row.
        std::vector<std::uint16_t> rows(2 * keys);
        for (int j = 0; j < s.keys; ++j) {
            const std::size_t from = static_cast<std::size_t>(j) * s.state;
            std::copy_n(kHalves.begin() + from, s.state, rows.begin() + 2 * from);
            std::copy_n(vHalves.begin() + from, s.state, rows.begin() + 2 * from + s.state);
        }
        for (const bool shared : {false, true}) {
            actualScores.clear();
            const std::uint16_t* k = shared ? rows.data() : kHalves.data();
            const std::uint16_t* v = shared ? rows.data() + s.state : vHalves.data();
            attendHalves(kernels, shape, q.data(), k, v, shared ? 2 * s.state : s.state,
                         actual.data(), scratch,
                         [&](int, const float* scores, int rows, int count) {
                             actualScores.emplace_back(scores, scores + rows * count);
                         });
            EXPECT_LT(largestGap(expected, actual), 1e-5f) << name << " " << shared;
            ASSERT_EQ(actualScores.size(), static_cast<std::size_t>(s.heads)) << name;
            for (int h = 0; h < s.heads; ++h) {
                EXPECT_LT(largestGap(expectedScores[h], actualScores[h]), 1e-5f) << name;
            }
        }

        // The plain forms of the two products, on the first head's columns.
        const int depth = s.state / s.heads;
        std::vector<float> scores(static_cast<std::size_t>(s.rows) * s.keys),
            plainScores(scores.size());
        halfScores(s.rows, s.keys, depth, 0.5f, q.data(), s.state, kHalves.data(), s.state,
                   scores.data(), s.keys);
        plain::halfScores(s.rows, s.keys, depth, 0.5f, q.data(), s.state, kHalves.data(), s.state,
                          plainScores.data(), s.keys);
        EXPECT_LT(largestGap(scores, plainScores), 1e-4f) << name;
        std::vector<float> sums(static_cast<std::size_t>(s.rows) * depth), plainSums(sums.size());
        halfWeightedSum(s.rows, depth, s.keys, scores.data(), s.keys, vHalves.data(), s.state,
                        sums.data(), depth);
        plain::halfWeightedSum(s.rows, depth, s.keys, scores.data(), s.keys, vHalves.data(),
                               s.state, plainSums.data(), depth);
        EXPECT_LT(largestGap(sums, plainSums), 1e-3f) << name;
        std::vector<float> floats(keys), plainFloats(keys);
        fromHalves(kHalves.data(), keys, floats.data());
        plain::fromHalves(kHalves.data(), keys, plainFloats.data());
        EXPECT_EQ(floats, floatsOf(kHalves)) << name;
        EXPECT_EQ(plainFloats, floatsOf(kHalves)) << name;
    }
}

}  // namespace
