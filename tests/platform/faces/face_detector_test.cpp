// The dlib face detector on the shared photos.
#include "platform/faces/face_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>

#include "camera-analysis/face_measure.h"
#include "engines/faces/search/upright_image.h"
#include "platform/video/range_expansion.h"
#include "tests/engines/faces/gray_picture.h"
#include "tests/engines/faces/model_files.h"
#include "tests/support/process.h"

namespace {

using common::Orientation;
using platform::faces::FaceObservation;
using platform::faces::Request;

class FaceDetectorTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto opened = platform::faces::openFaceDetector(platform_faces_test::modelFiles());
        ASSERT_TRUE(opened) << opened.failure();
        detector_ = std::move(*opened);
        portrait_ = std::make_unique<platform_faces_test::GrayPicture>(
            platform_faces_test::decodeGray(test_support::fixturePath("faces/portrait.jpg"))
                .value());
    }
    static void TearDownTestSuite() {
        detector_.reset();
        portrait_.reset();
    }

    static std::vector<FaceObservation> detect(const platform::faces::GrayImage& image,
                                               Orientation orientation = Orientation::up,
                                               Request request = Request::faceLandmarks) {
        auto faces = detector_->perform(request, image, orientation);
        EXPECT_TRUE(faces) << faces.failure();
        return faces ? std::move(*faces) : std::vector<FaceObservation>{};
    }

    static inline std::unique_ptr<const platform::faces::FaceDetector> detector_;
    static inline std::unique_ptr<platform_faces_test::GrayPicture> portrait_;
};

TEST_F(FaceDetectorTest, PortraitGivesOneConfidentFaceWithLandmarks) {
    const auto faces = detect(portrait_->view());
    ASSERT_EQ(faces.size(), 1u);
    const FaceObservation& face = faces[0];
    EXPECT_GT(face.confidence, 0.6f);
    EXPECT_LE(face.confidence, 1.0f);
    // The face fills the middle of the photo, a little above its centre.
    const auto& box = face.boundingBox;
    EXPECT_NEAR(box.x + box.width / 2, 0.5, 0.1);
    EXPECT_NEAR(box.y + box.height / 2, 0.45, 0.1);
    EXPECT_GT(box.width, 0.25);
    ASSERT_TRUE(face.landmarks);
    const auto& marks = *face.landmarks;
    EXPECT_EQ(marks.leftEye->pointCount(), 6);
    EXPECT_EQ(marks.rightEye->pointCount(), 6);
    EXPECT_EQ(marks.nose->pointCount(), 9);
    EXPECT_EQ(marks.outerLips->pointCount(), 12);
    EXPECT_EQ(marks.innerLips->pointCount(), 8);
    EXPECT_EQ(marks.leftEyebrow->pointCount(), 5);
    // The subject's right eye is on the picture's left.
    EXPECT_LT(marks.rightEye->normalizedPoints[0].x, marks.leftEye->normalizedPoints[0].x);
    EXPECT_GT(marks.confidence, 0.5f);
    EXPECT_LE(marks.confidence, 1.0f);
    ASSERT_TRUE(face.yaw);
    ASSERT_TRUE(face.pitch);
    EXPECT_LT(std::abs(*face.yaw), 0.5);
    EXPECT_LT(std::abs(*face.pitch), 0.6);

    const camera_analysis::Size size{static_cast<double>(portrait_->width),
                                     static_cast<double>(portrait_->height)};
    const auto m = camera_analysis::measure(face, size);
    ASSERT_TRUE(m);
    // The subject's head leans a little toward the picture's right: eye B sits lower.
    EXPECT_GT((*m)[3], 0.03);  // roll
    EXPECT_LT((*m)[3], 0.2);
}

TEST_F(FaceDetectorTest, RectanglesRequestGivesNoLandmarks) {
    const auto faces = detect(portrait_->view(), Orientation::up, Request::faceRectangles);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_FALSE(faces[0].landmarks);
    EXPECT_FALSE(faces[0].yaw);
}

