#include "engines/segmentation/runners/kernel_runner.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "engines/segmentation/runners/xnnpack_runner.h"

namespace engines::segmentation {

using platform::Failure;
using platform::Result;

namespace {

struct Shape4 {
    int n = 1, h = 1, w = 1, c = 1;
    std::size_t pixels() const { return static_cast<std::size_t>(n) * h * w; }
};

Shape4 shape4(const Tensor& t) {
    const auto& s = t.shape;
    return {s[0], s[1], s[2], s[3]};
}

ops::Epilogue epilogueOf(Activation a) {
    ops::Epilogue e;
    if (a == Activation::relu || a == Activation::relu6)
        e.min = 0.0f;
    if (a == Activation::relu6)
        e.max = 6.0f;
    return e;
}

struct Unsupported {
    std::string what;
};

// Numpy-style broadcasting of two tensors of rank up to 4, when no kernel's shape fits.
template <typename F>
void broadcastEach(const std::array<int, 4>& sa, const float* a, const std::array<int, 4>& sb,
                   const float* b, const std::array<int, 4>& so, float* out, F f) {
    auto index = [](const std::array<int, 4>& s, const std::array<int, 4>& i) {
        std::size_t r = 0;
        for (int d = 0; d < 4; ++d)
            r = r * s[d] + (s[d] == 1 ? 0 : i[d]);
        return r;
    };
    std::array<int, 4> i{};
    std::size_t k = 0;
    for (i[0] = 0; i[0] < so[0]; ++i[0])
        for (i[1] = 0; i[1] < so[1]; ++i[1])
            for (i[2] = 0; i[2] < so[2]; ++i[2])
                for (i[3] = 0; i[3] < so[3]; ++i[3])
                    out[k++] = f(a[index(sa, i)], b[index(sb, i)]);
}

std::array<int, 4> padded(const std::vector<int>& s) {
    if (s.size() > 4)
        throw Unsupported{"a tensor of rank " + std::to_string(s.size())};
    std::array<int, 4> r{1, 1, 1, 1};
    std::copy(s.begin(), s.end(), r.begin() + (4 - static_cast<long>(s.size())));
    return r;
}

// A MUL of a whole tensor by one value per channel (a squeeze-and-excite scale).
bool isChannelScale(const Graph& g, const Operator& op) {
    if (op.kind != OpKind::mul || op.inputs.size() != 2 || op.inputs[0] < 0 || op.inputs[1] < 0)
        return false;
    const auto sa = padded(g.tensors[op.inputs[0]].shape);
    const auto sb = padded(g.tensors[op.inputs[1]].shape);
    const auto so = padded(g.tensors[op.outputs[0]].shape);
    auto perChannel = [&](const std::array<int, 4>& s) {
        return s[0] == 1 && s[1] == 1 && s[2] == 1 && s[3] == so[3];
    };
    return (sa == so && perChannel(sb)) || (sb == so && perChannel(sa));
}

float clampScalar(float v, const ops::Epilogue& e) {
    v = std::min(e.max, std::max(e.min, v));
    if (e.hardSwish)
        v = v * std::min(6.0f, std::max(0.0f, v + 3.0f)) * (1.0f / 6.0f);
    return v;
}

struct TransposeShape {
    int inH, inW, inC, outH, outW, outC, kernelH, kernelW, strideH, strideW, padTop, padLeft;
};

// A transposed convolution of one picture: per input row, the product gives every
// pixel's kernelH x kernelW x outC contributions, which are added into the output
// (first set to the bias) where they fall inside it.
void transposedConvolution(const float* in, const ops::PackedWeights& w, const float* bias,
                           float* contributions, float* out, const TransposeShape s) {
    const std::size_t columns = static_cast<std::size_t>(s.kernelH) * s.kernelW * s.outC;
    const std::size_t pixels = static_cast<std::size_t>(s.outH) * s.outW;
    for (std::size_t p = 0; p < pixels; ++p)
        for (int oc = 0; oc < s.outC; ++oc)
            out[p * s.outC + oc] = bias ? bias[oc] : 0.0f;
    for (int iy = 0; iy < s.inH; ++iy) {
        ops::matrixProduct(in + static_cast<std::size_t>(iy) * s.inW * s.inC, s.inW, s.inC, w,
                           contributions, columns, ops::Epilogue{});
        for (int ky = 0; ky < s.kernelH; ++ky) {
            const int oy = iy * s.strideH + ky - s.padTop;
            if (oy < 0 || oy >= s.outH)
                continue;
            float* outRow = out + static_cast<std::size_t>(oy) * s.outW * s.outC;
            for (int ix = 0; ix < s.inW; ++ix) {
                const float* c = contributions + ix * columns +
                                 static_cast<std::size_t>(ky) * s.kernelW * s.outC;
                const int ox0 = ix * s.strideW - s.padLeft;
                for (int kx = 0; kx < s.kernelW; ++kx) {
                    const int ox = ox0 + kx;
                    if (ox < 0 || ox >= s.outW)
                        continue;
                    float* d = outRow + static_cast<std::size_t>(ox) * s.outC;
                    const float* from = c + static_cast<std::size_t>(kx) * s.outC;
                    for (int oc = 0; oc < s.outC; ++oc)
                        d[oc] += from[oc];
                }
            }
        }
    }
}

}  // namespace

// Turns the graph's operators into the runner's steps.
class KernelPlanner {
  public:
    explicit KernelPlanner(KernelRunner& runner) : r_(runner), g_(runner.graph_) {}

