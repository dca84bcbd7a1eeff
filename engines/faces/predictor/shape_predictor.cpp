#include "engines/faces/predictor/shape_predictor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/video/range_expansion.h"

namespace engines::faces {

using platform::faces::GrayImage;

namespace {

constexpr std::size_t kProbeCascades = 5;  // of the model's cascades, for the stability probe
constexpr double kShiftFraction = 0.04;    // of the box size, for the stability probe
constexpr double kStabilityScale = 0.02;   // of the box width: the spread that gives 1/e
constexpr std::size_t kLeavesAhead = 4;    // leaves fetched ahead of the one being added

// The 2 × 2 part of the least-squares similarity transform that maps `from` onto `to`
// (both lists of x, y pairs): [a −b; b a].
struct Similarity {
    float a = 1;
    float b = 0;
};

Similarity similarityBetween(const float* from, const std::vector<float>& to, std::size_t points) {
    double fx = 0, fy = 0, tx = 0, ty = 0;
    for (std::size_t i = 0; i < points; ++i) {
        fx += from[2 * i];
        fy += from[2 * i + 1];
        tx += to[2 * i];
        ty += to[2 * i + 1];
    }
    const double n = static_cast<double>(points);
    fx /= n;
    fy /= n;
    tx /= n;
    ty /= n;
    double dot = 0, cross = 0, norm = 0;
    for (std::size_t i = 0; i < points; ++i) {
        const double px = from[2 * i] - fx;
        const double py = from[2 * i + 1] - fy;
        const double qx = to[2 * i] - tx;
        const double qy = to[2 * i + 1] - ty;
        dot += px * qx + py * qy;
        cross += px * qy - py * qx;
        norm += px * px + py * py;
    }
    if (!(norm > 0)) {
        return {};
    }
    return {static_cast<float>(dot / norm), static_cast<float>(cross / norm)};
}

// The feature pixels of one cascade: each is the picture's value at its anchor landmark
// plus its offset (turned and scaled with the current shape), read through `sample`.
// Pixels outside the picture read 0. All places are found before any pixel is read, so
// that the reads, which mostly miss the caches, wait on memory together.
template <typename Sample>
void featurePixelValues(const GrayImage& image, const PixelBox& box,
                        const std::vector<float>& current, const Similarity& toCurrent,
                        const CascadeLevel& level, Sample sample, std::vector<std::int64_t>& places,
                        std::vector<float>& values) {
    const double sx = box.right - box.left;
    const double sy = box.bottom - box.top;
    places.resize(level.pixelCount);
    for (std::uint32_t i = 0; i < level.pixelCount; ++i) {
        const float dx = level.deltas[2 * i];
        const float dy = level.deltas[2 * i + 1];
        const std::uint32_t anchor = level.anchors[i];
        const float nx = toCurrent.a * dx - toCurrent.b * dy + current[2 * anchor];
        const float ny = toCurrent.b * dx + toCurrent.a * dy + current[2 * anchor + 1];
        const double px = std::floor(box.left + nx * sx + 0.5);
        const double py = std::floor(box.top + ny * sy + 0.5);
        places[i] =
            px >= 0 && py >= 0 && px < image.width && py < image.height
                ? static_cast<std::int64_t>(py) * image.stride + static_cast<std::int64_t>(px)
                : -1;
    }
    values.resize(level.pixelCount);
    for (std::uint32_t i = 0; i < level.pixelCount; ++i) {
        values[i] = places[i] >= 0 ? static_cast<float>(sample(image.pixels[places[i]])) : 0.0f;
    }
}

}  // namespace

std::vector<Shape> predictShapes(const LandmarkModelView& model, const GrayImage& image,
                                 std::span<const ShapeRun> runs) {
    const platform::video::RangeTable& table = platform::video::lumaRangeTable();
    const std::size_t n = model.valuesPerLeaf();
    const std::size_t leafStride = static_cast<std::size_t>(model.leavesPerTree()) * n;
    struct State {
        PixelBox box;
        std::size_t depth = 0;
        std::vector<float> current;
        std::vector<float> featurePixels;
        std::vector<std::int64_t> places;
        std::vector<const float*> leaves;
    };
    std::vector<State> states(runs.size());
    std::size_t depth = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        states[r].box = runs[r].box;
        states[r].depth = std::min(runs[r].cascades, model.levels.size());
        states[r].current.assign(model.initialShape, model.initialShape + n);
        depth = std::max(depth, states[r].depth);
    }
    std::vector<State*> active;
    for (std::size_t l = 0; l < depth; ++l) {
        const CascadeLevel& level = model.levels[l];
        active.clear();
        for (State& state : states) {
            if (state.depth > l) {
                active.push_back(&state);
            }
        }
        for (State* state : active) {
            std::vector<float>& current = state->current;
            std::vector<float>& featurePixels = state->featurePixels;
            const Similarity toCurrent =
                similarityBetween(model.initialShape, current, model.pointCount);
            if (image.videoRange) {
                featurePixelValues(
                    image, state->box, current, toCurrent, level,
                    [&](std::uint8_t v) { return table[v]; }, state->places, featurePixels);
            } else {
                featurePixelValues(
                    image, state->box, current, toCurrent, level, [](std::uint8_t v) { return v; },
                    state->places, featurePixels);
            }
            // The trees of one cascade read only the feature pixels, so all their leaves
            // are found first and then added in order: the walks no longer wait on the
            // additions, and the next leaves are fetched while one is added. The model is
            // far larger than the caches, so this waiting on memory is most of the
            // predictor's time.
            state->leaves.resize(level.treeCount);
            for (std::uint32_t t = 0; t < level.treeCount; ++t) {
                const TreeSplit* splits =
                    level.splits + static_cast<std::size_t>(t) * model.splitsPerTree;
                std::uint32_t node = 0;
                while (node < model.splitsPerTree) {
                    const TreeSplit& split = splits[node];
                    node =
                        featurePixels[split.first] - featurePixels[split.second] > split.threshold
                            ? 2 * node + 1
                            : 2 * node + 2;
                }
                state->leaves[t] = level.leaves + t * leafStride + (node - model.splitsPerTree) * n;
            }
        }
        // Tree by tree, the runs' leaves are added together: runs from nearby boxes on one
        // face mostly reach the same leaf, which is then read from memory once.
        for (std::uint32_t t = 0; t < level.treeCount; ++t) {
            for (State* state : active) {
                if (t + kLeavesAhead < level.treeCount) {
                    const char* ahead =
                        reinterpret_cast<const char*>(state->leaves[t + kLeavesAhead]);
                    for (std::size_t b = 0; b < n * sizeof(float); b += 64) {
                        __builtin_prefetch(ahead + b);
                    }
                }
                const float* add = state->leaves[t];
                float* sum = state->current.data();
                for (std::size_t j = 0; j < n; ++j) {
                    sum[j] += add[j];
                }
            }
        }
    }
    std::vector<Shape> shapes;
    shapes.reserve(states.size());
    for (const State& state : states) {
        const double sx = state.box.right - state.box.left;
        const double sy = state.box.bottom - state.box.top;
        Shape shape(model.pointCount);
        for (std::size_t i = 0; i < shape.size(); ++i) {
            shape[i] = {state.box.left + state.current[2 * i] * sx,
                        state.box.top + state.current[2 * i + 1] * sy};
        }
        shapes.push_back(std::move(shape));
    }
    return shapes;
}

