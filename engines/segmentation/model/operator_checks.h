// The checks that make a loaded graph safe to run: every operator's output shape
// follows from its inputs, every input is computed before it is read, and what the
// network and its runtimes would hold stays within fixed bounds.
#pragma once

#include <cstdint>
#include <vector>

#include "engines/segmentation/model/model_graph.h"

namespace engines::segmentation {

class GraphChecks {
  public:
    // `graph` holds every tensor; its operators are checked one at a time, in order.
    explicit GraphChecks(const Graph& graph) : graph_(graph) {}

    // Throws ModelError when `op` (not yet in the graph) is inconsistent with what came
    // before it.
    void checkOperator(const Operator& op);
    // Throws ModelError when the computed tensors together are too large.
    void checkComputedSize() const;
    // Whether some checked operator wrote the graph's output.
    bool outputProduced() const { return !produced_.empty() && produced_[graph_.output]; }

  private:
    const std::vector<int>& shapeOf(int index, std::size_t rank) const;
    void checkShapes(const Operator& op);
    void checkDataFlow(const Operator& op);
    void spendRuntime(std::uint64_t bytes);
    void checkBias(const Operator& op, int channels) const;

    const Graph& graph_;
    std::uint64_t runtimeBytes_ = 0;
    std::vector<bool> produced_;
};

}  // namespace engines::segmentation
