#include "engines/speech/network/network_passage_model.h"

#include <algorithm>

namespace engines::speech {

NetworkPassageModel::NetworkPassageModel(const ModelWeights& weights, const ModelConfig& config,
                                         Kernels& kernels)
    : config_(config),
      encoder_(weights, config.dimensions, kernels),
      decoder_(weights, config.dimensions, kernels) {}

void NetworkPassageModel::encode(const std::vector<float>& mel) {
    // The last passage's keys and values go before the encoder's buffers come.
    decoder_.releaseAudio();
    decoder_.setAudio(encoder_.encode(mel.data()));
}

const std::vector<float>& NetworkPassageModel::start(std::span<const int> prompt) {
    decoder_.reset();
    return decoder_.feed(prompt, true);
}

const std::vector<float>& NetworkPassageModel::next(int token) {
    const int tokens[] = {token};
    return decoder_.feed(tokens, false);
}

std::vector<std::vector<float>> NetworkPassageModel::alignmentScores(std::span<const int> tokens) {
    const std::vector<AlignmentHead>& heads = config_.alignmentHeads;
    std::vector<std::vector<float>> scores(heads.size());
    decoder_.reset();
    decoder_.feed(
        tokens, false, false, [&](int layer, int head, const float* values, int rows, int keys) {
            for (std::size_t i = 0; i < heads.size(); ++i) {
                if (heads[i].layer == layer && heads[i].head == head) {
                    scores[i].assign(values, values + static_cast<std::size_t>(rows) * keys);
                }
            }
        });
    return scores;
}

}  // namespace engines::speech
