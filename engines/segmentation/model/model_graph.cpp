// Loading a TensorFlow Lite model file. The file is a FlatBuffer whose root table is
// the Model; the field numbers below follow the public description of that format.
#include "engines/segmentation/model/model_graph.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engines/segmentation/model/flatbuffer_view.h"

namespace engines::segmentation {

using platform::Failure;
using platform::Result;
namespace {

using flatbuffer::FlatBufferError;
using flatbuffer::Table;
using flatbuffer::Vector;

// Model table fields.
constexpr int kModelOperatorCodes = 1;
constexpr int kModelSubgraphs = 2;
constexpr int kModelBuffers = 4;
// OperatorCode fields.
constexpr int kCodeDeprecatedBuiltin = 0;
constexpr int kCodeCustom = 1;
constexpr int kCodeBuiltin = 3;
// SubGraph fields.
constexpr int kSubgraphTensors = 0;
constexpr int kSubgraphInputs = 1;
constexpr int kSubgraphOutputs = 2;
constexpr int kSubgraphOperators = 3;
// Tensor fields.
constexpr int kTensorShape = 0;
constexpr int kTensorType = 1;
constexpr int kTensorBuffer = 2;
constexpr int kTensorName = 3;
// Buffer fields.
constexpr int kBufferData = 0;
// Operator fields.
constexpr int kOpCodeIndex = 0;
constexpr int kOpInputs = 1;
constexpr int kOpOutputs = 2;
constexpr int kOpBuiltinOptions = 4;
constexpr int kOpCustomOptions = 5;

// Builtin operator codes.
constexpr int kAdd = 0;
constexpr int kAveragePool2d = 1;
constexpr int kConv2d = 3;
constexpr int kDepthwiseConv2d = 4;
constexpr int kDequantize = 6;
constexpr int kLogistic = 14;
constexpr int kMul = 18;
constexpr int kRelu = 19;
constexpr int kResizeBilinear = 23;
constexpr int kCustom = 32;
constexpr int kMean = 40;
constexpr int kHardSwish = 117;

// Tensor element types.
constexpr int kFloat32 = 0;
constexpr int kFloat16 = 1;
constexpr int kInt32 = 2;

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

class ModelError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

float halfToFloat(std::uint16_t h) {
    std::uint32_t sign = (h >> 15) & 1u;
    std::uint32_t exponent = (h >> 10) & 0x1fu;
    std::uint32_t mantissa = h & 0x3ffu;
    float value;
    if (exponent == 0) {
        value = std::ldexp(static_cast<float>(mantissa), -24);
    } else if (exponent == 31) {
        value = mantissa == 0 ? std::numeric_limits<float>::infinity()
                              : std::numeric_limits<float>::quiet_NaN();
    } else {
        value = std::ldexp(static_cast<float>(mantissa | 0x400u), static_cast<int>(exponent) - 25);
    }
    return sign ? -value : value;
}

Activation activationOf(int code) {
    switch (code) {
        case 0:
            return Activation::none;
        case 1:
            return Activation::relu;
        case 3:
            return Activation::relu6;
        default:
            throw ModelError("unsupported fused activation " + std::to_string(code));
    }
}

Padding paddingOf(int code) {
    switch (code) {
        case 0:
            return Padding::same;
        case 1:
            return Padding::valid;
        default:
            throw ModelError("unsupported padding " + std::to_string(code));
    }
}

// What the loader may allocate for a file: every count read from the file is checked
// against the bytes that remain before anything is allocated for it, but tables may
// share their parts (a thousand tensors naming one buffer), so everything allocated is
// also paid from a budget proportional to the file's size.
class Budget {
  public:
    explicit Budget(std::size_t fileBytes) : left_(kPerFileByte * fileBytes + kFixed) {}

    void spend(std::size_t bytes) {
        if (bytes > left_)
            throw ModelError("model larger than its file allows");
        left_ -= bytes;
    }

