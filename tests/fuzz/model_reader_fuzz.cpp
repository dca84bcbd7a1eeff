// libFuzzer target: the segmentation model reader on arbitrary bytes (seeded with the
// bundled models). It must refuse with a reason or return a graph whose every index
// names a tensor; run under the sanitizers and a memory limit, it must also never
// read outside the file or allocate more than the file justifies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "engines/segmentation/model/model_graph.h"

namespace seg = engines::segmentation;

namespace {

bool namesTensor(const seg::Graph& graph, int index) {
    return index >= 0 && static_cast<std::size_t>(index) < graph.tensors.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto loaded = seg::loadGraph(std::span<const std::uint8_t>(data, size));
    if (!loaded) {
        if (loaded.failure().description.empty())
            std::abort();
        return 0;
    }
    const seg::Graph& graph = *loaded;
    if (!namesTensor(graph, graph.input) || !namesTensor(graph, graph.output) ||
        graph.operators.empty()) {
        std::abort();
    }
    for (const seg::Operator& op : graph.operators) {
        for (int t : op.inputs) {
            if (t != -1 && !namesTensor(graph, t))
                std::abort();
        }
        if (op.outputs.size() != 1 || !namesTensor(graph, op.outputs[0]))
            std::abort();
    }
    for (const seg::Tensor& t : graph.tensors) {
        if (t.isConstant && t.constant.size() != t.elementCount())
            std::abort();
    }
    return 0;
}
