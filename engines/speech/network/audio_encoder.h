// The encoder half of the network: a 30 s passage of log-mel frames in, one state vector
// per 20 ms out.
#pragma once

#include <span>
#include <vector>

#include "engines/speech/model/model_weights.h"
#include "engines/speech/ops/kernels.h"

namespace engines::speech {

class AudioEncoder {
  public:
    // `weights` and `kernels` must outlive the encoder.
    AudioEncoder(const ModelWeights& weights, const ModelDimensions& dimensions, Kernels& kernels);

    // Mel frames of one passage, [melBins × 2·audioContext], band by band.
    int inputFrames() const { return 2 * d_.audioContext; }

    // Floats of working memory that encode() uses.
    std::size_t workspaceFloats() const;

    // Floats of encode()'s output, [audioContext × audioState].
    std::size_t outputFloats() const;

    // Encodes `mel` ([melBins × inputFrames()]) into [audioContext × audioState], working
    // in `workspace` (at least workspaceFloats(); its contents are scratch before). The
    // output is the last outputFloats() of the workspace, so that a caller can give the
    // rest of the memory to what it does next with the output, such as the decoder's keys
    // and values of the audio.
    std::span<const float> encode(const float* mel, std::span<float> workspace);
    // The same in working memory of its own, for the call only.
    std::vector<float> encode(const float* mel);

  private:
    // Rows of the feed-forward's hidden layer computed at a time.
    int feedForwardRows() const;

    const ModelWeights& weights_;
    ModelDimensions d_;
    Kernels& kernels_;
};

}  // namespace engines::speech