    void plan() {
        const std::size_t count = g_.operators.size();
        readers_.assign(g_.tensors.size(), 0);
        for (const Operator& op : g_.operators)
            for (int t : op.inputs)
                if (t >= 0 && !g_.tensors[t].isConstant)
                    ++readers_[t];

        // Which operators run, and into which tensor each writes. A convolution may take
        // in the operators after it that alone read its output: an activation, then a
        // sum with another tensor of its shape (the residual); a scale per channel may
        // take in such a sum.
        std::vector<bool> folded(count, false);
        std::vector<ops::Epilogue> epilogues(count);
        std::vector<int> outputs(count);
        residual_.assign(count, -1);
        for (std::size_t i = 0; i < count; ++i) {
            const Operator& op = g_.operators[i];
            epilogues[i] = epilogueOf(op.activation);
            outputs[i] = op.outputs[0];
            if (folded[i] || !(foldsActivation(op.kind) || isChannelScale(g_, op)))
                continue;
            std::size_t next = i + 1;
            auto soleNextReader = [&]() -> const Operator* {
                const int produced = outputs[i];
                if (produced == g_.output || readers_[produced] != 1 || next >= count)
                    return nullptr;
                const Operator& reader = g_.operators[next];
                return std::find(reader.inputs.begin(), reader.inputs.end(), produced) !=
                               reader.inputs.end()
                           ? &reader
                           : nullptr;
            };
            const Operator* act = foldsActivation(op.kind) ? soleNextReader() : nullptr;
            if (act) {
                if (act->kind == OpKind::relu) {
                    epilogues[i].min = std::max(epilogues[i].min, 0.0f);
                    folded[next] = true;
                } else if (act->kind == OpKind::hardSwish && !epilogues[i].hardSwish) {
                    epilogues[i].hardSwish = true;
                    folded[next] = true;
                }
                if (folded[next]) {
                    outputs[i] = act->outputs[0];
                    ++next;
                }
            }
            if (const Operator* sum = soleNextReader()) {
                if (sum->kind != OpKind::add || sum->inputs.size() != 2)
                    continue;
                const int other = sum->inputs[0] == outputs[i] ? sum->inputs[1] : sum->inputs[0];
                const auto& shape = g_.tensors[outputs[i]].shape;
                if (other < 0 || other == outputs[i] || g_.tensors[other].isConstant ||
                    g_.tensors[other].shape != shape ||
                    g_.tensors[sum->outputs[0]].shape != shape) {
                    continue;
                }
                const ops::Epilogue clamp = epilogueOf(sum->activation);
                epilogues[i].sumMin = clamp.min;
                epilogues[i].sumMax = clamp.max;
                residual_[i] = other;
                folded[next] = true;
                outputs[i] = sum->outputs[0];
            }
        }

        // The last step that reads each tensor, so that its buffer can go to another.
        std::vector<int> lastRead(g_.tensors.size(), -1);
        for (std::size_t i = 0; i < count; ++i) {
            if (folded[i])
                continue;
            for (int t : readsOf(i))
                lastRead[t] = static_cast<int>(i);
        }

        buffer_.assign(g_.tensors.size(), -1);
        buffer_[g_.input] = newBuffer(g_.tensors[g_.input].elementCount());
        for (std::size_t i = 0; i < count; ++i) {
            if (folded[i])
                continue;
            const Operator& op = g_.operators[i];
            const int out = outputs[i];
            buffer_[out] = out == g_.output ? newBuffer(g_.tensors[out].elementCount())
                                            : takeBuffer(g_.tensors[out].elementCount());
            step_ = i;
            addStep(op, out, epilogues[i]);
            for (int t : readsOf(i)) {
                if (t >= 0 && !g_.tensors[t].isConstant && t != g_.input && t != g_.output &&
                    lastRead[t] == static_cast<int>(i) && buffer_[t] >= 0) {
                    free_.push_back(buffer_[t]);
                }
            }
        }
        for (auto [id, size] : sizes_)
            r_.buffers_[id].assign(size, 0.0f);
        r_.input_ = std::span<float>(r_.buffers_[buffer_[g_.input]])
                        .first(g_.tensors[g_.input].elementCount());
        r_.output_ = std::span<float>(r_.buffers_[buffer_[g_.output]])
                         .first(g_.tensors[g_.output].elementCount());
    }

