// Synthetic faces for tests: landmark regions given in top-left pixels of the upright
// frame, stored the way the detector reports them (normalised, bottom-left origin).
#pragma once

#include <cmath>
#include <optional>
#include <vector>

#include "camera-analysis/face_measure.h"
#include "platform/faces/face_observation.h"

namespace camera_analysis_test {

using camera_analysis::Pt;
using platform::faces::FaceObservation;
using platform::faces::LandmarkRegion;

inline constexpr camera_analysis::Size kFrame{1024, 1024};

inline std::optional<LandmarkRegion> region(const std::vector<Pt>& pts,
                                            camera_analysis::Size size = kFrame) {
    LandmarkRegion r;
    for (const Pt& p : pts) {
        r.normalizedPoints.push_back({p.x / size.width, (size.height - p.y) / size.height});
    }
    return r;
}

// An eye as four points: corners `halfWidth` either side of the centre, lids `height` apart.
inline std::vector<Pt> eyeAt(double cx, double cy, double halfWidth, double height) {
    return {
        {cx - halfWidth, cy}, {cx, cy - height / 2}, {cx + halfWidth, cy}, {cx, cy + height / 2}};
}

struct FacePoints {
    std::vector<Pt> leftEye;
    std::vector<Pt> rightEye;
    std::vector<Pt> leftBrow;
    std::vector<Pt> rightBrow;
    std::vector<Pt> outerLips;
    std::vector<Pt> innerLips;
    std::vector<Pt> nose;
};

// A level face: the left-eye list on the picture's left at (400, 400), 40 px wide and
// 10 px open; the right-eye list at (600, 400), 8 px open; brows 31.67 px and 41.67 px above the
// eyes; a mouth 120 px wide centred 202.5 px below the eyes, 15 px open; a centred nose.
inline FacePoints levelFace() {
    FacePoints f;
    f.leftEye = eyeAt(400, 400, 20, 10);
    f.rightEye = eyeAt(600, 400, 20, 8);
    f.leftBrow = {{380, 370}, {400, 365}, {420, 370}};
    f.rightBrow = {{580, 360}, {600, 355}, {620, 360}};
    f.outerLips = {{440, 600}, {500, 590}, {560, 600}, {500, 620}};
    f.innerLips = {{460, 600}, {500, 595}, {540, 600}, {500, 610}};
    f.nose = {{500, 450}, {490, 500}, {510, 500}};
    return f;
}

inline FacePoints rotated(FacePoints f, Pt centre, double angle) {
    for (auto* list : {&f.leftEye, &f.rightEye, &f.leftBrow, &f.rightBrow, &f.outerLips,
                       &f.innerLips, &f.nose}) {
        for (Pt& p : *list) {
            p = camera_analysis::rotate(p, centre, angle);
        }
    }
    return f;
}

inline std::optional<LandmarkRegion> regionOrNone(const std::vector<Pt>& pts) {
    if (pts.empty()) {
        return std::nullopt;
    }
    return region(pts);
}

inline FaceObservation observation(const FacePoints& f, float confidence = 0.9f) {
    FaceObservation face;
    face.confidence = confidence;
    face.boundingBox = {0.25, 0.25, 0.5, 0.5};
    face.yaw = 0.125;
    face.pitch = -0.25;
    platform::faces::Landmarks marks;
    marks.leftEye = regionOrNone(f.leftEye);
    marks.rightEye = regionOrNone(f.rightEye);
    marks.leftEyebrow = regionOrNone(f.leftBrow);
    marks.rightEyebrow = regionOrNone(f.rightBrow);
    marks.outerLips = regionOrNone(f.outerLips);
    marks.innerLips = regionOrNone(f.innerLips);
    marks.nose = regionOrNone(f.nose);
    marks.confidence = 0.75f;
    face.landmarks = marks;
    return face;
}

// A face with a box but no landmarks, as the rectangle detector reports it.
inline FaceObservation boxOnly(double x, double y, double w, double h, float confidence) {
    FaceObservation face;
    face.confidence = confidence;
    face.boundingBox = {x, y, w, h};
    return face;
}

}  // namespace camera_analysis_test
