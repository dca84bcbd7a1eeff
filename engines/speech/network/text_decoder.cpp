#include "engines/speech/network/text_decoder.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "engines/speech/ops/half_attention.h"
#include "engines/speech/ops/reduced_kernels.h"

namespace engines::speech {

TextDecoder::TextDecoder(const ModelWeights& weights, const ModelDimensions& dimensions,
                         Kernels& kernels)
    : weights_(weights), d_(dimensions), kernels_(kernels) {}

namespace {

// Rows of the audio's keys and values computed as floats at a time before they become
// halves: 1.3 MB of floats with large-v3-turbo, not 15 MB for a whole layer's.
constexpr int kAudioRowBlock = 128;

}  // namespace

std::size_t TextDecoder::audioHalves() const {
    return 2 * static_cast<std::size_t>(d_.textLayers) * d_.audioContext * d_.textState;
}

void TextDecoder::setAudio(std::span<const float> encoded) {
    if (!ownStorage_) {
        ownStorage_ = std::make_unique_for_overwrite<std::uint16_t[]>(audioHalves());
    }
    setAudio(encoded, {ownStorage_.get(), audioHalves()});
}

void TextDecoder::setAudio(std::span<const float> encoded, std::span<std::uint16_t> storage) {
    if (storage.size() < audioHalves()) {
        throw std::length_error("storage smaller than the audio's keys and values");
    }
    if (encoded.size() < static_cast<std::size_t>(d_.audioContext) * d_.audioState) {
        throw std::length_error("fewer encoded positions than the decoder attends to");
    }
    // Each row of the keys and values is written no further on than the encoded row it
    // comes from, when the encoded rows start within the last layer's part of the storage.
    const auto address = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };
    const std::uintptr_t lastLayer =
        address(storage.data() + audioHalves() - audioHalves() / d_.textLayers);
    const bool outside = address(encoded.data() + encoded.size()) <= address(storage.data()) ||
                         address(encoded.data()) >= address(storage.data() + storage.size());
    if (!outside && (address(encoded.data()) < lastLayer || d_.textState > d_.audioState)) {
        throw std::logic_error("encoded rows in the place of keys and values not yet written");
    }
    if (selfKeys_.empty()) {
        const std::size_t cache = static_cast<std::size_t>(d_.textContext) * d_.textState;
        for (int l = 0; l < d_.textLayers; ++l) {
            selfKeys_.push_back(std::make_unique_for_overwrite<float[]>(cache));
            selfValues_.push_back(std::make_unique_for_overwrite<float[]>(cache));
        }
    }
    if (storage.data() != ownStorage_.get()) {
        ownStorage_.reset();
    }
    audio_ = storage.data();
    const int state = d_.textState;
    const std::size_t block = static_cast<std::size_t>(kAudioRowBlock) * state;
    audioRows_.resize(2 * block);
    float* const keys = audioRows_.data();
    float* const values = keys + block;
    for (int l = 0; l < d_.textLayers; ++l) {
        const AttentionWeights& a = weights_.decoderLayers[l].crossAttention;
        for (int first = 0; first < d_.audioContext; first += kAudioRowBlock) {
            const int count = std::min(kAudioRowBlock, d_.audioContext - first);
            const float* rows = encoded.data() + static_cast<std::size_t>(first) * d_.audioState;
            // Both products read the stretch's rows before either is written as halves,
            // which may take the place of those rows.
            kernels_.linear(rows, count, a.key.matrix, nullptr, keys);
            kernels_.linear(rows, count, a.value.matrix, a.valueBias.data, values);
            for (int r = 0; r < count; ++r) {
                const std::size_t at = static_cast<std::size_t>(first + r) * 2 * state;
                const std::size_t from = static_cast<std::size_t>(r) * state;
                toHalves(keys + from, state, crossKeys(l) + at);
                toHalves(values + from, state, crossValues(l) + at);
            }
        }
    }
    fed_ = 0;
}

void TextDecoder::releaseAudio() {
    audio_ = nullptr;
    ownStorage_.reset();
    fed_ = 0;
}

