// The geometry of one face: where it is, how the head is turned, and the state of eyes,
// mouth and brows, as 16 numbers computed from the face's landmarks.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "camera-analysis/sample_columns.h"
#include "platform/faces/face_observation.h"

namespace camera_analysis {

// A point in pixels of the upright frame, origin top-left, y down.
struct Pt {
    double x = 0;
    double y = 0;
};

// Width and height of the upright frame in pixels.
struct Size {
    double width = 0;
    double height = 0;
};

struct Extent {
    double w = 0;
    double h = 0;
    double minX = 0;
    double maxX = 0;
    double minY = 0;
    double maxY = 0;
};

// The measures fill the sample columns after "timeMs", in their order.
inline constexpr int kMeasureCount = column::count - 1;
using Measures = std::array<double, kMeasureCount>;

// The place of a sample column's value among the measures.
constexpr std::size_t measureSlot(column::Index c) {
    return c - 1;
}

// × 10000, rounded half away from zero, ÷ 10000; NaN and infinities give 0.
double round4(double value);

// The region's points in top-left pixels of the upright frame; empty when absent.
std::vector<Pt> points(const std::optional<platform::faces::LandmarkRegion>& region,
                       Size orientedSize);
// Mean of the points; (0, 0) for an empty list.
Pt centroid(const std::vector<Pt>& list);
// Bounds of the points; all zero for an empty list.
Extent extent(const std::vector<Pt>& list);
// `p` turned by `angle` radians about `centre`.
Pt rotate(Pt p, Pt centre, double angle);

// The 16 rounded measures of a face in the order of the sample columns after "timeMs";
// nothing when the landmarks are missing or too poor to measure.
std::optional<Measures> measure(const platform::faces::FaceObservation& face, Size orientedSize);

}  // namespace camera_analysis
