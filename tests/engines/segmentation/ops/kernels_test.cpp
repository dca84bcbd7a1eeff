// The AVX2/FMA kernels against plain loops on tables of shapes: sizes that are not
// multiples of the kernels' tiles (6 rows, 16 or 8 columns, 8 lanes), edges and padding.
#include "engines/segmentation/ops/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace ops = engines::segmentation::ops;

namespace {

#define SKIP_WITHOUT_KERNELS()    \
    if (!ops::kernelsSupported()) \
    GTEST_SKIP() << "this processor lacks AVX2 and FMA"

std::vector<float> randomValues(std::size_t n, unsigned seed, float lo = -2.0f, float hi = 2.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float& x : v)
        x = d(rng);
    return v;
}

float plainEpilogue(double v, const ops::Epilogue& e) {
    float x = std::min(e.max, std::max(e.min, static_cast<float>(v)));
    if (e.hardSwish)
        x = x * std::min(std::max(x + 3.0f, 0.0f), 6.0f) / 6.0f;
    return x;
}

ops::Epilogue relu6() {
    return {0.0f, 6.0f, false};
}
ops::Epilogue hardSwish() {
    ops::Epilogue e;
    e.hardSwish = true;
    return e;
}

// |actual - expected| within float rounding of a sum whose terms add up to `magnitude`.
void expectClose(float actual, double expected, double magnitude, const std::string& where) {
    EXPECT_NEAR(actual, expected, 2e-6 * magnitude + 1e-6) << where;
}

// "(a, b, c)" for a failure's message.
std::string where(std::size_t a, std::size_t b, std::size_t c) {
    std::ostringstream text;
    text << '(' << a << ", " << b << ", " << c << ')';
    return text.str();
}

struct ProductCase {
    std::size_t rows;
    int depth, columns;
    std::size_t padding;  // extra floats between rows of a and of c
    bool bias;
    ops::Epilogue epilogue;
};

class MatrixProduct : public ::testing::TestWithParam<ProductCase> {};

