// Planning a KernelRunner's steps: which operators run, with the activations and sums
// that alone read a convolution's output (or a scale per channel's) folded into its
// store, and the buffers that hold the computed values, each reused once every reader of
// its value has run.
#include "engines/segmentation/runners/kernel_planner.h"

#include <algorithm>

namespace engines::segmentation {

namespace {

ops::Epilogue epilogueOf(Activation a) {
    ops::Epilogue e;
    if (a == Activation::relu || a == Activation::relu6)
        e.min = 0.0f;
    if (a == Activation::relu6)
        e.max = 6.0f;
    return e;
}

}  // namespace

KernelPlanner::Shape4 KernelPlanner::shape4(const Tensor& t) {
    const auto& s = t.shape;
    return {s[0], s[1], s[2], s[3]};
}

std::array<int, 4> KernelPlanner::padded(const std::vector<int>& s) {
    if (s.size() > 4)
        throw Unsupported{"a tensor of rank " + std::to_string(s.size())};
    std::array<int, 4> r{1, 1, 1, 1};
    std::copy(s.begin(), s.end(), r.begin() + (4 - static_cast<long>(s.size())));
    return r;
}

bool KernelPlanner::isChannelScale(const Graph& g, const Operator& op) {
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

void KernelPlanner::plan() {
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
                g_.tensors[other].shape != shape || g_.tensors[sum->outputs[0]].shape != shape) {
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
    r_.input_ =
        std::span<float>(r_.buffers_[buffer_[g_.input]]).first(g_.tensors[g_.input].elementCount());
    r_.output_ = std::span<float>(r_.buffers_[buffer_[g_.output]])
                     .first(g_.tensors[g_.output].elementCount());
}

std::vector<int> KernelPlanner::readsOf(std::size_t i) const {
    std::vector<int> reads;
    for (int t : g_.operators[i].inputs)
        if (t >= 0)
            reads.push_back(t);
    if (residual_[i] >= 0)
        reads.push_back(residual_[i]);
    return reads;
}

bool KernelPlanner::foldsActivation(OpKind kind) {
    return kind == OpKind::conv2d || kind == OpKind::depthwiseConv2d;
}

int KernelPlanner::newBuffer(std::size_t elements) {
    r_.buffers_.emplace_back();
    const int id = static_cast<int>(r_.buffers_.size() - 1);
    sizes_[id] = elements;
    return id;
}

int KernelPlanner::takeBuffer(std::size_t elements) {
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

KernelPlanner::Ref KernelPlanner::ref(int t) const {
    return {&r_, &g_.tensors[t], g_.tensors[t].isConstant ? -1 : buffer_[t]};
}

std::optional<KernelPlanner::Ref> KernelPlanner::residualRef() const {
    if (residual_[step_] < 0)
        return std::nullopt;
    return ref(residual_[step_]);
}

void KernelPlanner::push(std::function<void()> step) {
    r_.steps_.push_back(std::move(step));
}

const float* KernelPlanner::biasOf(const Operator& op) const {
    return op.inputs.size() > 2 && op.inputs[2] >= 0 ? g_.tensors[op.inputs[2]].constant.data()
                                                     : nullptr;
}

std::span<const float> KernelPlanner::biasSpan(const Operator& op, int channels) const {
    const float* b = biasOf(op);
    return b ? std::span<const float>(b, static_cast<std::size_t>(channels))
             : std::span<const float>{};
}

int KernelPlanner::newWeights(std::span<const float> w, std::span<const float> bias, int columns,
                              int depth) {
    r_.weights_.emplace_back(w, bias, columns, depth);
    return static_cast<int>(r_.weights_.size() - 1);
}

int KernelPlanner::newScratch(std::size_t elements) {
    r_.scratch_.emplace_back(elements, 0.0f);
    return static_cast<int>(r_.scratch_.size() - 1);
}

}  // namespace engines::segmentation