  private:
    // The tensors that step i reads: its operator's inputs and the residual it adds.
    std::vector<int> readsOf(std::size_t i) const {
        std::vector<int> reads;
        for (int t : g_.operators[i].inputs)
            if (t >= 0)
                reads.push_back(t);
        if (residual_[i] >= 0)
            reads.push_back(residual_[i]);
        return reads;
    }

    static bool foldsActivation(OpKind kind) {
        return kind == OpKind::conv2d || kind == OpKind::depthwiseConv2d;
    }

    int newBuffer(std::size_t elements) {
        r_.buffers_.emplace_back();
        const int id = static_cast<int>(r_.buffers_.size() - 1);
        sizes_[id] = elements;
        return id;
    }

    // The smallest free buffer that holds `elements`, else the largest free one grown,
    // else a new one. Every buffer is sized before any step keeps a pointer into it.
    int takeBuffer(std::size_t elements) {
        if (free_.empty())
            return newBuffer(elements);
        auto best = free_.end();
        for (auto it = free_.begin(); it != free_.end(); ++it) {
            const std::size_t size = sizes_[*it];
            if (size >= elements && (best == free_.end() || size < sizes_[*best]))
                best = it;
        }
        if (best == free_.end()) {
            best = std::max_element(free_.begin(), free_.end(),
                                    [&](int a, int b) { return sizes_[a] < sizes_[b]; });
        }
        const int id = *best;
        free_.erase(best);
        sizes_[id] = std::max(sizes_[id], elements);
        return id;
    }

    // Where a tensor's values are when the steps run: resolved after planning, since
    // the buffers grow while the plan is made.
    struct Ref {
        KernelRunner* runner;
        const Tensor* tensor;
        int buffer;
        const float* get() const {
            return buffer < 0 ? tensor->constant.data() : runner->buffers_[buffer].data();
        }
        float* mut() const { return runner->buffers_[buffer].data(); }
    };
    Ref ref(int t) const {
        return {&r_, &g_.tensors[t], g_.tensors[t].isConstant ? -1 : buffer_[t]};
    }

    // The residual of the step being planned, or none.
    std::optional<Ref> residualRef() const {
        if (residual_[step_] < 0)
            return std::nullopt;
        return ref(residual_[step_]);
    }

