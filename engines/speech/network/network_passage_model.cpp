#include "engines/speech/network/network_passage_model.h"

#include <algorithm>
#include <cstdint>
#include <new>

namespace engines::speech {

NetworkPassageModel::NetworkPassageModel(const ModelWeights& weights, const ModelConfig& config,
                                         Kernels& kernels)
    : config_(config),
      encoder_(weights, config.dimensions, kernels),
      decoder_(weights, config.dimensions, kernels),
      // The keys and values fill the workspace from its start; the encoder's output,
      // which they are computed from, is its end, in the place of the last layer's keys
      // and values or beyond them.
      workspaceBytes_(std::max(encoder_.workspaceFloats() * sizeof(float),
                               decoder_.audioHalves() * sizeof(std::uint16_t))) {}

void NetworkPassageModel::encode(const std::vector<float>& mel) {
    if (!workspace_) {
        workspace_ = std::make_unique_for_overwrite<std::byte[]>(workspaceBytes_);
    }
    // The last passage's keys and values give way to the encoder's buffers.
    decoder_.releaseAudio();
    const std::span<float> workspace(std::launder(reinterpret_cast<float*>(workspace_.get())),
                                     workspaceBytes_ / sizeof(float));
    const std::span<const float> encoded = encoder_.encode(mel.data(), workspace);
    decoder_.setAudio(encoded, {std::launder(reinterpret_cast<std::uint16_t*>(workspace_.get())),
                                workspaceBytes_ / sizeof(std::uint16_t)});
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
