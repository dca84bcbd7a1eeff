#include "camera-analysis/face_measure.h"

#include <algorithm>
#include <cmath>

#include "common/rounding.h"

namespace camera_analysis {

using platform::faces::FaceObservation;
using platform::faces::LandmarkRegion;

double round4(double value) {
    if (!std::isfinite(value)) {
        return 0;
    }
    const double rounded = common::roundHalfAwayFromZero(value * 10000) / 10000;
    return std::isfinite(rounded) ? rounded : 0;
}

std::vector<Pt> points(const std::optional<LandmarkRegion>& region, Size orientedSize) {
    std::vector<Pt> out;
    if (!region || region->pointCount() <= 0) {
        return out;
    }
    for (const auto& p : region->pointsInImage(orientedSize.width, orientedSize.height)) {
        out.push_back(Pt{p.x, orientedSize.height - p.y});
    }
    return out;
}

Pt centroid(const std::vector<Pt>& list) {
    if (list.empty()) {
        return {};
    }
    double sx = 0;
    double sy = 0;
    for (const Pt& p : list) {
        sx += p.x;
        sy += p.y;
    }
    const double n = static_cast<double>(list.size());
    return {sx / n, sy / n};
}

Extent extent(const std::vector<Pt>& list) {
    if (list.empty()) {
        return {};
    }
    Extent e{0, 0, list[0].x, list[0].x, list[0].y, list[0].y};
    for (const Pt& p : list) {
        e.minX = std::min(e.minX, p.x);
        e.maxX = std::max(e.maxX, p.x);
        e.minY = std::min(e.minY, p.y);
        e.maxY = std::max(e.maxY, p.y);
    }
    e.w = e.maxX - e.minX;
    e.h = e.maxY - e.minY;
    return e;
}

Pt rotate(Pt p, Pt centre, double angle) {
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const double dx = p.x - centre.x;
    const double dy = p.y - centre.y;
    return {centre.x + dx * c - dy * s, centre.y + dx * s + dy * c};
}

namespace {

double openness(const std::vector<Pt>& levelledEye) {
    const Extent e = extent(levelledEye);
    return e.w > 0 ? e.h / e.w : 0;
}

}  // namespace

std::optional<Measures> measure(const FaceObservation& face, Size orientedSize) {
    if (!face.landmarks) {
        return std::nullopt;
    }
    const auto& marks = *face.landmarks;
    const std::vector<Pt> leftEye = points(marks.leftEye, orientedSize);
    const std::vector<Pt> rightEye = points(marks.rightEye, orientedSize);
    const std::vector<Pt> leftBrow = points(marks.leftEyebrow, orientedSize);
    const std::vector<Pt> rightBrow = points(marks.rightEyebrow, orientedSize);
    const std::vector<Pt> outerLips = points(marks.outerLips, orientedSize);
    const std::vector<Pt> innerLips = points(marks.innerLips, orientedSize);
    const std::vector<Pt> nose = points(marks.nose, orientedSize);

    if (leftEye.size() < 4 || rightEye.size() < 4 || outerLips.size() < 4) {
        return std::nullopt;
    }
    const Pt cL = centroid(leftEye);
    const Pt cR = centroid(rightEye);

    // Brows ordered left to right in the picture; the stable sort keeps the left-eyebrow
    // list first when both have the same mean x.
    std::vector<const std::vector<Pt>*> brows;
    for (const auto* brow : {&leftBrow, &rightBrow}) {
        if (!brow->empty()) {
            brows.push_back(brow);
        }
    }
    std::stable_sort(brows.begin(), brows.end(),
                     [](const auto* a, const auto* b) { return centroid(*a).x < centroid(*b).x; });

    // Eye A is the one nearer the left edge of the picture; a tie keeps the left-eye list.
    const bool leftEyeFirst = cR.x >= cL.x;
    const std::vector<Pt>& eyeA = leftEyeFirst ? leftEye : rightEye;
    const std::vector<Pt>& eyeB = leftEyeFirst ? rightEye : leftEye;
    const Pt cA = leftEyeFirst ? cL : cR;
    const Pt cB = leftEyeFirst ? cR : cL;

    const double dx = cB.x - cA.x;
    const double dy = cB.y - cA.y;
    const double d = std::hypot(dx, dy);
    if (d <= 2.0) {
        return std::nullopt;
    }
    const double roll = std::atan2(dy, dx);
    const Pt mid{(cA.x + cB.x) * 0.5, (cA.y + cB.y) * 0.5};
    const auto level = [&](const std::vector<Pt>& list) {
        std::vector<Pt> out;
        out.reserve(list.size());
        for (const Pt& p : list) {
            out.push_back(rotate(p, mid, -roll));
        }
        return out;
    };

    const std::vector<Pt> mouth = level(outerLips);
    const double mouthWidthPx = extent(mouth).w;
    const Pt mC = centroid(mouth);
    Pt leftCorner = mouth[0];
    Pt rightCorner = mouth[0];
    for (const Pt& p : mouth) {
        if (p.x < leftCorner.x) {
            leftCorner = p;
        }
        if (p.x > rightCorner.x) {
            rightCorner = p;
        }
    }
    const double openingPx = innerLips.size() >= 3 ? extent(level(innerLips)).h : 0;
    const Pt nC = nose.empty() ? mid : centroid(level(nose));
    const double eyeMouth = std::max(mC.y - mid.y, 1.0);
    const double mw = std::max(mouthWidthPx, 1.0);

    const std::vector<Pt> levelledA = level(eyeA);
    const std::vector<Pt> levelledB = level(eyeB);
    double browL = 0;
    double browR = 0;
    if (brows.size() == 2) {
        browL = (centroid(levelledA).y - centroid(level(*brows[0])).y) / d;
        browR = (centroid(levelledB).y - centroid(level(*brows[1])).y) / d;
    }

    const auto& box = face.boundingBox;
    const Measures raw = {
        box.x + box.width / 2,
        1 - (box.y + box.height / 2),
        box.width,
        roll,
        (nC.x - mid.x) / d,
        (nC.y - mid.y) / eyeMouth,
        openness(levelledA),
        openness(levelledB),
        openingPx / mw,
        mw / d,
        (mC.y - (leftCorner.y + rightCorner.y) * 0.5) / mw,
        browL,
        browR,
        face.yaw.value_or(0),
        face.pitch.value_or(0),
        static_cast<double>(marks.confidence),
    };
    Measures out{};
    std::transform(raw.begin(), raw.end(), out.begin(), round4);
    return out;
}

}  // namespace camera_analysis
