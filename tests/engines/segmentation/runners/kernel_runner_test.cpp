// The runner on our own kernels against the plain reference implementation, on small
// graphs made here: every operator, the activations and sums it folds into a
// convolution and those it must not fold, buffers shared over time, and shapes off the
// kernels' tiles.
#include "engines/segmentation/runners/kernel_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>

#include "engines/segmentation/ops/kernels.h"
#include "engines/segmentation/runners/reference_runner.h"

namespace seg = engines::segmentation;

namespace {

class GraphBuilder {
  public:
    int tensor(std::vector<int> shape) {
        seg::Tensor t;
        t.shape = std::move(shape);
        graph_.tensors.push_back(std::move(t));
        return static_cast<int>(graph_.tensors.size() - 1);
    }

    int constant(std::vector<int> shape) {
        const int t = tensor(std::move(shape));
        seg::Tensor& c = graph_.tensors[t];
        c.isConstant = true;
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        c.constant.resize(c.elementCount());
        for (float& v : c.constant)
            v = d(rng_);
        return t;
    }

    int op(seg::OpKind kind, std::vector<int> inputs, std::vector<int> outShape,
           const std::function<void(seg::Operator&)>& options = {}) {
        seg::Operator o;
        o.kind = kind;
        o.inputs = std::move(inputs);
        o.outputs = {tensor(std::move(outShape))};
        if (options)
            options(o);
        graph_.operators.push_back(o);
        return o.outputs[0];
    }

    seg::Graph finish(int input, int output) {
        graph_.input = input;
        graph_.output = output;
        return std::move(graph_);
    }

