// The landmark predictor on the installed model and the shared portrait.
#include "engines/faces/predictor/shape_predictor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engines/faces/model/face_models.h"
#include "engines/faces/predictor/landmark_regions.h"
#include "platform/faces/face_detector.h"
#include "tests/engines/faces/gray_picture.h"
#include "tests/engines/faces/model_files.h"
#include "tests/support/process.h"

namespace {

using engines::faces::PixelBox;
using engines::faces::Shape;

class ShapePredictorTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto models = engines::faces::loadFaceModels(platform_faces_test::modelFiles());
        ASSERT_TRUE(models) << models.failure();
        models_ = std::move(*models);
        portrait_ = std::make_unique<platform_faces_test::GrayPicture>(
            platform_faces_test::decodeGray(test_support::fixturePath("faces/portrait.jpg"))
                .value());
        const auto detector = platform::faces::openFaceDetector(platform_faces_test::modelFiles());
        ASSERT_TRUE(detector) << detector.failure();
        const auto faces = (*detector)->findFaces(platform::faces::Request::faceRectangles,
                                                  portrait_->view(), common::Orientation::up);
        ASSERT_TRUE(faces) << faces.failure();
        ASSERT_EQ(faces->size(), 1u);
        const auto& r = (*faces)[0].boundingBox;
        const double w = portrait_->width;
        const double h = portrait_->height;
        window_ = {std::round(r.x * w), std::round((1 - r.y - r.height) * h),
                   std::round((r.x + r.width) * w) - 1, std::round((1 - r.y) * h) - 1};
    }
    static void TearDownTestSuite() {
        models_.reset();
        portrait_.reset();
    }
    static const engines::faces::LandmarkModelView& model() { return models_->view().landmarks; }

    // The box the detector settles on from a first window: the first cascades from the
    // window, then all of them from the box that follows.
    static PixelBox settledBox(const PixelBox& window) {
        const PixelBox start = engines::faces::faceBoxOfShape(
            engines::faces::predictShape(model(), 5, portrait_->view(), window));
        return engines::faces::faceBoxOfShape(
            engines::faces::predictShape(model(), model().levels.size(), portrait_->view(), start));
    }

    // The detector's window on the portrait's face.
    static PixelBox faceWindow() { return window_; }

    static PixelBox window_;
    static inline std::unique_ptr<engines::faces::FaceModels> models_;
    static inline std::unique_ptr<platform_faces_test::GrayPicture> portrait_;
};

PixelBox ShapePredictorTest::window_;

TEST_F(ShapePredictorTest, NoCascadeGivesTheMeanShapePlacedInTheBox) {
    const PixelBox box{10, 20, 110, 220};
    const Shape shape = engines::faces::predictShape(model(), 0, portrait_->view(), box);
    ASSERT_EQ(shape.size(), 68u);
    for (std::size_t i = 0; i < shape.size(); ++i) {
        EXPECT_NEAR(shape[i].x, 10 + 100 * model().initialShape[2 * i], 1e-4);
        EXPECT_NEAR(shape[i].y, 20 + 200 * model().initialShape[2 * i + 1], 1e-4);
    }
}

// Windows a pyramid step larger or smaller, or shifted by a tenth of their size, settle
// on nearly the same box: the box follows the face, not the window.
TEST_F(ShapePredictorTest, NearbyWindowsSettleOnTheSameBox) {
    const PixelBox reference = settledBox(faceWindow());
    const PixelBox w = faceWindow();
    const double size = w.width();
    const PixelBox windows[] = {
        {w.left - 0.07 * size, w.top - 0.07 * size, w.right + 0.07 * size, w.bottom + 0.07 * size},
        {w.left + 0.06 * size, w.top + 0.06 * size, w.right - 0.06 * size, w.bottom - 0.06 * size},
        {w.left + 0.1 * size, w.top, w.right + 0.1 * size, w.bottom},
        {w.left, w.top - 0.1 * size, w.right, w.bottom - 0.1 * size},
    };
    for (const PixelBox& window : windows) {
        const PixelBox settled = settledBox(window);
        EXPECT_NEAR(settled.left, reference.left, 0.02 * reference.width()) << window.left;
        EXPECT_NEAR(settled.top, reference.top, 0.02 * reference.width()) << window.top;
        EXPECT_NEAR(settled.width(), reference.width(), 0.02 * reference.width()) << window.left;
    }
}

TEST_F(ShapePredictorTest, StabilityIsHighOnTheFaceAndLowBesideIt) {
    const PixelBox face = settledBox(faceWindow());
    EXPECT_GT(engines::faces::landmarkStability(model(), portrait_->view(), face, 2), 0.5f);
    const PixelBox beside{10, 10, 150, 150};  // the background at the top left
    EXPECT_LT(engines::faces::landmarkStability(model(), portrait_->view(), beside, 2), 0.35f);
    EXPECT_EQ(engines::faces::landmarkStability(model(), portrait_->view(), face, 0), 0.0f);
}

// Runs that go through the cascades together give each run's landmarks bit for bit as
// it alone gives them, whatever their boxes and lengths; the confidence computed on
// the way is the one measured on its own.
TEST_F(ShapePredictorTest, RunsTogetherGiveTheLandmarksOfEachRunAlone) {
    const PixelBox w = faceWindow();
    const std::vector<engines::faces::ShapeRun> runs = {
        {w, model().levels.size()},
        {{w.left + 9, w.top - 7, w.right + 9, w.bottom - 7}, 5},
        {{10, 10, 150, 150}, 7},
        {w, 0},
        {{w.left - 30, w.top - 30, w.right + 30, w.bottom + 30}, 5},
    };
    const std::vector<Shape> together =
        engines::faces::predictShapes(model(), portrait_->view(), runs);
    ASSERT_EQ(together.size(), runs.size());
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const Shape alone =
            engines::faces::predictShape(model(), runs[r].cascades, portrait_->view(), runs[r].box);
        ASSERT_EQ(together[r].size(), alone.size());
        for (std::size_t i = 0; i < alone.size(); ++i) {
            EXPECT_EQ(together[r][i].x, alone[i].x) << r << ": " << i;
            EXPECT_EQ(together[r][i].y, alone[i].y) << r << ": " << i;
        }
    }
    for (const int probes : {0, 2, 4}) {
        const auto stable = engines::faces::predictShapeWithStability(
            model(), model().levels.size(), portrait_->view(), w, probes);
        const Shape alone =
            engines::faces::predictShape(model(), model().levels.size(), portrait_->view(), w);
        ASSERT_EQ(stable.shape.size(), alone.size());
        for (std::size_t i = 0; i < alone.size(); ++i) {
            EXPECT_EQ(stable.shape[i].x, alone[i].x) << i;
            EXPECT_EQ(stable.shape[i].y, alone[i].y) << i;
        }
        EXPECT_EQ(stable.stability,
                  engines::faces::landmarkStability(model(), portrait_->view(), w, probes))
            << probes;
    }
}

// Feature pixels outside the picture read 0 rather than memory beside it.
TEST_F(ShapePredictorTest, BoxesReachingOutOfThePictureAreSafe) {
    for (const PixelBox& box : {PixelBox{-500, -500, 100, 100}, PixelBox{500, 700, 2000, 3000},
                                PixelBox{-1e6, -1e6, 1e6, 1e6}}) {
        const Shape shape =
            engines::faces::predictShape(model(), model().levels.size(), portrait_->view(), box);
        EXPECT_EQ(shape.size(), 68u);
    }
}

}  // namespace
