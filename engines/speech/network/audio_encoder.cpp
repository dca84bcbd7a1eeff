#include "engines/speech/network/audio_encoder.h"

#include <algorithm>

#include "engines/speech/ops/attention.h"

namespace engines::speech {

namespace {

// Output times (of the convolutions) or queries (of the attention) taken at a time, so
// that the buffers for them stay a few megabytes.
constexpr int kRowBlock = 256;

// One row per output time of a width-3 convolution with one sample of zero padding, for
// the `outputFrames` times from `firstFrame` on: columns[t − firstFrame][c·3 + j] =
// input(c, t·stride + j − 1), `input(c, t)` reading either layout.
template <typename Input>
void gatherColumns(Input input, int channels, int firstFrame, int inputFrames, int stride,
                   int outputFrames, std::vector<float>& columns) {
    columns.assign(static_cast<std::size_t>(outputFrames) * channels * 3, 0.0f);
    for (int t = 0; t < outputFrames; ++t) {
        float* row = columns.data() + static_cast<std::size_t>(t) * channels * 3;
        for (int j = 0; j < 3; ++j) {
            const int source = (firstFrame + t) * stride + j - 1;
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

std::vector<float> AudioEncoder::encode(const float* mel) {
    const int frames = inputFrames();
    const int positions = d_.audioContext;
    const int state = d_.audioState;
    const std::size_t size = static_cast<std::size_t>(positions) * state;

    // conv1 (stride 1) over the mel bands, then conv2 (stride 2) halves the frame rate.
    std::vector<float> x(size);
    {
        std::vector<float> columns, convolved(static_cast<std::size_t>(frames) * state);
        gatherColumns([&](int c, int t) { return mel[static_cast<std::size_t>(c) * frames + t]; },
                      d_.melBins, 0, frames, 1, frames, columns);
        kernels_.linear(columns.data(), frames, weights_.conv1.matrix, weights_.conv1Bias.data,
                        convolved.data());
        kernels_.gelu(convolved.data(), convolved.size());
        // conv2's columns (three frames of every channel) a stretch of output times at a time.
        for (int first = 0; first < positions; first += kRowBlock) {
            const int count = std::min(kRowBlock, positions - first);
            gatherColumns(
                [&](int c, int t) { return convolved[static_cast<std::size_t>(t) * state + c]; },
                state, first, frames, 2, count, columns);
            kernels_.linear(columns.data(), count, weights_.conv2.matrix, weights_.conv2Bias.data,
                            x.data() + static_cast<std::size_t>(first) * state);
        }
    }
    kernels_.gelu(x.data(), x.size());
    for (std::size_t i = 0; i < size; ++i) {
        x[i] += weights_.audioPositions.data[i];
    }

    std::vector<float> h(size), q(size), k(size), v(size), attention(size), scores;
    std::vector<float> hidden(static_cast<std::size_t>(positions) * d_.audioFeedForward);
    for (const EncoderLayerWeights& layer : weights_.encoderLayers) {
        const AttentionWeights& a = layer.attention;
        kernels_.layerNorm(x.data(), positions, state, layer.attentionNorm.gamma.data,
                           layer.attentionNorm.beta.data, h.data());
        kernels_.linear(h.data(), positions, a.query.matrix, a.queryBias.data, q.data());
        kernels_.linear(h.data(), positions, a.key.matrix, nullptr, k.data());
        kernels_.linear(h.data(), positions, a.value.matrix, a.valueBias.data, v.data());
        // A stretch of queries at a time: each query's attention is its own, and the scores
        // of one head for a stretch take a fraction of those for every position.
        for (int first = 0; first < positions; first += kRowBlock) {
            const std::size_t at = static_cast<std::size_t>(first) * state;
            attend(kernels_,
                   {std::min(kRowBlock, positions - first), positions, state, d_.audioHeads},
                   q.data() + at, k.data(), v.data(), attention.data() + at, scores);
        }
        kernels_.linear(attention.data(), positions, a.out.matrix, a.outBias.data, h.data());
        for (std::size_t i = 0; i < size; ++i) {
            x[i] += h[i];
        }

        const FeedForwardWeights& f = layer.feedForward;
        kernels_.layerNorm(x.data(), positions, state, layer.feedForwardNorm.gamma.data,
                           layer.feedForwardNorm.beta.data, h.data());
        kernels_.linear(h.data(), positions, f.up.matrix, f.upBias.data, hidden.data());
        kernels_.gelu(hidden.data(), hidden.size());
        kernels_.linear(hidden.data(), positions, f.down.matrix, f.downBias.data, h.data());
        for (std::size_t i = 0; i < size; ++i) {
            x[i] += h[i];
        }
    }
    // The output takes the place of a buffer no longer needed.
    kernels_.layerNorm(x.data(), positions, state, weights_.encoderNorm.gamma.data,
                       weights_.encoderNorm.beta.data, h.data());
    return h;
}

}  // namespace engines::speech
