// Word timing: the warping path, the smoothing, the words' times from the path, and the
// clean-up of punctuation and of words stretched over pauses.
#include "engines/speech/timing/word_timing.h"

#include <gtest/gtest.h>

namespace {

using namespace engines::speech;

TEST(WordTiming, WarpingPathTakesTheCheapCells) {
    // Cheap cells (0) trace the path; the rest cost 1.
    const std::vector<float> cost = {
        0, 0, 1, 1, 1,  //
        1, 1, 0, 1, 1,  //
        1, 1, 0, 0, 0,  //
    };
    const WarpingPath path = warpingPath(cost, 3, 5);
    EXPECT_EQ(path.rows, (std::vector<int>{0, 0, 1, 2, 2, 2}));
    EXPECT_EQ(path.columns, (std::vector<int>{0, 1, 2, 2, 3, 4}));
    // One row: straight along it; one column: straight down.
    EXPECT_EQ(warpingPath(std::vector<float>(4, 0.0f), 1, 4).columns,
              (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(warpingPath(std::vector<float>(3, 0.0f), 3, 1).rows, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(warpingPath({}, 0, 0).rows.empty());
}

TEST(WordTiming, MedianFilterMirrorsAtTheEnds) {
    std::vector<float> x = {5, 1, 1, 9, 1, 1, 1};
    medianFilterRows(x, 1, 7, 3);
    EXPECT_EQ(std::vector<float>(x.begin(), x.begin() + 7),
              (std::vector<float>{1, 1, 1, 1, 1, 1, 1}));
    std::vector<float> shortRow = {1, 9, 2};
    medianFilterRows(shortRow, 1, 3, 7);  // shorter than the half width: left alone
    EXPECT_EQ(shortRow, (std::vector<float>{1, 9, 2}));
    std::vector<float> edge = {1, 5, 9, 13};
    medianFilterRows(edge, 1, 4, 3);  // mirrored: [5 1 5], [1 5 9], [5 9 13], [9 13 9]
    EXPECT_EQ(edge, (std::vector<float>{5, 5, 9, 9}));
}

TEST(WordTiming, WordsStartWhereThePathReachesTheirFirstToken) {
    // Three text tokens and the end of text; rows light up (1) from columns 2, 5, 6 and 9
    // on, and are dark (−1) elsewhere, so the path steps down as soon as it can.
    const int rows = 4, cols = 12;
    std::vector<float> matrix(rows * cols, -1.0f);
    const int starts[] = {2, 5, 6, 9};
    for (int r = 0; r < rows; ++r) {
        for (int c = starts[r]; c < (r + 1 < rows ? starts[r + 1] : cols); ++c) {
            matrix[r * cols + c] = 1.0f;
        }
    }
    std::vector<WordTokens> words = {{" Hello", {7}}, {" there", {8, 9}}};
    const auto timed = timeWords(matrix, rows, cols, words, 0.02);
    ASSERT_EQ(timed.size(), 2u);
    EXPECT_EQ(timed[0].text, " Hello");
    EXPECT_DOUBLE_EQ(timed[0].start, 0.0);  // the path starts at the first column
    EXPECT_DOUBLE_EQ(timed[0].end, 0.10);
    EXPECT_EQ(timed[1].tokens, (std::vector<int>{8, 9}));
    EXPECT_DOUBLE_EQ(timed[1].start, 0.10);
    EXPECT_DOUBLE_EQ(timed[1].end, 0.18);  // where the end of text begins
}

TEST(WordTiming, AlignmentMatrixNormalisesEachFrameAcrossTheTokens) {
    // Two heads that agree; five token rows, each looking at four frames of its own
    // (the first and the last rows are dropped); keys past `frames` are not read.
    const int tokens = 5, keys = 24, frames = 20;
    std::vector<float> head(tokens * keys, 0.0f);
    for (int r = 0; r < tokens; ++r) {
        for (int c = 4 * r; c < 4 * r + 4; ++c) {
            head[r * keys + c] = 8.0f;
        }
        head[r * keys + 22] = 50.0f;
    }
    const auto matrix = alignmentMatrix({head, head}, tokens, keys, frames, 1);
    ASSERT_EQ(matrix.size(), 3u * frames);
    for (int r = 0; r < 3; ++r) {
        const auto row = matrix.begin() + r * frames;
        const auto brightest = std::max_element(row, row + frames) - row;
        EXPECT_GE(brightest, 4 * (r + 1)) << r;
        EXPECT_LT(brightest, 4 * (r + 1) + 4) << r;
    }
}

TEST(WordTiming, PunctuationJoinsItsWord) {
    std::vector<TimedWord> words = {
        {" \"", {1}, 0.0, 0.1},    {"Hello", {2}, 0.1, 0.5}, {",", {3}, 0.5, 0.6},
        {" world", {4}, 0.6, 1.0}, {".\"", {5}, 1.0, 1.1},   {" (", {6}, 1.2, 1.3},
        {"yes", {7}, 1.3, 1.5},    {")", {8}, 1.5, 1.6},     {"。", {9}, 1.6, 1.7}};
    mergePunctuation(words);
    ASSERT_EQ(words.size(), 4u);
    EXPECT_EQ(words[0].text, " \"Hello,");
    EXPECT_EQ(words[0].tokens, (std::vector<int>{1, 2, 3}));
    EXPECT_DOUBLE_EQ(words[0].start, 0.1);  // the word's own times stay
    EXPECT_EQ(words[1].text, " world");     // ".\"" is no single mark
    EXPECT_EQ(words[2].text, ".\"");
    EXPECT_EQ(words[3].text, " (yes)。");
}

TEST(WordTiming, LongWordsAtSentenceEndsAreCut) {
    // Median length 0.3 s: nothing may last longer than 0.6 s next to a full stop.
    std::vector<TimedWord> words = {{" One", {}, 0.0, 0.3},  {".", {}, 0.3, 2.3},
                                    {" Two", {}, 2.3, 4.0},  {" three", {}, 4.0, 4.3},
                                    {" four", {}, 4.3, 4.6}, {" five", {}, 4.6, 5.6},
                                    {" six", {}, 5.6, 5.9}};
    EXPECT_NEAR(limitLongWordsAtSentenceEnds(words), 0.3, 1e-12);
    EXPECT_NEAR(words[1].end, 0.9, 1e-12);    // the full stop itself, from its start
    EXPECT_NEAR(words[2].start, 3.4, 1e-12);  // the word after it, back from its end
    EXPECT_DOUBLE_EQ(words[5].end, 5.6);      // elsewhere words keep their length
    std::vector<TimedWord> none;
    EXPECT_EQ(limitLongWordsAtSentenceEnds(none), 0.0);
}

}  // namespace
