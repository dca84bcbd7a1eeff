// A person-segmentation network as loaded from a TensorFlow Lite model file: float32
// tensors in NHWC layout and the short list of operators these models use. Constant
// weights are float32 here; float16 weights behind DEQUANTIZE are folded at load.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/failure.h"

namespace engines::segmentation {

using platform::Result;

enum class OpKind {
    conv2d,
    depthwiseConv2d,
    averagePool2d,
    mean,  // over height and width only: a global average pooling
    hardSwish,
    relu,
    logistic,
    mul,
    add,
    resizeBilinear,
    transposeConvBias,  // the custom Convolution2DTransposeBias operator
};

const char* opName(OpKind kind);

enum class Padding { same, valid };

// Activation fused into an operator's output.
enum class Activation { none, relu, relu6 };

struct Tensor {
    std::vector<int> shape;       // NHWC for 4-D tensors
    std::vector<float> constant;  // the values of a constant tensor, else empty
    bool isConstant = false;
    std::string name;

    std::size_t elementCount() const;
};

struct Operator {
    OpKind kind = OpKind::relu;
    std::vector<int> inputs;   // tensor indices; -1 for an absent optional input
    std::vector<int> outputs;  // tensor indices
    Padding padding = Padding::valid;
    int strideW = 1, strideH = 1;
    int filterW = 1, filterH = 1;  // pooling window
    int dilationW = 1, dilationH = 1;
    int depthMultiplier = 1;
    Activation activation = Activation::none;
    bool alignCorners = false;
    bool halfPixelCenters = false;
};

struct Graph {
    std::vector<Tensor> tensors;
    std::vector<Operator> operators;  // in execution order
    int input = -1;                   // the single input tensor, [1, H, W, 3]
    int output = -1;                  // the single output tensor, [1, H, W, 1]
};

// The network in a model file's bytes; on failure, why (malformed file, an operator or
// tensor type these runners do not support).
Result<Graph> loadGraph(std::span<const std::uint8_t> file);

// Output size of a strided window over `in` samples, TensorFlow's rule.
int windowOutputSize(int in, int filter, int stride, int dilation, Padding padding);
// Padding before the first sample for TensorFlow's SAME rule (the extra one goes after).
int samePaddingBefore(int in, int filter, int stride, int dilation);
int samePaddingTotal(int in, int filter, int stride, int dilation);

}  // namespace engines::segmentation
