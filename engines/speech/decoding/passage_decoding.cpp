#include "engines/speech/decoding/passage_decoding.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace engines::speech {

namespace {

constexpr float kNever = -std::numeric_limits<float>::infinity();

// log Σ exp over logits[from, to).
double logSumExp(const std::vector<float>& logits, int from, int to) {
    float top = kNever;
    for (int i = from; i < to; ++i) {
        top = std::max(top, logits[i]);
    }
    if (top == kNever) {
        return -std::numeric_limits<double>::infinity();
    }
    double sum = 0;
    for (int i = from; i < to; ++i) {
        sum += std::exp(static_cast<double>(logits[i]) - top);
    }
    return top + std::log(sum);
}

int mostLikely(const std::vector<float>& logits) {
    return static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

int sampled(const std::vector<float>& logits, double temperature, std::mt19937& random) {
    const float top = *std::max_element(logits.begin(), logits.end());
    std::vector<double> weights(logits.size());
    for (std::size_t i = 0; i < logits.size(); ++i) {
        weights[i] = logits[i] == kNever ? 0.0 : std::exp((logits[i] - top) / temperature);
    }
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    return pick(random);
}

}  // namespace

void applyDecodingRules(std::vector<float>& logits, std::span<const int> sampled,
                        const ModelConfig& config) {
    const SpecialTokens& special = config.special;
    const int vocabulary = static_cast<int>(logits.size());
    const int timeBegin = std::min(special.timestampBegin, vocabulary);
    auto forbid = [&](int from, int to) {
        std::fill(logits.begin() + std::clamp(from, 0, vocabulary),
                  logits.begin() + std::clamp(to, 0, vocabulary), kNever);
    };
    auto forbidOne = [&](int token) {
        if (token >= 0 && token < vocabulary) {
            logits[token] = kNever;
        }
    };

    if (sampled.empty()) {
        for (const int token : config.beginSuppressTokens) {
            forbidOne(token);
        }
    }
    for (const int token : config.suppressTokens) {
        forbidOne(token);
    }
    // The special tokens between the end of text and the times (the start, languages,
    // tasks, no speech, no times) never belong in a transcript.
    forbid(special.endOfText + 1, timeBegin);
    for (const int token :
         {special.transcribe, special.translate, special.startOfTranscript, special.startOfPrevious,
          special.startOfLm, special.noSpeech, special.noTimestamps}) {
        forbidOne(token);
    }

    // Times come in pairs (the end of one stretch, the start of the next), except the
    // last one before the end of text.
    const auto isTime = [&](int token) { return token >= timeBegin; };
    const std::size_t n = sampled.size();
    const bool lastWasTime = n >= 1 && isTime(sampled[n - 1]);
    const bool penultimateWasTime = n < 2 || isTime(sampled[n - 2]);
    if (lastWasTime) {
        if (penultimateWasTime) {
            forbid(timeBegin, vocabulary);  // a pair just ended: text next
        } else {
            forbid(0, special.endOfText);  // a single time: its pair, or the end
        }
    }
    // Times never go back, and a stretch has a length.
    for (std::size_t i = n; i-- > 0;) {
        if (isTime(sampled[i])) {
            const int last = sampled[i];
            forbid(timeBegin, lastWasTime && !penultimateWasTime ? last : last + 1);
            break;
        }
    }
    if (sampled.empty()) {
        // The passage opens with a time, within the first second.
        forbid(0, timeBegin);
        forbid(timeBegin + config.maxInitialTimestampIndex + 1, vocabulary);
    }
    // When a time is more likely than any one text token altogether, a time it is.
    double timeTotal = logSumExp(logits, timeBegin, vocabulary);
    float bestText = kNever;
    for (int i = 0; i < timeBegin; ++i) {
        bestText = std::max(bestText, logits[i]);
    }
    if (bestText != kNever && timeTotal > bestText) {
        forbid(0, timeBegin);
    }
}

double compressionRatio(const std::string& bytes) {
    if (bytes.empty()) {
        return 0;
    }
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::vector<Bytef> compressed(size);
    if (compress2(compressed.data(), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                  static_cast<uLong>(bytes.size()), Z_DEFAULT_COMPRESSION) != Z_OK ||
        size == 0) {
        return 0;
    }
    return static_cast<double>(bytes.size()) / static_cast<double>(size);
}

DecodedPassage decodePassage(LogitsSource& source, const ModelConfig& config,
                             std::span<const int> prompt, double temperature, std::mt19937& random,
                             const std::function<std::string(std::span<const int>)>& textBytes) {
    DecodedPassage result;
    result.temperature = temperature;
    const int vocabulary = source.vocabulary();
    std::vector<float> logits;
    {
        const std::vector<float>& all = source.start(prompt);
        // The no-speech probability is read, unfiltered, right after the start token.
        const auto startAt =
            std::find(prompt.begin(), prompt.end(), config.special.startOfTranscript) -
            prompt.begin();
        const auto first = all.begin() + static_cast<std::ptrdiff_t>(startAt) * vocabulary;
        logits.assign(first, first + vocabulary);
        const double total = logSumExp(logits, 0, vocabulary);
        result.noSpeechProbability =
            std::exp(static_cast<double>(logits[config.special.noSpeech]) - total);
        const auto last = all.begin() + static_cast<std::ptrdiff_t>(prompt.size() - 1) * vocabulary;
        logits.assign(last, last + vocabulary);
    }
    double sumLogProbability = 0;
    const int steps =
        std::min(kMaxSampledTokens, source.capacity() - static_cast<int>(prompt.size()));
    for (int step = 0; step < steps; ++step) {
        applyDecodingRules(logits, result.tokens, config);
        const int token =
            temperature > 0 ? sampled(logits, temperature, random) : mostLikely(logits);
        sumLogProbability += logits[token] - logSumExp(logits, 0, vocabulary);
        if (token == config.special.endOfText) {
            break;
        }
        result.tokens.push_back(token);
        if (step + 1 < steps) {
            logits = source.next(token);
        }
    }
    result.averageLogProbability =
        sumLogProbability / static_cast<double>(result.tokens.size() + 1);
    std::vector<int> text;
    for (const int token : result.tokens) {
        if (token < config.special.endOfText) {
            text.push_back(token);
        }
    }
    result.compressionRatio = compressionRatio(textBytes(text));
    return result;
}

}  // namespace engines::speech
