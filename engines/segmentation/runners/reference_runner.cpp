#include "engines/segmentation/runners/reference_runner.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace engines::segmentation {
namespace {

struct Shape4 {
    int n = 1, h = 1, w = 1, c = 1;
    std::size_t at(int in, int y, int x, int ch) const {
        return ((static_cast<std::size_t>(in) * h + y) * w + x) * c + ch;
    }
};

Shape4 shape4(const Tensor& t) {
    const auto& s = t.shape;
    if (s.size() == 4)
        return {s[0], s[1], s[2], s[3]};
    if (s.size() == 2)
        return {s[0], 1, 1, s[1]};
    throw std::logic_error("expected a 4-D tensor");
}

float activate(float v, Activation a) {
    switch (a) {
        case Activation::none:
            return v;
        case Activation::relu:
            return std::max(v, 0.0f);
        case Activation::relu6:
            return std::min(std::max(v, 0.0f), 6.0f);
    }
    return v;
}

struct Window {
    int padTop = 0, padLeft = 0;
};

Window windowOf(const Operator& op, const Shape4& in, int filterH, int filterW) {
    if (op.padding == Padding::valid)
        return {};
    return {samePaddingBefore(in.h, filterH, op.strideH, op.dilationH),
            samePaddingBefore(in.w, filterW, op.strideW, op.dilationW)};
}

void conv2d(const Operator& op, const Graph& g, const std::vector<std::vector<float>>& v,
            std::vector<float>& out) {
    const Shape4 in = shape4(g.tensors[op.inputs[0]]);
    const Shape4 w = shape4(g.tensors[op.inputs[1]]);  // [Cout, KH, KW, Cin]
    const Shape4 o = shape4(g.tensors[op.outputs[0]]);
    const auto& x = v[op.inputs[0]];
    const auto& k = g.tensors[op.inputs[1]].constant;
    const float* bias = op.inputs.size() > 2 && op.inputs[2] >= 0
                            ? g.tensors[op.inputs[2]].constant.data()
                            : nullptr;
    Window win = windowOf(op, in, w.h, w.w);
    for (int n = 0; n < o.n; ++n)
        for (int oy = 0; oy < o.h; ++oy)
            for (int ox = 0; ox < o.w; ++ox)
                for (int oc = 0; oc < o.c; ++oc) {
                    double sum = bias ? bias[oc] : 0.0;
                    for (int ky = 0; ky < w.h; ++ky) {
                        int iy = oy * op.strideH - win.padTop + ky * op.dilationH;
                        if (iy < 0 || iy >= in.h)
                            continue;
                        for (int kx = 0; kx < w.w; ++kx) {
                            int ix = ox * op.strideW - win.padLeft + kx * op.dilationW;
                            if (ix < 0 || ix >= in.w)
                                continue;
                            for (int ic = 0; ic < in.c; ++ic) {
                                sum += double{x[in.at(n, iy, ix, ic)]} * k[w.at(oc, ky, kx, ic)];
                            }
                        }
                    }
                    out[o.at(n, oy, ox, oc)] = activate(static_cast<float>(sum), op.activation);
                }
}

void depthwise(const Operator& op, const Graph& g, const std::vector<std::vector<float>>& v,
               std::vector<float>& out) {
    const Shape4 in = shape4(g.tensors[op.inputs[0]]);
    const Shape4 w = shape4(g.tensors[op.inputs[1]]);  // [1, KH, KW, Cout]
    const Shape4 o = shape4(g.tensors[op.outputs[0]]);
    const auto& x = v[op.inputs[0]];
    const auto& k = g.tensors[op.inputs[1]].constant;
    const float* bias = op.inputs.size() > 2 && op.inputs[2] >= 0
                            ? g.tensors[op.inputs[2]].constant.data()
                            : nullptr;
    Window win = windowOf(op, in, w.h, w.w);
    for (int n = 0; n < o.n; ++n)
        for (int oy = 0; oy < o.h; ++oy)
            for (int ox = 0; ox < o.w; ++ox)
                for (int oc = 0; oc < o.c; ++oc) {
                    int ic = oc / op.depthMultiplier;
                    double sum = bias ? bias[oc] : 0.0;
                    for (int ky = 0; ky < w.h; ++ky) {
                        int iy = oy * op.strideH - win.padTop + ky * op.dilationH;
                        if (iy < 0 || iy >= in.h)
                            continue;
                        for (int kx = 0; kx < w.w; ++kx) {
                            int ix = ox * op.strideW - win.padLeft + kx * op.dilationW;
                            if (ix < 0 || ix >= in.w)
                                continue;
                            sum += double{x[in.at(n, iy, ix, ic)]} * k[w.at(0, ky, kx, oc)];
                        }
                    }
                    out[o.at(n, oy, ox, oc)] = activate(static_cast<float>(sum), op.activation);
                }
}

// Average over the window's samples inside the picture (padding is not counted).
void averagePool(const Operator& op, const Graph& g, const std::vector<std::vector<float>>& v,
                 std::vector<float>& out) {
    const Shape4 in = shape4(g.tensors[op.inputs[0]]);
    const Shape4 o = shape4(g.tensors[op.outputs[0]]);
    const auto& x = v[op.inputs[0]];
    Window win = windowOf(op, in, op.filterH, op.filterW);
    for (int n = 0; n < o.n; ++n)
        for (int oy = 0; oy < o.h; ++oy)
            for (int ox = 0; ox < o.w; ++ox)
                for (int c = 0; c < o.c; ++c) {
                    double sum = 0;
                    int count = 0;
                    for (int ky = 0; ky < op.filterH; ++ky) {
                        int iy = oy * op.strideH - win.padTop + ky;
                        if (iy < 0 || iy >= in.h)
                            continue;
                        for (int kx = 0; kx < op.filterW; ++kx) {
                            int ix = ox * op.strideW - win.padLeft + kx;
                            if (ix < 0 || ix >= in.w)
                                continue;
                            sum += x[in.at(n, iy, ix, c)];
                            ++count;
                        }
                    }
                    float avg = count > 0 ? static_cast<float>(sum / count) : 0.0f;
                    out[o.at(n, oy, ox, c)] = activate(avg, op.activation);
                }
}

void mean(const Operator& op, const Graph& g, const std::vector<std::vector<float>>& v,
          std::vector<float>& out) {
    const Shape4 in = shape4(g.tensors[op.inputs[0]]);
    const auto& x = v[op.inputs[0]];
    for (int n = 0; n < in.n; ++n)
        for (int c = 0; c < in.c; ++c) {
            double sum = 0;
            for (int y = 0; y < in.h; ++y)
                for (int xx = 0; xx < in.w; ++xx)
                    sum += x[in.at(n, y, xx, c)];
            out[static_cast<std::size_t>(n) * in.c + c] =
                static_cast<float>(sum / (double{1.0} * in.h * in.w));
        }
}

// Numpy-style broadcasting of two tensors of rank up to 4.
template <typename F>
void binary(const Operator& op, const Graph& g, const std::vector<std::vector<float>>& v,
            std::vector<float>& out, F f) {
    auto padded = [](const std::vector<int>& s) {
        std::array<int, 4> r{1, 1, 1, 1};
        std::copy(s.begin(), s.end(), r.begin() + (4 - static_cast<long>(s.size())));
        return r;
    };
    auto sa = padded(g.tensors[op.inputs[0]].shape);
    auto sb = padded(g.tensors[op.inputs[1]].shape);
    auto so = padded(g.tensors[op.outputs[0]].shape);
    auto valuesOf = [&](int t) -> const std::vector<float>& {
        return g.tensors[t].isConstant ? g.tensors[t].constant : v[t];
    };
    const auto& a = valuesOf(op.inputs[0]);
    const auto& b = valuesOf(op.inputs[1]);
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
                for (i[3] = 0; i[3] < so[3]; ++i[3]) {
                    out[k++] = activate(f(a[index(sa, i)], b[index(sb, i)]), op.activation);
                }
}

void resizeBilinear(const Operator& op, const Graph& g, const std::vector<std::vector<float>>& v,
                    std::vector<float>& out) {
    const Shape4 in = shape4(g.tensors[op.inputs[0]]);
    const Shape4 o = shape4(g.tensors[op.outputs[0]]);
    const auto& x = v[op.inputs[0]];
    auto scaleOf = [&](int inSize, int outSize) {
        if (op.alignCorners && outSize > 1)
            return (inSize - 1) / static_cast<float>(outSize - 1);
        return inSize / static_cast<float>(outSize);
    };
    auto source = [&](int i, float scale) {
        return op.halfPixelCenters ? (i + 0.5f) * scale - 0.5f : i * scale;
    };
    float sy = scaleOf(in.h, o.h), sx = scaleOf(in.w, o.w);
    for (int n = 0; n < o.n; ++n)
        for (int oy = 0; oy < o.h; ++oy) {
            float fy = source(oy, sy);
            int y0 = static_cast<int>(std::floor(fy));
            float ly = fy - y0;
            int ya = std::clamp(y0, 0, in.h - 1), yb = std::clamp(y0 + 1, 0, in.h - 1);
            for (int ox = 0; ox < o.w; ++ox) {
                float fx = source(ox, sx);
                int x0 = static_cast<int>(std::floor(fx));
                float lx = fx - x0;
                int xa = std::clamp(x0, 0, in.w - 1), xb = std::clamp(x0 + 1, 0, in.w - 1);
                for (int c = 0; c < o.c; ++c) {
                    float top = x[in.at(n, ya, xa, c)] * (1 - lx) + x[in.at(n, ya, xb, c)] * lx;
                    float bottom = x[in.at(n, yb, xa, c)] * (1 - lx) + x[in.at(n, yb, xb, c)] * lx;
                    out[o.at(n, oy, ox, c)] = top * (1 - ly) + bottom * ly;
                }
            }
        }
}

// Transposed convolution with bias: every input sample spreads its kernel over the output.
void transposeConv(const Operator& op, const Graph& g, const std::vector<std::vector<float>>& v,
                   std::vector<float>& out) {
    const Shape4 in = shape4(g.tensors[op.inputs[0]]);
    const Shape4 w = shape4(g.tensors[op.inputs[1]]);  // [Cout, KH, KW, Cin]
    const Shape4 o = shape4(g.tensors[op.outputs[0]]);
    const auto& x = v[op.inputs[0]];
    const auto& k = g.tensors[op.inputs[1]].constant;
    const auto& bias = g.tensors[op.inputs[2]].constant;
    int padTop = ((in.h - 1) * op.strideH + w.h - o.h) / 2;
    int padLeft = ((in.w - 1) * op.strideW + w.w - o.w) / 2;
    std::vector<double> acc(out.size());
    for (int n = 0; n < o.n; ++n)
        for (int oy = 0; oy < o.h; ++oy)
            for (int ox = 0; ox < o.w; ++ox)
                for (int oc = 0; oc < o.c; ++oc)
                    acc[o.at(n, oy, ox, oc)] = bias[oc];
    for (int n = 0; n < in.n; ++n)
        for (int iy = 0; iy < in.h; ++iy)
            for (int ix = 0; ix < in.w; ++ix)
                for (int ky = 0; ky < w.h; ++ky) {
                    int oy = iy * op.strideH + ky - padTop;
                    if (oy < 0 || oy >= o.h)
                        continue;
                    for (int kx = 0; kx < w.w; ++kx) {
                        int ox = ix * op.strideW + kx - padLeft;
                        if (ox < 0 || ox >= o.w)
                            continue;
                        for (int oc = 0; oc < o.c; ++oc) {
                            double sum = 0;
                            for (int ic = 0; ic < in.c; ++ic) {
                                sum += double{x[in.at(n, iy, ix, ic)]} * k[w.at(oc, ky, kx, ic)];
                            }
                            acc[o.at(n, oy, ox, oc)] += sum;
                        }
                    }
                }
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(acc[i]);
}

}  // namespace