  private:
    // Float16 weights take twice their size as float32 constants, and the tables
    // describing tensors and operators are smaller than the records made from them.
    static constexpr std::size_t kPerFileByte = 8;
    static constexpr std::size_t kFixed = std::size_t{1} << 20;
    std::size_t left_;
};

// The largest total size of the values the network computes (not its constants), and
// of any one of them: what a runtime must hold while it runs.
constexpr std::uint64_t kMostComputedBytes = std::uint64_t{128} << 20;
constexpr std::uint64_t kMostElements = std::uint64_t{1} << 24;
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

std::vector<int> intVector(const Vector& v, Budget& budget) {
    const std::uint32_t size = v.checkedSize(4);
    budget.spend(std::size_t{size} * sizeof(int));
    std::vector<int> out(size);
    for (std::uint32_t i = 0; i < size; ++i)
        out[i] = v.scalar<std::int32_t>(i);
    return out;
}

struct RawTensor {
    int type = kFloat32;
    std::span<const std::uint8_t> data;  // empty when not constant
};

class Loader {
  public:
    Loader(std::span<const std::uint8_t> file, Graph& graph)
        : buffer_(file), graph_(graph), budget_(file.size()) {}

    void load() {
        if (buffer_.size() < 8)
            throw ModelError("file too short");
        Table model = flatbuffer::root(buffer_);
        Vector subgraphs = model.vector(kModelSubgraphs);
        if (subgraphs.size() != 1)
            throw ModelError("expected exactly one subgraph");
        codes_ = model.vector(kModelOperatorCodes);
        buffers_ = model.vector(kModelBuffers);
        Table subgraph = subgraphs.table(0);
        loadTensors(subgraph.vector(kSubgraphTensors));

        auto inputs = intVector(subgraph.vector(kSubgraphInputs), budget_);
        auto outputs = intVector(subgraph.vector(kSubgraphOutputs), budget_);
        if (inputs.size() != 1 || outputs.size() != 1) {
            throw ModelError("expected one input and one output");
        }
        graph_.input = checkedTensor(inputs[0]);
        graph_.output = checkedTensor(outputs[0]);
        if (raw_[graph_.input].type != kFloat32 || raw_[graph_.output].type != kFloat32) {
            throw ModelError("input and output must be float32");
        }

        Vector ops = subgraph.vector(kSubgraphOperators);
        const std::uint32_t opCount = ops.checkedSize(4);
        budget_.spend(std::size_t{opCount} * sizeof(Operator));
        graph_.operators.reserve(opCount);
        for (std::uint32_t i = 0; i < opCount; ++i)
            loadOperator(ops.table(i));
        checkComputedSize();
    }

  private:
    int checkedTensor(int index) const {
        if (index < 0 || static_cast<std::size_t>(index) >= graph_.tensors.size()) {
            throw ModelError("tensor index out of range");
        }
        return index;
    }

