// Decoding one passage: which tokens the rules allow after a given start, and what the
// decoding reports of its text.
#include "engines/speech/decoding/passage_decoding.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/engines/speech/fake_whisper.h"

namespace {

using namespace platform_speech_test;
using whisper::applyDecodingRules;

// The tokens left possible after `sampled`, in ranges: "text", "end", and the times.
struct Allowed {
    bool text = false;  // any of 0 … 10
    bool end = false;
    int firstTime = -1;  // index of the first time allowed (0 = 0.00 s), -1 for none
    int lastTime = -1;
};

// By default text and the end are likelier than all times together (e¹⁰ against 1501).
Allowed allowedAfter(const std::vector<int>& sampled, std::vector<float> logits = {}) {
    if (logits.empty()) {
        logits.assign(kVocabulary, 0.0f);
        std::fill(logits.begin(), logits.begin() + kTimeBegin, 10.0f);
    }
    applyDecodingRules(logits, sampled, fakeConfig());
    Allowed allowed;
    for (int t = 0; t <= 10; ++t) {
        allowed.text = allowed.text || std::isfinite(logits[t]);
    }
    allowed.end = std::isfinite(logits[kEndOfText]);
    for (int t = kTimeBegin; t < kVocabulary; ++t) {
        if (std::isfinite(logits[t])) {
            if (allowed.firstTime < 0) {
                allowed.firstTime = t - kTimeBegin;
            }
            allowed.lastTime = t - kTimeBegin;
        }
    }
    for (const int never : {11, kStart, kEnglish, kTranscribe, 16, 17, 18, kNoSpeech, 20}) {
        EXPECT_FALSE(std::isfinite(logits[never])) << never;
    }
    return allowed;
}

TEST(DecodingRules, TimesInPairsNeverBackwardsAndTheFirstWithinASecond) {
    const int t0 = timeToken(0), t1 = timeToken(0.42), t2 = timeToken(0.9);
    struct Case {
        const char* name;
        std::vector<int> sampled;
        Allowed expected;
    };
    const std::vector<Case> cases = {
        {"first token: a time up to 1.00 s", {}, {false, false, 0, 50}},
        {"after the opening time: text", {t0}, {true, true, -1, -1}},
        {"after text: text, or a later time", {t0, 3}, {true, true, 1, 1500}},
        {"after text and a time: its pair (same or later) or the end",
         {t0, 3, t1},
         {false, true, 21, 1500}},
        {"after a pair: text", {t0, 3, t1, t1}, {true, true, -1, -1}},
        {"after a pair and text: a time past the pair", {t0, 3, t1, t2, 4}, {true, true, 46, 1500}},
    };
    for (const Case& c : cases) {
        const Allowed a = allowedAfter(c.sampled);
        EXPECT_EQ(a.text, c.expected.text) << c.name;
        EXPECT_EQ(a.end, c.expected.end) << c.name;
        EXPECT_EQ(a.firstTime, c.expected.firstTime) << c.name;
        EXPECT_EQ(a.lastTime, c.expected.lastTime) << c.name;
    }
}

TEST(DecodingRules, TimesTogetherMoreLikelyThanAnyTextMeanATime) {
    // Every time token a little likelier than nothing, text at 5: log(1501) + 1 > 5.
    std::vector<float> logits(kVocabulary, 0.0f);
    std::fill(logits.begin() + kTimeBegin, logits.end(), 1.0f);
    logits[3] = 5.0f;
    const Allowed times = allowedAfter({timeToken(0), 3}, logits);
    EXPECT_FALSE(times.text);
    EXPECT_EQ(times.firstTime, 1);
    logits[3] = 9.0f;
    EXPECT_TRUE(allowedAfter({timeToken(0), 3}, logits).text);
}

TEST(PassageDecoding, FollowsTheNetworkAndReportsItsText) {
    const std::vector<int> script{timeToken(0), 1, 2, 10, timeToken(1.5)};
    ScriptedModel model({script}, 3.0f);
    model.encode({});
    std::mt19937 random(0);
    const int prompt[] = {kStart, kEnglish, kTranscribe};
    const auto decoded = whisper::decodePassage(
        model, fakeConfig(), prompt, 0.0, random,
        [](std::span<const int> tokens) { return fakeTokenizer().bytesOf(tokens); });
    EXPECT_EQ(decoded.tokens, script);  // the end of text left out
    // Each token, the end included, at 20 against 0 for the 1521 others or so: nearly 0.
    EXPECT_GT(decoded.averageLogProbability, -1e-4);
    EXPECT_LT(decoded.averageLogProbability, 0);
    // 3 against 0 for the rest, right after the start token: e³ / (e³ + 1521).
    EXPECT_NEAR(decoded.noSpeechProbability, std::exp(3.0) / (std::exp(3.0) + kVocabulary - 1),
                1e-6);
    EXPECT_NEAR(decoded.compressionRatio, whisper::compressionRatio(" one two."), 1e-12);
    EXPECT_EQ(decoded.temperature, 0.0);
}

TEST(PassageDecoding, CompressionRatioMarksRepetition) {
    EXPECT_EQ(whisper::compressionRatio(""), 0.0);
    EXPECT_LT(whisper::compressionRatio("And Mr. John Dashwood had then leisure to consider."),
              2.4);
    std::string repeated;
    for (int i = 0; i < 20; ++i) {
        repeated += " thank you";
    }
    EXPECT_GT(whisper::compressionRatio(repeated), 2.4);
}

}  // namespace