TEST_P(MatrixProduct, MatchesPlainLoop) {
    SKIP_WITHOUT_KERNELS();
    const ProductCase& p = GetParam();
    const std::size_t aStride = p.depth + p.padding, cStride = p.columns + p.padding;
    const auto a = randomValues(p.rows * aStride, 1);
    const auto w = randomValues(static_cast<std::size_t>(p.columns) * p.depth, 2);
    const auto bias = p.bias ? randomValues(p.columns, 3) : std::vector<float>{};
    const ops::PackedWeights packed(w, bias, p.columns, p.depth);
    const float sentinel = 1234.5f;
    std::vector<float> c(p.rows * cStride, sentinel);
    ops::matrixProduct(a.data(), p.rows, aStride, packed, c.data(), cStride, p.epilogue);
    for (std::size_t r = 0; r < p.rows; ++r) {
        for (int j = 0; j < p.columns; ++j) {
            double sum = p.bias ? bias[j] : 0.0, magnitude = std::abs(sum);
            for (int d = 0; d < p.depth; ++d) {
                const double term =
                    double{a[r * aStride + d]} * w[static_cast<std::size_t>(j) * p.depth + d];
                sum += term;
                magnitude += std::abs(term);
            }
            expectClose(c[r * cStride + j], plainEpilogue(sum, p.epilogue), magnitude,
                        where(r, j, 0));
        }
        // Nothing written between rows.
        for (std::size_t j = p.columns; j < cStride; ++j)
            EXPECT_EQ(c[r * cStride + j], sentinel) << "row " << r << " padding " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, MatrixProduct,
    ::testing::Values(
        ProductCase{1, 1, 1, 0, false, {}}, ProductCase{5, 3, 7, 1, true, {}},
        ProductCase{6, 16, 16, 0, true, {}}, ProductCase{7, 27, 16, 3, true, relu6()},
        ProductCase{13, 16, 24, 0, true, hardSwish()}, ProductCase{37, 72, 88, 5, true, {}},
        ProductCase{100, 128, 24, 0, true, relu6()}, ProductCase{2, 8, 9, 2, false, {}},
        ProductCase{11, 5, 33, 0, true, hardSwish()}, ProductCase{1, 96, 24, 0, true, relu6()},
        ProductCase{4097, 7, 4, 1, true, {}}, ProductCase{0, 16, 16, 0, true, {}}));

struct WindowCase {
    int inH, inW, channels, kernelH, kernelW, strideH, strideW, dilationH, dilationW;
    bool same;  // TensorFlow's SAME padding, else none
    bool bias;
    ops::Epilogue epilogue;
};

int outputSize(int in, int kernel, int stride, int dilation, bool same) {
    const int reach = (kernel - 1) * dilation + 1;
    return same ? (in + stride - 1) / stride : (in >= reach ? (in - reach) / stride + 1 : 0);
}

int padBefore(int in, int kernel, int stride, int dilation, bool same) {
    if (!same)
        return 0;
    const int out = (in + stride - 1) / stride;
    return std::max(0, (out - 1) * stride + (kernel - 1) * dilation + 1 - in) / 2;
}

ops::DepthwiseShape shapeOf(const WindowCase& w) {
    ops::DepthwiseShape s;
    s.inHeight = w.inH, s.inWidth = w.inW, s.channels = w.channels;
    s.kernelHeight = w.kernelH, s.kernelWidth = w.kernelW;
    s.strideH = w.strideH, s.strideW = w.strideW;
    s.dilationH = w.dilationH, s.dilationW = w.dilationW;
    s.outHeight = outputSize(w.inH, w.kernelH, w.strideH, w.dilationH, w.same);
    s.outWidth = outputSize(w.inW, w.kernelW, w.strideW, w.dilationW, w.same);
    s.padTop = padBefore(w.inH, w.kernelH, w.strideH, w.dilationH, w.same);
    s.padLeft = padBefore(w.inW, w.kernelW, w.strideW, w.dilationW, w.same);
    return s;
}

class Windows : public ::testing::TestWithParam<WindowCase> {};

TEST_P(Windows, DepthwiseConvolutionMatchesPlainLoop) {
    SKIP_WITHOUT_KERNELS();
    const WindowCase& w = GetParam();
    const ops::DepthwiseShape s = shapeOf(w);
    const std::size_t C = w.channels;
    const auto in = randomValues(static_cast<std::size_t>(w.inH) * w.inW * C, 4);
    const auto k = randomValues(static_cast<std::size_t>(w.kernelH) * w.kernelW * C, 5);
    const auto bias = randomValues(C, 6);
    const std::size_t outCount = static_cast<std::size_t>(s.outHeight) * s.outWidth * C;
    std::vector<float> out(outCount + 8, 1234.5f);
    ops::depthwiseConvolution(in.data(), k.data(), w.bias ? bias.data() : nullptr, out.data(), s,
                              w.epilogue);
    for (int oy = 0; oy < s.outHeight; ++oy)
        for (int ox = 0; ox < s.outWidth; ++ox)
            for (std::size_t c = 0; c < C; ++c) {
                double sum = w.bias ? bias[c] : 0.0, magnitude = std::abs(sum);
                for (int ky = 0; ky < w.kernelH; ++ky)
                    for (int kx = 0; kx < w.kernelW; ++kx) {
                        const int iy = oy * w.strideH - s.padTop + ky * w.dilationH;
                        const int ix = ox * w.strideW - s.padLeft + kx * w.dilationW;
                        if (iy < 0 || iy >= w.inH || ix < 0 || ix >= w.inW)
                            continue;
                        const double term =
                            double{in[(static_cast<std::size_t>(iy) * w.inW + ix) * C + c]} *
                            k[(static_cast<std::size_t>(ky) * w.kernelW + kx) * C + c];
                        sum += term;
                        magnitude += std::abs(term);
                    }
                expectClose(out[(static_cast<std::size_t>(oy) * s.outWidth + ox) * C + c],
                            plainEpilogue(sum, w.epilogue), magnitude, where(oy, ox, c));
            }
    for (std::size_t i = outCount; i < out.size(); ++i)
        EXPECT_EQ(out[i], 1234.5f) << "written past the end at " << i;
}

TEST_P(Windows, GatheredWindowsMatchPlainLoop) {
    SKIP_WITHOUT_KERNELS();
    const WindowCase& w = GetParam();
    const ops::DepthwiseShape s = shapeOf(w);
    const std::size_t C = w.channels;
    const std::size_t depth = static_cast<std::size_t>(w.kernelH) * w.kernelW * C;
    const auto in = randomValues(static_cast<std::size_t>(w.inH) * w.inW * C, 7);
    std::vector<float> rows(s.outWidth * depth + 8, 1234.5f);
    for (int oy = 0; oy < s.outHeight; ++oy) {
        ops::gatherWindows(in.data(), s, oy, 0, s.outWidth, rows.data());
        for (int ox = 0; ox < s.outWidth; ++ox)
            for (int ky = 0; ky < w.kernelH; ++ky)
                for (int kx = 0; kx < w.kernelW; ++kx)
                    for (std::size_t c = 0; c < C; ++c) {
                        const int iy = oy * w.strideH - s.padTop + ky * w.dilationH;
                        const int ix = ox * w.strideW - s.padLeft + kx * w.dilationW;
                        const bool inside = iy >= 0 && iy < w.inH && ix >= 0 && ix < w.inW;
                        const float expected =
                            inside ? in[(static_cast<std::size_t>(iy) * w.inW + ix) * C + c] : 0.0f;
                        ASSERT_EQ(rows[ox * depth +
                                       (static_cast<std::size_t>(ky) * w.kernelW + kx) * C + c],
                                  expected)
                            << "row " << oy << " pixel " << ox << " tap " << ky << "," << kx;
                    }
        for (std::size_t i = s.outWidth * depth; i < rows.size(); ++i)
            ASSERT_EQ(rows[i], 1234.5f) << "written past the end at " << i;
    }
}

TEST_P(Windows, ConvolutionRowsMatchPlainLoop) {
    SKIP_WITHOUT_KERNELS();
    const WindowCase& w = GetParam();
    const ops::DepthwiseShape s = shapeOf(w);
    const std::size_t C = w.channels;
    const int filters = 19;  // a panel of 16 and one of 8 with 3 columns
    const std::size_t depth = static_cast<std::size_t>(w.kernelH) * w.kernelW * C;
    const auto in = randomValues(static_cast<std::size_t>(w.inH) * w.inW * C, 14);
    const auto k = randomValues(filters * depth, 15);
    const auto bias = randomValues(filters, 16);
    const ops::PackedWeights packed(
        k, w.bias ? std::span<const float>(bias) : std::span<const float>{}, filters,
        static_cast<int>(depth));
    const std::size_t stride = filters + 2;  // two floats between pixels left alone
    std::vector<float> out(s.outWidth * stride, 1234.5f), scratch(s.outWidth * depth);
    for (int oy = 0; oy < s.outHeight; ++oy) {
        std::fill(out.begin(), out.end(), 1234.5f);
        ops::convolutionRow(in.data(), s, oy, packed, out.data(), stride, scratch.data(),
                            w.epilogue);
        for (int ox = 0; ox < s.outWidth; ++ox) {
            for (int j = 0; j < filters; ++j) {
                double sum = w.bias ? bias[j] : 0.0, magnitude = std::abs(sum);
                for (int ky = 0; ky < w.kernelH; ++ky)
                    for (int kx = 0; kx < w.kernelW; ++kx) {
                        const int iy = oy * w.strideH - s.padTop + ky * w.dilationH;
                        const int ix = ox * w.strideW - s.padLeft + kx * w.dilationW;
                        if (iy < 0 || iy >= w.inH || ix < 0 || ix >= w.inW)
                            continue;
                        for (std::size_t c = 0; c < C; ++c) {
                            const double term =
                                double{in[(static_cast<std::size_t>(iy) * w.inW + ix) * C + c]} *
                                k[j * depth + (static_cast<std::size_t>(ky) * w.kernelW + kx) * C +
                                  c];
                            sum += term;
                            magnitude += std::abs(term);
                        }
                    }
                expectClose(out[ox * stride + j], plainEpilogue(sum, w.epilogue), magnitude,
                            where(oy, ox, j));
            }
            EXPECT_EQ(out[ox * stride + filters], 1234.5f);
            EXPECT_EQ(out[ox * stride + filters + 1], 1234.5f);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Windows,
    ::testing::Values(WindowCase{5, 7, 3, 3, 3, 1, 1, 1, 1, true, true, {}},
                      WindowCase{9, 16, 16, 3, 3, 2, 2, 1, 1, true, true, relu6()},
                      WindowCase{8, 9, 24, 5, 5, 2, 2, 1, 1, true, false, hardSwish()},
                      WindowCase{6, 11, 13, 3, 3, 1, 1, 1, 1, true, true, {}},
                      WindowCase{10, 10, 40, 5, 5, 1, 1, 1, 1, true, true, relu6()},
                      WindowCase{7, 12, 72, 3, 3, 2, 1, 2, 2, true, true, {}},
                      WindowCase{3, 3, 88, 5, 5, 1, 1, 1, 1, true, true, {}},
                      WindowCase{9, 13, 20, 3, 3, 1, 1, 1, 1, false, true, {}},
                      WindowCase{4, 30, 8, 3, 5, 1, 3, 1, 1, false, true, relu6()},
                      WindowCase{1, 1, 9, 3, 3, 1, 1, 1, 1, true, true, {}},
                      WindowCase{12, 17, 5, 3, 3, 2, 2, 1, 1, true, true, hardSwish()},
                      WindowCase{16, 16, 128, 5, 5, 1, 1, 1, 1, true, true, {}}));

class Elementwise : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Elementwise, EpiloguesAndArithmeticMatchPlainLoops) {
    SKIP_WITHOUT_KERNELS();
    const std::size_t n = GetParam();
    const auto a = randomValues(n + 1, 8, -8.0f, 8.0f), b = randomValues(n + 1, 9, -8.0f, 8.0f);
    for (const ops::Epilogue& e :
         {ops::Epilogue{}, relu6(), hardSwish(), ops::Epilogue{-1, 2, true}}) {
        std::vector<float> out(n + 1, 1234.5f), sum(n + 1, 1234.5f), product(n + 1, 1234.5f);
        ops::applyEpilogue(a.data(), out.data(), n, e);
        ops::add(a.data(), b.data(), sum.data(), n, e);
        ops::multiply(a.data(), b.data(), product.data(), n, e);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_NEAR(out[i], plainEpilogue(a[i], e), 1e-6) << i;
            EXPECT_NEAR(sum[i], plainEpilogue(double{a[i]} + b[i], e), 1e-5) << i;
            EXPECT_NEAR(product[i], plainEpilogue(double{a[i]} * b[i], e), 1e-5) << i;
        }
        EXPECT_EQ(out[n], 1234.5f);
        EXPECT_EQ(sum[n], 1234.5f);
        EXPECT_EQ(product[n], 1234.5f);
    }
}

TEST_P(Elementwise, LogisticMatchesExpOverTheWholeRange) {
    SKIP_WITHOUT_KERNELS();
    const std::size_t n = GetParam();
    auto x = randomValues(n + 1, 10, -30.0f, 30.0f);
    // The far ends and zero, where the formula changes sides.
    const float special[] = {-1000.0f, -88.0f, -87.5f, 0.0f, -0.0f, 1e-8f, 20.0f, 1000.0f};
    for (std::size_t i = 0; i < n && i < std::size(special); ++i)
        x[i] = special[i];
    std::vector<float> y(n + 1, 1234.5f);
    ops::logistic(x.data(), y.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
        const double expected = 1.0 / (1.0 + std::exp(-double{x[i]}));
        EXPECT_NEAR(y[i], expected, 2e-7 + 2e-6 * expected) << "at " << x[i];
        EXPECT_GE(y[i], 0.0f);
        EXPECT_LE(y[i], 1.0f);
    }
    EXPECT_EQ(y[n], 1234.5f);
}

TEST_P(Elementwise, LogisticAndEpiloguesKeepNaN) {
    SKIP_WITHOUT_KERNELS();
    const std::size_t n = GetParam();
    std::vector<float> x(n, std::nanf("")), y(n, 0.0f);
    ops::logistic(x.data(), y.data(), n);
    for (float v : y)
        EXPECT_TRUE(std::isnan(v));
    ops::applyEpilogue(x.data(), y.data(), n, relu6());
    for (float v : y)
        EXPECT_TRUE(std::isnan(v));
}

INSTANTIATE_TEST_SUITE_P(Counts, Elementwise, ::testing::Values(1, 7, 8, 9, 31, 100));

struct ChannelCase {
    std::size_t pixels, channels;
};

class PerChannel : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(PerChannel, ScaleAndMeanMatchPlainLoops) {
    SKIP_WITHOUT_KERNELS();
    const auto [pixels, channels] = GetParam();
    const auto in = randomValues(pixels * channels, 11), scale = randomValues(channels, 12);
    std::vector<float> scaled(pixels * channels + 1, 1234.5f), mean(channels + 1, 1234.5f);
    ops::scaleChannels(in.data(), scale.data(), scaled.data(), pixels, channels, relu6());
    ops::meanOfPixels(in.data(), mean.data(), pixels, channels, ops::Epilogue{});
    for (std::size_t c = 0; c < channels; ++c) {
        double sum = 0;
        for (std::size_t p = 0; p < pixels; ++p) {
            sum += in[p * channels + c];
            EXPECT_NEAR(scaled[p * channels + c],
                        plainEpilogue(double{in[p * channels + c]} * scale[c], relu6()), 1e-6);
        }
        EXPECT_NEAR(mean[c], sum / pixels, 1e-5) << "channel " << c;
    }
    EXPECT_EQ(scaled[pixels * channels], 1234.5f);
    EXPECT_EQ(mean[channels], 1234.5f);
}

INSTANTIATE_TEST_SUITE_P(Shapes, PerChannel,
                         ::testing::Values(ChannelCase{1, 3}, ChannelCase{5, 16},
                                           ChannelCase{64, 17}, ChannelCase{7, 128},
                                           ChannelCase{4096, 24}, ChannelCase{3, 1}));

struct ResizeCase {
    int inH, inW, channels, outH, outW;
    bool alignCorners, halfPixelCenters;
};

class Resize : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(Resize, BilinearMatchesPlainLoop) {
    SKIP_WITHOUT_KERNELS();
    const ResizeCase& r = GetParam();
    auto scaleOf = [&](int in, int out) {
        return r.alignCorners && out > 1 ? (in - 1) / static_cast<float>(out - 1)
                                         : in / static_cast<float>(out);
    };
    ops::ResizeShape s;
    s.inHeight = r.inH, s.inWidth = r.inW, s.channels = r.channels;
    s.outHeight = r.outH, s.outWidth = r.outW;
    s.scaleY = scaleOf(r.inH, r.outH), s.scaleX = scaleOf(r.inW, r.outW);
    s.halfPixelCenters = r.halfPixelCenters;
    const std::size_t C = r.channels;
    const auto in = randomValues(static_cast<std::size_t>(r.inH) * r.inW * C, 13);
    const std::size_t count = static_cast<std::size_t>(r.outH) * r.outW * C;
    std::vector<float> out(count + 1, 1234.5f);
    ops::resizeBilinear(in.data(), out.data(), s);
    auto source = [&](int i, float scale) {
        return r.halfPixelCenters ? (i + 0.5f) * scale - 0.5f : i * scale;
    };
    for (int oy = 0; oy < r.outH; ++oy) {
        const float fy = source(oy, s.scaleY);
        const int y0 = static_cast<int>(std::floor(fy));
        const double ly = fy - y0;
        const int ya = std::clamp(y0, 0, r.inH - 1), yb = std::clamp(y0 + 1, 0, r.inH - 1);
        for (int ox = 0; ox < r.outW; ++ox) {
            const float fx = source(ox, s.scaleX);
            const int x0 = static_cast<int>(std::floor(fx));
            const double lx = fx - x0;
            const int xa = std::clamp(x0, 0, r.inW - 1), xb = std::clamp(x0 + 1, 0, r.inW - 1);
            for (std::size_t c = 0; c < C; ++c) {
                auto at = [&](int y, int x) {
                    return in[(static_cast<std::size_t>(y) * r.inW + x) * C + c];
                };
                const double top = at(ya, xa) * (1 - lx) + at(ya, xb) * lx;
                const double bottom = at(yb, xa) * (1 - lx) + at(yb, xb) * lx;
                EXPECT_NEAR(out[(static_cast<std::size_t>(oy) * r.outW + ox) * C + c],
                            top * (1 - ly) + bottom * ly, 1e-5)
                    << oy << ", " << ox << ", " << c;
            }
        }
    }
    EXPECT_EQ(out[count], 1234.5f);
}

INSTANTIATE_TEST_SUITE_P(Shapes, Resize,
                         ::testing::Values(ResizeCase{3, 5, 3, 7, 9, false, false},
                                           ResizeCase{9, 16, 128, 18, 32, false, true},
                                           ResizeCase{4, 4, 20, 8, 8, true, false},
                                           ResizeCase{5, 3, 13, 2, 7, false, true},
                                           ResizeCase{1, 1, 8, 3, 2, false, false}));

TEST(PackedWeights, RefusesWeightsOfTheWrongSize) {
    const std::vector<float> w(12), bias(3);
    EXPECT_NO_THROW(ops::PackedWeights(w, bias, 3, 4));
    EXPECT_NO_THROW(ops::PackedWeights(w, {}, 4, 3));
    EXPECT_THROW(ops::PackedWeights(w, bias, 4, 4), std::invalid_argument);
    EXPECT_THROW(ops::PackedWeights(w, bias, 4, 3), std::invalid_argument);
    EXPECT_THROW(ops::PackedWeights(w, bias, 0, 12), std::invalid_argument);
}

}  // namespace
