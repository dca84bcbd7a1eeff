// The steps of the convolutions on our kernels: a convolution as a matrix product (its
// pixels the rows, or one output row at a time over the picture's windows), the depthwise
// convolution, and the transposed convolution through a product per input row.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engines/segmentation/runners/kernel_planner.h"

namespace engines::segmentation {

namespace {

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

void KernelPlanner::convolution(const Operator& op, int out, const ops::Epilogue& e) {
    const Shape4 in = shape4(g_.tensors[op.inputs[0]]);
    const Shape4 k = shape4(g_.tensors[op.inputs[1]]);  // [Cout, KH, KW, Cin]
    const Shape4 o = shape4(g_.tensors[out]);
    const int depth = k.h * k.w * k.c;
    const int wid = newWeights(g_.tensors[op.inputs[1]].constant, biasSpan(op, k.n), k.n, depth);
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

void KernelPlanner::depthwise(const Operator& op, int out, const ops::Epilogue& e) {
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
            ops::depthwiseConvolution(x.get() + n * static_cast<std::size_t>(in.h) * in.w * in.c,
                                      weights, bias, y.mut() + offset, s, with);
        }
    });
}

void KernelPlanner::transposeConvolution(const Operator& op, int out) {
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
                    const std::size_t column = (static_cast<std::size_t>(ky) * k.w + kx) * k.n + oc;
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
                    const float* src = x.get() + (static_cast<std::size_t>(n) * in.h + iy) * inRow;
                    for (int ky = 0; ky < k.h; ++ky) {
                        float* dst =
                            y.mut() + (static_cast<std::size_t>(n) * o.h + iy * k.h + ky) * outRow;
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

}  // namespace engines::segmentation
