#include "engines/speech/model/model_config.h"

#include "common/json.h"

namespace engines::speech {

namespace {

// A positive integer member no larger than `limit`.
std::optional<int> positive(const common::json::Value& document, std::string_view key, int limit) {
    const common::json::Value* value = document.find(key);
    if (value == nullptr || value->asInteger() == nullptr) {
        return std::nullopt;
    }
    const std::int64_t number = *value->asInteger();
    if (number <= 0 || number > limit) {
        return std::nullopt;
    }
    return static_cast<int>(number);
}

// A list of token ids, each inside the vocabulary; an absent list is empty.
std::optional<std::vector<int>> tokenList(const common::json::Value& document, std::string_view key,
                                          int vocabularySize) {
    std::vector<int> tokens;
    const common::json::Value* value = document.find(key);
    if (value == nullptr) {
        return tokens;
    }
    if (!value->isArray()) {
        return std::nullopt;
    }
    for (const common::json::Value& item : *value->asArray()) {
        const std::int64_t* token = item.asInteger();
        if (token == nullptr || *token < 0 || *token >= vocabularySize) {
            return std::nullopt;
        }
        tokens.push_back(static_cast<int>(*token));
    }
    return tokens;
}

}  // namespace

std::optional<ModelConfig> readModelConfig(
    std::string_view configJson, std::string_view generationConfigJson,
    const std::map<std::string, int, std::less<>>& specialTokens) {
    const std::optional<common::json::Value> config = common::json::readDocument(configJson);
    const std::optional<common::json::Value> generation =
        common::json::readDocument(generationConfigJson);
    if (!config || !config->isObject() || !generation || !generation->isObject()) {
        return std::nullopt;
    }
    // Generous bounds: the largest published models are well inside them, and nothing
    // sized from these numbers can be allocated before the weights confirm them.
    ModelConfig result;
    ModelDimensions& d = result.dimensions;
    const auto melBins = positive(*config, "num_mel_bins", 512);
    const auto audioContext = positive(*config, "max_source_positions", 1 << 16);
    const auto state = positive(*config, "d_model", 1 << 14);
    const auto audioHeads = positive(*config, "encoder_attention_heads", 256);
    const auto audioLayers = positive(*config, "encoder_layers", 256);
    const auto audioFeedForward = positive(*config, "encoder_ffn_dim", 1 << 16);
    const auto textContext = positive(*config, "max_target_positions", 1 << 16);
    const auto textHeads = positive(*config, "decoder_attention_heads", 256);
    const auto textLayers = positive(*config, "decoder_layers", 256);
    const auto textFeedForward = positive(*config, "decoder_ffn_dim", 1 << 16);
    const auto vocabularySize = positive(*config, "vocab_size", 1 << 20);
    if (!melBins || !audioContext || !state || !audioHeads || !audioLayers || !audioFeedForward ||
        !textContext || !textHeads || !textLayers || !textFeedForward || !vocabularySize ||
        *state % *audioHeads != 0 || *state % *textHeads != 0) {
        return std::nullopt;
    }
    d = ModelDimensions{*melBins,     *audioContext,     *state,           *audioHeads,
                        *audioLayers, *audioFeedForward, *textContext,     *state,
                        *textHeads,   *textLayers,       *textFeedForward, *vocabularySize};

    auto special = [&](std::string_view name) -> std::optional<int> {
        const auto found = specialTokens.find(name);
        if (found == specialTokens.end() || found->second < 0 ||
            found->second >= d.vocabularySize) {
            return std::nullopt;
        }
        return found->second;
    };
    SpecialTokens& s = result.special;
    // The end of text and the start token are named by the configuration itself (the
    // first of them is spelled in the vocabulary, not among the added tokens).
    const auto endOfText = positive(*config, "eos_token_id", d.vocabularySize - 1);
    const auto startOfTranscript =
        positive(*config, "decoder_start_token_id", d.vocabularySize - 1);
    const auto translate = special("<|translate|>");
    const auto transcribe = special("<|transcribe|>");
    const auto startOfLm = special("<|startoflm|>");
    const auto startOfPrevious = special("<|startofprev|>");
    auto noSpeech = special("<|nospeech|>");
    if (!noSpeech) {
        noSpeech = special("<|nocaptions|>");  // the older name of the same token
    }
    const auto noTimestamps = special("<|notimestamps|>");
    const auto timestampBegin = special("<|0.00|>");
    if (!endOfText || !startOfTranscript || !translate || !transcribe || !startOfLm ||
        !startOfPrevious || !noSpeech || !noTimestamps || !timestampBegin ||
        *timestampBegin <= *noTimestamps) {
        return std::nullopt;
    }
    s = SpecialTokens{*endOfText,  *startOfTranscript, *translate,
                      *transcribe, *startOfLm,         *startOfPrevious,
                      *noSpeech,   *noTimestamps,      *timestampBegin};

    auto suppress = tokenList(*generation, "suppress_tokens", d.vocabularySize);
    auto beginSuppress = tokenList(*generation, "begin_suppress_tokens", d.vocabularySize);
    if (!suppress || !beginSuppress) {
        return std::nullopt;
    }
    result.suppressTokens = std::move(*suppress);
    result.beginSuppressTokens = std::move(*beginSuppress);

    if (const common::json::Value* heads = generation->find("alignment_heads")) {
        if (!heads->isArray()) {
            return std::nullopt;
        }
        for (const common::json::Value& pair : *heads->asArray()) {
            const common::json::Array* item = pair.asArray();
            if (item == nullptr || item->size() != 2 || !(*item)[0].asInteger() ||
                !(*item)[1].asInteger()) {
                return std::nullopt;
            }
            const std::int64_t layer = *(*item)[0].asInteger();
            const std::int64_t head = *(*item)[1].asInteger();
            if (layer < 0 || layer >= d.textLayers || head < 0 || head >= d.textHeads) {
                return std::nullopt;
            }
            result.alignmentHeads.push_back({static_cast<int>(layer), static_cast<int>(head)});
        }
    }
    if (result.alignmentHeads.empty()) {
        // Without published heads, the second half of the layers, every head.
        for (int layer = d.textLayers / 2; layer < d.textLayers; ++layer) {
            for (int head = 0; head < d.textHeads; ++head) {
                result.alignmentHeads.push_back({layer, head});
            }
        }
    }

    if (const common::json::Value* languages = generation->find("lang_to_id")) {
        if (!languages->isObject()) {
            return std::nullopt;
        }
        for (const auto& [name, id] : *languages->asObject()) {
            const std::int64_t* token = id.asInteger();
            if (name.size() < 5 || name.substr(0, 2) != "<|" ||
                name.substr(name.size() - 2) != "|>" || token == nullptr || *token < 0 ||
                *token >= d.vocabularySize) {
                return std::nullopt;
            }
            result.languages.emplace(name.substr(2, name.size() - 4), static_cast<int>(*token));
        }
    } else {
        result.languages.emplace("en", -1);
    }
    if (const common::json::Value* index = generation->find("max_initial_timestamp_index")) {
        const std::int64_t* number = index->asInteger();
        if (number == nullptr || *number < 0 || *number > 1500) {
            return std::nullopt;
        }
        result.maxInitialTimestampIndex = static_cast<int>(*number);
    }
    return result;
}

}  // namespace engines::speech
