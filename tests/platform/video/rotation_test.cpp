// The display transform of rotated clips, checked against FFmpeg's own view of them: the
// rotation ffprobe reports, and the picture the ffmpeg command line shows after turning
// it upright (its automatic rotation).
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <ostream>
#include <utility>

#include "platform/video/video_asset.h"
#include "tests/platform/video/clips.h"
#include "tests/support/process.h"

namespace {

using platform::video::openVideoAsset;
using platform::video::PixelFormat;
using platform::video::Transform;

constexpr int storedWidth = 64;
constexpr int storedHeight = 32;

struct RotationCase {
    const char* name;
    const char* rotateTag;  // "" for none
    double a;
    double b;
    int orientation;  // atan2(b, a) read the way the tools read it
};

void PrintTo(const RotationCase& c, std::ostream* out) {
    *out << c.name;
}

// Orientation code from the transform as the tools derive it.
int orientationOf(const Transform& transform) {
    const double angle = std::atan2(transform.b, transform.a);
    if (std::abs(angle - std::numbers::pi / 2) < 0.1) {
        return 6;
    }
    if (std::abs(angle + std::numbers::pi / 2) < 0.1) {
        return 8;
    }
    if (std::abs(std::abs(angle) - std::numbers::pi) < 0.1) {
        return 3;
    }
    return 1;
}

// Centre of the red pixels of a BGRA picture.
std::optional<std::pair<double, double>> redCentre(const std::uint8_t* pixels, int width,
                                                   int height, int stride) {
    double sumX = 0;
    double sumY = 0;
    int count = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* pixel = pixels + y * stride + x * 4;
            if (pixel[2] > 160 && pixel[0] < 100) {
                sumX += x + 0.5;
                sumY += y + 0.5;
                ++count;
            }
        }
    }
    if (count == 0) {
        return std::nullopt;
    }
    return std::pair{sumX / count, sumY / count};
}

class RotationTest : public testing::TestWithParam<RotationCase> {};

TEST_P(RotationTest, TransformShowsThePictureAsFfmpegDoes) {
    const RotationCase& c = GetParam();
    // Blue, with a red block in the top left quarter: every turn and mirror moves it.
    const std::string stored = platform_video_test::clip(
        "stored.mp4", {"-f", "lavfi", "-i",
                       "color=blue:s=64x32:r=10:d=0.3,drawbox=x=0:y=0:w=32:h=16:color=red:t=fill",
                       "-c:v", "libx264", "-pix_fmt", "yuv444p"});
    // This ffmpeg writes a "rotate" tag into the track's display matrix only when
    // copying the stream.
    std::vector<std::string> arguments = {"-i", stored, "-c", "copy"};
    if (*c.rotateTag != '\0') {
        arguments.insert(arguments.end(),
                         {"-metadata:s:v:0", std::string("rotate=") + c.rotateTag});
    }
    const std::string path = platform_video_test::clip(std::string(c.name) + ".mp4", arguments);

    auto asset = openVideoAsset(path);
    auto track = asset->firstVideoTrack();
    ASSERT_TRUE(track);
    const Transform& transform = track->preferredTransform;
    EXPECT_NEAR(transform.a, c.a, 1e-6);
    EXPECT_NEAR(transform.b, c.b, 1e-6);
    EXPECT_EQ(orientationOf(transform), c.orientation);

    // ffprobe gives the counter-clockwise turn in degrees; atan2(b, a) is clockwise.
    const std::string rotation =
        platform_video_test::probe({"-select_streams", "v:0", "-show_entries",
                                    "stream_side_data=rotation", "-of", "default=nw=1:nk=1"},
                                   path);
    const double probed = rotation.empty() ? 0.0 : std::stod(rotation);
    const double clockwise = std::atan2(transform.b, transform.a) * 180 / std::numbers::pi;
    EXPECT_NEAR(std::remainder(clockwise + probed, 360.0), 0.0, 1e-6) << "ffprobe: " << rotation;

    // The upright picture as the ffmpeg command line shows it.
    const test_support::RunResult shown =
        test_support::run({test_support::programPath("ffmpeg"), "-nostdin", "-v", "error", "-i",
                           path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgra", "-"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    const bool turned = c.orientation == 6 || c.orientation == 8;
    const int shownWidth = turned ? storedHeight : storedWidth;
    const int shownHeight = turned ? storedWidth : storedHeight;
    ASSERT_EQ(shown.out.size(), static_cast<std::size_t>(shownWidth * shownHeight * 4));
    const auto shownRed = redCentre(reinterpret_cast<const std::uint8_t*>(shown.out.data()),
                                    shownWidth, shownHeight, shownWidth * 4);
    ASSERT_TRUE(shownRed);

    // The stored picture, mapped through the transform about its centre.
    auto started = asset->startReading(PixelFormat::bgra);
    ASSERT_TRUE(started) << started.failure();
    const auto reader = std::move(*started);
    auto frame = reader->next();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->width, storedWidth);
    const auto storedRed =
        redCentre(frame->planes[0], frame->width, frame->height, frame->strides[0]);
    ASSERT_TRUE(storedRed);
    const double x = storedRed->first - storedWidth / 2.0;
    const double y = storedRed->second - storedHeight / 2.0;
    EXPECT_NEAR(transform.a * x + transform.c * y + shownWidth / 2.0, shownRed->first, 1.5);
    EXPECT_NEAR(transform.b * x + transform.d * y + shownHeight / 2.0, shownRed->second, 1.5);
}

// This ffmpeg reads the "rotate" tag as the counter-clockwise turn that shows the
// picture upright (ffprobe then reports the same angle).
INSTANTIATE_TEST_SUITE_P(Clips, RotationTest,
                         testing::Values(RotationCase{"upright", "", 1, 0, 1},
                                         RotationCase{"clockwise", "270", 0, 1, 6},
                                         RotationCase{"counterClockwise", "90", 0, -1, 8},
                                         RotationCase{"upsideDown", "180", -1, 0, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