// The stored picture that `orientation` turns back into `upright`.
platform_faces_test::GrayPicture storedFor(const platform_faces_test::GrayPicture& upright,
                                           Orientation orientation) {
    // Turning by the inverse: right and left undo each other, down undoes itself.
    const Orientation inverse = orientation == Orientation::right  ? Orientation::left
                                : orientation == Orientation::left ? Orientation::right
                                                                   : orientation;
    const auto turned = engines::faces::uprightImage(upright.view(), inverse);
    platform_faces_test::GrayPicture out;
    out.width = turned.view.width;
    out.height = turned.view.height;
    out.pixels.assign(turned.view.pixels,
                      turned.view.pixels + static_cast<std::size_t>(out.width) * out.height);
    return out;
}

TEST_F(FaceDetectorTest, TurnedPicturesGiveTheUprightResult) {
    const platform::faces::FaceDetector* detector = detector_.get();
    const auto upright =
        detector->perform(Request::faceLandmarks, portrait_->view(), Orientation::up);
    ASSERT_TRUE(upright) << upright.failure();
    const std::vector<FaceObservation>& expected = *upright;
    ASSERT_EQ(expected.size(), 1u);
    for (Orientation o : {Orientation::down, Orientation::right, Orientation::left}) {
        const platform_faces_test::GrayPicture stored = storedFor(*portrait_, o);
        const auto turned = detector->perform(Request::faceLandmarks, stored.view(), o);
        ASSERT_TRUE(turned) << turned.failure();
        const std::vector<FaceObservation>& found = *turned;
        ASSERT_EQ(found.size(), 1u) << static_cast<int>(o);
        EXPECT_NEAR(found[0].boundingBox.x, expected[0].boundingBox.x, 0.02);
        EXPECT_NEAR(found[0].boundingBox.y, expected[0].boundingBox.y, 0.02);
        EXPECT_NEAR(found[0].boundingBox.width, expected[0].boundingBox.width, 0.02);
        ASSERT_TRUE(found[0].landmarks);
        EXPECT_NEAR(found[0].landmarks->nose->normalizedPoints[3].x,
                    expected[0].landmarks->nose->normalizedPoints[3].x, 0.01);
        EXPECT_NEAR(found[0].landmarks->nose->normalizedPoints[3].y,
                    expected[0].landmarks->nose->normalizedPoints[3].y, 0.01);
    }
}

// `picture` squeezed into video range, as a decoder hands out most H.264 luma.
platform_faces_test::GrayPicture videoRangeOf(const platform_faces_test::GrayPicture& picture) {
    platform_faces_test::GrayPicture out = picture;
    for (std::uint8_t& v : out.pixels) {
        v = static_cast<std::uint8_t>(16 + (v * 219 + 127) / 255);
    }
    return out;
}

// `picture` (in video range) expanded to full range sample by sample.
platform_faces_test::GrayPicture expandedOf(const platform_faces_test::GrayPicture& picture) {
    platform_faces_test::GrayPicture out = picture;
    for (std::uint8_t& v : out.pixels) {
        v = platform::video::lumaRangeTable()[v];
    }
    return out;
}

platform::faces::GrayImage asVideoRange(platform::faces::GrayImage image) {
    image.videoRange = true;
    return image;
}

void expectSameFaces(const std::vector<FaceObservation>& a, const std::vector<FaceObservation>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].confidence, b[i].confidence);
        EXPECT_EQ(a[i].boundingBox.x, b[i].boundingBox.x);
        EXPECT_EQ(a[i].boundingBox.y, b[i].boundingBox.y);
        EXPECT_EQ(a[i].boundingBox.width, b[i].boundingBox.width);
        EXPECT_EQ(a[i].boundingBox.height, b[i].boundingBox.height);
        EXPECT_EQ(a[i].yaw, b[i].yaw);
        EXPECT_EQ(a[i].pitch, b[i].pitch);
        ASSERT_EQ(a[i].landmarks.has_value(), b[i].landmarks.has_value());
        if (a[i].landmarks) {
            EXPECT_EQ(a[i].landmarks->confidence, b[i].landmarks->confidence);
            const auto& p = a[i].landmarks->outerLips->normalizedPoints;
            const auto& q = b[i].landmarks->outerLips->normalizedPoints;
            ASSERT_EQ(p.size(), q.size());
            for (std::size_t k = 0; k < p.size(); ++k) {
                EXPECT_EQ(p[k].x, q[k].x);
                EXPECT_EQ(p[k].y, q[k].y);
            }
        }
    }
}