    void loadTensors(const Vector& tensors) {
        const std::uint32_t count = tensors.checkedSize(4);
        budget_.spend(std::size_t{count} * (sizeof(Tensor) + sizeof(RawTensor) + 1));
        graph_.tensors.resize(count);
        raw_.resize(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            Table t = tensors.table(i);
            Tensor& tensor = graph_.tensors[i];
            Vector shape = t.vector(kTensorShape);
            if (shape.size() > 4)
                throw ModelError("tensor of more than 4 dimensions");
            tensor.shape = intVector(shape, budget_);
            for (int d : tensor.shape) {
                if (d <= 0 || d > (1 << 16))
                    throw ModelError("unsupported tensor dimension");
            }
            std::uint64_t elements = 1;
            for (int d : tensor.shape) {
                elements *= static_cast<std::uint64_t>(d);
                if (elements > kMostElements)
                    throw ModelError("tensor too large");
            }
            Vector name = t.vector(kTensorName);
            budget_.spend(name.checkedSize(1));
            tensor.name = t.string(kTensorName);
            raw_[i].type = t.scalar<std::int8_t>(kTensorType, kFloat32);
            std::uint32_t bufferIndex = t.scalar<std::uint32_t>(kTensorBuffer, 0);
            if (bufferIndex != 0) {
                if (bufferIndex >= buffers_.size())
                    throw ModelError("buffer index out of range");
                raw_[i].data = buffers_.table(bufferIndex).vector(kBufferData).bytes();
            }
            if (raw_[i].data.empty())
                continue;
            std::size_t count = tensor.elementCount();
            if (raw_[i].type == kFloat32) {
                if (raw_[i].data.size() != count * 4)
                    throw ModelError("constant of wrong size");
                budget_.spend(count * 4);
                tensor.constant.resize(count);
                std::memcpy(tensor.constant.data(), raw_[i].data.data(), count * 4);
                tensor.isConstant = true;
            } else if (raw_[i].type == kFloat16 || raw_[i].type == kInt32) {
                std::size_t width = raw_[i].type == kFloat16 ? 2 : 4;
                if (raw_[i].data.size() != count * width)
                    throw ModelError("constant of wrong size");
            } else {
                throw ModelError("unsupported constant tensor type " +
                                 std::to_string(raw_[i].type));
            }
        }
    }

    std::vector<int> intConstant(int index) {
        const RawTensor& raw = raw_[checkedTensor(index)];
        if (raw.type != kInt32 || raw.data.empty())
            throw ModelError("expected an int32 constant");
        budget_.spend(raw.data.size());
        std::vector<int> out(raw.data.size() / 4);
        std::memcpy(out.data(), raw.data.data(), out.size() * 4);
        return out;
    }

    void requireFloat(const std::vector<int>& indices) const {
        for (int i : indices) {
            if (i >= 0 && raw_[i].type != kFloat32)
                throw ModelError("expected a float32 tensor");
            if (i >= 0 && raw_[i].type == kFloat32 && !graph_.tensors[i].isConstant &&
                graph_.tensors[i].shape.empty()) {
                throw ModelError("tensor without a shape");
            }
        }
    }