  private:
    seg::Graph graph_;
    std::mt19937 rng_{42};
};

auto same(int stride, seg::Activation a = seg::Activation::none) {
    return [=](seg::Operator& o) {
        o.padding = seg::Padding::same;
        o.strideH = o.strideW = stride;
        o.activation = a;
    };
}

// The first layers of the networks: a strided 3 x 3 convolution of RGB with a fused
// clamp and a folded hard swish, a depthwise convolution with a folded RELU, a
// squeeze-and-excite scale and a residual sum. The first convolution's output has two
// readers, so the RELU after it stays a step of its own.
seg::Graph convolutionBlocks() {
    GraphBuilder b;
    const int in = b.tensor({1, 13, 11, 3});
    const int c1 = b.op(seg::OpKind::conv2d, {in, b.constant({10, 3, 3, 3}), b.constant({10})},
                        {1, 7, 6, 10}, same(2, seg::Activation::relu6));
    const int h1 = b.op(seg::OpKind::hardSwish, {c1}, {1, 7, 6, 10});
    const int c2 = b.op(seg::OpKind::conv2d, {h1, b.constant({21, 1, 1, 10}), b.constant({21})},
                        {1, 7, 6, 21}, same(1));
    const int r2 = b.op(seg::OpKind::relu, {c2}, {1, 7, 6, 21});
    const int d = b.op(seg::OpKind::depthwiseConv2d,
                       {r2, b.constant({1, 5, 5, 21}), b.constant({21})}, {1, 7, 6, 21}, same(1));
    const int dr = b.op(seg::OpKind::relu, {d}, {1, 7, 6, 21});
    const int m = b.op(seg::OpKind::mean, {dr}, {1, 1, 1, 21});
    const int f = b.op(seg::OpKind::conv2d, {m, b.constant({21, 1, 1, 21}), b.constant({21})},
                       {1, 1, 1, 21}, same(1));
    const int g = b.op(seg::OpKind::logistic, {f}, {1, 1, 1, 21});
    const int s = b.op(seg::OpKind::mul, {g, dr}, {1, 7, 6, 21});
    const int sum = b.op(seg::OpKind::add, {s, c2}, {1, 7, 6, 21});
    const int out = b.op(seg::OpKind::conv2d, {sum, b.constant({1, 1, 1, 21}), b.constant({1})},
                         {1, 7, 6, 1}, same(1));
    return b.finish(in, out);
}

// The decoder's operators: resizing (the three rules), pooling with a partial window,
// broadcasting against a constant, a 1 x 1 convolution with a stride, a dilated
// depthwise one without padding, and an overlapping transposed convolution.
seg::Graph decoderOperators() {
    GraphBuilder b;
    const int in = b.tensor({1, 9, 10, 12});
    const int up = b.op(seg::OpKind::resizeBilinear, {in}, {1, 17, 19, 12},
                        [](seg::Operator& o) { o.halfPixelCenters = true; });
    const int up2 = b.op(seg::OpKind::resizeBilinear, {up}, {1, 20, 21, 12},
                         [](seg::Operator& o) { o.alignCorners = true; });
    const int down = b.op(seg::OpKind::resizeBilinear, {up2}, {1, 9, 10, 12});
    const int pool = b.op(seg::OpKind::averagePool2d, {down}, {1, 5, 5, 12}, [](seg::Operator& o) {
        o.padding = seg::Padding::same;
        o.strideH = o.strideW = 2;
        o.filterH = o.filterW = 3;
    });
    const int shifted = b.op(seg::OpKind::add, {pool, b.constant({12})}, {1, 5, 5, 12},
                             [](seg::Operator& o) { o.activation = seg::Activation::relu; });
    const int rows = b.op(seg::OpKind::mul, {shifted, b.constant({1, 5, 1, 12})}, {1, 5, 5, 12});
    const int strided =
        b.op(seg::OpKind::conv2d, {in, b.constant({12, 1, 1, 12})}, {1, 5, 5, 12}, same(2));
    const int both = b.op(seg::OpKind::add, {rows, strided}, {1, 5, 5, 12});
    const int dilated = b.op(seg::OpKind::depthwiseConv2d, {both, b.constant({1, 2, 2, 12})},
                             {1, 3, 3, 12}, [](seg::Operator& o) {
                                 o.padding = seg::Padding::valid;
                                 o.dilationH = o.dilationW = 2;
                             });
    const int t =
        b.op(seg::OpKind::transposeConvBias, {dilated, b.constant({3, 3, 3, 12}), b.constant({3})},
             {1, 7, 7, 3}, [](seg::Operator& o) {
                 o.padding = seg::Padding::valid;
                 o.strideH = o.strideW = 2;
             });
    const int out = b.op(seg::OpKind::logistic, {t}, {1, 7, 7, 3});
    return b.finish(in, out);
}

// Sums of a convolution's output with another tensor, folded into the convolution's
// store: after a pointwise convolution and its RELU (the other tensor first), after a
// depthwise one, and after a 3 x 3 one and its hard swish; then one after a scale per
// channel; each sum with a clamp of its own.
seg::Graph residualSums() {
    GraphBuilder b;
    const int in = b.tensor({1, 6, 7, 16});
    const int c = b.op(seg::OpKind::conv2d, {in, b.constant({16, 1, 1, 16}), b.constant({16})},
                       {1, 6, 7, 16}, same(1));
    const int r = b.op(seg::OpKind::relu, {c}, {1, 6, 7, 16});
    const int a1 = b.op(seg::OpKind::add, {in, r}, {1, 6, 7, 16},
                        [](seg::Operator& o) { o.activation = seg::Activation::relu; });
    const int d = b.op(seg::OpKind::depthwiseConv2d,
                       {a1, b.constant({1, 3, 3, 16}), b.constant({16})}, {1, 6, 7, 16}, same(1));
    const int a2 = b.op(seg::OpKind::add, {d, a1}, {1, 6, 7, 16},
                        [](seg::Operator& o) { o.activation = seg::Activation::relu6; });
    const int g = b.op(seg::OpKind::conv2d, {a2, b.constant({16, 3, 3, 16}), b.constant({16})},
                       {1, 6, 7, 16}, same(1));
    const int h = b.op(seg::OpKind::hardSwish, {g}, {1, 6, 7, 16});
    const int a3 = b.op(seg::OpKind::add, {h, a2}, {1, 6, 7, 16});
    const int m = b.op(seg::OpKind::mean, {a3}, {1, 1, 1, 16});
    const int gate = b.op(seg::OpKind::logistic, {m}, {1, 1, 1, 16});
    const int scaled = b.op(seg::OpKind::mul, {a3, gate}, {1, 6, 7, 16});
    const int out = b.op(seg::OpKind::add, {a1, scaled}, {1, 6, 7, 16},
                         [](seg::Operator& o) { o.activation = seg::Activation::relu6; });
    return b.finish(in, out);
}

// The networks' last step: a 2 x 2 transposed convolution with a stride of 2 to one
// channel, then the probabilities.
seg::Graph upsamplingHead() {
    GraphBuilder b;
    const int in = b.tensor({1, 6, 9, 16});
    const int t =
        b.op(seg::OpKind::transposeConvBias, {in, b.constant({1, 2, 2, 16}), b.constant({1})},
             {1, 12, 18, 1}, [](seg::Operator& o) {
                 o.padding = seg::Padding::same;
                 o.strideH = o.strideW = 2;
             });
    const int out = b.op(seg::OpKind::logistic, {t}, {1, 12, 18, 1});
    return b.finish(in, out);
}

struct GraphCase {
    const char* name;
    seg::Graph (*make)();
};

class KernelRunnerGraph : public ::testing::TestWithParam<GraphCase> {};

std::vector<float> inputFor(const seg::Graph& g, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(g.tensors[g.input].elementCount());
    for (float& x : v)
        x = d(rng);
    return v;
}

TEST_P(KernelRunnerGraph, MatchesReferenceOnSuccessiveInputs) {
    if (!seg::ops::kernelsSupported())
        GTEST_SKIP() << "this processor lacks AVX2 and FMA";
    const seg::Graph graph = GetParam().make();
    seg::ReferenceRunner reference(graph);
    auto created = seg::KernelRunner::create(graph);
    ASSERT_TRUE(created) << created.failure();
    const auto runner = std::move(*created);
    // Several inputs through one runner: nothing of one run may leak into the next.
    for (unsigned seed : {1u, 2u, 3u}) {
        const auto input = inputFor(graph, seed);
        const auto expected = reference.run(input);
        ASSERT_EQ(runner->input().size(), input.size());
        std::copy(input.begin(), input.end(), runner->input().begin());
        ASSERT_TRUE(runner->run());
        const auto actual = runner->output();
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_NEAR(actual[i], expected[i], 1e-5 * std::max(1.0f, std::abs(expected[i])))
                << "seed " << seed << " output " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Graphs, KernelRunnerGraph,
                         ::testing::Values(GraphCase{"ConvolutionBlocks", convolutionBlocks},
                                           GraphCase{"DecoderOperators", decoderOperators},
                                           GraphCase{"ResidualSums", residualSums},
                                           GraphCase{"UpsamplingHead", upsamplingHead}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KernelRunner, RefusesADepthwiseMultiplierAndTheChoiceFallsBackToXnnpack) {
    GraphBuilder b;
    const int in = b.tensor({1, 4, 4, 3});
    const int out = b.op(seg::OpKind::depthwiseConv2d, {in, b.constant({1, 3, 3, 6})}, {1, 4, 4, 6},
                         [](seg::Operator& o) {
                             o.padding = seg::Padding::same;
                             o.depthMultiplier = 2;
                         });
    const seg::Graph graph = b.finish(in, out);
    EXPECT_FALSE(seg::KernelRunner::create(graph));
    auto chosen = seg::makeNetworkRunner(graph);
    ASSERT_TRUE(chosen) << chosen.failure();
    seg::ReferenceRunner reference(graph);
    const auto input = inputFor(graph, 4);
    const auto expected = reference.run(input);
    std::copy(input.begin(), input.end(), (*chosen)->input().begin());
    ASSERT_TRUE((*chosen)->run());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR((*chosen)->output()[i], expected[i], 1e-5) << i;
}

}  // namespace
