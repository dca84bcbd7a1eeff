// The attention with its scores in the cache against the reference operators' attention
// (double-precision sums) on a table of shapes that takes every path: heads of each width,
// keys that are not a whole vector or stretch, a last tile of fewer queries, stretches of
// queries shared over two threads, causal masks with and without keys cached before the
// queries, and scores so far apart that most of a row's exponentials vanish.
#include "engines/speech/ops/fused_attention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engines/speech/ops/attention.h"
#include "engines/speech/ops/blas_kernels.h"
#include "engines/speech/ops/processor_features.h"
#include "engines/speech/ops/reference_kernels.h"
#include "tests/engines/speech/random_values.h"

namespace {

using namespace engines::speech;

using speech_test::randomValues;

TEST(FusedAttention, MatchesTheReferenceOnEveryPath) {
    if (!processorFeatures().avx512) {
        GTEST_SKIP() << "this processor has no AVX-512";
    }
    struct Case {
        const char* name;
        AttentionShape shape;
        float queryScale;  // the spread of the queries, and so of the scores
    };
    const Case cases[] = {
        {"one head of 64, whole vectors", {48, 64, 64, 1}, 1.0f},
        {"heads of 64, keys past a whole stretch", {13, 65, 192, 3}, 1.0f},
        {"one query", {1, 70, 128, 2}, 1.0f},
        {"odd queries and keys", {7, 37, 128, 2}, 1.0f},
        {"heads of 16", {25, 100, 64, 4}, 1.0f},
        {"heads of 32", {9, 17, 96, 3}, 1.0f},
        {"heads of 48", {30, 130, 96, 2}, 1.0f},
        {"several stretches a head on two threads", {300, 211, 128, 2}, 1.0f},
        {"causal from the first key", {30, 30, 128, 2, 0}, 1.0f},
        {"causal after cached keys", {11, 47, 128, 2, 36}, 1.0f},
        {"causal over several groups", {53, 53, 64, 1, 0}, 1.0f},
        {"scores far apart", {40, 90, 128, 2}, 12.0f},
    };
    std::mt19937 random(27);
    for (const Case& c : cases) {
        const AttentionShape& s = c.shape;
        const auto q =
            randomValues(static_cast<std::size_t>(s.rows) * s.state, random, c.queryScale);
        const auto k = randomValues(static_cast<std::size_t>(s.keys) * s.state, random);
        const auto v = randomValues(static_cast<std::size_t>(s.keys) * s.state, random);
        ASSERT_TRUE(headAttentionFits(s)) << c.name;

        ReferenceKernels reference;
        std::vector<float> expected(q.size()), scratch;
        attend(reference, s, q.data(), k.data(), v.data(), expected.data(), scratch);
        // Filled with NaN, so that an output the attention leaves unwritten shows.
        BlasKernels fast(2);
        std::vector<float> out(q.size(), std::nanf(""));
        ASSERT_TRUE(fast.attendInCache(s, q.data(), k.data(), v.data(), out.data())) << c.name;

        double worst = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            ASSERT_TRUE(std::isfinite(out[i])) << c.name << " at " << i;
            worst = std::max(worst, std::abs(static_cast<double>(out[i]) - expected[i]) /
                                        (1.0 + std::abs(expected[i])));
        }
        // Float32 rounding: the exponential of a score s is off by about |s| · 6e-8 (scores
        // of up to 40 here, where the OpenBLAS path is as far off); a wrong key, mask or row
        // is off by 1e-2 or more.
        EXPECT_LT(worst, 1e-5) << c.name;
    }
}

TEST(FusedAttention, LeavesWhatItHasNoFormForToTheCaller) {
    struct Case {
        const char* name;
        AttentionShape shape;
    };
    const Case cases[] = {
        {"heads of 80", {10, 10, 160, 2}},
        {"heads of 8", {10, 10, 32, 4}},
        {"heads of 128", {10, 10, 256, 2}},
        {"heads that do not divide the state", {10, 10, 100, 3}},
        {"no queries", {0, 10, 128, 2}},
    };
    BlasKernels fast(1);
    ReferenceKernels reference;
    std::vector<float> values(2560, 1.0f), out(2560, 5.0f);
    for (const Case& c : cases) {
        EXPECT_FALSE(headAttentionFits(c.shape)) << c.name;
        EXPECT_FALSE(
            fast.attendInCache(c.shape, values.data(), values.data(), values.data(), out.data()))
            << c.name;
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return x == 5.0f; }))
            << c.name;
    }
    const AttentionShape fits{4, 4, 64, 1};
    EXPECT_FALSE(
        reference.attendInCache(fits, values.data(), values.data(), values.data(), out.data()));
    EXPECT_EQ(headAttentionFits(fits), processorFeatures().avx512);
}

// The loops that run uninstrumented rely on buffers laid out for the shape they are given:
// rows past the shape's, another shape's keys, or no keys taken end the process.
TEST(FusedAttentionDeathTest, RowsOrKeysOutsideWhatWasLaidOutEndTheProcess) {
    if (!processorFeatures().avx512) {
        GTEST_SKIP() << "no AVX-512 here";
    }
    const AttentionShape shape{8, 20, 64, 2};
    std::vector<float> values(static_cast<std::size_t>(20) * 64, 0.5f), out(values.size());
    HeadAttention taken;
    taken.takeKeys(shape, 1, values.data(), values.data());
    taken.attendRows(shape, 0, 8, values.data(), out.data());
    EXPECT_DEATH(taken.attendRows(shape, 4, 9, values.data(), out.data()), "");
    AttentionShape moreKeys = shape;
    moreKeys.keys = 80;
    EXPECT_DEATH(taken.attendRows(moreKeys, 0, 8, values.data(), out.data()), "");
    HeadAttention untaken;
    EXPECT_DEATH(untaken.attendRows(shape, 0, 8, values.data(), out.data()), "");
}

}  // namespace
