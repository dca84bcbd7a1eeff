// The network built as one XNNPACK subgraph and run by an XNNPACK runtime on a small
// thread pool. Building refuses any operator or shape it cannot map exactly.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engines/segmentation/model/model_graph.h"
#include "platform/failure.h"

namespace engines::segmentation {

using platform::Result;

// How the runtime computes.
struct RunnerOptions {
    int threads = 1;            // the size of the worker pool; 1 runs on the calling thread
    bool fp16 = false;          // let XNNPACK compute in half precision where it can
    bool forceFp16 = false;     // half precision or no runtime at all
    bool sparse = false;        // let XNNPACK use its sparse kernels where the weights allow
    bool yieldWorkers = false;  // workers sleep at once after each run instead of spinning
};

class XnnpackRunner {
  public:
    // Builds the runtime for `graph`, which the runner keeps (XNNPACK reads its
    // constant weights in place); on failure, what could not be built.
    static Result<std::unique_ptr<XnnpackRunner>> create(Graph graph, const RunnerOptions& options);
    ~XnnpackRunner();
    XnnpackRunner(const XnnpackRunner&) = delete;
    XnnpackRunner& operator=(const XnnpackRunner&) = delete;

    const Graph& graph() const { return graph_; }
    // The input tensor, filled by the caller before run().
    std::span<float> input() { return input_; }
    // Runs the network; returns false on a runtime failure.
    bool run();
    std::span<const float> output() const { return output_; }

    struct Key {
        explicit Key() = default;
    };
    XnnpackRunner(Key, Graph graph);  // use create()

  private:
    struct Handles;

    Graph graph_;
    std::vector<float> input_;
    std::vector<float> output_;
    std::unique_ptr<Handles> handles_;
};

}  // namespace engines::segmentation