    void loadOperator(const Table& op) {
        std::uint32_t codeIndex = op.scalar<std::uint32_t>(kOpCodeIndex, 0);
        if (codeIndex >= codes_.size())
            throw ModelError("operator code out of range");
        Table code = codes_.table(codeIndex);
        int builtin = std::max<int>(code.scalar<std::int8_t>(kCodeDeprecatedBuiltin, 0),
                                    code.scalar<std::int32_t>(kCodeBuiltin, 0));
        auto inputs = intVector(op.vector(kOpInputs), budget_);
        auto outputs = intVector(op.vector(kOpOutputs), budget_);
        for (int i : inputs) {
            if (i != -1)
                checkedTensor(i);
        }
        for (int o : outputs)
            checkedTensor(o);
        if (outputs.size() != 1)
            throw ModelError("operator with other than one output");
        Table options = op.table(kOpBuiltinOptions);

        if (builtin == kDequantize) {
            foldDequantize(inputs, outputs[0]);
            return;
        }

        Operator out;
        out.inputs = inputs;
        out.outputs = outputs;
        switch (builtin) {
            case kConv2d:
                out.kind = OpKind::conv2d;
                out.padding = paddingOf(options.scalar<std::int8_t>(0, 0));
                out.strideW = options.scalar<std::int32_t>(1, 1);
                out.strideH = options.scalar<std::int32_t>(2, 1);
                out.activation = activationOf(options.scalar<std::int8_t>(3, 0));
                out.dilationW = options.scalar<std::int32_t>(4, 1);
                out.dilationH = options.scalar<std::int32_t>(5, 1);
                expectInputs(out, 2, 3);
                break;
            case kDepthwiseConv2d:
                out.kind = OpKind::depthwiseConv2d;
                out.padding = paddingOf(options.scalar<std::int8_t>(0, 0));
                out.strideW = options.scalar<std::int32_t>(1, 1);
                out.strideH = options.scalar<std::int32_t>(2, 1);
                out.depthMultiplier = options.scalar<std::int32_t>(3, 1);
                out.activation = activationOf(options.scalar<std::int8_t>(4, 0));
                out.dilationW = options.scalar<std::int32_t>(5, 1);
                out.dilationH = options.scalar<std::int32_t>(6, 1);
                expectInputs(out, 2, 3);
                break;
            case kAveragePool2d:
                out.kind = OpKind::averagePool2d;
                out.padding = paddingOf(options.scalar<std::int8_t>(0, 0));
                out.strideW = options.scalar<std::int32_t>(1, 1);
                out.strideH = options.scalar<std::int32_t>(2, 1);
                out.filterW = options.scalar<std::int32_t>(3, 1);
                out.filterH = options.scalar<std::int32_t>(4, 1);
                out.activation = activationOf(options.scalar<std::int8_t>(5, 0));
                expectInputs(out, 1, 1);
                break;
            case kMean: {
                out.kind = OpKind::mean;
                expectInputs(out, 2, 2);
                auto axes = intConstant(inputs[1]);
                std::sort(axes.begin(), axes.end());
                if (axes != std::vector<int>{1, 2})
                    throw ModelError("MEAN over axes other than 1 and 2");
                out.inputs.resize(1);
                break;
            }
            case kHardSwish:
                out.kind = OpKind::hardSwish;
                expectInputs(out, 1, 1);
                break;
            case kRelu:
                out.kind = OpKind::relu;
                expectInputs(out, 1, 1);
                break;
            case kLogistic:
                out.kind = OpKind::logistic;
                expectInputs(out, 1, 1);
                break;
            case kMul:
                out.kind = OpKind::mul;
                out.activation = activationOf(options.scalar<std::int8_t>(0, 0));
                expectInputs(out, 2, 2);
                break;
            case kAdd:
                out.kind = OpKind::add;
                out.activation = activationOf(options.scalar<std::int8_t>(0, 0));
                expectInputs(out, 2, 2);
                break;
            case kResizeBilinear: {
                out.kind = OpKind::resizeBilinear;
                out.alignCorners = options.scalar<std::uint8_t>(2, 0) != 0;
                out.halfPixelCenters = options.scalar<std::uint8_t>(3, 0) != 0;
                expectInputs(out, 2, 2);
                auto size = intConstant(inputs[1]);
                const auto& shape = graph_.tensors[outputs[0]].shape;
                if (size.size() != 2 || shape.size() != 4 || size[0] != shape[1] ||
                    size[1] != shape[2]) {
                    throw ModelError("RESIZE_BILINEAR size does not match its output");
                }
                out.inputs.resize(1);
                break;
            }
            case kCustom: {
                std::string name = code.string(kCodeCustom);
                if (name != "Convolution2DTransposeBias") {
                    throw ModelError("unsupported custom operator " + name);
                }
                out.kind = OpKind::transposeConvBias;
                expectInputs(out, 3, 3);
                auto bytes = op.vector(kOpCustomOptions).bytes();
                if (bytes.size() != 12)
                    throw ModelError("Convolution2DTransposeBias options of wrong size");
                std::int32_t fields[3];
                std::memcpy(fields, bytes.data(), sizeof fields);
                // Padding codes of this operator: 1 same, 2 valid.
                if (fields[0] != 1 && fields[0] != 2)
                    throw ModelError("unsupported transpose padding");
                out.padding = fields[0] == 1 ? Padding::same : Padding::valid;
                out.strideW = fields[1];
                out.strideH = fields[2];
                break;
            }
            default:
                throw ModelError("unsupported operator " + std::to_string(builtin));
        }
        requireFloat(out.inputs);
        requireFloat(out.outputs);
        checkShapes(out);
        checkDataFlow(out);
        graph_.operators.push_back(std::move(out));
    }

