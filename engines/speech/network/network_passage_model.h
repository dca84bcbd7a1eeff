// The encoder and decoder joined into the model that the transcriber drives.
#pragma once

#include <cstddef>
#include <memory>

#include "engines/speech/decoding/transcriber.h"
#include "engines/speech/network/audio_encoder.h"
#include "engines/speech/network/text_decoder.h"

namespace engines::speech {

class NetworkPassageModel final : public PassageModel, private LogitsSource {
  public:
    // Everything passed must outlive the model.
    NetworkPassageModel(const ModelWeights& weights, const ModelConfig& config, Kernels& kernels);

    int passageFrames() const override { return encoder_.inputFrames(); }
    void encode(const std::vector<float>& mel) override;
    LogitsSource& logits() override { return *this; }
    std::vector<std::vector<float>> alignmentScores(std::span<const int> tokens) override;
    int audioPositions() const override { return config_.dimensions.audioContext; }

  private:
    const std::vector<float>& start(std::span<const int> prompt) override;
    const std::vector<float>& next(int token) override;
    int vocabulary() const override { return config_.dimensions.vocabularySize; }
    int capacity() const override { return decoder_.capacity(); }

    const ModelConfig& config_;
    AudioEncoder encoder_;
    TextDecoder decoder_;
    // The encoder's working memory (floats), which then holds the decoder's keys and values
    // of the audio (halves) beside the encoder's output: the encoder's buffers and the keys
    // and values are never needed at once. Made on the first passage, uninitialised.
    std::unique_ptr<std::byte[]> workspace_;
    std::size_t workspaceBytes_ = 0;
};

}  // namespace engines::speech