ReferenceRunner::ReferenceRunner(const Graph& graph)
    : graph_(graph), values_(graph.tensors.size()) {
    for (std::size_t i = 0; i < graph.tensors.size(); ++i) {
        if (graph.tensors[i].isConstant) {
            values_[i] = graph.tensors[i].constant;
        } else {
            values_[i].assign(graph.tensors[i].elementCount(), 0.0f);
        }
    }
}

std::vector<float> ReferenceRunner::run(std::span<const float> input) {
    auto& in = values_[graph_.input];
    if (input.size() != in.size())
        throw std::invalid_argument("input of the wrong size");
    std::copy(input.begin(), input.end(), in.begin());
    for (const Operator& op : graph_.operators) {
        auto& out = values_[op.outputs[0]];
        const auto& x = values_[op.inputs[0]];
        switch (op.kind) {
            case OpKind::conv2d:
                conv2d(op, graph_, values_, out);
                break;
            case OpKind::depthwiseConv2d:
                depthwise(op, graph_, values_, out);
                break;
            case OpKind::averagePool2d:
                averagePool(op, graph_, values_, out);
                break;
            case OpKind::mean:
                mean(op, graph_, values_, out);
                break;
            case OpKind::hardSwish:
                for (std::size_t i = 0; i < out.size(); ++i) {
                    out[i] = x[i] * std::min(std::max(x[i] + 3.0f, 0.0f), 6.0f) / 6.0f;
                }
                break;
            case OpKind::relu:
                for (std::size_t i = 0; i < out.size(); ++i)
                    out[i] = std::max(x[i], 0.0f);
                break;
            case OpKind::logistic:
                for (std::size_t i = 0; i < out.size(); ++i)
                    out[i] = 1.0f / (1.0f + std::exp(-x[i]));
                break;
            case OpKind::mul:
                binary(op, graph_, values_, out, [](float a, float b) { return a * b; });
                break;
            case OpKind::add:
                binary(op, graph_, values_, out, [](float a, float b) { return a + b; });
                break;
            case OpKind::resizeBilinear:
                resizeBilinear(op, graph_, values_, out);
                break;
            case OpKind::transposeConvBias:
                transposeConv(op, graph_, values_, out);
                break;
        }
    }
    return values_[graph_.output];
}

}  // namespace engines::segmentation
