// Leaving unreferenced pictures of real H.264 clips undecoded: the reader delivers the
// same frame times in the same order as a full decoding, and the same pictures for the
// frames it decodes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/video/video_asset.h"
#include "tests/platform/video/clips.h"

namespace {

using platform::video::PixelFormat;
using platform_video_test::clip;

struct ReadFrame {
    double time = 0;
    bool skipped = false;
    std::uint64_t checksum = 0;  // the decoded picture's sampleChecksum; 0 when skipped

    bool operator==(const ReadFrame&) const = default;
};

struct Reading {
    std::vector<ReadFrame> frames;
    std::vector<std::pair<double, double>> asked;  // (time, previous) of each question
    bool failed = false;
    bool skippingFailed = false;
};

// Reads `path` whole; with `allow`, a reader that asks about unreferenced pictures and
// skips those `allow` lets go.
Reading readWith(const std::string& path, std::function<bool(double)> allow) {
    Reading reading;
    platform::video::SkipQuery query;
    if (allow) {
        query = [&reading, allow](double t, double previous) {
            reading.asked.emplace_back(t, previous);
            return allow(t);
        };
    }
    auto asset = platform::video::openVideoAsset(path);
    auto started = asset->startReading(PixelFormat::yuv420AnyRange, query);
    EXPECT_TRUE(started) << started.failure();
    if (!started) {
        return reading;
    }
    const auto& reader = *started;
    while (const auto frame = reader->next()) {
        EXPECT_NE(frame->hasImage, frame->skipped);
        const ReadFrame read{frame->presentationSeconds, frame->skipped,
                             frame->hasImage ? platform_video_test::sampleChecksum(*frame) : 0};
        reading.frames.push_back(read);
    }
    reading.failed = reader->failure().has_value();
    reading.skippingFailed = reader->skippingFailed();
    return reading;
}

// Three seconds of moving test pattern with runs of three B pictures that nothing refers
// to (always three, no B pyramid), in `name`'s container.
std::string unreferencedPicturesClip(const std::string& name) {
    return clip(name, {"-f", "lavfi", "-i", "testsrc=s=160x120:r=30:d=3", "-c:v", "libx264",
                       "-preset", "veryfast", "-bf", "3", "-x264-params",
                       "b-pyramid=none:b-adapt=0", "-g", "30", "-pix_fmt", "yuv420p"});
}

class SkippingTest : public testing::TestWithParam<std::string> {};

TEST_P(SkippingTest, SkippedFramesKeepTheirTimesAndPlaceAndTheRestTheirPictures) {
    const std::string path = unreferencedPicturesClip(GetParam());
    const Reading whole = readWith(path, nullptr);
    ASSERT_EQ(whole.frames.size(), 90u);
    EXPECT_FALSE(whole.failed);

    // Every other question allowed, so that skipped and decoded unreferenced pictures mix.
    int questions = 0;
    const Reading skipping = readWith(path, [&](double) { return questions++ % 2 == 0; });
    EXPECT_FALSE(skipping.failed);
    EXPECT_FALSE(skipping.skippingFailed);
    ASSERT_EQ(skipping.frames.size(), whole.frames.size());
    std::size_t skipped = 0;
    for (std::size_t i = 0; i < whole.frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(skipping.frames[i].time, whole.frames[i].time);
        if (skipping.frames[i].skipped) {
            ++skipped;
        } else {
            EXPECT_EQ(skipping.frames[i].checksum, whole.frames[i].checksum);
        }
    }
    // Half of the asked pictures; the clip's B pictures are most of its frames.
    EXPECT_GE(skipped, 25u);
    EXPECT_EQ(skipped, (skipping.asked.size() + 1) / 2);

    // Each question names the frame before in presentation order.
    for (const auto& [t, previous] : skipping.asked) {
        std::size_t i = 0;
        while (i < whole.frames.size() && whole.frames[i].time != t) {
            ++i;
        }
        ASSERT_LT(i, whole.frames.size()) << t;
        ASSERT_GT(i, 0u);
        EXPECT_EQ(previous, whole.frames[i - 1].time) << t;
    }

    // Allowed nothing, the reader gives the whole track.
    const Reading refused = readWith(path, [](double) { return false; });
    EXPECT_EQ(refused.frames, whole.frames);
    EXPECT_EQ(refused.asked.size(), skipping.asked.size());
}

// MP4 frames its units by length, MPEG-TS by start codes.
INSTANTIATE_TEST_SUITE_P(Containers, SkippingTest, testing::Values("b-frames.mp4", "b-frames.ts"),
                         [](const auto& info) {
                             return info.param.substr(info.param.find('.') + 1);
                         });

TEST(Skipping, PicturesThatOthersReferToAreNeverOffered) {
    // Without B pictures every picture is a reference; a raw stream has no times.
    const std::string pOnly =
        clip("p-only.mp4", {"-f", "lavfi", "-i", "testsrc=s=160x120:r=30:d=1", "-c:v", "libx264",
                            "-preset", "veryfast", "-bf", "0", "-pix_fmt", "yuv420p"});
    const std::string raw = clip("b-frames.h264", {"-i", unreferencedPicturesClip("b-frames.mp4"),
                                                   "-c", "copy", "-bsf:v", "h264_mp4toannexb"});
    for (const std::string& path : {pOnly, raw}) {
        SCOPED_TRACE(path);
        const Reading reading = readWith(path, [](double) { return true; });
        EXPECT_TRUE(reading.asked.empty());
        EXPECT_FALSE(reading.frames.empty());
        EXPECT_FALSE(reading.failed);
    }
}

TEST(Skipping, ReadingThatFailsAfterSkippingGivesUpInsteadOfFailing) {
    // A cut clip whose index comes first: a full decoding fails after the pictures it
    // still has. Which frames it gives before failing a skipping reader cannot know.
    const std::string whole = clip(
        "b-frames-index-first.mp4",
        {"-i", unreferencedPicturesClip("b-frames.mp4"), "-c", "copy", "-movflags", "+faststart"});
    std::ifstream in(whole, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes.resize(bytes.size() * 6 / 10);
    const std::string path = platform_video_test::writeFile("b-frames-cut.mp4", bytes);
    EXPECT_TRUE(readWith(path, nullptr).failed);
    const Reading skipping = readWith(path, [](double) { return true; });
    EXPECT_FALSE(skipping.failed);
    EXPECT_TRUE(skipping.skippingFailed);
    EXPECT_FALSE(skipping.asked.empty());
}

}  // namespace
