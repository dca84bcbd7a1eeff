#include "engines/speech/network/audio_encoder.h"

#include "engines/speech/ops/attention.h"

namespace engines::speech {

namespace {

// One row per output time of a width-3 convolution with one sample of zero padding:
// columns[t][c·3 + j] = input(c, t·stride + j − 1), `input(c, t)` reading either layout.
template <typename Input>
void gatherColumns(Input input, int channels, int inputFrames, int stride, int outputFrames,
                   std::vector<float>& columns) {
    columns.assign(static_cast<std::size_t>(outputFrames) * channels * 3, 0.0f);
    for (int t = 0; t < outputFrames; ++t) {
        float* row = columns.data() + static_cast<std::size_t>(t) * channels * 3;
        for (int j = 0; j < 3; ++j) {
            const int source = t * stride + j - 1;
            if (source < 0 || source >= inputFrames) {
                continue;
            }
            for (int c = 0; c < channels; ++c) {
                row[c * 3 + j] = input(c, source);
            }
        }
    }
}

}  // namespace

AudioEncoder::AudioEncoder(const ModelWeights& weights, const ModelDimensions& dimensions,
                           Kernels& kernels)
    : weights_(weights), d_(dimensions), kernels_(kernels) {}

const std::vector<float>& AudioEncoder::encode(const float* mel) {
    const int frames = inputFrames();
    const int positions = d_.audioContext;
    const int state = d_.audioState;
    const std::size_t size = static_cast<std::size_t>(positions) * state;

    // conv1 (stride 1) over the mel bands, then conv2 (stride 2) halves the frame rate.
    gatherColumns([&](int c, int t) { return mel[static_cast<std::size_t>(c) * frames + t]; },
                  d_.melBins, frames, 1, frames, columns_);
    h_.resize(static_cast<std::size_t>(frames) * state);
    kernels_.linear(columns_.data(), frames, weights_.conv1.matrix, weights_.conv1Bias.data,
                    h_.data());
    kernels_.gelu(h_.data(), h_.size());
    gatherColumns([&](int c, int t) { return h_[static_cast<std::size_t>(t) * state + c]; }, state,
                  frames, 2, positions, columns_);
    x_.resize(size);
    kernels_.linear(columns_.data(), positions, weights_.conv2.matrix, weights_.conv2Bias.data,
                    x_.data());
    kernels_.gelu(x_.data(), x_.size());
    for (std::size_t i = 0; i < size; ++i) {
        x_[i] += weights_.audioPositions.data[i];
    }

    h_.resize(size);
    q_.resize(size);
    k_.resize(size);
    v_.resize(size);
    attention_.resize(size);
    hidden_.resize(static_cast<std::size_t>(positions) * d_.audioFeedForward);
    for (const EncoderLayerWeights& layer : weights_.encoderLayers) {
        const AttentionWeights& a = layer.attention;
        kernels_.layerNorm(x_.data(), positions, state, layer.attentionNorm.gamma.data,
                           layer.attentionNorm.beta.data, h_.data());
        kernels_.linear(h_.data(), positions, a.query.matrix, a.queryBias.data, q_.data());
        kernels_.linear(h_.data(), positions, a.key.matrix, nullptr, k_.data());
        kernels_.linear(h_.data(), positions, a.value.matrix, a.valueBias.data, v_.data());
        attend(kernels_, {positions, positions, state, d_.audioHeads}, q_.data(), k_.data(),
               v_.data(), attention_.data(), scores_);
        kernels_.linear(attention_.data(), positions, a.out.matrix, a.outBias.data, h_.data());
        for (std::size_t i = 0; i < size; ++i) {
            x_[i] += h_[i];
        }

        const FeedForwardWeights& f = layer.feedForward;
        kernels_.layerNorm(x_.data(), positions, state, layer.feedForwardNorm.gamma.data,
                           layer.feedForwardNorm.beta.data, h_.data());
        kernels_.linear(h_.data(), positions, f.up.matrix, f.upBias.data, hidden_.data());
        kernels_.gelu(hidden_.data(), hidden_.size());
        kernels_.linear(hidden_.data(), positions, f.down.matrix, f.downBias.data, h_.data());
        for (std::size_t i = 0; i < size; ++i) {
            x_[i] += h_[i];
        }
    }
    output_.resize(size);
    kernels_.layerNorm(x_.data(), positions, state, weights_.encoderNorm.gamma.data,
                       weights_.encoderNorm.beta.data, output_.data());
    return output_;
}

}  // namespace engines::speech
