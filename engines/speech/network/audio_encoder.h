// The encoder half of the network: a 30 s passage of log-mel frames in, one state vector
// per 20 ms out.
#pragma once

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

    // Encodes `mel` ([melBins × inputFrames()]) into [audioContext × audioState]. The
    // working buffers live only while it runs, so that they never take memory beside the
    // decoder's keys and values of the audio.
    std::vector<float> encode(const float* mel);

  private:
    const ModelWeights& weights_;
    ModelDimensions d_;
    Kernels& kernels_;
};

}  // namespace engines::speech
