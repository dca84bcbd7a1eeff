// Each operator's step on our kernels, chosen by its kind, and the steps of all but the
// convolutions (kernel_convolution_steps.cpp): activations, means and average pooling,
// sums and products (a scale per channel among them), bilinear resampling.
#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "engines/segmentation/runners/kernel_planner.h"

namespace engines::segmentation {

namespace {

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

float clampScalar(float v, const ops::Epilogue& e) {
    v = std::min(e.max, std::max(e.min, v));
    if (e.hardSwish)
        v = v * std::min(6.0f, std::max(0.0f, v + 3.0f)) * (1.0f / 6.0f);
    return v;
}

}  // namespace

template <typename F>
void KernelPlanner::unary(const Operator& op, int out, F f) {
    const std::size_t n = g_.tensors[out].elementCount();
    Ref x = ref(op.inputs[0]), y = ref(out);
    push([=] { f(x.get(), y.mut(), n); });
}

void KernelPlanner::addStep(const Operator& op, int out, const ops::Epilogue& e) {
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
                    ops::meanOfPixels(x.get() + n * pixels * in.c, y.mut() + n * in.c, pixels, in.c,
                                      e);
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
            return unary(op, out,
                         [](const float* x, float* y, std::size_t n) { ops::logistic(x, y, n); });
        case OpKind::mul:
        case OpKind::add:
            return binary(op, out, e);
        case OpKind::resizeBilinear:
            return resize(op, out);
        case OpKind::transposeConvBias:
            return transposeConvolution(op, out);
    }
}

void KernelPlanner::averagePool(const Operator& op, int out, const ops::Epilogue& e) {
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
                ops::meanOfPixels(x.get() + n * pixels * in.c, y.mut() + n * in.c, pixels, in.c, e);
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
                                sum += src[((static_cast<std::size_t>(n) * in.h + iy) * in.w + ix) *
                                               in.c +
                                           c];
                                ++samples;
                            }
                        }
                        dst[k++] = clampScalar(samples > 0 ? sum / samples : 0.0f, e);
                    }
    });
}

void KernelPlanner::binary(const Operator& op, int out, const ops::Epilogue& e) {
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

void KernelPlanner::resize(const Operator& op, int out) {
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

}  // namespace engines::segmentation
