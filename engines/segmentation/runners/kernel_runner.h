// The network run operator by operator on our own kernels (engines/segmentation/ops),
// for processors with AVX2 and FMA. Building plans the whole run once: weights packed
// for the matrix product, a RELU or HARD_SWISH that alone reads a convolution's output
// folded into that convolution's store, and the computed values placed in buffers that
// are reused once every reader of their value has run.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "engines/segmentation/model/model_graph.h"
#include "engines/segmentation/ops/kernels.h"
#include "engines/segmentation/runners/network_runner.h"
#include "platform/failure.h"

namespace engines::segmentation {

class KernelRunner : public NetworkRunner {
  public:
    // The plan for `graph`, which the runner keeps; a failure when this processor lacks
    // the kernels' instructions or an operator has no kernel here (a depthwise
    // convolution with a multiplier above 1).
    static platform::Result<std::unique_ptr<KernelRunner>> create(Graph graph);

    std::span<float> input() override { return input_; }
    bool run() override;
    std::span<const float> output() const override { return output_; }

    struct Key {
        explicit Key() = default;
    };
    KernelRunner(Key, Graph graph);  // use create()

  private:
    Graph graph_;
    std::vector<std::vector<float>> buffers_;  // computed values, shared over time
    std::vector<ops::PackedWeights> weights_;
    std::vector<std::vector<float>> scratch_;  // per step that needs one
    std::vector<std::function<void()>> steps_;
    std::span<float> input_;
    std::span<float> output_;

    friend class KernelPlanner;
};

}  // namespace engines::segmentation
