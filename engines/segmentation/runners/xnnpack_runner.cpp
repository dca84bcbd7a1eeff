#include "engines/segmentation/runners/xnnpack_runner.h"

#include <pthreadpool.h>
#include <xnnpack.h>

#include <limits>

namespace engines::segmentation {

using platform::Failure;
using platform::Result;
namespace {

struct SubgraphDeleter {
    void operator()(xnn_subgraph_t s) const { xnn_delete_subgraph(s); }
};
struct RuntimeDeleter {
    void operator()(xnn_runtime_t r) const { xnn_delete_runtime(r); }
};
struct PoolDeleter {
    void operator()(pthreadpool_t p) const { pthreadpool_destroy(p); }
};

bool initializeOnce() {
    static const bool ok = xnn_initialize(nullptr) == xnn_status_success;
    return ok;
}

struct Range {
    float min = -std::numeric_limits<float>::infinity();
    float max = std::numeric_limits<float>::infinity();
};

Range rangeOf(Activation a) {
    switch (a) {
        case Activation::none:
            return {};
        case Activation::relu:
            return {0.0f, std::numeric_limits<float>::infinity()};
        case Activation::relu6:
            return {0.0f, 6.0f};
    }
    return {};
}

struct Pads {
    std::uint32_t top = 0, right = 0, bottom = 0, left = 0;
};

// TensorFlow's SAME padding as explicit numbers: the odd one goes after.
Pads padsOf(const Operator& op, const std::vector<int>& in, int filterH, int filterW) {
    if (op.padding == Padding::valid)
        return {};
    int totalH = samePaddingTotal(in[1], filterH, op.strideH, op.dilationH);
    int totalW = samePaddingTotal(in[2], filterW, op.strideW, op.dilationW);
    return {static_cast<std::uint32_t>(totalH / 2), static_cast<std::uint32_t>(totalW - totalW / 2),
            static_cast<std::uint32_t>(totalH - totalH / 2),
            static_cast<std::uint32_t>(totalW / 2)};
}

}  // namespace

struct XnnpackRunner::Handles {
    std::unique_ptr<pthreadpool, PoolDeleter> pool;
    std::unique_ptr<xnn_subgraph, SubgraphDeleter> subgraph;
    std::unique_ptr<xnn_runtime, RuntimeDeleter> runtime;
};

XnnpackRunner::XnnpackRunner(Key, Graph graph)
    : graph_(std::move(graph)), handles_(std::make_unique<Handles>()) {}
XnnpackRunner::~XnnpackRunner() = default;

Result<std::unique_ptr<XnnpackRunner>> XnnpackRunner::create(Graph graph,
                                                             const RunnerOptions& options) {
    const int threads = options.threads;
    if (!initializeOnce()) {
        return Failure{"XNNPACK cannot run on this processor"};
    }
    auto runner = std::make_unique<XnnpackRunner>(Key{}, std::move(graph));
    const Graph& g = runner->graph_;
    runner->input_.assign(g.tensors[g.input].elementCount(), 0.0f);
    runner->output_.assign(g.tensors[g.output].elementCount(), 0.0f);

    // External ids: 0 the input, 1 the output.
    xnn_subgraph_t raw = nullptr;
    if (xnn_create_subgraph(2, 0, &raw) != xnn_status_success) {
        return Failure{"cannot create an XNNPACK subgraph"};
    }
    Handles& h = *runner->handles_;
    h.subgraph.reset(raw);

    std::vector<std::uint32_t> ids(g.tensors.size(), XNN_INVALID_VALUE_ID);
    auto fail = [](std::string what) { return Failure{std::move(what)}; };
    auto valueOf = [&](int t) -> std::uint32_t {
        if (t < 0)
            return XNN_INVALID_VALUE_ID;
        if (ids[t] != XNN_INVALID_VALUE_ID)
            return ids[t];
        const Tensor& tensor = g.tensors[t];
        std::vector<std::size_t> dims(tensor.shape.begin(), tensor.shape.end());
        std::uint32_t external = XNN_INVALID_VALUE_ID;
        std::uint32_t flags = 0;
        if (t == g.input) {
            external = 0;
            flags = XNN_VALUE_FLAG_EXTERNAL_INPUT;
        } else if (t == g.output) {
            external = 1;
            flags = XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
        }
        const void* data = tensor.isConstant ? tensor.constant.data() : nullptr;
        std::uint32_t id = XNN_INVALID_VALUE_ID;
        if (xnn_define_tensor_value(h.subgraph.get(), xnn_datatype_fp32, dims.size(), dims.data(),
                                    data, external, flags, &id) != xnn_status_success) {
            return XNN_INVALID_VALUE_ID;
        }
        ids[t] = id;
        return id;
    };
    if (valueOf(g.input) == XNN_INVALID_VALUE_ID || valueOf(g.output) == XNN_INVALID_VALUE_ID) {
        return fail("cannot define the network's input and output");
    }

    for (const Operator& op : g.operators) {
        std::vector<std::uint32_t> in;
        for (int t : op.inputs) {
            std::uint32_t id = valueOf(t);
            if (t >= 0 && id == XNN_INVALID_VALUE_ID)
                return fail("cannot define a tensor");
            in.push_back(id);
        }
        std::uint32_t out = valueOf(op.outputs[0]);
        if (out == XNN_INVALID_VALUE_ID)
            return fail("cannot define a tensor");
        std::uint32_t bias = in.size() > 2 ? in[2] : XNN_INVALID_VALUE_ID;
        Range r = rangeOf(op.activation);
        const auto& inShape = g.tensors[op.inputs[0]].shape;
        xnn_status status = xnn_status_success;
        xnn_subgraph_t s = h.subgraph.get();
        switch (op.kind) {
            case OpKind::conv2d: {
                const auto& w = g.tensors[op.inputs[1]].shape;  // [Cout, KH, KW, Cin]
                Pads p = padsOf(op, inShape, w[1], w[2]);
                status =
                    xnn_define_convolution_2d(s, p.top, p.right, p.bottom, p.left, w[1], w[2],
                                              op.strideH, op.strideW, op.dilationH, op.dilationW, 1,
                                              w[3], w[0], r.min, r.max, in[0], in[1], bias, out, 0);
                break;
            }
            case OpKind::depthwiseConv2d: {
                const auto& w = g.tensors[op.inputs[1]].shape;  // [1, KH, KW, Cout]
                Pads p = padsOf(op, inShape, w[1], w[2]);
                status = xnn_define_depthwise_convolution_2d(
                    s, p.top, p.right, p.bottom, p.left, w[1], w[2], op.strideH, op.strideW,
                    op.dilationH, op.dilationW, op.depthMultiplier, inShape[3], r.min, r.max, in[0],
                    in[1], bias, out, 0);
                break;
            }
            case OpKind::averagePool2d: {
                Operator window = op;
                window.dilationH = window.dilationW = 1;
                Pads p = padsOf(window, inShape, op.filterH, op.filterW);
                const auto& outShape = g.tensors[op.outputs[0]].shape;
                if (outShape[1] == 1 && outShape[2] == 1 && p.top + p.bottom == 0 &&
                    p.left + p.right == 0 && op.filterH == inShape[1] && op.filterW == inShape[2]) {
                    status = xnn_define_global_average_pooling_2d(s, r.min, r.max, in[0], out, 0);
                } else {
                    status = xnn_define_average_pooling_2d(s, p.top, p.right, p.bottom, p.left,
                                                           op.filterH, op.filterW, op.strideH,
                                                           op.strideW, r.min, r.max, in[0], out, 0);
                }
                break;
            }
            case OpKind::mean:
                if (g.tensors[op.outputs[0]].shape.size() != 4) {
                    return fail("MEAN without kept dimensions is not supported");
                }
                status = xnn_define_global_average_pooling_2d(s, r.min, r.max, in[0], out, 0);
                break;
            case OpKind::hardSwish:
                status = xnn_define_hardswish(s, in[0], out, 0);
                break;
            case OpKind::relu:
                status = xnn_define_clamp(s, 0.0f, std::numeric_limits<float>::infinity(), in[0],
                                          out, 0);
                break;
            case OpKind::logistic:
                status = xnn_define_sigmoid(s, in[0], out, 0);
                break;
            case OpKind::mul:
                status = xnn_define_multiply2(s, r.min, r.max, in[0], in[1], out, 0);
                break;
            case OpKind::add:
                status = xnn_define_add2(s, r.min, r.max, in[0], in[1], out, 0);
                break;
            case OpKind::resizeBilinear: {
                const auto& outShape = g.tensors[op.outputs[0]].shape;
                std::uint32_t flags = 0;
                if (op.alignCorners) {
                    flags = XNN_FLAG_ALIGN_CORNERS;
                } else if (!op.halfPixelCenters) {
                    flags = XNN_FLAG_TENSORFLOW_LEGACY_MODE;
                }
                status = xnn_define_static_resize_bilinear_2d(s, outShape[1], outShape[2], in[0],
                                                              out, flags);
                break;
            }
            case OpKind::transposeConvBias: {
                const auto& w = g.tensors[op.inputs[1]].shape;  // [Cout, KH, KW, Cin]
                const auto& outShape = g.tensors[op.outputs[0]].shape;
                int totalH = (inShape[1] - 1) * op.strideH + w[1] - outShape[1];
                int totalW = (inShape[2] - 1) * op.strideW + w[2] - outShape[2];
                if (totalH < 0 || totalW < 0)
                    return fail("Convolution2DTransposeBias with uneven padding");
                status = xnn_define_deconvolution_2d(
                    s, totalH / 2, totalW - totalW / 2, totalH - totalH / 2, totalW / 2, 0, 0, w[1],
                    w[2], op.strideH, op.strideW, 1, 1, 1, w[3], w[0], r.min, r.max, in[0], in[1],
                    bias, out, 0);
                break;
            }
        }
        if (status != xnn_status_success) {
            return fail(std::string("XNNPACK refused ") + opName(op.kind) + " (status " +
                        std::to_string(static_cast<int>(status)) + ")");
        }
    }

    if (threads > 1) {
        h.pool.reset(pthreadpool_create(static_cast<std::size_t>(threads)));
        if (!h.pool)
            return fail("cannot create the worker pool");
    }
    xnn_runtime_t runtime = nullptr;
    std::uint32_t flags = 0;
    if (options.fp16)
        flags |= XNN_FLAG_HINT_FP16_INFERENCE;
    if (options.forceFp16)
        flags |= XNN_FLAG_FORCE_FP16_INFERENCE;
    if (options.sparse)
        flags |= XNN_FLAG_HINT_SPARSE_INFERENCE;
    if (options.yieldWorkers)
        flags |= XNN_FLAG_YIELD_WORKERS;
    if (xnn_create_runtime_v2(h.subgraph.get(), h.pool.get(), flags, &runtime) !=
        xnn_status_success) {
        return fail("cannot create the XNNPACK runtime");
    }
    h.runtime.reset(runtime);
    xnn_external_value externals[2] = {{0, runner->input_.data()}, {1, runner->output_.data()}};
    if (xnn_setup_runtime(h.runtime.get(), 2, externals) != xnn_status_success) {
        return fail("cannot set up the XNNPACK runtime");
    }
    return runner;
}

bool XnnpackRunner::run() {
    return xnn_invoke_runtime(handles_->runtime.get()) == xnn_status_success;
}

}  // namespace engines::segmentation
