#include "camera-analysis/face_measure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <ostream>
#include <string>

#include "tests/camera-analysis/face_builder.h"

namespace {

using camera_analysis::measure;
using camera_analysis::Measures;
using camera_analysis::Pt;
using camera_analysis::round4;
using namespace camera_analysis_test;

using camera_analysis::kFields;
using camera_analysis::measureSlot;
using namespace camera_analysis::column;

TEST(Round4, RoundsHalfAwayFromZeroAfterScaling) {
    struct Case {
        double in;
        double out;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c :
         {Case{0.00005, 0.0001}, Case{-0.00005, -0.0001}, Case{12.34565, 12.3456},
          Case{0.000025, 0}, Case{std::nan(""), 0}, Case{inf, 0}, Case{-inf, 0},
          Case{1.23456789, 1.2346}, Case{-2.5, -2.5}, Case{1e300, 1e300}, Case{1e305, 0}}) {
        EXPECT_EQ(round4(c.in), c.out) << c.in;
    }
}

TEST(Points, FlipsToTopLeftOriginInRegionOrder) {
    EXPECT_TRUE(camera_analysis::points(std::nullopt, kFrame).empty());
    EXPECT_TRUE(camera_analysis::points(platform::faces::LandmarkRegion{}, kFrame).empty());
    platform::faces::LandmarkRegion r;
    r.normalizedPoints = {{0.5, 0.25}, {0.0, 1.0}};
    const auto pts = camera_analysis::points(r, camera_analysis::Size{200, 100});
    ASSERT_EQ(pts.size(), 2u);
    EXPECT_EQ(pts[0].x, 100);
    EXPECT_EQ(pts[0].y, 75);
    EXPECT_EQ(pts[1].x, 0);
    EXPECT_EQ(pts[1].y, 0);
}

TEST(Geometry, CentroidExtentAndRotate) {
    EXPECT_EQ(camera_analysis::centroid({}).x, 0);
    const Pt c = camera_analysis::centroid({{0, 0}, {2, 4}, {4, 2}});
    EXPECT_DOUBLE_EQ(c.x, 2);
    EXPECT_DOUBLE_EQ(c.y, 2);
    const camera_analysis::Extent e = camera_analysis::extent({{1, 5}, {-2, 3}, {4, 9}});
    EXPECT_EQ(e.w, 6);
    EXPECT_EQ(e.h, 6);
    EXPECT_EQ(e.minX, -2);
    EXPECT_EQ(e.maxY, 9);
    EXPECT_EQ(camera_analysis::extent({}).maxX, 0);
    // A quarter turn in y-down coordinates takes +x to +y.
    const Pt r = camera_analysis::rotate({2, 1}, {1, 1}, std::numbers::pi / 2);
    EXPECT_NEAR(r.x, 1, 1e-12);
    EXPECT_NEAR(r.y, 2, 1e-12);
}

const Measures kLevel = {0.5,   0.5, 0.5,    0,      0,      0.4115, 0.25,  0.2,
                         0.125, 0.6, 0.0208, 0.1583, 0.2083, 0.125,  -0.25, 0.75};

TEST(Measure, LevelFaceGivesEveryValueInOrder) {
    const auto m = measure(observation(levelFace()), kFrame);
    ASSERT_TRUE(m);
    for (int i = 0; i < camera_analysis::kMeasureCount; ++i) {
        EXPECT_EQ((*m)[i], kLevel[i]) << "column " << i;
    }
}

TEST(Measure, RotatedFaceIsLevelledBeforeTheRatios) {
    for (double degrees : {10.0, -10.0, 35.0}) {
        const double angle = degrees * std::numbers::pi / 180;
        const auto m = measure(observation(rotated(levelFace(), {500, 400}, angle)), kFrame);
        ASSERT_TRUE(m);
        EXPECT_NEAR((*m)[measureSlot(roll)], angle, 1e-4) << degrees;
        for (auto col : {yaw, pitch, eyeL, eyeR, mouthOpen, mouthWidth, smile, browL, browR}) {
            EXPECT_NEAR((*m)[measureSlot(col)], kLevel[measureSlot(col)], 2e-4)
                << degrees << " column " << kFields[col];
        }
    }
}

// One edge case: a change to the level face and what it must do to the result.
struct EdgeCase {
    std::string name;
    std::function<void(FacePoints&)> change;
    std::function<void(const std::optional<Measures>&)> check;
};

// Test names print the case's name rather than its bytes.
void PrintTo(const EdgeCase& c, std::ostream* os) {
    *os << c.name;
}

void expectNothing(const std::optional<Measures>& m) {
    EXPECT_FALSE(m);
}

class MeasureEdge : public testing::TestWithParam<EdgeCase> {};

TEST_P(MeasureEdge, Holds) {
    FacePoints f = levelFace();
    GetParam().change(f);
    GetParam().check(measure(observation(f), kFrame));
}

const EdgeCase kEdgeCases[] = {
    {"LeftEyeOfThreePoints", [](FacePoints& f) { f.leftEye.pop_back(); }, expectNothing},
    {"RightEyeMissing", [](FacePoints& f) { f.rightEye.clear(); }, expectNothing},
    {"OuterLipsOfThreePoints", [](FacePoints& f) { f.outerLips.resize(3); }, expectNothing},
    {"EyesTwoPixelsApart",
     [](FacePoints& f) {
         f.leftEye = eyeAt(500, 400, 0.5, 1);
         f.rightEye = eyeAt(502, 400, 0.5, 1);
     },
     expectNothing},
    {"EyesJustOverTwoPixelsApart",
     [](FacePoints& f) {
         f.leftEye = eyeAt(500, 400, 0.5, 1);
         f.rightEye = eyeAt(502.0001, 400, 0.5, 1);
     },
     [](const auto& m) {
         ASSERT_TRUE(m);
         EXPECT_EQ((*m)[measureSlot(roll)], 0);
     }},
    {"VerticalEyeLineKeepsLeftEyeListAsEyeA",
     [](FacePoints& f) {
         f.leftEye = eyeAt(500, 400, 20, 10);
         f.rightEye = eyeAt(500, 600, 20, 8);
     },
     [](const auto& m) {
         ASSERT_TRUE(m);
         EXPECT_EQ((*m)[measureSlot(roll)], round4(std::numbers::pi / 2));
         // Levelled by −90°, eye A (the left-eye list) is 10 px wide and 40 px tall.
         EXPECT_EQ((*m)[measureSlot(eyeL)], 4);
         EXPECT_EQ((*m)[measureSlot(eyeR)], 5);
     }},
    {"VerticalEyeLineUpward",
     [](FacePoints& f) {
         f.leftEye = eyeAt(500, 400, 20, 10);
         f.rightEye = eyeAt(500, 200, 20, 8);
     },
     [](const auto& m) {
         ASSERT_TRUE(m);
         EXPECT_EQ((*m)[measureSlot(roll)], round4(-std::numbers::pi / 2));
     }},
    {"InnerLipsOfTwoPoints", [](FacePoints& f) { f.innerLips.resize(2); },
     [](const auto& m) {
         ASSERT_TRUE(m);
         EXPECT_EQ((*m)[measureSlot(mouthOpen)], 0);
     }},
    {"InnerLipsOfThreePoints", [](FacePoints& f) { f.innerLips.resize(3); },
     [](const auto& m) {
         ASSERT_TRUE(m);
         EXPECT_EQ((*m)[measureSlot(mouthOpen)], round4(5.0 / 120));
     }},
    {"NoNose", [](FacePoints& f) { f.nose.clear(); },
     [](const auto& m) {
         ASSERT_TRUE(m);
         EXPECT_EQ((*m)[measureSlot(yaw)], 0);
         EXPECT_EQ((*m)[measureSlot(pitch)], 0);
     }},
    {"NoseOffToTheRight",
     [](FacePoints& f) {
         f.nose = {{550, 480}};
     },
     [](const auto& m) {
         ASSERT_TRUE(m);
         EXPECT_EQ((*m)[measureSlot(yaw)], 0.25);
     }},
    {"OneBrowOnly", [](FacePoints& f) { f.rightBrow.clear(); },
     [](const auto& m) {
         ASSERT_TRUE(m);
         EXPECT_EQ((*m)[measureSlot(browL)], 0);
         EXPECT_EQ((*m)[measureSlot(browR)], 0);
     }},
    {"BrowsAssignedByPosition", [](FacePoints& f) { std::swap(f.leftBrow, f.rightBrow); },
     [](const auto& m) {
         ASSERT_TRUE(m);
         EXPECT_EQ((*m)[measureSlot(browL)], 0.1583);
         EXPECT_EQ((*m)[measureSlot(browR)], 0.2083);
     }},
    {"MouthLessThanOnePixelBelowTheEyes",
     [](FacePoints& f) {
         f.outerLips = {{440, 400}, {500, 399.5}, {560, 400}, {500, 402}};
     },
     [](const auto& m) {
         ASSERT_TRUE(m);
         // The nose is 83.33 px below the eye midpoint; divided by 1, not by 0.625.
         EXPECT_EQ((*m)[measureSlot(pitch)], round4(250.0 / 3));
     }},
    {"MouthAboveTheEyes",
     [](FacePoints& f) {
         f.outerLips = {{440, 300}, {500, 290}, {560, 300}, {500, 320}};
     },
     [](const auto& m) {
         ASSERT_TRUE(m);
         EXPECT_EQ((*m)[measureSlot(pitch)], round4(250.0 / 3));
     }},
    {"MouthNarrowerThanOnePixel",
     [](FacePoints& f) {
         f.outerLips = {{500, 600}, {500.25, 590}, {500.5, 600}, {500.25, 620}};
     },
     [](const auto& m) {
         ASSERT_TRUE(m);
         EXPECT_EQ((*m)[measureSlot(mouthWidth)], round4(1.0 / 200));
         EXPECT_EQ((*m)[measureSlot(mouthOpen)], 15);
     }},
    {"SmileLiftsTheCorners",
     [](FacePoints& f) {
         f.outerLips = {{440, 590}, {500, 595}, {560, 590}, {500, 615}};
     },
     [](const auto& m) {
         ASSERT_TRUE(m);
         EXPECT_EQ((*m)[measureSlot(smile)], round4((597.5 - 590) / 120));
     }},
    {"FirstCornerWinsAmongEqualX",
     [](FacePoints& f) {
         f.outerLips = {{440, 590}, {440, 610}, {560, 600}, {500, 620}};
     },
     [](const auto& m) {
         ASSERT_TRUE(m);
         // Corners (440, 590) and (560, 600); centre y 605.
         EXPECT_EQ((*m)[measureSlot(smile)], round4((605 - 595.0) / 120));
     }},
    {"FlatEye",
     [](FacePoints& f) {
         f.leftEye = {{400, 395}, {400, 398}, {400, 402}, {400, 405}};
     },
     [](const auto& m) {
         ASSERT_TRUE(m);
         EXPECT_EQ((*m)[measureSlot(eyeL)], 0);
     }},
    {"MirroredPictureKeepsEyeLOnTheLeft",
     [](FacePoints& f) {
         std::swap(f.leftEye, f.rightEye);
         std::swap(f.leftBrow, f.rightBrow);
     },
     [](const auto& m) {
         ASSERT_TRUE(m);
         for (int i = 0; i < camera_analysis::kMeasureCount; ++i) {
             EXPECT_EQ((*m)[i], kLevel[i]) << "column " << i;
         }
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, MeasureEdge, testing::ValuesIn(kEdgeCases),
                         [](const auto& info) { return info.param.name; });

TEST(Measure, NeedsALandmarkSet) {
    FaceObservation face = observation(levelFace());
    face.landmarks.reset();
    EXPECT_FALSE(measure(face, kFrame));
}

TEST(Measure, AbsentPlatformAnglesAreZero) {
    FaceObservation face = observation(levelFace());
    face.yaw.reset();
    face.pitch.reset();
    const auto m = measure(face, kFrame);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)[measureSlot(visionYaw)], 0);
    EXPECT_EQ((*m)[measureSlot(visionPitch)], 0);
}

TEST(Measure, BoxValuesComeFromTheUnlevelledBox) {
    FaceObservation face = observation(rotated(levelFace(), {500, 400}, 0.3));
    face.boundingBox = {0.1, 0.2, 0.3, 0.4};
    const auto m = measure(face, kFrame);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)[measureSlot(cx)], 0.25);
    EXPECT_EQ((*m)[measureSlot(cy)], 0.6);
    EXPECT_EQ((*m)[measureSlot(faceWidth)], 0.3);
}

}  // namespace