    void addStep(const Operator& op, int out, const ops::Epilogue& e) {
        switch (op.kind) {
            case OpKind::conv2d:
                return convolution(op, out, e);
            case OpKind::depthwiseConv2d:
                return depthwise(op, out, e);
            case OpKind::averagePool2d:
                return averagePool(op, out, e);
            case OpKind::mean: {
                const Shape4 in = shape4(g_.tensors[op.inputs[0]]);
                Ref x = ref(op.inputs[0]), y = ref(out);
                return push([=] {
                    for (int n = 0; n < in.n; ++n) {
                        const std::size_t pixels = static_cast<std::size_t>(in.h) * in.w;
                        ops::meanOfPixels(x.get() + n * pixels * in.c, y.mut() + n * in.c, pixels,
                                          in.c, e);
                    }
                });
            }
            case OpKind::hardSwish: {
                ops::Epilogue swish = e;
                swish.hardSwish = true;
                return unary(op, out, [swish](const float* x, float* y, std::size_t n) {
                    ops::applyEpilogue(x, y, n, swish);
                });
            }
            case OpKind::relu: {
                ops::Epilogue relu = e;
                relu.min = std::max(relu.min, 0.0f);
                return unary(op, out, [relu](const float* x, float* y, std::size_t n) {
                    ops::applyEpilogue(x, y, n, relu);
                });
            }
            case OpKind::logistic:
                return unary(op, out, [](const float* x, float* y, std::size_t n) {
                    ops::logistic(x, y, n);
                });
            case OpKind::mul:
            case OpKind::add:
                return binary(op, out, e);
            case OpKind::resizeBilinear:
                return resize(op, out);
            case OpKind::transposeConvBias:
                return transposeConvolution(op, out);
        }
    }

    void push(std::function<void()> step) { r_.steps_.push_back(std::move(step)); }

    template <typename F>
    void unary(const Operator& op, int out, F f) {
        const std::size_t n = g_.tensors[out].elementCount();
        Ref x = ref(op.inputs[0]), y = ref(out);
        push([=] { f(x.get(), y.mut(), n); });
    }

    const float* biasOf(const Operator& op) const {
        return op.inputs.size() > 2 && op.inputs[2] >= 0 ? g_.tensors[op.inputs[2]].constant.data()
                                                         : nullptr;
    }

    std::span<const float> biasSpan(const Operator& op, int channels) const {
        const float* b = biasOf(op);
        return b ? std::span<const float>(b, static_cast<std::size_t>(channels))
                 : std::span<const float>{};
    }

    int newWeights(std::span<const float> w, std::span<const float> bias, int columns, int depth) {
        r_.weights_.emplace_back(w, bias, columns, depth);
        return static_cast<int>(r_.weights_.size() - 1);
    }

    int newScratch(std::size_t elements) {
        r_.scratch_.emplace_back(elements, 0.0f);
        return static_cast<int>(r_.scratch_.size() - 1);
    }

    void convolution(const Operator& op, int out, const ops::Epilogue& e) {
        const Shape4 in = shape4(g_.tensors[op.inputs[0]]);
        const Shape4 k = shape4(g_.tensors[op.inputs[1]]);  // [Cout, KH, KW, Cin]
        const Shape4 o = shape4(g_.tensors[out]);
        const int depth = k.h * k.w * k.c;
        const int wid =
            newWeights(g_.tensors[op.inputs[1]].constant, biasSpan(op, k.n), k.n, depth);
        Ref x = ref(op.inputs[0]), y = ref(out);
        const std::optional<Ref> residual = residualRef();
        KernelRunner* runner = &r_;
        // The epilogue with the residual from output value `offset` on.
        auto withResidual = [residual, e](std::size_t offset) {
            ops::Epilogue with = e;
            if (residual)
                with.residual = residual->get() + offset;
            return with;
        };
        if (k.h == 1 && k.w == 1 && op.strideH == 1 && op.strideW == 1) {
            // Every pixel a row of the product.
            const std::size_t rows = in.pixels();
            push([=] {
                ops::matrixProduct(x.get(), rows, in.c, runner->weights_[wid], y.mut(), o.c,
                                   withResidual(0));
            });
            return;
        }
        // One output row at a time, the windows on the picture's edges gathered.
        ops::DepthwiseShape window;
        window.inHeight = in.h, window.inWidth = in.w, window.channels = in.c;
        window.outHeight = o.h, window.outWidth = o.w;
        window.kernelHeight = k.h, window.kernelWidth = k.w;
        window.strideH = op.strideH, window.strideW = op.strideW;
        window.dilationH = op.dilationH, window.dilationW = op.dilationW;
        if (op.padding == Padding::same) {
            window.padTop = samePaddingBefore(in.h, k.h, op.strideH, op.dilationH);
            window.padLeft = samePaddingBefore(in.w, k.w, op.strideW, op.dilationW);
        }
        const int sid = newScratch(static_cast<std::size_t>(o.w) * depth);
        push([=] {
            float* rows = runner->scratch_[sid].data();
            for (int n = 0; n < o.n; ++n) {
                const float* src = x.get() + static_cast<std::size_t>(n) * in.h * in.w * in.c;
                float* dst = y.mut() + static_cast<std::size_t>(n) * o.h * o.w * o.c;
                for (int oy = 0; oy < o.h; ++oy) {
                    const std::size_t offset = (static_cast<std::size_t>(n) * o.h + oy) * o.w * o.c;
                    ops::convolutionRow(src, window, oy, runner->weights_[wid],
                                        dst + static_cast<std::size_t>(oy) * o.w * o.c, o.c, rows,
                                        withResidual(offset));
                }
            }
        });
    }

