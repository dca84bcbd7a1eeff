// The chunk, passage by passage: where each passage starts, which passages are skipped, and
// which words come out, with a scripted network.
#include "engines/speech/decoding/transcriber.h"

#include <gtest/gtest.h>

#include "tests/engines/speech/fake_whisper.h"

namespace {

using namespace platform_speech_test;

struct Outcome {
    std::vector<whisper::TranscribedWord> words;
    std::vector<whisper::PassageReport> passages;
};

Outcome transcribed(ScriptedModel& model, const whisper::ChunkFeatures& chunk,
                    bool cancelled = false) {
    Outcome run;
    whisper::TranscriberSettings settings;
    settings.language = "en";
    settings.onPassage = [&](const whisper::PassageReport& report) {
        run.passages.push_back(report);
    };
    const std::atomic<bool> cancel{cancelled};
    run.words = whisper::transcribe(model, fakeConfig(), fakeTokenizer(), settings, chunk, cancel);
    return run;
}

std::vector<double> startsOf(const Outcome& run) {
    std::vector<double> starts;
    for (const auto& passage : run.passages) {
        starts.push_back(passage.start);
    }
    return starts;
}

TEST(Transcriber, OnePassageWithPunctuationJoinedToItsWord) {
    ScriptedModel model({{timeToken(0), 1, 2, 10, timeToken(3.0)}});
    const Outcome run = transcribed(model, fakeChunk(10, 0.5));
    EXPECT_EQ(model.encoded, 1);
    ASSERT_EQ(run.words.size(), 2u);
    EXPECT_EQ(run.words[0].text, " one");
    EXPECT_EQ(run.words[1].text, " two.");
    EXPECT_NEAR(run.words[0].start, 0.0, 0.05);
    EXPECT_NEAR(run.words[0].end, 1.0, 0.05);
    EXPECT_NEAR(run.words[1].start, 1.0, 0.05);
    EXPECT_NEAR(run.words[1].end, 2.0, 0.05);
}

// A passage whose last stretch is cut off by its end: the next passage starts where the
// last complete stretch's last word ended, and hears the rest again.
TEST(Transcriber, NextPassageStartsAfterTheLastCompleteStretch) {
    ScriptedModel model(
        {{timeToken(0), 1, timeToken(2), timeToken(2), 2, timeToken(4), timeToken(4), 3},
         {timeToken(0), 4, timeToken(1)},
         {}});
    const Outcome run = transcribed(model, fakeChunk(40, 0.5));
    EXPECT_EQ(startsOf(run), (std::vector<double>{0.0, 2.0, 32.0}));
    EXPECT_EQ(run.passages[1].frames, 3000);
    EXPECT_EQ(run.passages[2].frames, 800);
    ASSERT_EQ(run.words.size(), 3u);
    EXPECT_EQ(run.words[0].text, " one");
    EXPECT_EQ(run.words[1].text, " two");
    EXPECT_EQ(run.words[2].text, " four");
    EXPECT_NEAR(run.words[2].start, 2.0, 0.05);  // counted from the chunk's start
    EXPECT_NEAR(run.words[2].end, 3.0, 0.05);
}

TEST(Transcriber, SilenceAndNoSpeechGiveNoWords) {
    // Samples that never reach −60 dBFS: the network is not even asked.
    ScriptedModel quiet({{timeToken(0), 1, timeToken(1)}});
    const Outcome silent = transcribed(quiet, fakeChunk(45, 0.0009f));
    EXPECT_EQ(quiet.encoded, 0);
    EXPECT_TRUE(silent.words.empty());
    ASSERT_EQ(silent.passages.size(), 2u);
    EXPECT_TRUE(silent.passages[0].skipped && silent.passages[1].skipped);

    // Loud, but the network finds no speech and nothing likely to say.
    ScriptedModel noise({}, 10.0f);
    const Outcome noisy = transcribed(noise, fakeChunk(10, 0.5));
    EXPECT_EQ(noise.encoded, 1);
    EXPECT_TRUE(noisy.words.empty());
    ASSERT_EQ(noisy.passages.size(), 1u);
    EXPECT_TRUE(noisy.passages[0].skipped);
    EXPECT_GT(noisy.passages[0].decoded.noSpeechProbability, 0.6);
}

// Frame peaks of 10 ms: loud (0.5) where listed, quiet (0.002) elsewhere.
std::vector<float> peaksLoudDuring(std::size_t frames,
                                   const std::vector<std::pair<int, int>>& loudFrames) {
    std::vector<float> peaks(frames, 0.002f);
    for (const auto& [first, last] : loudFrames) {
        std::fill(peaks.begin() + first, peaks.begin() + last, 0.5f);
    }
    return peaks;
}

TEST(Transcriber, WordBoundariesMoveIntoThePausesNearThem) {
    // Sounds at 0.50–0.91 s and 1.01–1.40 s; the attention put the words at 0.00–0.80 s and
    // 0.80–1.60 s, and a third word in a long pause, from 1.60 s to its sound at 2.50 s.
    const auto peaks = peaksLoudDuring(300, {{50, 91}, {101, 140}, {250, 280}});
    EXPECT_FLOAT_EQ(whisper::quietLevel(peaks, 0.001, 1.0 / 40), 0.5f / 40);
    std::vector<whisper::TranscribedWord> words = {
        {" Please", 0.0, 0.8}, {" open", 0.8, 1.6}, {" it", 1.6, 2.8}};
    whisper::fitWordsToSound(words, peaks, 0.5f / 40);
    EXPECT_DOUBLE_EQ(words[0].start, 0.50);
    EXPECT_DOUBLE_EQ(words[0].end, 0.91);  // the pause after it, not the attention's 0.80
    EXPECT_DOUBLE_EQ(words[1].start, 1.01);
    EXPECT_DOUBLE_EQ(words[1].end, 1.40);
    EXPECT_DOUBLE_EQ(words[2].start, 2.50);
    EXPECT_DOUBLE_EQ(words[2].end, 2.80);
    // A word without any loud frame keeps its times.
    std::vector<whisper::TranscribedWord> silent = {{" hm", 0.1, 0.3}};
    whisper::fitWordsToSound(silent, peaks, 0.5f / 40);
    EXPECT_DOUBLE_EQ(silent[0].start, 0.1);
    EXPECT_DOUBLE_EQ(silent[0].end, 0.3);
}

TEST(Transcriber, WordsLastAFrameAndNeverOverlap) {
    std::vector<whisper::TranscribedWord> words = {
        {" a", 2.80, 2.80}, {" b", 2.80, 3.00}, {" c", 2.95, 2.95}};
    whisper::keepWordsApart(words);
    EXPECT_DOUBLE_EQ(words[0].end, 2.81);
    EXPECT_DOUBLE_EQ(words[1].start, 2.81);
    EXPECT_DOUBLE_EQ(words[1].end, 3.00);
    EXPECT_DOUBLE_EQ(words[2].start, 3.00);
    EXPECT_DOUBLE_EQ(words[2].end, 3.01);
}

TEST(Transcriber, StopsWhenCancelled) {
    ScriptedModel model({{timeToken(0), 1, timeToken(1)}});
    const Outcome run = transcribed(model, fakeChunk(10, 0.5), true);
    EXPECT_EQ(model.encoded, 0);
    EXPECT_TRUE(run.words.empty());
}

}  // namespace
