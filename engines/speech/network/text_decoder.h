// The decoder half of the network: tokens in, the next token's logits out, attending to
// one encoded passage. Keys and values of the tokens fed so far are kept, so each new
// token costs one position's work.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engines/speech/model/model_weights.h"
#include "engines/speech/ops/attention.h"
#include "engines/speech/ops/kernels.h"

namespace engines::speech {

// Sees the cross-attention scores (scaled, before the softmax) of one layer's head.
using CrossAttentionObserver =
    std::function<void(int layer, int head, const float* scores, int rows, int keys)>;

class TextDecoder {
  public:
    // `weights` and `kernels` must outlive the decoder.
    TextDecoder(const ModelWeights& weights, const ModelDimensions& dimensions, Kernels& kernels);

    // Halves that the keys and values of the audio take.
    std::size_t audioHalves() const;

    // Attends to `encoded` ([audioContext × audioState]) from now on, its keys and values
    // kept as 16-bit halves in `storage` (at least audioHalves(), which must stay until the
    // next setAudio or releaseAudio); forgets the tokens. `encoded` may lie outside the
    // storage or start within its last layer's part (its last 1 / textLayers), whose keys
    // and values then take the place of the encoded rows as they are read: whisper-small's
    // output (4.6 MB) costs no memory beside its keys and values.
    void setAudio(std::span<const float> encoded, std::span<std::uint16_t> storage);
    // The same with storage of its own.
    void setAudio(std::span<const float> encoded);
    // Forgets the audio and the tokens (and gives back the storage of its own), until the
    // next setAudio, which must come before the next feed.
    void releaseAudio();
    // Forgets the tokens fed so far, keeping the audio.
    void reset() { fed_ = 0; }
    // How many tokens have been fed since the last reset.
    int position() const { return fed_; }
    // How many tokens fit in all.
    int capacity() const { return d_.textContext; }

    // Feeds `tokens` (each inside the vocabulary, and no more than capacity() in all) and
    // returns the logits after each of them, [tokens × vocabulary], or only after the
    // last when `everyRow` is false. Without `withLogits` nothing is returned (for a pass
    // that only observes the cross-attention).
    const std::vector<float>& feed(std::span<const int> tokens, bool everyRow,
                                   bool withLogits = true,
                                   const CrossAttentionObserver& observer = {});

  private:
    // A layer's keys and values of the audio, row by row: each position's key, then its
    // value, so that row j of both takes the bytes of the encoded row j as floats.
    std::uint16_t* crossKeys(int layer) const {
        return audio_ + 2 * static_cast<std::size_t>(layer) * d_.audioContext * d_.textState;
    }
    std::uint16_t* crossValues(int layer) const { return crossKeys(layer) + d_.textState; }

    const ModelWeights& weights_;
    ModelDimensions d_;
    Kernels& kernels_;
    int fed_ = 0;
    // Per layer: the self-attention keys and values of the tokens fed, [textContext ×
    // state] each, made on the first setAudio and left uninitialised, so that only the
    // pages of the positions fed take memory.
    std::vector<std::unique_ptr<float[]>> selfKeys_, selfValues_;
    // The cross-attention keys and values of the audio as halves, [audioContext × 2·state]
    // for each layer (see crossKeys), in the storage given or in ownStorage_; null without
    // audio. Attention reads them with the loops of half_attention.h.
    std::uint16_t* audio_ = nullptr;
    std::unique_ptr<std::uint16_t[]> ownStorage_;
    std::vector<float> x_, h_, q_, attention_, hidden_, scores_, logits_;
    // A stretch of rows of the audio's keys and then values as floats, on their way to
    // halves.
    std::vector<float> audioRows_;
};

}  // namespace engines::speech
