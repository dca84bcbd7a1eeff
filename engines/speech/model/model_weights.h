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
    FloatTensor query, queryBias, key, value, valueBias, out, outBias;  // no key bias
};

struct FeedForwardWeights {
    FloatTensor up, upBias, down, downBias;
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
    FloatTensor conv1, conv1Bias, conv2, conv2Bias, audioPositions;
    std::vector<EncoderLayerWeights> encoderLayers;
    LayerNormWeights encoderNorm;
    FloatTensor tokenEmbedding, textPositions;
    std::vector<DecoderLayerWeights> decoderLayers;
    LayerNormWeights decoderNorm;
};

// The weights in the safetensors file at `path`; nullopt when the file cannot be read,
// is damaged (a weight that is no finite number included), lacks a tensor or holds one
// of another shape.
std::optional<ModelWeights> readModelWeights(const std::string& path,
                                             const ModelDimensions& dimensions);

}  // namespace engines::speech
