// The runner on our kernels: its plan made once (kernel_planner.h), then its steps in
// order; and the choice of it or the XNNPACK runner for a network.
#include "engines/segmentation/runners/kernel_runner.h"

#include <stdexcept>

#include "engines/segmentation/runners/kernel_planner.h"
#include "engines/segmentation/runners/xnnpack_runner.h"

namespace engines::segmentation {

using platform::Failure;
using platform::Result;

KernelRunner::KernelRunner(Key, Graph graph) : graph_(std::move(graph)) {}

Result<std::unique_ptr<KernelRunner>> KernelRunner::create(Graph graph) {
    if (!ops::kernelsSupported())
        return Failure{"this processor lacks AVX2 and FMA"};
    auto runner = std::make_unique<KernelRunner>(Key{}, std::move(graph));
    try {
        KernelPlanner(*runner).plan();
    } catch (const KernelPlanner::Unsupported& u) {
        return Failure{"no kernel for " + u.what};
    } catch (const std::invalid_argument& e) {
        return Failure{e.what()};
    }
    return runner;
}

bool KernelRunner::run() {
    for (const auto& step : steps_)
        step();
    return true;
}

Result<std::unique_ptr<NetworkRunner>> makeNetworkRunner(Graph graph) {
    if (ops::kernelsPreferred()) {
        auto own = KernelRunner::create(graph);
        if (own)
            return std::unique_ptr<NetworkRunner>(std::move(*own));
    }
    auto xnnpack = XnnpackRunner::create(std::move(graph), RunnerOptions{});
    if (!xnnpack)
        return xnnpack.failure();
    return std::unique_ptr<NetworkRunner>(std::move(*xnnpack));
}

}  // namespace engines::segmentation
