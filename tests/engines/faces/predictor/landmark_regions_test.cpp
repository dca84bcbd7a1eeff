#include "engines/faces/predictor/landmark_regions.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using engines::faces::faceBoxOfShape;
using engines::faces::PixelBox;
using engines::faces::Shape;
using engines::faces::ShapePoint;

// A 68-point shape: the points on a rough face outline, rigid points (17..47) included.
Shape sampleShape() {
    Shape shape(68);
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const double a = 0.37 * static_cast<double>(i);
        shape[i] = {200 + 60 * std::cos(a) + static_cast<double>(i % 5),
                    220 + 75 * std::sin(a) - static_cast<double>(i % 3)};
    }
    return shape;
}

Shape moved(Shape shape, double scale, double dx, double dy) {
    for (ShapePoint& p : shape) {
        p = {p.x * scale + dx, p.y * scale + dy};
    }
    return shape;
}

void expectBox(const PixelBox& actual, double left, double top, double width, double height) {
    EXPECT_NEAR(actual.left, left, 1e-9);
    EXPECT_NEAR(actual.top, top, 1e-9);
    EXPECT_NEAR(actual.width(), width, 1e-9);
    EXPECT_NEAR(actual.height(), height, 1e-9);
}

// The box moves and scales with the points, continuously: shifting the points shifts the
// box by as much, scaling them about the origin scales the box's centre and size.
TEST(FaceBoxOfShape, FollowsThePointsContinuously) {
    const Shape shape = sampleShape();
    const PixelBox box = faceBoxOfShape(shape);
    EXPECT_GT(box.width(), 100);
    EXPECT_NEAR(box.width(), box.height(), 1e-9);  // square, as the detector's windows
    expectBox(faceBoxOfShape(moved(shape, 1, 2.5, -7.25)), box.left + 2.5, box.top - 7.25,
              box.width(), box.height());
    const double cx = (box.left + box.right) / 2;
    const double cy = (box.top + box.bottom) / 2;
    const PixelBox doubled = faceBoxOfShape(moved(shape, 2, 0, 0));
    EXPECT_NEAR((doubled.left + doubled.right) / 2, 2 * cx, 1e-9);
    EXPECT_NEAR((doubled.top + doubled.bottom) / 2, 2 * cy, 1e-9);
    EXPECT_NEAR(doubled.width(), 2 * box.width(), 1e-9);
}

// Only the brows, nose and eyes place the box: an opening mouth or a dropping jaw leave
// it where it is.
TEST(FaceBoxOfShape, MouthAndJawDoNotMoveTheBox) {
    const Shape shape = sampleShape();
    Shape open = shape;
    for (std::size_t i = 0; i < 17; ++i) {
        open[i].y += 15;  // the jaw
    }
    for (std::size_t i = 48; i < 68; ++i) {
        open[i].y += 25;  // the lips
    }
    const PixelBox a = faceBoxOfShape(shape);
    const PixelBox b = faceBoxOfShape(open);
    expectBox(b, a.left, a.top, a.width(), a.height());
}

TEST(FaceBoxOfShape, NormalisedWithTheOriginAtTheBottomLeft) {
    const PixelBox box{10, 20, 109, 219};  // 100 × 200 pixels
    const auto r = engines::faces::normalizedBox(box, 400, 800);
    EXPECT_DOUBLE_EQ(r.x, 10.0 / 400);
    EXPECT_DOUBLE_EQ(r.y, (800.0 - 220) / 800);
    EXPECT_DOUBLE_EQ(r.width, 100.0 / 400);
    EXPECT_DOUBLE_EQ(r.height, 200.0 / 800);
}

// The 68-point scheme's regions, with the subject's right eye (36..41) as "rightEye" and
// the points moved half a pixel in (pixel centres at half coordinates) and normalised.
TEST(LandmarkRegions, MapsTheSixtyEightPointScheme) {
    Shape shape(68);
    for (std::size_t i = 0; i < shape.size(); ++i) {
        shape[i] = {static_cast<double>(i), 9.5};
    }
    const auto marks = engines::faces::landmarkRegions(shape, 100, 20);
    const auto firstIndex = [](const std::optional<platform::faces::LandmarkRegion>& r) {
        return std::lround(r->normalizedPoints.front().x * 100 - 0.5);
    };
    EXPECT_EQ(firstIndex(marks.rightEyebrow), 17);
    EXPECT_EQ(firstIndex(marks.leftEyebrow), 22);
    EXPECT_EQ(firstIndex(marks.nose), 27);
    EXPECT_EQ(firstIndex(marks.rightEye), 36);
    EXPECT_EQ(firstIndex(marks.leftEye), 42);
    EXPECT_EQ(firstIndex(marks.outerLips), 48);
    EXPECT_EQ(firstIndex(marks.innerLips), 60);
    EXPECT_EQ(marks.rightEye->pointCount(), 6);
    EXPECT_EQ(marks.outerLips->pointCount(), 12);
    EXPECT_EQ(marks.innerLips->pointCount(), 8);
    EXPECT_EQ(marks.nose->pointCount(), 9);
    EXPECT_DOUBLE_EQ(marks.nose->normalizedPoints[0].y, (20 - 10.0) / 20);
    const auto pose = engines::faces::poseLandmarks(shape);
    EXPECT_DOUBLE_EQ(pose[0].x, 30.5);  // nose tip
    EXPECT_DOUBLE_EQ(pose[1].x, 8.5);   // chin
}

}  // namespace
