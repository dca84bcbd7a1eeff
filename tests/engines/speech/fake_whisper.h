// A made-up Whisper model for tests: ten words of text, the special tokens after them,
// then 1501 time tokens (0.00 … 30.00 s), and a network that answers from a script.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "engines/speech/decoding/transcriber.h"
#include "engines/speech/model/model_config.h"
#include "engines/speech/model/tokenizer.h"

namespace platform_speech_test {

namespace whisper = engines::speech;

// Text tokens 0 … 9 are " zero" … " nine"; 10 "." and 11 "," follow.
inline constexpr int kEndOfText = 12;
inline constexpr int kStart = 13;
inline constexpr int kEnglish = 14;
inline constexpr int kTranscribe = 15;
inline constexpr int kNoSpeech = 19;
inline constexpr int kTimeBegin = 21;
inline constexpr int kVocabulary = kTimeBegin + 1501;

inline int timeToken(double seconds) {
    return kTimeBegin + static_cast<int>(seconds * 50 + 0.5);
}

// The features of a chunk of `seconds` whose samples peak at `peak` throughout.
inline whisper::ChunkFeatures fakeChunk(double seconds, float peak) {
    whisper::ChunkFeatures chunk;
    chunk.melBins = 1;
    chunk.contentFrames = static_cast<int>(seconds * 100);
    chunk.mel.assign(static_cast<std::size_t>(chunk.contentFrames) + 3000, 0.0f);
    chunk.framePeaks.assign(static_cast<std::size_t>(chunk.contentFrames), peak);
    return chunk;
}

inline whisper::ModelConfig fakeConfig() {
    whisper::ModelConfig config;
    config.dimensions.vocabularySize = kVocabulary;
    config.dimensions.textContext = 448;
    config.dimensions.textLayers = 1;
    config.dimensions.textHeads = 1;
    config.special = {kEndOfText, kStart, 16, kTranscribe, 17, 18, kNoSpeech, 20, kTimeBegin};
    config.suppressTokens = {11};  // "," is never written
    config.beginSuppressTokens = {kEndOfText};
    config.alignmentHeads = {{0, 0}};
    config.languages = {{"en", kEnglish}};
    config.maxInitialTimestampIndex = 50;
    return config;
}

inline whisper::Tokenizer fakeTokenizer() {
    const char* vocabulary =
        R"({"Ġzero":0,"Ġone":1,"Ġtwo":2,"Ġthree":3,"Ġfour":4,"Ġfive":5,"Ġsix":6,"Ġseven":7,)"
        R"("Ġeight":8,"Ġnine":9,".":10,",":11,"<|endoftext|>":12})";
    const char* added = R"({"<|startoftranscript|>":13,"<|en|>":14,"<|transcribe|>":15,)"
                        R"("<|translate|>":16,"<|startoflm|>":17,"<|startofprev|>":18,)"
                        R"("<|nocaptions|>":19,"<|notimestamps|>":20,"<|0.00|>":21})";
    return *whisper::Tokenizer::read(vocabulary, added, kVocabulary);
}

// Logits that make `token` by far the likeliest, with `noSpeech` logit for the
// no-speech token.
inline std::vector<float> logitsFor(int token, float noSpeech = 0.0f) {
    std::vector<float> logits(kVocabulary, 0.0f);
    logits[kNoSpeech] = noSpeech;
    if (token >= 0) {
        logits[token] = 20.0f;
    }
    return logits;
}

// A network that, for passage i (counted by encode()), produces script[i] and then the
// end of text. Its alignment head reads text token i during second i of the passage (keys
// 50·i to 50·(i + 1)), the end of text in the second after the last word.
class ScriptedModel final : public whisper::PassageModel, public whisper::LogitsSource {
  public:
    explicit ScriptedModel(std::vector<std::vector<int>> script, float noSpeech = 0.0f)
        : script_(std::move(script)), noSpeech_(noSpeech) {}

    int passageFrames() const override { return 3000; }
    void encode(const std::vector<float>&) override { ++encoded; }
    whisper::LogitsSource& logits() override { return *this; }
    int audioPositions() const override { return 1500; }

    std::vector<std::vector<float>> alignmentScores(std::span<const int> tokens) override {
        ++aligned;
        // Rows 0 … 2 read the start token, language and task, row 3 + i text token i.
        std::vector<float> scores(tokens.size() * 1500, 0.0f);
        for (std::size_t r = 3; r < tokens.size(); ++r) {
            for (std::size_t key = 50 * (r - 3); key < std::min<std::size_t>(50 * (r - 2), 1500);
                 ++key) {
                scores[r * 1500 + key] = 10.0f;
            }
        }
        return {scores};
    }

    const std::vector<float>& start(std::span<const int> prompt) override {
        step_ = 0;
        prompt_.assign(prompt.begin(), prompt.end());
        rows_.clear();
        for (std::size_t i = 0; i + 1 < prompt.size(); ++i) {
            const std::vector<float> row = logitsFor(-1, noSpeech_);
            rows_.insert(rows_.end(), row.begin(), row.end());
        }
        const std::vector<float> last = logitsFor(nextToken(), noSpeech_);
        rows_.insert(rows_.end(), last.begin(), last.end());
        return rows_;
    }
    const std::vector<float>& next(int) override {
        ++step_;
        rows_ = logitsFor(nextToken(), noSpeech_);
        return rows_;
    }
    int vocabulary() const override { return kVocabulary; }
    int capacity() const override { return 448; }

    int encoded = 0;
    int aligned = 0;

  private:
    int nextToken() const {
        const std::size_t passage = static_cast<std::size_t>(encoded - 1);
        if (passage >= script_.size() ||
            static_cast<std::size_t>(step_) >= script_[passage].size()) {
            return kEndOfText;
        }
        return script_[passage][static_cast<std::size_t>(step_)];
    }

    std::vector<std::vector<int>> script_;
    float noSpeech_;
    std::vector<int> prompt_;
    std::vector<float> rows_;
    int step_ = 0;
};

}  // namespace platform_speech_test
