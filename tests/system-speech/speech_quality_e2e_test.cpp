// How well the built tessaloop-system-speech recognises with its default model,
// whisper-base: read English with punctuation and capitals, a whole 60 s chunk, word times
// against speech whose word boundaries are known, Chinese, and no words from silence or
// noise. Scores are printed so that a run shows how far each result is from its bound.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <map>

#include "tests/system-speech/speech_e2e.h"
#include "tests/system-speech/speech_scoring.h"

namespace {

using namespace system_speech_test;
using system_speech_test::ErrorCount;

std::map<std::string, std::string> librivoxReferences() {
    return system_speech_test::referenceTranscripts(
        test_support::fixturePath("speech/transcription.txt"));
}

void report(const std::string& what, const ErrorCount& errors) {
    std::cout << what << ": " << errors.edits << " errors in " << errors.referenceLength << ", "
              << 100 * errors.rate() << " %\n";
    testing::Test::RecordProperty(what, std::to_string(errors.rate()));
}

bool endsASentence(const std::string& text) {
    return !text.empty() && (text.back() == '.' || text.back() == '?' || text.back() == '!');
}

// Word error rate over the four recordings, case and punctuation ignored, "Mr." read as
// "mister" (system_speech_test::scoredWords). The reference keeps the reader's repeated "a"
// ("a more a amiable woman"), which the model rightly leaves out: one error in 63 words.
TEST(SpeechQuality, LibriVoxRecordingsComeBackPunctuatedAndCapitalised) {
    const std::map<std::string, std::int64_t> durationsMs{
        {"0870", 7100}, {"0880", 2990}, {"0890", 5300}, {"0920", 6050}};
    const auto references = librivoxReferences();
    ErrorCount all;
    for (const auto& [number, durationMs] : durationsMs) {
        const auto cues = cuesOf(transcribe(librivox(number), "en-US", Model::base));
        ASSERT_FALSE(cues.empty()) << number;
        expectWellFormed(cues, durationMs);
        expectEveryWordLasts(cues);
        const std::string text = spokenText(cues);
        std::cout << number << ": " << text << "\n";
        EXPECT_TRUE(text[0] >= 'A' && text[0] <= 'Z') << text;
        EXPECT_TRUE(endsASentence(text)) << text;
        const ErrorCount errors =
            system_speech_test::wordErrors(references.at("librivox-" + number), text);
        report("wer-" + number, errors);
        all += errors;
        if (number == "0870") {
            EXPECT_NE(text.find("And Mr. John Dashwood"), std::string::npos) << text;
        }
    }
    report("wer", all);
    EXPECT_LT(all.rate(), 0.10);
}

// The longest chunk the tool takes, recognised to its end across its 30 s windows: 58.27 s
// of speech (eleven recordings, so that every word is in the reference) and 1.73 s of
// silence, 960000 frames at 16 kHz.
TEST(SpeechQuality, SixtySecondChunkIsTranscribedWhole) {
    const MediaFolder folder;
    const std::string chunk = folder.path("sixty.wav");
    const char* const joined[] = {"0870", "0880", "0890", "0920", "0870", "0880",
                                  "0890", "0920", "0870", "0880", "0890"};
    std::vector<std::string> join{"/usr/bin/sox"};
    std::string reference;
    const auto references = librivoxReferences();
    for (const char* number : joined) {
        join.push_back(librivox(number));
        reference += references.at(std::string("librivox-") + number) + " ";
    }
    join.insert(join.end(), {chunk, "pad", "0", "27680s"});
    make(join);
    ASSERT_EQ(sampleFrames(chunk), 960000);

    const auto cues = cuesOf(transcribe(chunk, "en-US", Model::base));
    ASSERT_GT(cues.size(), 10u);
    expectWellFormed(cues, 60000);
    expectEveryWordLasts(cues);
    EXPECT_GT(cues.back().endMs, 56000);  // the last recording ends at 58.27 s
    const ErrorCount errors = system_speech_test::wordErrors(reference, spokenText(cues));
    report("wer-60s", errors);
    EXPECT_LT(errors.rate(), 0.10);
}

// The large-v3 family, when the set-up fetched it (TESSALOOP_SPEECH_LARGE_MODELS=1):
// large-v3-turbo's 128 mel bands, 51866 tokens and 16-bit weights, both quantised to
// 8 bits (the default) and used as stored, read a recording word for word.
TEST(SpeechQuality, LargeV3TurboReadsARecordingInEightBitsAndAsStored) {
    const std::string model = "openai/whisper-large-v3-turbo";
    if (speech({"status", "en-US"}, userEnvironment("en_US.UTF-8", model))
            .out.find("\"available\":true") == std::string::npos) {
        GTEST_SKIP() << model << " is not in the model hub's cache; "
                     << "TESSALOOP_SPEECH_LARGE_MODELS=1 bash scripts/setup.d/speech-models.sh "
                        "fetches it";
    }
    const auto references = librivoxReferences();
    for (const char* weights : {"8bit", "stored"}) {
        RunOptions options = userEnvironment("en_US.UTF-8", model);
        options.setEnv["TESSALOOP_SPEECH_WEIGHTS"] = weights;
        const RunResult result = transcribe(librivox("0890"), "en-US", options);
        ASSERT_EQ(result.status, 0) << weights << ": " << result.out;
        const auto cues = cuesOf(result);
        expectWellFormed(cues, 5300);
        const std::string text = spokenText(cues);
        std::cout << weights << ": " << text << "\n";
        const ErrorCount errors =
            system_speech_test::wordErrors(references.at("librivox-0890"), text);
        report(std::string("wer-turbo-") + weights, errors);
        EXPECT_EQ(errors.edits, 0u) << weights << ": " << text;
    }
}

// Speech whose word boundaries are known because it is built word by word: each word
// spoken alone by espeak-ng, its leading and trailing silence cut off, then joined with
// 0.1 s between words, 1.2 s between sentences and 0.5 s at both ends.
class SpeechWithKnownPauses : public testing::Test {
  protected:
    struct SpokenWord {
        std::string word;  // as scored: lower case, no marks
        double startMs, endMs;
    };