const std::vector<float>& TextDecoder::feed(std::span<const int> tokens, bool everyRow,
                                            bool withLogits,
                                            const CrossAttentionObserver& observer) {
    const int rows = static_cast<int>(tokens.size());
    const int state = d_.textState;
    // Callers stay inside these bounds by construction (a passage's prompt and text are
    // far shorter than the context); a breach is a fault, not input to work around.
    if (rows == 0 || fed_ + rows > d_.textContext) {
        throw std::length_error("more tokens than the decoder's context");
    }
    if (audio_ == nullptr) {
        throw std::logic_error("tokens fed without audio");
    }
    for (const int token : tokens) {
        if (token < 0 || token >= d_.vocabularySize) {
            throw std::out_of_range("a token outside the vocabulary");
        }
    }
    const std::size_t size = static_cast<std::size_t>(rows) * state;
    x_.resize(size);
    for (int r = 0; r < rows; ++r) {
        float* row = x_.data() + static_cast<std::size_t>(r) * state;
        expandRows(weights_.tokenEmbedding.matrix, tokens[r], tokens[r] + 1, row);
        const float* position =
            weights_.textPositions.data + static_cast<std::size_t>(fed_ + r) * state;
        for (int i = 0; i < state; ++i) {
            row[i] += position[i];
        }
    }
    h_.resize(size);
    q_.resize(size);
    attention_.resize(size);
    hidden_.resize(static_cast<std::size_t>(rows) * d_.textFeedForward);
    auto addInto = [&](const std::vector<float>& from) {
        for (std::size_t i = 0; i < size; ++i) {
            x_[i] += from[i];
        }
    };

    for (int l = 0; l < d_.textLayers; ++l) {
        const DecoderLayerWeights& layer = weights_.decoderLayers[l];

        // Self-attention: the new rows' keys and values join the cache first.
        const AttentionWeights& s = layer.selfAttention;
        float* keys = selfKeys_[l].get();
        float* values = selfValues_[l].get();
        const std::size_t at = static_cast<std::size_t>(fed_) * state;
        kernels_.layerNorm(x_.data(), rows, state, layer.selfAttentionNorm.gamma.data,
                           layer.selfAttentionNorm.beta.data, h_.data());
        kernels_.linear(h_.data(), rows, s.query.matrix, s.queryBias.data, q_.data());
        kernels_.linear(h_.data(), rows, s.key.matrix, nullptr, keys + at);
        kernels_.linear(h_.data(), rows, s.value.matrix, s.valueBias.data, values + at);
        attend(kernels_, {rows, fed_ + rows, state, d_.textHeads, fed_}, q_.data(), keys, values,
               attention_.data(), scores_);
        kernels_.linear(attention_.data(), rows, s.out.matrix, s.outBias.data, h_.data());
        addInto(h_);

        // Cross-attention to the audio.
        const AttentionWeights& c = layer.crossAttention;
        kernels_.layerNorm(x_.data(), rows, state, layer.crossAttentionNorm.gamma.data,
                           layer.crossAttentionNorm.beta.data, h_.data());
        kernels_.linear(h_.data(), rows, c.query.matrix, c.queryBias.data, q_.data());
        ScoreObserver headObserver;
        if (observer) {
            headObserver = [&observer, l](int head, const float* scores, int r, int k) {
                observer(l, head, scores, r, k);
            };
        }
        attendHalves(kernels_, {rows, d_.audioContext, state, d_.textHeads}, q_.data(),
                     crossKeys(l), crossValues(l), 2 * state, attention_.data(), scores_,
                     headObserver);
        kernels_.linear(attention_.data(), rows, c.out.matrix, c.outBias.data, h_.data());
        addInto(h_);

        const FeedForwardWeights& f = layer.feedForward;
        kernels_.layerNorm(x_.data(), rows, state, layer.feedForwardNorm.gamma.data,
                           layer.feedForwardNorm.beta.data, h_.data());
        kernels_.linear(h_.data(), rows, f.up.matrix, f.upBias.data, hidden_.data());
        kernels_.gelu(hidden_.data(), hidden_.size());
        kernels_.linear(hidden_.data(), rows, f.down.matrix, f.downBias.data, h_.data());
        addInto(h_);
    }
    fed_ += rows;

    if (!withLogits) {
        logits_.clear();
        return logits_;
    }
    // The output projection is the token embedding itself.
    const int first = everyRow ? 0 : rows - 1;
    const int outRows = rows - first;
    kernels_.layerNorm(x_.data() + static_cast<std::size_t>(first) * state, outRows, state,
                       weights_.decoderNorm.gamma.data, weights_.decoderNorm.beta.data, h_.data());
    logits_.resize(static_cast<std::size_t>(outRows) * d_.vocabularySize);
    kernels_.linear(h_.data(), outRows, weights_.tokenEmbedding.matrix, nullptr, logits_.data());
    return logits_;
}

}  // namespace engines::speech