Shape predictShape(const LandmarkModelView& model, std::size_t cascades, const GrayImage& image,
                   const PixelBox& box) {
    const ShapeRun run{box, cascades};
    return std::move(predictShapes(model, image, std::span(&run, 1)).front());
}

namespace {

double meanDistance(const Shape& a, const Shape& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        sum += std::hypot(a[i].x - b[i].x, a[i].y - b[i].y);
    }
    return a.empty() ? 0 : sum / static_cast<double>(a.size());
}

PixelBox shifted(const PixelBox& box, double dx, double dy) {
    return {box.left + dx, box.top + dy, box.right + dx, box.bottom + dy};
}

// The stability probes' starting boxes: `pairs` pairs of boxes shifted diagonally apart.
std::vector<PixelBox> probeBoxes(const PixelBox& box, int pairs) {
    const double dx = std::max(1.0, std::round(box.width() * kShiftFraction));
    const double dy = std::max(1.0, std::round(box.height() * kShiftFraction));
    const double shifts[2][2][2] = {{{-dx, -dy}, {dx, dy}}, {{dx, -dy}, {-dx, dy}}};
    std::vector<PixelBox> boxes;
    for (int i = 0; i < pairs; ++i) {
        boxes.push_back(shifted(box, shifts[i][0][0], shifts[i][0][1]));
        boxes.push_back(shifted(box, shifts[i][1][0], shifts[i][1][1]));
    }
    return boxes;
}

// The stability of the probes' shapes (in pairs) for a face in `box`.
float stabilityOf(std::span<const Shape> probes, const PixelBox& box) {
    const std::size_t pairs = probes.size() / 2;
    double spread = 0;
    for (std::size_t i = 0; i < pairs; ++i) {
        spread += meanDistance(probes[2 * i], probes[2 * i + 1]);
    }
    spread /= static_cast<double>(pairs);
    const double scale = std::max(1.0, box.width());
    return static_cast<float>(std::exp(-spread / (kStabilityScale * scale)));
}

}  // namespace

float landmarkStability(const LandmarkModelView& model, const GrayImage& upright,
                        const PixelBox& box, int probes) {
    return predictShapeWithStability(model, 0, upright, box, probes).stability;
}

StableShape predictShapeWithStability(const LandmarkModelView& model, std::size_t cascades,
                                      const GrayImage& upright, const PixelBox& box, int probes) {
    const int pairs = std::clamp(probes / 2, 0, 2);
    std::vector<ShapeRun> runs{{box, cascades}};
    for (const PixelBox& probe : probeBoxes(box, pairs)) {
        runs.push_back({probe, kProbeCascades});
    }
    std::vector<Shape> shapes = predictShapes(model, upright, runs);
    StableShape out;
    out.stability = pairs == 0 ? 0.0f : stabilityOf(std::span(shapes).subspan(1), box);
    out.shape = std::move(shapes.front());
    return out;
}

}  // namespace engines::faces
