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

TEST(Transcriber, StopsWhenCancelled) {
    ScriptedModel model({{timeToken(0), 1, timeToken(1)}});
    const Outcome run = transcribed(model, fakeChunk(10, 0.5), true);
    EXPECT_EQ(model.encoded, 0);
    EXPECT_TRUE(run.words.empty());
}

}  // namespace
