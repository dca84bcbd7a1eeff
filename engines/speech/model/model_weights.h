// A Whisper network's weights, read from its safetensors file under the names the
// published checkpoints use, each checked against the shape the configuration implies.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engines/speech/model/model_config.h"
#include "engines/speech/model/safetensors_file.h"

namespace engines::speech {

struct LayerNormWeights {
    FloatTensor gamma, beta;
};

struct AttentionWeights {
    MatrixTensor query;
    FloatTensor queryBias;
    MatrixTensor key;  // no key bias
    MatrixTensor value;
    FloatTensor valueBias;
    MatrixTensor out;
    FloatTensor outBias;
};

struct FeedForwardWeights {
    MatrixTensor up;
    FloatTensor upBias;
    MatrixTensor down;
    FloatTensor downBias;
};

struct EncoderLayerWeights {
    LayerNormWeights attentionNorm;
    AttentionWeights attention;
    LayerNormWeights feedForwardNorm;
    FeedForwardWeights feedForward;
};

struct DecoderLayerWeights {
    LayerNormWeights selfAttentionNorm;
    AttentionWeights selfAttention;
    LayerNormWeights crossAttentionNorm;
    AttentionWeights crossAttention;
    LayerNormWeights feedForwardNorm;
    FeedForwardWeights feedForward;
};

struct ModelWeights {
    explicit ModelWeights(SafetensorsFile source) : file(std::move(source)) {}

    // The tensors read in place point into this file's mapping, which moves with it.
    SafetensorsFile file;
    // The convolutions as matrices over a window of three frames: [state × channels·3].
    MatrixTensor conv1, conv2;
    FloatTensor conv1Bias, conv2Bias, audioPositions;
    std::vector<EncoderLayerWeights> encoderLayers;
    LayerNormWeights encoderNorm;
    MatrixTensor tokenEmbedding;  // also the output projection
    FloatTensor textPositions;
    std::vector<DecoderLayerWeights> decoderLayers;
    LayerNormWeights decoderNorm;
};

// The weights in the safetensors file at `path`, the matrices of the encoder's and
// decoder's products (the second convolution and the token embedding included) kept at
// `precision`; the first convolution, which sees the mel bands themselves, and the
// vectors stay in 16 or 32 bits (with 8-bit matrices, copied out of the file as 32-bit
// floats, so that nothing is held through the file's mapping). Nullopt when the file cannot be
// read, is damaged (a weight that is no finite number included), lacks a tensor or holds one of
// another shape.
std::optional<ModelWeights> readModelWeights(const std::string& path,
                                             const ModelDimensions& dimensions,
                                             WeightPrecision precision = WeightPrecision::asStored);

}  // namespace engines::speech