    void depthwise(const Operator& op, int out, const ops::Epilogue& e) {
        if (op.depthMultiplier != 1)
            throw Unsupported{"DEPTHWISE_CONV_2D with a multiplier of " +
                              std::to_string(op.depthMultiplier)};
        const Shape4 in = shape4(g_.tensors[op.inputs[0]]);
        const Shape4 k = shape4(g_.tensors[op.inputs[1]]);  // [1, KH, KW, C]
        const Shape4 o = shape4(g_.tensors[out]);
        ops::DepthwiseShape s;
        s.inHeight = in.h, s.inWidth = in.w, s.channels = in.c;
        s.outHeight = o.h, s.outWidth = o.w;
        s.kernelHeight = k.h, s.kernelWidth = k.w;
        s.strideH = op.strideH, s.strideW = op.strideW;
        s.dilationH = op.dilationH, s.dilationW = op.dilationW;
        if (op.padding == Padding::same) {
            s.padTop = samePaddingBefore(in.h, k.h, op.strideH, op.dilationH);
            s.padLeft = samePaddingBefore(in.w, k.w, op.strideW, op.dilationW);
        }
        const float* weights = g_.tensors[op.inputs[1]].constant.data();
        const float* bias = biasOf(op);
        Ref x = ref(op.inputs[0]), y = ref(out);
        const std::optional<Ref> residual = residualRef();
        push([=] {
            for (int n = 0; n < in.n; ++n) {
                const std::size_t offset = n * static_cast<std::size_t>(o.h) * o.w * o.c;
                ops::Epilogue with = e;
                if (residual)
                    with.residual = residual->get() + offset;
                ops::depthwiseConvolution(
                    x.get() + n * static_cast<std::size_t>(in.h) * in.w * in.c, weights, bias,
                    y.mut() + offset, s, with);
            }
        });
    }

    // Average over the window's samples inside the picture (padding not counted); a
    // window over the whole picture is the mean of its pixels.
    void averagePool(const Operator& op, int out, const ops::Epilogue& e) {
        const Shape4 in = shape4(g_.tensors[op.inputs[0]]);
        const Shape4 o = shape4(g_.tensors[out]);
        Ref x = ref(op.inputs[0]), y = ref(out);
        const int padTop =
            op.padding == Padding::same ? samePaddingBefore(in.h, op.filterH, op.strideH, 1) : 0;
        const int padLeft =
            op.padding == Padding::same ? samePaddingBefore(in.w, op.filterW, op.strideW, 1) : 0;
        if (o.h == 1 && o.w == 1 && padTop == 0 && padLeft == 0 && op.filterH >= in.h &&
            op.filterW >= in.w) {
            push([=] {
                const std::size_t pixels = static_cast<std::size_t>(in.h) * in.w;
                for (int n = 0; n < in.n; ++n)
                    ops::meanOfPixels(x.get() + n * pixels * in.c, y.mut() + n * in.c, pixels, in.c,
                                      e);
            });
            return;
        }
        const Operator window = op;
        push([=] {
            const float* src = x.get();
            float* dst = y.mut();
            std::size_t k = 0;
            for (int n = 0; n < o.n; ++n)
                for (int oy = 0; oy < o.h; ++oy)
                    for (int ox = 0; ox < o.w; ++ox)
                        for (int c = 0; c < o.c; ++c) {
                            float sum = 0;
                            int samples = 0;
                            for (int ky = 0; ky < window.filterH; ++ky) {
                                const int iy = oy * window.strideH - padTop + ky;
                                if (iy < 0 || iy >= in.h)
                                    continue;
                                for (int kx = 0; kx < window.filterW; ++kx) {
                                    const int ix = ox * window.strideW - padLeft + kx;
                                    if (ix < 0 || ix >= in.w)
                                        continue;
                                    sum += src[((static_cast<std::size_t>(n) * in.h + iy) * in.w +
                                                ix) *
                                                   in.c +
                                               c];
                                    ++samples;
                                }
                            }
                            dst[k++] = clampScalar(samples > 0 ? sum / samples : 0.0f, e);
                        }
        });
    }

