// What a Whisper model's configuration files say: the network's sizes, the special
// tokens, and the generation rules (tokens never sampled, alignment heads, languages).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engines::speech {

struct ModelDimensions {
    int melBins = 80;
    int audioContext = 1500;  // encoder positions of a 30 s passage
    int audioState = 0;
    int audioHeads = 0;
    int audioLayers = 0;
    int audioFeedForward = 0;
    int textContext = 448;
    int textState = 0;
    int textHeads = 0;
    int textLayers = 0;
    int textFeedForward = 0;
    int vocabularySize = 0;
};

struct SpecialTokens {
    int endOfText = 0;
    int startOfTranscript = 0;
    int translate = 0;
    int transcribe = 0;
    int startOfLm = 0;
    int startOfPrevious = 0;
    int noSpeech = 0;
    int noTimestamps = 0;
    int timestampBegin = 0;  // "<|0.00|>"; every later id is a time, 0.02 s apart
};

struct AlignmentHead {
    int layer = 0;
    int head = 0;
};

struct ModelConfig {
    ModelDimensions dimensions;
    SpecialTokens special;
    std::vector<int> suppressTokens;       // never sampled
    std::vector<int> beginSuppressTokens;  // not sampled as the first text token
    std::vector<AlignmentHead> alignmentHeads;
    // "en" -> the "<|en|>" token. A model for English alone names no language in its
    // prompt: its one entry is "en" -> -1.
    std::map<std::string, int> languages;
    int maxInitialTimestampIndex = 50;  // the first time token is at most 1.0 s
};

// Reads config.json and generation_config.json; special tokens are looked up by name
// in `specialTokens` (text to id). Nullopt when a required value is missing or out of range.
std::optional<ModelConfig> readModelConfig(
    std::string_view configJson, std::string_view generationConfigJson,
    const std::map<std::string, int, std::less<>>& specialTokens);

}  // namespace engines::speech
