#include "engines/segmentation/model/operator_checks.h"

#include <algorithm>
#include <string>

#include "engines/segmentation/model/model_error.h"

namespace engines::segmentation {
namespace {

// The largest total size of the values the network computes (not its constants): what a
// runtime must hold while it runs.
constexpr std::uint64_t kMostComputedBytes = std::uint64_t{128} << 20;
// The largest total of what a runtime builds from the windowed operators: weights
// repacked with their output channels rounded up to a vector's width, and a pointer
// for every window position of every output sample.
constexpr std::uint64_t kMostRuntimeBytes = std::uint64_t{256} << 20;

std::uint64_t roundedChannels(int channels) {
    return (static_cast<std::uint64_t>(channels) + 63) / 64 * 64;
}

// What a runtime builds for one windowed operator (see kMostRuntimeBytes).
std::uint64_t windowedBytes(std::uint64_t positions, int filterH, int filterW,
                            std::uint64_t weightsPerChannel, int outChannels) {
    const std::uint64_t window = static_cast<std::uint64_t>(filterH) * filterW;
    return positions * window * sizeof(void*) +
           roundedChannels(outChannels) * (weightsPerChannel + 1) * sizeof(float);
}

}  // namespace

void GraphChecks::checkOperator(const Operator& op) {
    checkShapes(op);
    checkDataFlow(op);
}

const std::vector<int>& GraphChecks::shapeOf(int index, std::size_t rank) const {
    const auto& shape = graph_.tensors[index].shape;
    if (shape.size() != rank)
        throw ModelError("tensor of unexpected rank");
    return shape;
}

// Checks that every operator's output shape follows from its inputs, so that the
// runners can index their buffers by the stored shapes.
void GraphChecks::checkShapes(const Operator& op) {
    const Tensor& outT = graph_.tensors[op.outputs[0]];
    if (outT.isConstant)
        throw ModelError("operator writes a constant");
    auto fail = [&] {
        std::string what(opName(op.kind));
        what.append(" with inconsistent shapes:");
        for (int t : op.inputs) {
            if (t < 0)
                continue;
            what.push_back(' ');
            what.append(shapeText(graph_.tensors[t].shape));
        }
        what.append(" -> ").append(shapeText(outT.shape));
        throw ModelError(what);
    };
    auto positive = [&](int v) {
        if (v < 1 || v > (1 << 16))
            fail();
    };
    switch (op.kind) {
        case OpKind::conv2d:
        case OpKind::depthwiseConv2d: {
            const auto& in = shapeOf(op.inputs[0], 4);
            const auto& w = shapeOf(op.inputs[1], 4);
            const auto& out = shapeOf(op.outputs[0], 4);
            if (!graph_.tensors[op.inputs[1]].isConstant)
                fail();
            positive(op.strideW), positive(op.strideH), positive(op.dilationW),
                positive(op.dilationH);
            int outChannels = op.kind == OpKind::conv2d ? w[0] : w[3];
            if (op.kind == OpKind::conv2d) {
                if (w[3] != in[3])
                    fail();
            } else {
                if (w[0] != 1 || op.depthMultiplier < 1 || in[3] * op.depthMultiplier != w[3])
                    fail();
            }
            if (out[0] != in[0] || out[3] != outChannels)
                fail();
            if (out[1] != windowOutputSize(in[1], w[1], op.strideH, op.dilationH, op.padding))
                fail();
            if (out[2] != windowOutputSize(in[2], w[2], op.strideW, op.dilationW, op.padding))
                fail();
            checkBias(op, outChannels);
            const std::uint64_t perChannel = op.kind == OpKind::conv2d
                                                 ? std::uint64_t{1} * w[1] * w[2] * w[3]
                                                 : std::uint64_t{1} * w[1] * w[2];
            spendRuntime(windowedBytes(std::uint64_t{1} * out[1] * out[2], w[1], w[2], perChannel,
                                       outChannels));
            break;
        }
        case OpKind::averagePool2d: {
            const auto& in = shapeOf(op.inputs[0], 4);
            const auto& out = shapeOf(op.outputs[0], 4);
            positive(op.strideW), positive(op.strideH);
            if (op.filterW < 1 || op.filterH < 1 || op.filterW > in[2] + 64 ||
                op.filterH > in[1] + 64)
                fail();
            if (out[0] != in[0] || out[3] != in[3])
                fail();
            if (out[1] != windowOutputSize(in[1], op.filterH, op.strideH, 1, op.padding))
                fail();
            if (out[2] != windowOutputSize(in[2], op.filterW, op.strideW, 1, op.padding))
                fail();
            spendRuntime(
                windowedBytes(std::uint64_t{1} * out[1] * out[2], op.filterH, op.filterW, 0, 0));
            break;
        }
        case OpKind::mean: {
            const auto& in = shapeOf(op.inputs[0], 4);
            const auto& out = outT.shape;
            if (outT.elementCount() != static_cast<std::size_t>(in[0]) * in[3])
                fail();
            if (out.empty() || out.front() != in[0] || out.back() != in[3])
                fail();
            break;
        }
        case OpKind::hardSwish:
        case OpKind::relu:
        case OpKind::logistic:
            if (graph_.tensors[op.inputs[0]].shape != outT.shape)
                fail();
            break;
        case OpKind::mul:
        case OpKind::add: {
            const auto& a = graph_.tensors[op.inputs[0]].shape;
            const auto& b = graph_.tensors[op.inputs[1]].shape;
            const auto& out = outT.shape;
            std::size_t rank = std::max(a.size(), b.size());
            if (out.size() != rank)
                fail();
            for (std::size_t i = 0; i < rank; ++i) {
                int da = i + a.size() >= rank ? a[i + a.size() - rank] : 1;
                int db = i + b.size() >= rank ? b[i + b.size() - rank] : 1;
                if ((da != db && da != 1 && db != 1) || out[i] != std::max(da, db))
                    fail();
            }
            break;
        }
        case OpKind::resizeBilinear: {
            const auto& in = shapeOf(op.inputs[0], 4);
            const auto& out = shapeOf(op.outputs[0], 4);
            if (out[0] != in[0] || out[3] != in[3])
                fail();
            if (op.alignCorners && op.halfPixelCenters)
                fail();
            break;
        }
        case OpKind::transposeConvBias: {
            const auto& in = shapeOf(op.inputs[0], 4);
            const auto& w = shapeOf(op.inputs[1], 4);
            const auto& out = shapeOf(op.outputs[0], 4);
            if (!graph_.tensors[op.inputs[1]].isConstant)
                fail();
            positive(op.strideW), positive(op.strideH);
            if (w[3] != in[3] || out[0] != in[0] || out[3] != w[0])
                fail();
            auto expected = [&](int n, int k, int s) {
                return op.padding == Padding::same ? n * s : (n - 1) * s + k;
            };
            if (out[1] != expected(in[1], w[1], op.strideH) ||
                out[2] != expected(in[2], w[2], op.strideW)) {
                fail();
            }
            checkBias(op, w[0]);
            const std::uint64_t positions =
                std::max(std::uint64_t{1} * in[1] * in[2], std::uint64_t{1} * out[1] * out[2]);
            spendRuntime(
                windowedBytes(positions, w[1], w[2], std::uint64_t{1} * w[1] * w[2] * w[3], w[0]));
            break;
        }
    }
}

// Every input must be a constant, the graph's input or an earlier operator's
// output; every output is written once.
void GraphChecks::checkDataFlow(const Operator& op) {
    if (produced_.empty()) {
        produced_.assign(graph_.tensors.size(), false);
        produced_[graph_.input] = true;
    }
    for (int i : op.inputs) {
        if (i >= 0 && !graph_.tensors[i].isConstant && !produced_[i]) {
            throw ModelError(std::string(opName(op.kind)) + " reads a tensor not yet computed");
        }
    }
    if (produced_[op.outputs[0]])
        throw ModelError("tensor written twice");
    produced_[op.outputs[0]] = true;
}

void GraphChecks::spendRuntime(std::uint64_t bytes) {
    runtimeBytes_ += bytes;
    if (runtimeBytes_ > kMostRuntimeBytes)
        throw ModelError("network too large");
}

void GraphChecks::checkComputedSize() const {
    std::uint64_t bytes = 0;
    for (const Tensor& t : graph_.tensors) {
        if (!t.isConstant)
            bytes += t.elementCount() * sizeof(float);
    }
    if (bytes > kMostComputedBytes)
        throw ModelError("network too large");
}

void GraphChecks::checkBias(const Operator& op, int channels) const {
    if (op.inputs.size() < 3 || op.inputs[2] < 0)
        return;
    const Tensor& bias = graph_.tensors[op.inputs[2]];
    if (!bias.isConstant || bias.elementCount() != static_cast<std::size_t>(channels)) {
        throw ModelError(std::string(opName(op.kind)) + " with a bias of the wrong size");
    }
}

}  // namespace engines::segmentation
