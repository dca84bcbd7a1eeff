// What a face detection reports for one picture: the face rectangle, its confidence,
// the head-pose estimates and the landmark regions, all relative to the upright picture.
#pragma once

#include <optional>
#include <vector>

namespace platform::faces {

// A point normalised to the upright picture: 0 to 1 across, 0 to 1 up (origin bottom-left).
struct NormalizedPoint {
    double x = 0;
    double y = 0;
};

// A point in pixels of an image, origin bottom-left, y up.
struct ImagePoint {
    double x = 0;
    double y = 0;
};

// One landmark region (an eye, a brow, the lips, the nose) as an ordered list of points.
struct LandmarkRegion {
    std::vector<NormalizedPoint> normalizedPoints;

    int pointCount() const { return static_cast<int>(normalizedPoints.size()); }
    // The points in pixels of an image of width × height, origin bottom-left.
    std::vector<ImagePoint> pointsInImage(double width, double height) const {
        std::vector<ImagePoint> out;
        out.reserve(normalizedPoints.size());
        for (const NormalizedPoint& p : normalizedPoints) {
            out.push_back({p.x * width, p.y * height});
        }
        return out;
    }
};

// The landmark set. "Left" and "right" are the subject's own sides.
struct Landmarks {
    std::optional<LandmarkRegion> leftEye;
    std::optional<LandmarkRegion> rightEye;
    std::optional<LandmarkRegion> leftEyebrow;
    std::optional<LandmarkRegion> rightEyebrow;
    std::optional<LandmarkRegion> outerLips;
    std::optional<LandmarkRegion> innerLips;
    std::optional<LandmarkRegion> nose;
    float confidence = 0;  // 0 to 1
};

// Normalised rectangle of the upright picture, origin bottom-left, y up.
struct NormalizedRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct FaceObservation {
    float confidence = 0;  // 0 to 1
    NormalizedRect boundingBox;
    std::optional<double> yaw;    // radians
    std::optional<double> pitch;  // radians
    std::optional<Landmarks> landmarks;
};

}  // namespace platform::faces
