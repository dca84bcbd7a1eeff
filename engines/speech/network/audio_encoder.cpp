#include "engines/speech/network/audio_encoder.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "engines/speech/ops/attention.h"

namespace engines::speech {

namespace {

// Output times of a convolution gathered at a time: the second's columns for them take
// 2.4 MB with whisper-small, not 14 MB for the whole window.
constexpr int kRowBlock = 256;
// Queries of the attention taken at a time: one head's scores for them take 4.5 MB of a
// 1500-position window, not 9 MB, in few enough calls that handing the work to the
// threads stays a small part of it.
constexpr int kQueryBlock = 750;

// One row per output time of a width-3 convolution with one sample of zero padding, for
// the `outputFrames` times from `firstFrame` on: columns[t − firstFrame][c·3 + j] =
// input(c, t·stride + j − 1), `input(c, t)` reading either layout.
template <typename Input>
void gatherColumns(Input input, int channels, int firstFrame, int inputFrames, int stride,
                   int outputFrames, float* columns) {
    std::fill_n(columns, static_cast<std::size_t>(outputFrames) * channels * 3, 0.0f);
    for (int t = 0; t < outputFrames; ++t) {
        float* row = columns + static_cast<std::size_t>(t) * channels * 3;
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

std::size_t AudioEncoder::outputFloats() const {
    return static_cast<std::size_t>(d_.audioContext) * d_.audioState;
}

int AudioEncoder::feedForwardRows() const {
    // As many rows as make one [positions × state] matrix of the hidden layer (a quarter
    // of the positions with the usual four times wider layer), at least one.
    return std::max(1, static_cast<int>(outputFloats() / d_.audioFeedForward));
}

std::size_t AudioEncoder::workspaceFloats() const {
    // x, h, q, k and v; the attention's output takes the place of h, a stretch of rows of
    // the feed-forward's hidden layer that of q (and on), and the output that of v; before
    // the layers, the first convolution's output ([inputFrames × state], two matrices)
    // takes the place of h and q, and the convolutions' columns that of k (and on).
    const std::size_t size = outputFloats();
    const std::size_t hidden = static_cast<std::size_t>(feedForwardRows()) * d_.audioFeedForward;
    const std::size_t columns =
        static_cast<std::size_t>(kRowBlock) * 3 * std::max(d_.melBins, d_.audioState);
    return 2 * size + std::max({3 * size, hidden, size + columns});
}

std::vector<float> AudioEncoder::encode(const float* mel) {
    const auto workspace = std::make_unique_for_overwrite<float[]>(workspaceFloats());
    const std::span<const float> output = encode(mel, {workspace.get(), workspaceFloats()});
    return {output.begin(), output.end()};
}

std::span<const float> AudioEncoder::encode(const float* mel, std::span<float> workspace) {
    if (workspace.size() < workspaceFloats()) {
        throw std::length_error("a workspace smaller than the encoder needs");
    }
    const int frames = inputFrames();
    const int positions = d_.audioContext;
    const int state = d_.audioState;
    const std::size_t size = static_cast<std::size_t>(positions) * state;
    float* const x = workspace.data();
    float* const h = x + size;
    float* const q = h + size;
    float* const k = q + size;
    float* const v = k + size;
    float* const attention = h;
    float* const hidden = q;
    const int stretch = feedForwardRows();

    // conv1 (stride 1) over the mel bands, then conv2 (stride 2) halves the frame rate,
    // each a stretch of output times at a time, their columns (three frames of every
    // channel) in the place of k and v.
    {
        float* const convolved = h;  // [frames × state]: h and q
        float* const columns = k;
        for (int first = 0; first < frames; first += kRowBlock) {
            const int count = std::min(kRowBlock, frames - first);
            gatherColumns(
                [&](int c, int t) { return mel[static_cast<std::size_t>(c) * frames + t]; },
                d_.melBins, first, frames, 1, count, columns);
            kernels_.linear(columns, count, weights_.conv1.matrix, weights_.conv1Bias.data,
                            convolved + static_cast<std::size_t>(first) * state);
        }
        kernels_.gelu(convolved, static_cast<std::size_t>(frames) * state);
        for (int first = 0; first < positions; first += kRowBlock) {
            const int count = std::min(kRowBlock, positions - first);
            gatherColumns(
                [&](int c, int t) { return convolved[static_cast<std::size_t>(t) * state + c]; },
                state, first, frames, 2, count, columns);
            kernels_.linear(columns, count, weights_.conv2.matrix, weights_.conv2Bias.data,
                            x + static_cast<std::size_t>(first) * state);
        }
    }
    kernels_.gelu(x, size);
    for (std::size_t i = 0; i < size; ++i) {
        x[i] += weights_.audioPositions.data[i];
    }

    std::vector<float> scores;
    for (const EncoderLayerWeights& layer : weights_.encoderLayers) {
        const AttentionWeights& a = layer.attention;
        kernels_.layerNorm(x, positions, state, layer.attentionNorm.gamma.data,
                           layer.attentionNorm.beta.data, h);
        kernels_.linear(h, positions, a.query.matrix, a.queryBias.data, q);
        kernels_.linear(h, positions, a.key.matrix, nullptr, k);
        kernels_.linear(h, positions, a.value.matrix, a.valueBias.data, v);
        // With the scores in the cache where the operators can; else a stretch of queries at
        // a time: each query's attention is its own, and the scores of one head for a
        // stretch take a fraction of those for every position.
        if (!kernels_.attendInCache({positions, positions, state, d_.audioHeads}, q, k, v,
                                    attention)) {
            for (int first = 0; first < positions; first += kQueryBlock) {
                const std::size_t at = static_cast<std::size_t>(first) * state;
                attend(kernels_,
                       {std::min(kQueryBlock, positions - first), positions, state, d_.audioHeads},
                       q + at, k, v, attention + at, scores);
            }
        }
        kernels_.linear(attention, positions, a.out.matrix, a.outBias.data, q);
        for (std::size_t i = 0; i < size; ++i) {
            x[i] += q[i];
        }

        // The feed-forward a stretch of rows at a time, each row being its own: the hidden
        // layer of a stretch takes a quarter of that of every position.
        const FeedForwardWeights& f = layer.feedForward;
        kernels_.layerNorm(x, positions, state, layer.feedForwardNorm.gamma.data,
                           layer.feedForwardNorm.beta.data, h);
        for (int first = 0; first < positions; first += stretch) {
            const int count = std::min(stretch, positions - first);
            float* const rows = h + static_cast<std::size_t>(first) * state;
            kernels_.linear(rows, count, f.up.matrix, f.upBias.data, hidden);
            kernels_.gelu(hidden, static_cast<std::size_t>(count) * d_.audioFeedForward);
            // The stretch's rows of h are used: its output takes their place.
            kernels_.linear(hidden, count, f.down.matrix, f.downBias.data, rows);
        }
        for (std::size_t i = 0; i < size; ++i) {
            x[i] += h[i];
        }
    }
    float* const output = workspace.data() + workspace.size() - size;
    kernels_.layerNorm(x, positions, state, weights_.encoderNorm.gamma.data,
                       weights_.encoderNorm.beta.data, output);
    return {output, size};
}

}  // namespace engines::speech