    void expectInputs(const Operator& op, std::size_t least, std::size_t most) const {
        if (op.inputs.size() < least || op.inputs.size() > most) {
            throw ModelError(std::string(opName(op.kind)) + " with a wrong number of inputs");
        }
        for (std::size_t i = 0; i < least; ++i) {
            if (op.inputs[i] < 0)
                throw ModelError("missing operator input");
        }
    }

    void foldDequantize(const std::vector<int>& inputs, int output) {
        if (inputs.size() != 1 || inputs[0] < 0)
            throw ModelError("DEQUANTIZE with a wrong input");
        const RawTensor& raw = raw_[inputs[0]];
        if (raw.type != kFloat16 || raw.data.empty()) {
            throw ModelError("DEQUANTIZE of other than a float16 constant");
        }
        Tensor& out = graph_.tensors[output];
        if (out.elementCount() != graph_.tensors[inputs[0]].elementCount()) {
            throw ModelError("DEQUANTIZE changes the element count");
        }
        if (out.isConstant)
            throw ModelError("DEQUANTIZE writes a constant");
        budget_.spend(out.elementCount() * sizeof(float));
        out.constant.resize(out.elementCount());
        for (std::size_t i = 0; i < out.constant.size(); ++i) {
            std::uint16_t h;
            std::memcpy(&h, raw.data.data() + 2 * i, 2);
            out.constant[i] = halfToFloat(h);
        }
        out.isConstant = true;
    }

    const std::vector<int>& shapeOf(int index, std::size_t rank) const {
        const auto& shape = graph_.tensors[index].shape;
        if (shape.size() != rank)
            throw ModelError("tensor of unexpected rank");
        return shape;
    }

    // Checks that every operator's output shape follows from its inputs, so that the
    // runners can index their buffers by the stored shapes.
    void checkShapes(const Operator& op) {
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
                spendRuntime(windowedBytes(std::uint64_t{1} * out[1] * out[2], w[1], w[2],
                                           perChannel, outChannels));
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
                spendRuntime(windowedBytes(std::uint64_t{1} * out[1] * out[2], op.filterH,
                                           op.filterW, 0, 0));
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
                spendRuntime(windowedBytes(positions, w[1], w[2],
                                           std::uint64_t{1} * w[1] * w[2] * w[3], w[0]));
                break;
            }
        }
    }

    // Every input must be a constant, the graph's input or an earlier operator's
    // output; every output is written once.
    void checkDataFlow(const Operator& op) {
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

    void spendRuntime(std::uint64_t bytes) {
        runtimeBytes_ += bytes;
        if (runtimeBytes_ > kMostRuntimeBytes)
            throw ModelError("network too large");
    }

    void checkComputedSize() const {
        std::uint64_t bytes = 0;
        for (const Tensor& t : graph_.tensors) {
            if (!t.isConstant)
                bytes += t.elementCount() * sizeof(float);
        }
        if (bytes > kMostComputedBytes)
            throw ModelError("network too large");
    }

  public:
    bool outputProduced() const { return !produced_.empty() && produced_[graph_.output]; }

  private:
    void checkBias(const Operator& op, int channels) const {
        if (op.inputs.size() < 3 || op.inputs[2] < 0)
            return;
        const Tensor& bias = graph_.tensors[op.inputs[2]];
        if (!bias.isConstant || bias.elementCount() != static_cast<std::size_t>(channels)) {
            throw ModelError(std::string(opName(op.kind)) + " with a bias of the wrong size");
        }
    }

    flatbuffer::Buffer buffer_;
    Graph& graph_;
    Vector codes_;
    Vector buffers_;
    Budget budget_;
    std::uint64_t runtimeBytes_ = 0;
    std::vector<RawTensor> raw_;
    std::vector<bool> produced_;
};

}  // namespace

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
        Loader loader(file, graph);
        loader.load();
        if (!loader.outputProduced())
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
