#include "engines/speech/model/model_weights.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "engines/speech/ops/blas_kernels.h"

namespace engines::speech {

namespace {

// Threads that read and quantise the weights at most (one per CPU the process may use):
// the copies out of the file's pages and the quantising share the memory's bandwidth, which
// a few threads fill.
constexpr int kLoadingThreads = 4;

// Reads tensors by name until one is missing or misshapen; `ok` then stays false.
class TensorReader {
  public:
    TensorReader(const SafetensorsFile& file, WeightPrecision precision, WorkerPool* pool)
        : file_(file), precision_(precision), pool_(pool) {}

    FloatTensor operator()(const std::string& name, std::vector<std::int64_t> shape) {
        if (!ok_) {
            return {};
        }
        // With 8-bit matrices, nothing is read through the mapping: every tensor is copied.
        const bool copied = precision_ == WeightPrecision::eightBit;
        std::optional<FloatTensor> tensor = file_.floats(name, shape, copied);
        if (!tensor || !std::all_of(tensor->data, tensor->data + tensor->size,
                                    [](float value) { return std::isfinite(value); })) {
            ok_ = false;
            return {};
        }
        return std::move(*tensor);
    }

    MatrixTensor matrix(const std::string& name, std::vector<std::int64_t> shape,
                        bool quantise = true) {
        if (!ok_) {
            return {};
        }
        std::optional<MatrixTensor> tensor = file_.matrix(name, shape, precision_, quantise, pool_);
        if (!tensor) {
            ok_ = false;
            return {};
        }
        return std::move(*tensor);
    }

    LayerNormWeights layerNorm(const std::string& prefix, std::int64_t size) {
        return {(*this)(prefix + ".weight", {size}), (*this)(prefix + ".bias", {size})};
    }

    AttentionWeights attention(const std::string& prefix, std::int64_t state) {
        return {matrix(prefix + ".q_proj.weight", {state, state}),
                (*this)(prefix + ".q_proj.bias", {state}),
                matrix(prefix + ".k_proj.weight", {state, state}),
                matrix(prefix + ".v_proj.weight", {state, state}),
                (*this)(prefix + ".v_proj.bias", {state}),
                matrix(prefix + ".out_proj.weight", {state, state}),
                (*this)(prefix + ".out_proj.bias", {state})};
    }

    FeedForwardWeights feedForward(const std::string& prefix, std::int64_t state,
                                   std::int64_t hidden) {
        return {matrix(prefix + ".fc1.weight", {hidden, state}),
                (*this)(prefix + ".fc1.bias", {hidden}),
                matrix(prefix + ".fc2.weight", {state, hidden}),
                (*this)(prefix + ".fc2.bias", {state})};
    }

    bool ok() const { return ok_; }

  private:
    const SafetensorsFile& file_;
    WeightPrecision precision_;
    WorkerPool* pool_;
    bool ok_ = true;
};

}  // namespace

std::optional<ModelWeights> readModelWeights(const std::string& path, const ModelDimensions& d,
                                             WeightPrecision precision) {
    std::optional<SafetensorsFile> file = SafetensorsFile::open(path);
    if (!file) {
        return std::nullopt;
    }
    // Every tensor read is checked to hold finite numbers only as it is read.
    ModelWeights weights(std::move(*file));
    // Quantising is shared out over a few threads, each reading its rows from the file;
    // where no thread can be started, the calling thread does it all.
    std::optional<WorkerPool> pool;
    if (precision == WeightPrecision::eightBit) {
        try {
            pool.emplace(std::min(usableCpuCount(), kLoadingThreads));
        } catch (const std::system_error&) {
        }
    }
    TensorReader read(weights.file, precision, pool ? &*pool : nullptr);
    const std::int64_t audio = d.audioState;
    const std::int64_t text = d.textState;
    weights.conv1 = read.matrix("model.encoder.conv1.weight", {audio, d.melBins, 3}, false);
    weights.conv1Bias = read("model.encoder.conv1.bias", {audio});
    weights.conv2 = read.matrix("model.encoder.conv2.weight", {audio, audio, 3});
    weights.conv2Bias = read("model.encoder.conv2.bias", {audio});
    weights.audioPositions = read("model.encoder.embed_positions.weight", {d.audioContext, audio});
    for (int i = 0; i < d.audioLayers && read.ok(); ++i) {
        const std::string prefix = "model.encoder.layers." + std::to_string(i);
        weights.encoderLayers.push_back({read.layerNorm(prefix + ".self_attn_layer_norm", audio),
                                         read.attention(prefix + ".self_attn", audio),
                                         read.layerNorm(prefix + ".final_layer_norm", audio),
                                         read.feedForward(prefix, audio, d.audioFeedForward)});
    }
    weights.encoderNorm = read.layerNorm("model.encoder.layer_norm", audio);
    weights.tokenEmbedding =
        read.matrix("model.decoder.embed_tokens.weight", {d.vocabularySize, text});
    weights.textPositions = read("model.decoder.embed_positions.weight", {d.textContext, text});
    for (int i = 0; i < d.textLayers && read.ok(); ++i) {
        const std::string prefix = "model.decoder.layers." + std::to_string(i);
        weights.decoderLayers.push_back({read.layerNorm(prefix + ".self_attn_layer_norm", text),
                                         read.attention(prefix + ".self_attn", text),
                                         read.layerNorm(prefix + ".encoder_attn_layer_norm", text),
                                         read.attention(prefix + ".encoder_attn", text),
                                         read.layerNorm(prefix + ".final_layer_norm", text),
                                         read.feedForward(prefix, text, d.textFeedForward)});
    }
    weights.decoderNorm = read.layerNorm("model.decoder.layer_norm", text);
    if (!read.ok()) {
        return std::nullopt;
    }
    return weights;
}

}  // namespace engines::speech
