// The chunk, window by window: where each window starts, which windows are skipped, and
// which words come out, with a scripted network.
#include "platform/speech/whisper/transcriber.h"

#include <gtest/gtest.h>

#include "tests/platform-speech/fake_whisper.h"

namespace {

using namespace speechtest;

struct Outcome {
    std::vector<whisper::TranscribedWord> words;
    std::vector<whisper::WindowReport> windows;
};

Outcome transcribed(ScriptedModel& model, const whisper::ChunkFeatures& chunk,
                    bool cancelled = false) {
    Outcome run;
    whisper::TranscriberSettings settings;
    settings.language = "en";
    settings.onWindow = [&](const whisper::WindowReport& report) { run.windows.push_back(report); };
    const std::atomic<bool> cancel{cancelled};
    run.words = whisper::transcribe(model, fakeConfig(), fakeTokenizer(), settings, chunk, cancel);
    return run;
}

std::vector<double> startsOf(const Outcome& run) {
    std::vector<double> starts;
    for (const auto& window : run.windows) {
        starts.push_back(window.start);
    }
    return starts;
}

TEST(Transcriber, OneWindowWithPunctuationJoinedToItsWord) {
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

// A window whose last stretch is cut off by its end: the next window starts where the
// last complete stretch's last word ended, and hears the rest again.
TEST(Transcriber, NextWindowStartsAfterTheLastCompleteStretch) {
    ScriptedModel model(
        {{timeToken(0), 1, timeToken(2), timeToken(2), 2, timeToken(4), timeToken(4), 3},
         {timeToken(0), 4, timeToken(1)},
         {}});
    const Outcome run = transcribed(model, fakeChunk(40, 0.5));
    EXPECT_EQ(startsOf(run), (std::vector<double>{0.0, 2.0, 32.0}));
    EXPECT_EQ(run.windows[1].frames, 3000);
    EXPECT_EQ(run.windows[2].frames, 800);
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
    ASSERT_EQ(silent.windows.size(), 2u);
    EXPECT_TRUE(silent.windows[0].skipped && silent.windows[1].skipped);

    // Loud, but the network finds no speech and nothing likely to say.
    ScriptedModel noise({}, 10.0f);
    const Outcome noisy = transcribed(noise, fakeChunk(10, 0.5));
    EXPECT_EQ(noise.encoded, 1);
    EXPECT_TRUE(noisy.words.empty());
    ASSERT_EQ(noisy.windows.size(), 1u);
    EXPECT_TRUE(noisy.windows[0].skipped);
    EXPECT_GT(noisy.windows[0].decoded.noSpeechProbability, 0.6);
}

TEST(Transcriber, StopsWhenCancelled) {
    ScriptedModel model({{timeToken(0), 1, timeToken(1)}});
    const Outcome run = transcribed(model, fakeChunk(10, 0.5), true);
    EXPECT_EQ(model.encoded, 0);
    EXPECT_TRUE(run.words.empty());
}

}  // namespace
