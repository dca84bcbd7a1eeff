// What runs a loaded network: fill input(), run(), read output(). makeNetworkRunner picks
// our own kernels where the processor has AVX2 and FMA but not AVX-512, else the XNNPACK
// runtime.
#pragma once

#include <memory>
#include <span>

#include "engines/segmentation/model/model_graph.h"
#include "platform/failure.h"

namespace engines::segmentation {

class NetworkRunner {
  public:
    virtual ~NetworkRunner() = default;
    // The input tensor, filled by the caller before run().
    virtual std::span<float> input() = 0;
    // Runs the network; returns false on a runtime failure.
    virtual bool run() = 0;
    virtual std::span<const float> output() const = 0;
};

// The network on our own kernels (KernelRunner) when they are the faster choice on this
// processor (ops::kernelsPreferred) and cover every operator, else on XNNPACK on the
// calling thread; on failure, why neither could be built.
platform::Result<std::unique_ptr<NetworkRunner>> makeNetworkRunner(Graph graph);

}  // namespace engines::segmentation
