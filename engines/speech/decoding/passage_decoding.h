// Decoding one 30 s passage token by token: the most likely token at temperature 0, a
// sample otherwise, under the model's rules: tokens that are never produced, no blank or
// end of text first, and times that come in pairs, never go back, and begin the text
// within the first second.
#pragma once

#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "engines/speech/model/model_config.h"

namespace engines::speech {

// The network as the decoding sees it.
class LogitsSource {
  public:
    virtual ~LogitsSource() = default;
    // Starts a new token sequence with `prompt`; returns the logits after each of its
    // tokens, [prompt.size() × vocabulary()].
    virtual const std::vector<float>& start(std::span<const int> prompt) = 0;
    // Feeds one more token; returns the logits after it, [vocabulary()].
    virtual const std::vector<float>& next(int token) = 0;
    virtual int vocabulary() const = 0;
    // How many tokens a sequence may hold in all.
    virtual int capacity() const = 0;
};

struct DecodedPassage {
    std::vector<int> tokens;  // sampled, times included, end of text excluded
    double averageLogProbability = 0;
    double noSpeechProbability = 0;  // of the no-speech token, right after the start token
    double compressionRatio = 0;     // of the text's bytes under zlib
    double temperature = 0;
};

// The longest text a passage may produce (half the decoder's context).
inline constexpr int kMaxSampledTokens = 224;

// Decodes from `prompt` (optionally earlier text after its marker, then the start
// token, language and task) until the end of text or kMaxSampledTokens. `textBytes` gives the text
// of sampled tokens, for the compression ratio. `random` is drawn on only when temperature > 0.
DecodedPassage decodePassage(LogitsSource& source, const ModelConfig& config,
                             std::span<const int> prompt, double temperature, std::mt19937& random,
                             const std::function<std::string(std::span<const int>)>& textBytes);

// Sets to −∞ the logits that the rules forbid after `sampled` (the tokens produced so far
// in this passage). Exposed for tests.
void applyDecodingRules(std::vector<float>& logits, std::span<const int> sampled,
                        const ModelConfig& config);

// The compression ratio of `bytes` under zlib: a ratio above 2.4 marks text that repeats
// itself. 0 for empty text.
double compressionRatio(const std::string& bytes);

}  // namespace engines::speech
