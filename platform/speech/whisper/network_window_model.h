// The encoder and decoder joined into the model that the transcriber drives.
#pragma once

#include "platform/speech/whisper/audio_encoder.h"
#include "platform/speech/whisper/text_decoder.h"
#include "platform/speech/whisper/transcriber.h"

namespace platform::speech::whisper {

class NetworkWindowModel final : public WindowModel, private LogitsSource {
  public:
    // Everything passed must outlive the model.
    NetworkWindowModel(const ModelWeights& weights, const ModelConfig& config, Kernels& kernels);

    int windowFrames() const override { return encoder_.inputFrames(); }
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
};

}  // namespace platform::speech::whisper
