#include "platform/faces/shape_predictor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/video/range_expansion.h"

namespace platform::faces {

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
// Pixels outside the picture read 0.
template <typename Sample>
void featurePixelValues(const GrayImage& image, const PixelBox& box,
                        const std::vector<float>& current, const Similarity& toCurrent,
                        const CascadeLevel& level, Sample sample, std::vector<float>& values) {
    const double sx = box.right - box.left;
    const double sy = box.bottom - box.top;
    values.resize(level.pixelCount);
    for (std::uint32_t i = 0; i < level.pixelCount; ++i) {
        const float dx = level.deltas[2 * i];
        const float dy = level.deltas[2 * i + 1];
        const std::uint32_t anchor = level.anchors[i];
        const float nx = toCurrent.a * dx - toCurrent.b * dy + current[2 * anchor];
        const float ny = toCurrent.b * dx + toCurrent.a * dy + current[2 * anchor + 1];
        const double px = std::floor(box.left + nx * sx + 0.5);
        const double py = std::floor(box.top + ny * sy + 0.5);
        if (px >= 0 && py >= 0 && px < image.width && py < image.height) {
            values[i] = static_cast<float>(sample(
                image.pixels[static_cast<std::size_t>(py) * static_cast<std::size_t>(image.stride) +
                             static_cast<std::size_t>(px)]));
        } else {
            values[i] = 0.0f;
        }
    }
}

}  // namespace

Shape predictShape(const LandmarkModelView& model, std::size_t cascades, const GrayImage& image,
                   const PixelBox& box) {
    const platform::video::RangeTable& table = platform::video::lumaRangeTable();
    const std::size_t n = model.valuesPerLeaf();
    std::vector<float> current(model.initialShape, model.initialShape + n);
    std::vector<float> featurePixels;
    std::vector<const float*> leaves;
    const std::size_t depth = std::min(cascades, model.levels.size());
    const std::size_t leafStride = static_cast<std::size_t>(model.leavesPerTree()) * n;
    for (std::size_t l = 0; l < depth; ++l) {
        const CascadeLevel& level = model.levels[l];
        const Similarity toCurrent =
            similarityBetween(model.initialShape, current, model.pointCount);
        if (image.videoRange) {
            featurePixelValues(
                image, box, current, toCurrent, level, [&](std::uint8_t v) { return table[v]; },
                featurePixels);
        } else {
            featurePixelValues(
                image, box, current, toCurrent, level, [](std::uint8_t v) { return v; },
                featurePixels);
        }
        // The trees of one cascade read only the feature pixels, so all their leaves are
        // found first and then added in order: the walks no longer wait on the additions,
        // and the next leaves are fetched while one is added. The model is far larger than
        // the caches, so this waiting on memory is most of the predictor's time.
        leaves.resize(level.treeCount);
        for (std::uint32_t t = 0; t < level.treeCount; ++t) {
            const TreeSplit* splits =
                level.splits + static_cast<std::size_t>(t) * model.splitsPerTree;
            std::uint32_t node = 0;
            while (node < model.splitsPerTree) {
                const TreeSplit& s = splits[node];
                node = featurePixels[s.first] - featurePixels[s.second] > s.threshold
                           ? 2 * node + 1
                           : 2 * node + 2;
            }
            leaves[t] = level.leaves + t * leafStride + (node - model.splitsPerTree) * n;
        }
        float* sum = current.data();
        for (std::size_t t = 0; t < leaves.size(); ++t) {
            if (t + kLeavesAhead < leaves.size()) {
                const char* ahead = reinterpret_cast<const char*>(leaves[t + kLeavesAhead]);
                for (std::size_t b = 0; b < n * sizeof(float); b += 64) {
                    __builtin_prefetch(ahead + b);
                }
            }
            const float* add = leaves[t];
            for (std::size_t j = 0; j < n; ++j) {
                sum[j] += add[j];
            }
        }
    }
    const double sx = box.right - box.left;
    const double sy = box.bottom - box.top;
    Shape shape(model.pointCount);
    for (std::size_t i = 0; i < shape.size(); ++i) {
        shape[i] = {box.left + current[2 * i] * sx, box.top + current[2 * i + 1] * sy};
    }
    return shape;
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

}  // namespace

float landmarkStability(const LandmarkModelView& model, const GrayImage& upright,
                        const PixelBox& box, int probes) {
    const int pairs = std::clamp(probes / 2, 0, 2);
    if (pairs == 0) {
        return 0;
    }
    const double dx = std::max(1.0, std::round(box.width() * kShiftFraction));
    const double dy = std::max(1.0, std::round(box.height() * kShiftFraction));
    const double shifts[2][2][2] = {{{-dx, -dy}, {dx, dy}}, {{dx, -dy}, {-dx, dy}}};
    double spread = 0;
    for (int i = 0; i < pairs; ++i) {
        spread += meanDistance(predictShape(model, kProbeCascades, upright,
                                            shifted(box, shifts[i][0][0], shifts[i][0][1])),
                               predictShape(model, kProbeCascades, upright,
                                            shifted(box, shifts[i][1][0], shifts[i][1][1])));
    }
    spread /= pairs;
    const double scale = std::max(1.0, box.width());
    return static_cast<float>(std::exp(-spread / (kStabilityScale * scale)));
}

}  // namespace platform::faces