    void binary(const Operator& op, int out, const ops::Epilogue& e) {
        const auto sa = padded(g_.tensors[op.inputs[0]].shape);
        const auto sb = padded(g_.tensors[op.inputs[1]].shape);
        const auto so = padded(g_.tensors[out].shape);
        const bool isMul = op.kind == OpKind::mul;
        const std::size_t n = g_.tensors[out].elementCount();
        Ref a = ref(op.inputs[0]), b = ref(op.inputs[1]), y = ref(out);
        if (sa == so && sb == so) {
            push([=] {
                if (isMul) {
                    ops::multiply(a.get(), b.get(), y.mut(), n, e);
                } else {
                    ops::add(a.get(), b.get(), y.mut(), n, e);
                }
            });
            return;
        }
        // A full tensor times one value per channel (the squeeze-and-excite scale),
        // perhaps with a sum folded in.
        if (isChannelScale(g_, op)) {
            const Ref full = sa == so ? a : b, scale = sa == so ? b : a;
            const std::size_t pixels = static_cast<std::size_t>(so[0]) * so[1] * so[2];
            const std::size_t channels = static_cast<std::size_t>(so[3]);
            const std::optional<Ref> residual = residualRef();
            push([=] {
                ops::Epilogue with = e;
                if (residual)
                    with.residual = residual->get();
                ops::scaleChannels(full.get(), scale.get(), y.mut(), pixels, channels, with);
            });
            return;
        }
        push([=] {
            if (isMul) {
                broadcastEach(sa, a.get(), sb, b.get(), so, y.mut(),
                              [&](float p, float q) { return clampScalar(p * q, e); });
            } else {
                broadcastEach(sa, a.get(), sb, b.get(), so, y.mut(),
                              [&](float p, float q) { return clampScalar(p + q, e); });
            }
        });
    }

    void resize(const Operator& op, int out) {
        const Shape4 in = shape4(g_.tensors[op.inputs[0]]);
        const Shape4 o = shape4(g_.tensors[out]);
        if ((in.h <= 0 || in.w <= 0) && o.pixels() > 0)
            throw Unsupported{"RESIZE_BILINEAR of an empty picture"};
        auto scaleOf = [&](int inSize, int outSize) {
            if (op.alignCorners && outSize > 1)
                return static_cast<float>(inSize - 1) / static_cast<float>(outSize - 1);
            return static_cast<float>(inSize) / static_cast<float>(outSize);
        };
        ops::ResizeShape s;
        s.inHeight = in.h, s.inWidth = in.w, s.channels = in.c;
        s.outHeight = o.h, s.outWidth = o.w;
        s.scaleY = scaleOf(in.h, o.h), s.scaleX = scaleOf(in.w, o.w);
        s.halfPixelCenters = op.halfPixelCenters;
        Ref x = ref(op.inputs[0]), y = ref(out);
        push([=] {
            for (int n = 0; n < in.n; ++n)
                ops::resizeBilinear(x.get() + n * static_cast<std::size_t>(in.h) * in.w * in.c,
                                    y.mut() + n * static_cast<std::size_t>(o.h) * o.w * o.c, s);
        });
    }

