#include "engines/faces/predictor/landmark_regions.h"

#include <algorithm>
#include <cmath>

namespace engines::faces {

using platform::faces::LandmarkRegion;
using platform::faces::Landmarks;
using platform::faces::NormalizedRect;

namespace {

// The box mapping, in units of the rigid points' spread, fitted on the shared photos
// (bench/camera-analysis/box_calibration.cpp, each photo weighing the same; see
// docs/camera-analysis.md): the detector's window is centred 0.7611 spreads below the
// rigid points' centroid and reaches 2.1305 spreads from its centre to each side. The
// fitted sideways offset (+0.09 spreads, about 2 % of the box) is taken as 0, so that a
// mirrored face gets the mirrored box.
constexpr double kCentreX = 0.0;
constexpr double kCentreY = 0.7611;
constexpr double kHalfWidth = 2.1305;
constexpr double kHalfHeight = 2.1305;

// The brows, the nose and the eyes: the points that keep their places on the face when
// the mouth opens or the jaw drops.
constexpr std::size_t kFirstRigidPoint = 17;
constexpr std::size_t kLastRigidPoint = 47;

// dlib puts pixel centres at whole coordinates; ours lie half a pixel in.
PixelPoint pixelOf(const ShapePoint& p) {
    return {p.x + 0.5, p.y + 0.5};
}

}  // namespace

Landmarks landmarkRegions(const Shape& shape, double width, double height) {
    const auto region = [&](std::size_t first, std::size_t last) {
        LandmarkRegion out;
        for (std::size_t i = first; i <= last && i < shape.size(); ++i) {
            const PixelPoint p = pixelOf(shape[i]);
            out.normalizedPoints.push_back({p.x / width, (height - p.y) / height});
        }
        return out;
    };
    Landmarks marks;
    // 36–41 and 17–21 are the subject's right eye and brow.
    marks.rightEyebrow = region(17, 21);
    marks.leftEyebrow = region(22, 26);
    marks.nose = region(27, 35);
    marks.rightEye = region(36, 41);
    marks.leftEye = region(42, 47);
    marks.outerLips = region(48, 59);
    marks.innerLips = region(60, 67);
    return marks;
}

PoseLandmarks poseLandmarks(const Shape& shape) {
    return {pixelOf(shape[30]), pixelOf(shape[8]),  pixelOf(shape[36]),
            pixelOf(shape[45]), pixelOf(shape[48]), pixelOf(shape[54])};
}

RigidSpread rigidSpread(const Shape& shape) {
    RigidSpread out;
    const std::size_t last = std::min<std::size_t>(kLastRigidPoint, shape.size() - 1);
    double n = 0;
    for (std::size_t i = kFirstRigidPoint; i <= last; ++i) {
        out.centroid.x += shape[i].x;
        out.centroid.y += shape[i].y;
        n += 1;
    }
    if (n == 0) {
        return out;
    }
    out.centroid.x /= n;
    out.centroid.y /= n;
    double squares = 0;
    for (std::size_t i = kFirstRigidPoint; i <= last; ++i) {
        const double dx = shape[i].x - out.centroid.x;
        const double dy = shape[i].y - out.centroid.y;
        squares += dx * dx + dy * dy;
    }
    out.spread = std::sqrt(squares / n);
    return out;
}

PixelBox faceBoxOfShape(const Shape& shape) {
    const RigidSpread rigid = rigidSpread(shape);
    const double cx = rigid.centroid.x;
    const double cy = rigid.centroid.y;
    const double spread = rigid.spread;
    const double centreX = cx + kCentreX * spread;
    const double centreY = cy + kCentreY * spread;
    // Inclusive edges: a box w wide spans centre ± (w − 1) / 2.
    const double halfW = kHalfWidth * spread - 0.5;
    const double halfH = kHalfHeight * spread - 0.5;
    return {centreX - halfW, centreY - halfH, centreX + halfW, centreY + halfH};
}

NormalizedRect normalizedBox(const PixelBox& box, double width, double height) {
    return {box.left / width, (height - (box.bottom + 1)) / height, box.width() / width,
            box.height() / height};
}

}  // namespace engines::faces
