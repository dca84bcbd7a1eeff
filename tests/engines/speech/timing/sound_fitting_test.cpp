// Word times fitted to the sound: boundaries moved into the pauses near them, and words
// kept apart.
#include "engines/speech/timing/sound_fitting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

using namespace engines::speech;

// Frame peaks of 10 ms: loud (0.5) where listed, quiet (0.002) elsewhere.
std::vector<float> peaksLoudDuring(std::size_t frames,
                                   const std::vector<std::pair<int, int>>& loudFrames) {
    std::vector<float> peaks(frames, 0.002f);
    for (const auto& [first, last] : loudFrames) {
        std::fill(peaks.begin() + first, peaks.begin() + last, 0.5f);
    }
    return peaks;
}

TEST(SoundFitting, WordBoundariesMoveIntoThePausesNearThem) {
    // Sounds at 0.50–0.91 s and 1.01–1.40 s; the attention put the words at 0.00–0.80 s and
    // 0.80–1.60 s, and a third word in a long pause, from 1.60 s to its sound at 2.50 s.
    const auto peaks = peaksLoudDuring(300, {{50, 91}, {101, 140}, {250, 280}});
    EXPECT_FLOAT_EQ(quietLevel(peaks, 0.001, 1.0 / 40), 0.5f / 40);
    std::vector<TranscribedWord> words = {
        {" Please", 0.0, 0.8}, {" open", 0.8, 1.6}, {" it", 1.6, 2.8}};
    fitWordsToSound(words, peaks, 0.5f / 40);
    EXPECT_DOUBLE_EQ(words[0].start, 0.50);
    EXPECT_DOUBLE_EQ(words[0].end, 0.91);  // the pause after it, not the attention's 0.80
    EXPECT_DOUBLE_EQ(words[1].start, 1.01);
    EXPECT_DOUBLE_EQ(words[1].end, 1.40);
    EXPECT_DOUBLE_EQ(words[2].start, 2.50);
    EXPECT_DOUBLE_EQ(words[2].end, 2.80);
    // A word without any loud frame keeps its times.
    std::vector<TranscribedWord> silent = {{" hm", 0.1, 0.3}};
    fitWordsToSound(silent, peaks, 0.5f / 40);
    EXPECT_DOUBLE_EQ(silent[0].start, 0.1);
    EXPECT_DOUBLE_EQ(silent[0].end, 0.3);
}

TEST(SoundFitting, WordsLastAFrameAndNeverOverlap) {
    std::vector<TranscribedWord> words = {
        {" a", 2.80, 2.80}, {" b", 2.80, 3.00}, {" c", 2.95, 2.95}};
    keepWordsApart(words);
    EXPECT_DOUBLE_EQ(words[0].end, 2.81);
    EXPECT_DOUBLE_EQ(words[1].start, 2.81);
    EXPECT_DOUBLE_EQ(words[1].end, 3.00);
    EXPECT_DOUBLE_EQ(words[2].start, 3.00);
    EXPECT_DOUBLE_EQ(words[2].end, 3.01);
}

}  // namespace
