// The planning of a KernelRunner's steps, once for the whole run. kernel_planner.cpp
// decides which operators run (an activation or a sum that alone reads a step's output
// folded into that step) and which buffer holds each computed value;
// kernel_convolution_steps.cpp and kernel_steps.cpp make each operator's step. Used only
// by kernel_runner.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engines/segmentation/model/model_graph.h"
#include "engines/segmentation/ops/kernels.h"
#include "engines/segmentation/runners/kernel_runner.h"

namespace engines::segmentation {

// Turns the graph's operators into the runner's steps.
class KernelPlanner {
  public:
    // What plan() throws for an operator or a tensor that no kernel here takes.
    struct Unsupported {
        std::string what;
    };

    explicit KernelPlanner(KernelRunner& runner) : r_(runner), g_(runner.graph_) {}

    void plan();

  private:
    struct Shape4 {
        int n = 1, h = 1, w = 1, c = 1;
        std::size_t pixels() const { return static_cast<std::size_t>(n) * h * w; }
    };
    static Shape4 shape4(const Tensor& t);
    // A shape of rank up to 4 with 1s in front.
    static std::array<int, 4> padded(const std::vector<int>& s);
    // A MUL of a whole tensor by one value per channel (a squeeze-and-excite scale).
    static bool isChannelScale(const Graph& g, const Operator& op);

    // ---- planning (kernel_planner.cpp) ----
    // The tensors that step i reads: its operator's inputs and the residual it adds.
    std::vector<int> readsOf(std::size_t i) const;
    static bool foldsActivation(OpKind kind);
    int newBuffer(std::size_t elements);
    // The smallest free buffer that holds `elements`, else the largest free one grown,
    // else a new one. Every buffer is sized before any step keeps a pointer into it.
    int takeBuffer(std::size_t elements);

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
    Ref ref(int t) const;
    // The residual of the step being planned, or none.
    std::optional<Ref> residualRef() const;
    void push(std::function<void()> step);
    const float* biasOf(const Operator& op) const;
    std::span<const float> biasSpan(const Operator& op, int channels) const;
    int newWeights(std::span<const float> w, std::span<const float> bias, int columns, int depth);
    int newScratch(std::size_t elements);

    // ---- the steps (kernel_steps.cpp, kernel_convolution_steps.cpp) ----
    void addStep(const Operator& op, int out, const ops::Epilogue& e);
    template <typename F>
    void unary(const Operator& op, int out, F f);
    // Average over the window's samples inside the picture (padding not counted); a
    // window over the whole picture is the mean of its pixels.
    void averagePool(const Operator& op, int out, const ops::Epilogue& e);
    void binary(const Operator& op, int out, const ops::Epilogue& e);
    void resize(const Operator& op, int out);
    void convolution(const Operator& op, int out, const ops::Epilogue& e);
    void depthwise(const Operator& op, int out, const ops::Epilogue& e);
    // Every input pixel's contributions to its KH x KW output pixels are one row of a
    // product with Cin-deep weights; the rows of one input row at a time are then added
    // into the output, which starts as the bias.
    void transposeConvolution(const Operator& op, int out);

    KernelRunner& r_;
    const Graph& g_;
    std::vector<int> readers_;
    std::vector<int> residual_;  // per operator: the tensor its step adds, or -1
    std::size_t step_ = 0;       // the operator whose step is being planned
    std::vector<int> buffer_;    // per tensor
    std::vector<int> free_;
    std::map<int, std::size_t> sizes_;
};

}  // namespace engines::segmentation
