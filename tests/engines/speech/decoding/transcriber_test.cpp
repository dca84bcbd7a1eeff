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

namespace {

// A network whose text forks after the opening time: " one" or " two", equally likely.
// After " one" the end of text is certain; after " two" the end and " three" are equally
// likely, so a passage through " two" is less probable on average than " one".
class ForkingSource final : public whisper::LogitsSource {
  public:
    const std::vector<float>& start(std::span<const int> prompt) override {
        rows_.assign(prompt.size() * kVocabulary, kUnlikely);
        rows_[(prompt.size() - 1) * kVocabulary + timeToken(0)] = 20.0f;
        return rows_;
    }
    const std::vector<float>& next(int token) override {
        row_.assign(kVocabulary, kUnlikely);
        if (token == timeToken(0)) {
            row_[1] = row_[2] = 0.0f;
        } else if (token == 2) {
            row_[kEndOfText] = row_[3] = 0.0f;
        } else {
            row_[kEndOfText] = 20.0f;
        }
        return row_;
    }
    int vocabulary() const override { return kVocabulary; }
    int capacity() const override { return 448; }

  private:
    static constexpr float kUnlikely = -30.0f;
    std::vector<float> rows_, row_;
};

// A sampled attempt is the likeliest of several samples. The first sample draws from the
// generator as a lone sample would, so with the same seed several samples are never less
// likely than one, and they find the likelier passage where one sample misses it.
TEST(Fallback, SampledAttemptIsTheLikeliestOfItsSamples) {
    ForkingSource source;
    const int prompt[] = {kStart, kEnglish, kTranscribe};
    whisper::TranscriberSettings settings;
    settings.temperatures = {1.0};
    int missedAlone = 0, missedAmongFive = 0;
    for (unsigned seed = 0; seed < 20; ++seed) {
        const auto decoded = [&](int samples) {
            settings.samplesPerTemperature = samples;
            std::mt19937 random(seed);
            return whisper::decodeWithFallback(source, fakeConfig(), fakeTokenizer(), settings,
                                               prompt, random);
        };
        const whisper::DecodedPassage alone = decoded(1);
        const whisper::DecodedPassage five = decoded(5);
        EXPECT_GE(five.averageLogProbability, alone.averageLogProbability) << seed;
        missedAlone += alone.tokens != std::vector<int>{timeToken(0), 1};
        missedAmongFive += five.tokens != std::vector<int>{timeToken(0), 1};
    }
    EXPECT_GT(missedAlone, 3);      // about half the lone samples take " two"
    EXPECT_LE(missedAmongFive, 2);  // all five only once in 32
}

// At temperature 0 there is nothing to sample: the greedy passage, decoded once.
TEST(Fallback, GreedyAttemptIsDecodedOnce) {
    ForkingSource source;
    const int prompt[] = {kStart, kEnglish, kTranscribe};
    whisper::TranscriberSettings settings;
    std::mt19937 random(0);
    const whisper::DecodedPassage greedy = whisper::decodeWithFallback(
        source, fakeConfig(), fakeTokenizer(), settings, prompt, random);
    EXPECT_EQ(greedy.tokens, (std::vector<int>{timeToken(0), 1}));
    EXPECT_EQ(greedy.temperature, 0.0);
}

}  // namespace