    static void SetUpTestSuite() {
        folder = std::make_unique<MediaFolder>();
        const std::vector<std::vector<std::string>> sentences{
            {"Please", "open", "the", "window."},
            {"Thank", "you", "very", "much."},
            {"The", "weather", "is", "nice", "today."}};
        constexpr int kRate = 22050;  // espeak-ng's own rate, so that nothing is resampled
        const auto silence = [&](const std::string& name, double seconds) {
            const std::string file = folder->path(name);
            make({"/usr/bin/sox", "-r", std::to_string(kRate), "-n", "-r", std::to_string(kRate),
                  "-c", "1", "-b", "16", file, "trim", "0",
                  std::to_string(std::lround(seconds * kRate)) + "s"});
            return file;
        };
        std::vector<std::string> join{"/usr/bin/sox", silence("lead.wav", 0.5)};
        std::int64_t at = sampleFrames(join.back());
        int index = 0;
        for (std::size_t s = 0; s < sentences.size(); ++s) {
            std::vector<SpokenWord> spoken;
            for (std::size_t w = 0; w < sentences[s].size(); ++w, ++index) {
                const std::string raw = folder->path("raw" + std::to_string(index) + ".wav");
                const std::string word = folder->path("word" + std::to_string(index) + ".wav");
                make({"/usr/bin/espeak-ng", "-v", "en-us", "-w", raw, sentences[s][w]});
                make({"/usr/bin/sox", raw, word, "silence", "1", "0.01", "1%", "reverse", "silence",
                      "1", "0.01", "1%", "reverse"});
                const std::int64_t frames = sampleFrames(word);
                ASSERT_GT(frames, kRate / 10) << sentences[s][w];
                spoken.push_back({system_speech_test::scoredWords(sentences[s][w]).at(0),
                                  1000.0 * static_cast<double>(at) / kRate,
                                  1000.0 * static_cast<double>(at + frames) / kRate});
                join.push_back(word);
                at += frames;
                const bool lastWord = w + 1 == sentences[s].size();
                const bool lastSentence = s + 1 == sentences.size();
                join.push_back(silence("gap" + std::to_string(index) + ".wav", !lastWord ? 0.1
                                                                               : !lastSentence
                                                                                   ? 1.2
                                                                                   : 0.5));
                at += sampleFrames(join.back());
            }
            truth.push_back(std::move(spoken));
        }
        audio = folder->path("words.wav");
        join.push_back(audio);
        make(join);
        ASSERT_EQ(sampleFrames(audio), at);
        durationMs = std::llround(1000.0 * static_cast<double>(at) / kRate);
        const RunResult result = transcribe(audio, "en-US", Model::base);
        recognised = cuesOf(result);
        std::cout << result.out;
    }

