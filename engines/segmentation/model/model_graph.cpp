// The graph's own helpers and loading a model file: reading the file (graph_reader),
// folding its float16 constants (constant_folding) and checking every operator
// (operator_checks) each have their own file.
#include "engines/segmentation/model/model_graph.h"

#include <algorithm>
#include <stdexcept>

#include "engines/segmentation/model/graph_reader.h"
#include "engines/segmentation/model/model_error.h"

namespace engines::segmentation {

using platform::Failure;

std::string shapeText(const std::vector<int>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0)
            text.push_back(',');
        text.append(std::to_string(shape[i]));
    }
    text.push_back(']');
    return text;
}

const char* opName(OpKind kind) {
    switch (kind) {
        case OpKind::conv2d:
            return "CONV_2D";
        case OpKind::depthwiseConv2d:
            return "DEPTHWISE_CONV_2D";
        case OpKind::averagePool2d:
            return "AVERAGE_POOL_2D";
        case OpKind::mean:
            return "MEAN";
        case OpKind::hardSwish:
            return "HARD_SWISH";
        case OpKind::relu:
            return "RELU";
        case OpKind::logistic:
            return "LOGISTIC";
        case OpKind::mul:
            return "MUL";
        case OpKind::add:
            return "ADD";
        case OpKind::resizeBilinear:
            return "RESIZE_BILINEAR";
        case OpKind::transposeConvBias:
            return "Convolution2DTransposeBias";
    }
    return "?";
}

std::size_t Tensor::elementCount() const {
    std::size_t n = 1;
    for (int d : shape)
        n *= static_cast<std::size_t>(d);
    return n;
}

int windowOutputSize(int in, int filter, int stride, int dilation, Padding padding) {
    int effective = (filter - 1) * dilation + 1;
    if (padding == Padding::same)
        return (in + stride - 1) / stride;
    return in >= effective ? (in - effective) / stride + 1 : 0;
}

int samePaddingTotal(int in, int filter, int stride, int dilation) {
    int effective = (filter - 1) * dilation + 1;
    int out = (in + stride - 1) / stride;
    return std::max(0, (out - 1) * stride + effective - in);
}

int samePaddingBefore(int in, int filter, int stride, int dilation) {
    return samePaddingTotal(in, filter, stride, dilation) / 2;
}

Result<Graph> loadGraph(std::span<const std::uint8_t> file) {
    Graph graph;
    try {
        if (!readGraph(file, graph))
            throw ModelError("the output is never computed");
    } catch (const std::runtime_error& e) {
        // A malformed or unsupported file. Running out of memory is not that, and goes
        // on to the caller.
        return Failure{e.what()};
    }
    if (graph.operators.empty()) {
        return Failure{"model has no operators"};
    }
    return graph;
}

}  // namespace engines::segmentation
