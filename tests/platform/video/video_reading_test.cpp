// Reading real clips made with the ffmpeg command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/video/video_asset.h"
#include "tests/platform/video/clips.h"
#include "tests/support/non_regular_files.h"
#include "tests/support/process.h"

namespace {

using platform::video::Frame;
using platform::video::openVideoAsset;
using platform::video::PixelFormat;
using platform_video_test::clip;

// One second of the portrait photo at 30 frames per second, with B-frames (x264's
// default), so that decoding order differs from presentation order.
std::string portraitClip(const std::string& name = "portrait.mp4") {
    return clip(name, {"-loop", "1", "-i", test_support::fixturePath("faces/portrait.jpg"), "-t",
                       "1", "-r", "30", "-vf", "scale=320:240", "-c:v", "libx264", "-preset",
                       "ultrafast", "-bf", "2", "-pix_fmt", "yuv420p"});
}

std::string colourClip(const std::string& name, const std::string& colour,
                       const std::string& pixelFormat, const std::string& codec = "libx264") {
    return clip(name, {"-f", "lavfi", "-i", "color=" + colour + ":s=64x48:r=10:d=0.3", "-c:v",
                       codec, "-pix_fmt", pixelFormat});
}

// The first frame of `path` in `format`, handed to `check` while its planes are valid.
template <typename Check>
void withFirstFrame(const std::string& path, PixelFormat format, Check check) {
    auto asset = openVideoAsset(path);
    auto reader = asset->startReading(format);
    ASSERT_TRUE(reader) << reader.failure();
    auto frame = (*reader)->next();
    ASSERT_TRUE(frame) << (*reader)->failure().value_or(platform::Failure{});
    check(*frame);
}

int sampleAt(const Frame& frame, int plane, int x, int y) {
    return frame.planes[plane][y * frame.strides[plane] + x];
}

TEST(VideoAsset, DescribesTheTrackOfAnMp4) {
    auto asset = openVideoAsset(portraitClip());
    EXPECT_NEAR(asset->durationSeconds(), 1.0, 0.05);
    auto track = asset->firstVideoTrack();
    ASSERT_TRUE(track);
    EXPECT_EQ(track->naturalWidth, 320);
    EXPECT_EQ(track->naturalHeight, 240);
    EXPECT_FLOAT_EQ(track->nominalFrameRate, 30);
    EXPECT_EQ(track->preferredTransform.a, 1);
    EXPECT_EQ(track->preferredTransform.b, 0);
}

TEST(VideoAsset, DeliversEveryFrameInPresentationOrderInBothFormats) {
    for (const PixelFormat format : {PixelFormat::bgra, PixelFormat::yuv420FullRange}) {
        const platform_video_test::ReadResult result =
            platform_video_test::readAll(portraitClip(), format);
        ASSERT_TRUE(result.started) << result.error;
        EXPECT_FALSE(result.failed) << result.error;
        EXPECT_EQ(result.error, "");
        ASSERT_EQ(result.times.size(), 30u);
        for (std::size_t i = 0; i < result.times.size(); ++i) {
            EXPECT_NEAR(result.times[i], static_cast<double>(i) / 30, 1e-3) << i;
            EXPECT_EQ(result.widths[i], 320);
            EXPECT_EQ(result.heights[i], 240);
            if (i > 0) {
                EXPECT_GT(result.times[i], result.times[i - 1]);
            }
        }
    }
}

TEST(VideoAsset, EachReaderStartsAtTheBeginningAndMayOutliveTheAsset) {
    auto asset = openVideoAsset(portraitClip());
    auto startedFirst = asset->startReading(PixelFormat::bgra);
    ASSERT_TRUE(startedFirst) << startedFirst.failure();
    const auto first = std::move(*startedFirst);
    ASSERT_TRUE(first->next());
    auto startedSecond = asset->startReading(PixelFormat::yuv420FullRange);
    ASSERT_TRUE(startedSecond) << startedSecond.failure();
    const auto second = std::move(*startedSecond);
    asset.reset();
    int count = 0;
    double firstTime = -1;
    while (auto frame = second->next()) {
        if (count++ == 0) {
            firstTime = frame->presentationSeconds;
        }
    }
    EXPECT_EQ(count, 30);
    EXPECT_EQ(firstTime, 0);
    EXPECT_EQ(second->failure(), std::nullopt);
    EXPECT_TRUE(first->next());
}

struct ColourCase {
    const char* name;
    const char* colour;
    std::array<int, 3> bgr;
};

void PrintTo(const ColourCase& c, std::ostream* out) {
    *out << c.name;
}

class BgraColourTest : public testing::TestWithParam<ColourCase> {};

TEST_P(BgraColourTest, PixelsMatchTheClipsColour) {
    const ColourCase& c = GetParam();
    withFirstFrame(colourClip(std::string(c.name) + ".mp4", c.colour, "yuv420p"), PixelFormat::bgra,
                   [&](const Frame& frame) {
                       EXPECT_EQ(frame.format, PixelFormat::bgra);
                       EXPECT_GE(frame.strides[0], frame.width * 4);
                       for (const auto& [x, y] : {std::pair{0, 0}, {31, 20}, {63, 47}}) {
                           const std::uint8_t* pixel =
                               frame.planes[0] + y * frame.strides[0] + x * 4;
                           for (int channel = 0; channel < 3; ++channel) {
                               EXPECT_NEAR(pixel[channel], c.bgr[channel], 12)
                                   << "channel " << channel << " at " << x << "," << y;
                           }
                           EXPECT_EQ(pixel[3], 255);
                       }
                   });
}

INSTANTIATE_TEST_SUITE_P(Colours, BgraColourTest,
                         testing::Values(ColourCase{"red", "red", {0, 0, 255}},
                                         ColourCase{"green", "0x00FF00", {0, 255, 0}},
                                         ColourCase{"blue", "blue", {255, 0, 0}},
                                         ColourCase{"grey", "0x808080", {128, 128, 128}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LumaCase {
    const char* name;
    const char* colour;
    const char* pixelFormat;  // as stored in the clip
    int luma;                 // expected full-range luma
};

void PrintTo(const LumaCase& c, std::ostream* out) {
    *out << c.name;
}

class FullRangeLumaTest : public testing::TestWithParam<LumaCase> {};

TEST_P(FullRangeLumaTest, LumaSpansTheFullRange) {
    const LumaCase& c = GetParam();
    withFirstFrame(colourClip(std::string(c.name) + ".mp4", c.colour, c.pixelFormat),
                   PixelFormat::yuv420FullRange, [&](const Frame& frame) {
                       EXPECT_EQ(frame.format, PixelFormat::yuv420FullRange);
                       for (const auto& [x, y] : {std::pair{0, 0}, {40, 30}, {63, 47}}) {
                           EXPECT_NEAR(sampleAt(frame, 0, x, y), c.luma, 3);
                           EXPECT_NEAR(sampleAt(frame, 1, x / 2, y / 2), 128, 3);
                           EXPECT_NEAR(sampleAt(frame, 2, x / 2, y / 2), 128, 3);
                       }
                   });
}

INSTANTIATE_TEST_SUITE_P(
    Sources, FullRangeLumaTest,
    testing::Values(LumaCase{"limitedBlack", "black", "yuv420p", 0},
                    LumaCase{"limitedWhite", "white", "yuv420p", 255},
                    // Already full range: shared as decoded, not expanded a second time.
                    LumaCase{"fullRangeLightGrey", "0xEBEBEB", "yuvj420p", 235},
                    LumaCase{"fullRangeBlack", "black", "yuvj420p", 0},
                    LumaCase{"chroma444White", "white", "yuv444p", 255},
                    LumaCase{"tenBitWhite", "white", "yuv420p10le", 255},
                    LumaCase{"tenBitBlack", "black", "yuv420p10le", 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct AnyRangeCase {
    const char* name;
    const char* colour;
    const char* pixelFormat;  // as stored in the clip
    bool fullRange;           // as the frame reports it
    int luma;                 // as handed out
};

void PrintTo(const AnyRangeCase& c, std::ostream* out) {
    *out << c.name;
}

class AnyRangeTest : public testing::TestWithParam<AnyRangeCase> {};

// 8-bit 4:2:0 comes as decoded, in its own range; anything else is converted to full range.
TEST_P(AnyRangeTest, PlanesKeepTheDecodedRange) {
    const AnyRangeCase& c = GetParam();
    withFirstFrame(colourClip(std::string(c.name) + ".mp4", c.colour, c.pixelFormat),
                   PixelFormat::yuv420AnyRange, [&](const Frame& frame) {
                       EXPECT_EQ(frame.format, PixelFormat::yuv420AnyRange);
                       EXPECT_EQ(frame.fullRange, c.fullRange);
                       EXPECT_GE(frame.strides[0], frame.width);
                       EXPECT_GE(frame.strides[1], (frame.width + 1) / 2);
                       for (const auto& [x, y] : {std::pair{0, 0}, {40, 30}, {63, 47}}) {
                           EXPECT_NEAR(sampleAt(frame, 0, x, y), c.luma, 3);
                           EXPECT_NEAR(sampleAt(frame, 1, x / 2, y / 2), 128, 3);
                           EXPECT_NEAR(sampleAt(frame, 2, x / 2, y / 2), 128, 3);
                       }
                   });
}

INSTANTIATE_TEST_SUITE_P(
    Sources, AnyRangeTest,
    testing::Values(AnyRangeCase{"videoRangeBlack", "black", "yuv420p", false, 16},
                    AnyRangeCase{"videoRangeWhite", "white", "yuv420p", false, 235},
                    AnyRangeCase{"fullRangeBlackAsIs", "black", "yuvj420p", true, 0},
                    AnyRangeCase{"fullRangeGreyAsIs", "0xEBEBEB", "yuvj420p", true, 235},
                    AnyRangeCase{"chroma444WhiteConverted", "white", "yuv444p", true, 255},
                    AnyRangeCase{"tenBitBlackConverted", "black", "yuv420p10le", true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct SizeCase {
    const char* name;
    int width;
    int height;
};

void PrintTo(const SizeCase& c, std::ostream* out) {
    *out << c.name;
}

class OddSizeTest : public testing::TestWithParam<SizeCase> {};

// Lossless FFV1 keeps sizes that H.264 at 4:2:0 cannot store.
TEST_P(OddSizeTest, EveryPlaneByteIsReadable) {
    const SizeCase& c = GetParam();
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    const std::string path =
        clip(std::string(c.name) + ".mkv",
             {"-f", "lavfi", "-i", "color=white:s=" + size + ":r=10:d=0.3,format=rgb24", "-c:v",
              "ffv1", "-pix_fmt", "yuv420p"});
    auto track = openVideoAsset(path)->firstVideoTrack();
    ASSERT_TRUE(track);
    EXPECT_EQ(track->naturalWidth, c.width);
    EXPECT_EQ(track->naturalHeight, c.height);
    for (const PixelFormat format :
         {PixelFormat::bgra, PixelFormat::yuv420FullRange, PixelFormat::yuv420AnyRange}) {
        const platform_video_test::ReadResult result = platform_video_test::readAll(path, format);
        EXPECT_FALSE(result.failed) << result.error;
        ASSERT_EQ(result.times.size(), 3u);
        EXPECT_EQ(result.widths[0], c.width);
        EXPECT_EQ(result.heights[0], c.height);
        EXPECT_GT(result.checksum, 0u);
    }
    withFirstFrame(path, PixelFormat::yuv420FullRange, [&](const Frame& frame) {
        EXPECT_NEAR(sampleAt(frame, 0, c.width - 1, c.height - 1), 255, 3);
    });
}

INSTANTIATE_TEST_SUITE_P(Sizes, OddSizeTest,
                         testing::Values(SizeCase{"onePixel", 1, 1}, SizeCase{"odd", 33, 17},
                                         SizeCase{"wideStrip", 10000, 11}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VideoAsset, RawH264StreamHasNoDurationButDecodes) {
    const std::string path = clip("elementary.h264", {"-i", portraitClip(), "-c", "copy", "-bsf:v",
                                                      "h264_mp4toannexb", "-f", "h264"});
    auto asset = openVideoAsset(path);
    EXPECT_TRUE(std::isnan(asset->durationSeconds()));
    auto track = asset->firstVideoTrack();
    ASSERT_TRUE(track);
    EXPECT_EQ(track->naturalWidth, 320);
    const platform_video_test::ReadResult result =
        platform_video_test::readAll(path, PixelFormat::yuv420FullRange);
    EXPECT_FALSE(result.failed) << result.error;
    EXPECT_EQ(result.times.size(), 30u);
}

TEST(VideoAsset, AudioOnlyFilesHaveNoVideoTrack) {
    const std::string sine = clip("sine.m4a", {"-f", "lavfi", "-i", "sine=d=0.5", "-c:a", "aac"});
    // Cover art is a picture stream, not a video track.
    const std::string withCover =
        clip("cover.m4a",
             {"-i", sine, "-i", test_support::fixturePath("faces/portrait.jpg"), "-map", "0",
              "-map", "1", "-c:a", "copy", "-c:v", "mjpeg", "-disposition:v:0", "attached_pic"});
    EXPECT_EQ(platform_video_test::probe({"-show_entries", "stream=codec_type", "-of", "csv=p=0"},
                                         withCover),
              "audio\nvideo");
    for (const std::string& path : {sine, withCover}) {
        auto asset = openVideoAsset(path);
        EXPECT_NEAR(asset->durationSeconds(), 0.5, 0.1) << path;
        EXPECT_FALSE(asset->firstVideoTrack()) << path;
        const auto started = asset->startReading(PixelFormat::bgra);
        ASSERT_FALSE(started) << path;
        EXPECT_EQ(started.failure().description, "Stream not found");
    }
}

TEST(VideoAsset, FilesThatAreNoVideoHaveNoDurationAndNoTrack) {
    std::string lines;
    for (int i = 0; i < 3000; ++i) {
        lines += "line " + std::to_string(i) + "\n";
    }
    const std::string folder = platform_video_test::scratchFolder();
    const std::vector<std::string> paths = {
        folder + "/missing.mp4",
        platform_video_test::writeFile("empty.mp4", ""),
        platform_video_test::writeFile("short.txt", "hello\n"),
        // FFmpeg would render this one as an "ANSI art" video.
        platform_video_test::writeFile("long.txt", lines),
        folder,
        // Not a URL: a file name, here of no file in the current folder.
        "pipe:0",
        "",
    };
    for (const std::string& path : paths) {
        auto asset = openVideoAsset(path);
        EXPECT_TRUE(std::isnan(asset->durationSeconds())) << path;
        EXPECT_FALSE(asset->firstVideoTrack()) << path;
        const auto started = asset->startReading(PixelFormat::yuv420FullRange);
        ASSERT_FALSE(started) << path;
        EXPECT_NE(started.failure().description, "") << path;
    }
}

TEST(VideoAsset, WhatIsNotARegularFileIsRefusedAtOnce) {
    // Were a FIFO opened, the test would wait here for a writer that never comes.
    for (const auto& [what, path] :
         test_support::nonRegularFiles(platform_video_test::scratchFolder())) {
        auto asset = openVideoAsset(path);
        EXPECT_TRUE(std::isnan(asset->durationSeconds())) << path;
        EXPECT_FALSE(asset->firstVideoTrack()) << path;
        const auto started = asset->startReading(PixelFormat::bgra);
        ASSERT_FALSE(started) << path;
        EXPECT_EQ(started.failure().description,
                  what == "Folder" ? "Is a directory" : "Invalid argument")
            << path;
    }
}

TEST(VideoAsset, FileNamesThatLookLikeUrlsAreFiles) {
    const std::string path = platform_video_test::scratchFolder() + "/file:clip,1.mp4";
    std::filesystem::copy_file(portraitClip(), path,
                               std::filesystem::copy_options::overwrite_existing);
    auto asset = openVideoAsset(path);
    EXPECT_TRUE(asset->firstVideoTrack());
    EXPECT_NEAR(asset->durationSeconds(), 1.0, 0.05);

    // A relative name is found from the current folder.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(platform_video_test::scratchFolder());
    auto relative = openVideoAsset("file:clip,1.mp4");
    std::filesystem::current_path(previous);
    EXPECT_TRUE(relative->firstVideoTrack());
    const auto started = relative->startReading(PixelFormat::bgra);
    EXPECT_TRUE(started) << started.failure();
    // A second reader opens the file again: still the one found at opening.
    const auto again = relative->startReading(PixelFormat::bgra);
    EXPECT_TRUE(again) << again.failure();
}

std::string truncatedCopy(const std::string& source, const std::string& name, double fraction) {
    std::ifstream in(source, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * fraction));
    return platform_video_test::writeFile(name, bytes);
}

// A clip whose index comes first, so that a cut loses pictures but not the index.
std::string indexFirstClip() {
    return clip("index-first.mp4",
                {"-f", "lavfi", "-i", "testsrc=s=160x120:r=30:d=2", "-c:v", "libx264", "-preset",
                 "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", "-movflags", "+faststart"});
}

TEST(VideoAsset, TruncatedMp4FailsAfterTheFramesItStillHas) {
    const std::string path = truncatedCopy(indexFirstClip(), "cut.mp4", 0.6);
    auto asset = openVideoAsset(path);
    EXPECT_NEAR(asset->durationSeconds(), 2.0, 0.05);  // the index still says 2 s
    ASSERT_TRUE(asset->firstVideoTrack());
    for (const PixelFormat format : {PixelFormat::bgra, PixelFormat::yuv420FullRange}) {
        const platform_video_test::ReadResult result = platform_video_test::readAll(path, format);
        ASSERT_TRUE(result.started) << result.error;
        EXPECT_GT(result.times.size(), 5u);
        EXPECT_LT(result.times.size(), 60u);
        EXPECT_TRUE(result.failed);
        EXPECT_EQ(result.error, "Invalid data found when processing input");
    }
}

TEST(VideoAsset, TruncatedMp4WithNoPictureLeftFailsToRead) {
    std::ifstream in(indexFirstClip(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t mediaData = bytes.find("mdat");
    ASSERT_NE(mediaData, std::string::npos);
    // Cut at the start of the media data, and a little into its first picture.
    for (const std::size_t end : {mediaData + 4, mediaData + 20}) {
        SCOPED_TRACE(end);
        const std::string path =
            platform_video_test::writeFile("no-pictures.mp4", bytes.substr(0, end));
        auto asset = openVideoAsset(path);
        EXPECT_NEAR(asset->durationSeconds(), 2.0, 0.05);
        ASSERT_TRUE(asset->firstVideoTrack());
        for (const PixelFormat format : {PixelFormat::bgra, PixelFormat::yuv420AnyRange}) {
            const platform_video_test::ReadResult result =
                platform_video_test::readAll(path, format);
            ASSERT_TRUE(result.started) << result.error;
            EXPECT_EQ(result.times.size(), 0u);
            EXPECT_TRUE(result.failed);
            EXPECT_EQ(result.error, "Invalid data found when processing input");
        }
    }
}

TEST(VideoAsset, Mp4CutBetweenPicturesFailsAfterTheLastWholeOne) {
    // Cut right after a whole picture: the decoder sees nothing wrong, but the index
    // lists pictures beyond the end of the file.
    const std::string whole = indexFirstClip();
    const std::string sizes = platform_video_test::probe(
        {"-select_streams", "v", "-show_entries", "packet=pos,size", "-of", "csv=p=0"}, whole);
    std::istringstream lines(sizes);
    std::string line;
    std::vector<std::pair<long, long>> packets;
    while (std::getline(lines, line)) {
        const auto comma = line.find(',');
        packets.emplace_back(std::stol(line.substr(comma + 1)), std::stol(line.substr(0, comma)));
    }
    ASSERT_GT(packets.size(), 30u);
    const long end = packets[30].first + packets[30].second;
    std::ifstream in(whole, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string path = platform_video_test::writeFile(
        "cut-between.mp4", bytes.substr(0, static_cast<std::size_t>(end)));
    const platform_video_test::ReadResult result =
        platform_video_test::readAll(path, PixelFormat::yuv420AnyRange);
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_EQ(result.times.size(), 31u);
    EXPECT_TRUE(result.failed);
    EXPECT_EQ(result.error, "Invalid data found when processing input");
}

TEST(VideoAsset, TruncatedMp4WithoutItsIndexIsUnreadable) {
    const std::string whole = clip("index-last.mp4", {"-i", indexFirstClip(), "-c", "copy"});
    const std::string path = truncatedCopy(whole, "cut-index.mp4", 0.6);
    auto asset = openVideoAsset(path);
    EXPECT_TRUE(std::isnan(asset->durationSeconds()));
    EXPECT_FALSE(asset->firstVideoTrack());
}

// Captures what this process writes on standard error while `work` runs.
template <typename Work>
std::string standardErrorDuring(Work work) {
    const std::string path = platform_video_test::scratchFolder() + "/stderr.txt";
    const int capture = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int saved = dup(2);
    dup2(capture, 2);
    close(capture);
    work();
    dup2(saved, 2);
    close(saved);
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(VideoAsset, LibraryWritesNothingOnStandardError) {
    // Made before the capture: the clip helpers may report on standard error themselves.
    const std::string cut = truncatedCopy(indexFirstClip(), "cut-quiet.mp4", 0.6);
    const std::string text = platform_video_test::writeFile("quiet.txt", "not a video\n");
    const std::string written = standardErrorDuring([&] {
        for (const std::string& path : {cut, text}) {
            platform_video_test::readAll(path, PixelFormat::bgra);
        }
    });
    EXPECT_EQ(written, "");
}

}  // namespace
