// A plain, single-threaded evaluation of a loaded network: the oracle that the
// XNNPACK graph is tested against. Written for clarity, not speed.
#pragma once

#include <span>
#include <vector>

#include "engines/segmentation/model/model_graph.h"

namespace engines::segmentation {

class ReferenceRunner {
  public:
    explicit ReferenceRunner(const Graph& graph);  // `graph` must outlive the runner

    // Runs the network on `input` (the input tensor's elements, NHWC) and returns the
    // output tensor's elements. `input` must hold exactly the input's element count.
    std::vector<float> run(std::span<const float> input);

  private:
    const Graph& graph_;
    std::vector<std::vector<float>> values_;  // one buffer per tensor
};

}  // namespace engines::segmentation