    static void TearDownTestSuite() { folder.reset(); }

    // The recognised words beside the true ones, one sentence per cue; fails the test when
    // the words themselves differ, as then there is nothing to compare times with.
    static void expectTheSentencesAsCues() {
        ASSERT_EQ(recognised.size(), truth.size());
        expectWellFormed(recognised, durationMs);
        expectEveryWordLasts(recognised);
        for (std::size_t s = 0; s < truth.size(); ++s) {
            std::vector<std::string> words;
            for (const SpokenWord& word : truth[s]) {
                words.push_back(word.word);
            }
            ASSERT_EQ(system_speech_test::scoredWords(recognised[s].text), words);
            ASSERT_EQ(recognised[s].words.size(), words.size());
        }
    }

    static inline std::unique_ptr<MediaFolder> folder;
    static inline std::string audio;
    static inline std::int64_t durationMs = 0;
    static inline std::vector<std::vector<SpokenWord>> truth;
    static inline std::vector<Cue> recognised;
};

constexpr double kToleranceMs = 200;

TEST_F(SpeechWithKnownPauses, EachPauseEndsACueAndEachWordEndsWhereItsSoundEnds) {
    expectTheSentencesAsCues();
    for (std::size_t s = 0; s < truth.size(); ++s) {
        for (std::size_t w = 0; w < truth[s].size(); ++w) {
            const Word& word = recognised[s].words[w];
            const SpokenWord& spoken = truth[s][w];
            EXPECT_NEAR(static_cast<double>(word.endMs), spoken.endMs, kToleranceMs) << word.text;
            // Not after its sound starts (how early: the next case).
            EXPECT_LE(static_cast<double>(word.startMs), spoken.startMs + kToleranceMs)
                << word.text;
        }
    }
}

// Each word starts within 200 ms of its sound: the first word of the chunk too (its sound
// begins at 500 ms), and the word after a pause.
TEST_F(SpeechWithKnownPauses, EachWordStartsWhereItsSoundStarts) {
    expectTheSentencesAsCues();
    for (std::size_t s = 0; s < truth.size(); ++s) {
        for (std::size_t w = 0; w < truth[s].size(); ++w) {
            EXPECT_NEAR(static_cast<double>(recognised[s].words[w].startMs), truth[s][w].startMs,
                        kToleranceMs)
                << recognised[s].words[w].text;
        }
    }
}

// True when the UTF-8 character is a CJK unified ideograph.
bool isHan(const std::string& character) {
    if (character.size() != 3) {
        return false;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(character[i]); };
    const char32_t c = ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    return c >= 0x4E00 && c <= 0x9FFF;
}

// Mandarin from espeak-ng's pinyin voice (its plain "cmn" voice reads many characters as
// English digits). The sentence was fixed before any model heard it. It is heard by
// whisper-small, the default model for Chinese (whisper-base garbles most sentences of
// this robotic voice); its character error rate is printed and held to 30 %.
TEST(SpeechQuality, ChineseSentenceBecomesChineseCues) {
    const MediaFolder folder;
    const std::string audio = folder.path("zh.wav");
    make({"/usr/bin/espeak-ng", "-v", "cmn-latn-pinyin", "-w", audio,
          "wo3 men2 ming2 tian1 zao3 shang4 ba1 dian3, zai4 huo3 che1 zhan4 jian4 mian4."});
    const std::int64_t durationMs = std::llround(sampleFrames(audio) / 22.05);

    const auto cues = cuesOf(transcribe(audio, "zh-CN", Model::small));
    ASSERT_FALSE(cues.empty());
    expectWellFormed(cues, durationMs, "");
    expectEveryWordLasts(cues);
    std::string text;
    for (const Cue& cue : cues) {
        text += cue.text;
    }
    std::cout << "zh-CN: " << text << "\n";
    for (const std::string& character : system_speech_test::scoredCharacters(text)) {
        EXPECT_TRUE(isHan(character)) << character << " in " << text;
    }
    EXPECT_EQ(text.find(' '), std::string::npos) << text;
    EXPECT_NE(text.find("我们"), std::string::npos) << text;  // simplified, not 我們
    const ErrorCount errors =
        system_speech_test::characterErrors("我们明天早上八点在火车站见面", text);
    report("cer-zh", errors);
    EXPECT_LE(errors.rate(), 0.3);

    // The same speech for Taiwan comes in traditional characters.
    const auto traditional = cuesOf(transcribe(audio, "zh-TW", Model::small));
    ASSERT_FALSE(traditional.empty());
    expectWellFormed(traditional, durationMs, "");
    EXPECT_NE(traditional[0].text.find("我們"), std::string::npos) << traditional[0].text;
}

// A full 60 s chunk with nothing to hear gives an empty cue list, with either model.
struct Quiet {
    const char* name;
    std::vector<std::string> synthesis;  // sox effects after the output file
    Model model;
};

void PrintTo(const Quiet& quiet, std::ostream* os) {
    *os << quiet.name;
}

class NothingToHear : public testing::TestWithParam<Quiet> {};

TEST_P(NothingToHear, GivesNoCues) {
    const MediaFolder folder;
    const std::string audio = folder.path("quiet.wav");
    // -R: the same noise on every run.
    std::vector<std::string> argv{"/usr/bin/sox", "-R", "-r", "16000", "-n", "-r",
                                  "16000",        "-c", "1",  "-b",    "16", audio};
    argv.insert(argv.end(), GetParam().synthesis.begin(), GetParam().synthesis.end());
    make(argv);
    ASSERT_EQ(sampleFrames(audio), 960000);
    const RunResult result = transcribe(audio, "en-US", GetParam().model);
    EXPECT_EQ(result.out, "{\"cues\":[]}\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
}

const std::vector<std::string> kSilence{"trim", "0", "60"};
const std::vector<std::string> kWhiteNoise{"synth", "60", "whitenoise", "vol", "0.5"};
const std::vector<std::string> kQuietWhiteNoise{"synth", "60", "whitenoise", "vol", "0.02"};

INSTANTIATE_TEST_SUITE_P(Chunks, NothingToHear,
                         testing::Values(Quiet{"silenceBase", kSilence, Model::base},
                                         Quiet{"silenceTiny", kSilence, Model::tiny},
                                         Quiet{"whiteNoiseBase", kWhiteNoise, Model::base},
                                         Quiet{"whiteNoiseTiny", kWhiteNoise, Model::tiny},
                                         Quiet{"quietWhiteNoiseBase", kQuietWhiteNoise,
                                               Model::base}),
                         [](const testing::TestParamInfo<Quiet>& info) { return info.param.name; });

}  // namespace