// The detector expands a video-range picture only where it reads it (the reduced copy it
// scans, the predictor's feature pixels); the results must be those of the whole picture
// expanded beforehand, upright and turned.
TEST_F(FaceDetectorTest, VideoRangePictureGivesTheResultOfItsExpansion) {
    for (Orientation o : {Orientation::up, Orientation::right}) {
        const platform_faces_test::GrayPicture squeezed = videoRangeOf(storedFor(*portrait_, o));
        const platform_faces_test::GrayPicture expanded = expandedOf(squeezed);
        const auto expected = detector_->perform(Request::faceLandmarks, expanded.view(), o);
        ASSERT_TRUE(expected) << expected.failure();
        const auto found =
            detector_->perform(Request::faceLandmarks, asVideoRange(squeezed.view()), o);
        ASSERT_TRUE(found) << found.failure();
        ASSERT_EQ(expected->size(), 1u);
        expectSameFaces(*found, *expected);
    }
}

TEST_F(FaceDetectorTest, SamePictureGivesTheSameBoxWhateverCameBefore) {
    const auto first = detect(portrait_->view());
    ASSERT_EQ(first.size(), 1u);
    const auto other =
        platform_faces_test::decodeGray(test_support::fixturePath("faces/two-people.jpg"));
    ASSERT_TRUE(other);
    detect(other->view());
    expectSameFaces(detect(portrait_->view()), first);
    const auto rectangles = detect(portrait_->view(), Orientation::up, Request::faceRectangles);
    ASSERT_EQ(rectangles.size(), 1u);
    EXPECT_EQ(rectangles[0].boundingBox.x, first[0].boundingBox.x);
    EXPECT_EQ(rectangles[0].boundingBox.y, first[0].boundingBox.y);
    EXPECT_EQ(rectangles[0].boundingBox.width, first[0].boundingBox.width);
    EXPECT_EQ(rectangles[0].boundingBox.height, first[0].boundingBox.height);
}

// The box follows from the landmarks, not from the detector's window: the picture
// shifted by a few pixels and scaled by a few percent moves and scales the box with it
// (the detector's window keeps its size until the pyramid's next step).
TEST_F(FaceDetectorTest, BoxFollowsTheFaceContinuously) {
    const auto base = detect(portrait_->view(), Orientation::up, Request::faceRectangles);
    ASSERT_EQ(base.size(), 1u);
    const double w = portrait_->width;
    for (int shift : {3, 7, 12}) {
        platform_faces_test::GrayPicture moved = *portrait_;
        for (int y = 0; y < moved.height; ++y) {
            for (int x = moved.width - 1; x >= 0; --x) {
                moved.pixels[y * moved.width + x] =
                    portrait_->pixels[y * moved.width + std::max(0, x - shift)];
            }
        }
        const auto faces = detect(moved.view(), Orientation::up, Request::faceRectangles);
        ASSERT_EQ(faces.size(), 1u) << shift;
        EXPECT_NEAR(faces[0].boundingBox.x - base[0].boundingBox.x, shift / w, 0.01) << shift;
        EXPECT_NEAR(faces[0].boundingBox.width, base[0].boundingBox.width, 0.01) << shift;
    }
}

TEST_F(FaceDetectorTest, TwoPeopleGiveTwoFaces) {
    const auto picture =
        platform_faces_test::decodeGray(test_support::fixturePath("faces/two-people.jpg"));
    ASSERT_TRUE(picture);
    const auto faces =
        detector_->perform(Request::faceRectangles, picture->view(), Orientation::up);
    ASSERT_TRUE(faces) << faces.failure();
    EXPECT_EQ(faces->size(), 2u);
    for (const FaceObservation& face : *faces) {
        EXPECT_GE(face.confidence, 0.5f);
    }
}

TEST_F(FaceDetectorTest, DogsGiveNoConfidentFace) {
    const auto picture =
        platform_faces_test::decodeGray(test_support::fixturePath("faces/no-face-dogs.jpg"));
    ASSERT_TRUE(picture);
    for (const FaceObservation& face : detect(picture->view())) {
        EXPECT_LT(face.confidence, 0.5f);
    }
}

TEST_F(FaceDetectorTest, TinyPicturesAreNotAnError) {
    const std::uint8_t pixel = 128;
    EXPECT_TRUE(detect({&pixel, 1, 1, 1}).empty());
}

}  // namespace