    // Every input pixel's contributions to its KH x KW output pixels are one row of a
    // product with Cin-deep weights; the rows of one input row at a time are then added
    // into the output, which starts as the bias.
    void transposeConvolution(const Operator& op, int out) {
        const Shape4 in = shape4(g_.tensors[op.inputs[0]]);
        const Shape4 k = shape4(g_.tensors[op.inputs[1]]);  // [Cout, KH, KW, Cin]
        const Shape4 o = shape4(g_.tensors[out]);
        const int columns = k.h * k.w * k.n;  // (ky, kx, oc)
        const auto& w = g_.tensors[op.inputs[1]].constant;
        std::vector<float> reordered(static_cast<std::size_t>(columns) * k.c);
        for (int oc = 0; oc < k.n; ++oc)
            for (int ky = 0; ky < k.h; ++ky)
                for (int kx = 0; kx < k.w; ++kx)
                    for (int ic = 0; ic < k.c; ++ic) {
                        const std::size_t column =
                            (static_cast<std::size_t>(ky) * k.w + kx) * k.n + oc;
                        reordered[column * k.c + ic] =
                            w[((static_cast<std::size_t>(oc) * k.h + ky) * k.w + kx) * k.c + ic];
                    }
        const int padTop = ((in.h - 1) * op.strideH + k.h - o.h) / 2;
        const int padLeft = ((in.w - 1) * op.strideW + k.w - o.w) / 2;
        const float* bias = biasOf(op);
        Ref x = ref(op.inputs[0]), y = ref(out);
        KernelRunner* runner = &r_;
        if (op.strideH == k.h && op.strideW == k.w && padTop == 0 && padLeft == 0 &&
            o.h == in.h * k.h && o.w == in.w * k.w) {
            // Windows side by side (the networks' last step): filter row ky of input row
            // iy lands whole on output row iy * KH + ky, input pixel ix's KW x Cout values
            // side by side, so one product per filter row writes the output in place,
            // the bias in its columns.
            const std::size_t rowColumns = static_cast<std::size_t>(k.w) * k.n;
            std::vector<float> rowBias(rowColumns);
            for (std::size_t j = 0; j < rowColumns; ++j)
                rowBias[j] = bias ? bias[j % k.n] : 0.0f;
            std::vector<int> rows;
            for (int ky = 0; ky < k.h; ++ky) {
                const std::span<const float> part(reordered.data() + ky * rowColumns * k.c,
                                                  rowColumns * k.c);
                rows.push_back(newWeights(part, rowBias, static_cast<int>(rowColumns), k.c));
            }
            push([=] {
                const std::size_t inRow = static_cast<std::size_t>(in.w) * in.c;
                const std::size_t outRow = static_cast<std::size_t>(o.w) * o.c;
                for (int n = 0; n < in.n; ++n)
                    for (int iy = 0; iy < in.h; ++iy) {
                        const float* src =
                            x.get() + (static_cast<std::size_t>(n) * in.h + iy) * inRow;
                        for (int ky = 0; ky < k.h; ++ky) {
                            float* dst =
                                y.mut() +
                                (static_cast<std::size_t>(n) * o.h + iy * k.h + ky) * outRow;
                            ops::matrixProduct(src, in.w, in.c, runner->weights_[rows[ky]], dst,
                                               rowColumns, ops::Epilogue{});
                        }
                    }
            });
            return;
        }
        const int wid = newWeights(reordered, {}, columns, k.c);
        const int sid = newScratch(static_cast<std::size_t>(in.w) * columns);
        const TransposeShape shape{in.h, in.w, in.c,       o.h,        o.w,    o.c,
                                   k.h,  k.w,  op.strideH, op.strideW, padTop, padLeft};
        push([=] {
            float* contributions = runner->scratch_[sid].data();
            for (int n = 0; n < in.n; ++n) {
                const float* src = x.get() + static_cast<std::size_t>(n) * in.h * in.w * in.c;
                float* dst = y.mut() + static_cast<std::size_t>(n) * o.h * o.w * o.c;
                transposedConvolution(src, runner->weights_[wid], bias, contributions, dst, shape);
            }
        });
    }

    KernelRunner& r_;
    const Graph& g_;
    std::vector<int> readers_;
    std::vector<int> residual_;  // per operator: the tensor its step adds, or -1
    std::size_t step_ = 0;       // the operator whose step is being planned
    std::vector<int> buffer_;    // per tensor
    std::vector<int> free_;
    std::map<int, std::size_t> sizes_;
};

KernelRunner::KernelRunner(Key, Graph graph) : graph_(std::move(graph)) {}

Result<std::unique_ptr<KernelRunner>> KernelRunner::create(Graph graph) {
    if (!ops::kernelsSupported())
        return Failure{"this processor lacks AVX2 and FMA"};
    auto runner = std::make_unique<KernelRunner>(Key{}, std::move(graph));
    try {
        KernelPlanner(*runner).plan();
    } catch (const Unsupported& u) {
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
