// End-to-end runs of the built tool on videos made from the shared photos with the
// ffmpeg command line: exact header bytes, record layout, mask content, rotation,
// unknown duration, truncation, bad input and a missing model.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "tests/person-segmentation/scratch_videos.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using test_support::run;
using test_support::RunResult;

namespace {

const std::string kUsageLine =
    "Usage: tessaloop-person-segmentation <video> [--quality balanced|accurate] [--max-side N] "
    "[--max-fps N]\n";

struct Stream {
    std::string header;
    std::vector<double> times;
    std::vector<std::vector<std::uint8_t>> masks;
    bool wellFormed = false;
};

// Splits standard output into the header and records of width x height samples.
Stream parse(const std::string& out, std::size_t width, std::size_t height) {
    Stream s;
    std::size_t end = out.find('\n');
    if (end == std::string::npos)
        return s;
    s.header = out.substr(0, end);
    std::size_t size = 8 + width * height;
    std::size_t pos = end + 1;
    s.wellFormed = (out.size() - pos) % size == 0;
    for (; pos + size <= out.size(); pos += size) {
        double ms;
        std::memcpy(&ms, out.data() + pos, 8);  // little-endian on this machine
        s.times.push_back(ms);
        s.masks.emplace_back(out.begin() + static_cast<long>(pos) + 8,
                             out.begin() + static_cast<long>(pos + size));
    }
    return s;
}

// Mean of a rectangle of a mask.
double meanOf(const std::vector<std::uint8_t>& mask, int width, int x0, int y0, int x1, int y1) {
    double sum = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            sum += mask[static_cast<std::size_t>(y) * width + x];
    return sum / ((x1 - x0) * (y1 - y0));
}

std::string header(int width, int height, const char* quality = "balanced", int durationMs = 1000,
                   int fps = 30) {
    return "{\"durationMs\":" + std::to_string(durationMs) + ",\"fps\":" + std::to_string(fps) +
           ",\"height\":" + std::to_string(height) + ",\"quality\":\"" + quality +
           "\",\"width\":" + std::to_string(width) + "}";
}

class SegmentationEndToEnd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        videos_ =
            std::make_unique<person_segmentation_test::ScratchVideos>("person-segmentation-e2e");
        const std::string photos = test_support::fixturePath("faces/");
        const std::string x264 = " -c:v libx264 -preset veryfast -pix_fmt yuv420p ";
        makeVideo("-loop 1 -i '" + photos + "two-people.jpg' -t 1 -r 30 -vf scale=360:480" + x264,
                  "up.mp4");
        // Stored on its side (turned clockwise), with a display matrix that turns it
        // back counter-clockwise to show it (ffmpeg's rotate tag counts that way).
        makeVideo("-loop 1 -i '" + photos +
                      "two-people.jpg' -t 1 -r 30 -vf scale=360:480,transpose=1" + x264,
                  "side.mp4");
        makeVideo("-i '" + path("side.mp4") + "' -c copy -metadata:s:v:0 rotate=90", "rotated.mp4");
        makeVideo(
            "-f lavfi -i testsrc2=size=320x240:rate=30:duration=2" + x264 + "-movflags +faststart",
            "moving.mp4");
        makeVideo("-f lavfi -i testsrc2=size=160x120:rate=60:duration=1" + x264, "sixty.mp4");
        // Matroska written to a pipe carries no duration.
        makeVideo("-i '" + path("up.mp4") + "' -c copy -f matroska pipe:1 >", "streamed.mkv");
        makeVideo("-f lavfi -i color=c=gray:size=10000x10:rate=30:duration=0.2 -c:v ffv1",
                  "wide.mkv");
        makeVideo(
            "-f lavfi -i color=c=gray:size=16x16:rate=30:duration=0.2 -vf scale=1:1 -c:v ffv1",
            "one.mkv");
        auto whole = fs::file_size(path("moving.mp4"));
        fs::copy_file(path("moving.mp4"), path("truncated.mp4"));
        fs::resize_file(path("truncated.mp4"), whole / 2);
        std::ofstream(path("text.mp4")) << "this is not a video\n";
        std::ofstream(path("empty.mp4"));
    }

    static void TearDownTestSuite() { videos_.reset(); }

    static std::string path(const std::string& name) { return videos_->path(name); }

    static void makeVideo(const std::string& arguments, const std::string& name) {
        videos_->make(arguments, name);
    }

    static RunResult tool(std::vector<std::string> args) {
        args.insert(args.begin(), test_support::toolPath("tessaloop-person-segmentation"));
        return run(args);
    }

    static inline std::unique_ptr<person_segmentation_test::ScratchVideos> videos_;
};

TEST_F(SegmentationEndToEnd, HeaderRecordsAndProgress) {
    auto r = tool({path("up.mp4")});
    ASSERT_EQ(r.status, 0) << r.err;
    auto s = parse(r.out, 360, 480);
    EXPECT_EQ(s.header, header(360, 480));
    EXPECT_TRUE(s.wellFormed);
    EXPECT_EQ(r.out.size(), s.header.size() + 1 + 30 * (8 + 360 * 480u));
    ASSERT_EQ(s.times.size(), 30u);
    EXPECT_DOUBLE_EQ(s.times[0], 0);
    for (std::size_t i = 1; i < s.times.size(); ++i)
        EXPECT_GT(s.times[i], s.times[i - 1]);
    EXPECT_NEAR(s.times[29], 29 * 1000.0 / 30, 1);
    EXPECT_TRUE(r.err.starts_with("PROGRESS 0.0000\nPROGRESS 0.03")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\nPROGRESS 1\n")) << r.err;
}

TEST_F(SegmentationEndToEnd, MaskIsHighOnThePeopleAndLowInTheCorners) {
    for (const char* quality : {"balanced", "accurate"}) {
        auto r = tool({path("up.mp4"), "--quality", quality});
        ASSERT_EQ(r.status, 0) << r.err;
        auto s = parse(r.out, 360, 480);
        EXPECT_EQ(s.header, header(360, 480, quality));
        ASSERT_FALSE(s.masks.empty());
        const auto& m = s.masks.front();
        // The girl's face above, the woman below, both around the middle column.
        EXPECT_GT(meanOf(m, 360, 140, 90, 220, 160), 200) << quality;
        EXPECT_GT(meanOf(m, 360, 120, 250, 260, 440), 200) << quality;
        EXPECT_LT(meanOf(m, 360, 0, 0, 60, 60), 30) << quality;
        EXPECT_LT(meanOf(m, 360, 300, 0, 360, 60), 30) << quality;
        EXPECT_LT(meanOf(m, 360, 0, 0, 40, 480), 60) << quality;  // the wall on the left
    }
}

TEST_F(SegmentationEndToEnd, RotatedVideoGivesTheUprightMask) {
    auto upright = tool({path("up.mp4")});
    auto rotated = tool({path("rotated.mp4")});
    ASSERT_EQ(rotated.status, 0) << rotated.err;
    // Stored 480 x 360, shown 360 x 480.
    auto s = parse(rotated.out, 360, 480);
    EXPECT_EQ(s.header, header(360, 480));
    auto u = parse(upright.out, 360, 480);
    ASSERT_FALSE(s.masks.empty());
    ASSERT_FALSE(u.masks.empty());
    double diff = 0;
    for (std::size_t i = 0; i < u.masks[0].size(); ++i)
        diff += std::abs(u.masks[0][i] - s.masks[0][i]);
    EXPECT_LT(diff / u.masks[0].size(), 8.0);
    EXPECT_GT(meanOf(s.masks[0], 360, 140, 90, 220, 160), 200);

    // Without the display matrix the stored picture is taken as it is.
    auto side = tool({path("side.mp4")});
    EXPECT_EQ(parse(side.out, 480, 360).header, header(480, 360));
}

TEST_F(SegmentationEndToEnd, UnknownDurationGivesOnlyTheFinalProgress) {
    auto r = tool({path("streamed.mkv")});
    ASSERT_EQ(r.status, 0) << r.err;
    auto s = parse(r.out, 360, 480);
    EXPECT_EQ(s.header, header(360, 480, "balanced", 0));
    EXPECT_EQ(s.times.size(), 30u);
    EXPECT_EQ(r.err, "PROGRESS 1\n");
}

TEST_F(SegmentationEndToEnd, TruncatedFileEndsWithTheRecordsSoFar) {
    auto r = tool({path("truncated.mp4")});
    ASSERT_EQ(r.status, 0) << r.err;
    auto s = parse(r.out, 320, 240);
    EXPECT_EQ(s.header, header(320, 240, "balanced", 2000));
    EXPECT_TRUE(s.wellFormed);
    EXPECT_GT(s.times.size(), 5u);
    EXPECT_LT(s.times.size(), 60u);
    EXPECT_TRUE(r.err.ends_with("\nPROGRESS 1\n")) << r.err;
}

TEST_F(SegmentationEndToEnd, RateLimit) {
    struct Case {
        std::vector<std::string> args;
        std::size_t records;
    };
    const Case cases[] = {
        {{}, 30},  // 60 fps source at the default 30: every second frame
        {{"--max-fps", "60"}, 60},
        {{"--max-fps", "120"}, 60},
        {{"--max-fps", "nan"}, 60},
        {{"--max-fps", " 60"}, 30},  // a leading space: unreadable, so the default
        {{"--max-fps", "0"}, 1},
        {{"--max-fps", "-5"}, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{path("sixty.mp4")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        auto s = parse(r.out, 160, 120);
        EXPECT_EQ(s.header, header(160, 120, "balanced", 1000, 60));
        EXPECT_EQ(s.times.size(), c.records) << (c.args.empty() ? "default" : c.args[1]);
    }
}

TEST_F(SegmentationEndToEnd, MaskSizeOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string header;
    };
    const Case cases[] = {
        {{"--max-side", "10"}, header(48, 64)},
        {{"--max-side", "5000"}, header(360, 480)},
        {{"--max-side", "12x"}, header(360, 480)},
        {{"--max-side", "100"}, header(75, 100)},
        {{"--max-side"}, header(360, 480)},
        {{"--quality", "ACCURATE"}, header(360, 480)},
        {{"--max-side", "200", "--quality", "accurate"}, header(150, 200, "accurate")},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{path("up.mp4")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("--max-fps");
        args.push_back("1");
        auto r = tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.header) << c.args[0];
    }
}

TEST_F(SegmentationEndToEnd, ExtremeFrameSizes) {
    auto wide = tool({path("wide.mkv")});
    ASSERT_EQ(wide.status, 0) << wide.err;
    auto s = parse(wide.out, 512, 16);
    EXPECT_EQ(s.header, header(512, 16, "balanced", 200));
    EXPECT_EQ(s.times.size(), 6u);
    EXPECT_TRUE(s.wellFormed);

    auto one = tool({path("one.mkv")});
    ASSERT_EQ(one.status, 0) << one.err;
    s = parse(one.out, 16, 16);
    EXPECT_EQ(s.header, header(16, 16, "balanced", 200));
    EXPECT_EQ(s.times.size(), 6u);
}

TEST_F(SegmentationEndToEnd, BadInputs) {
    const std::string audio = test_support::fixturePath("speech/librivox-0880.wav");
    for (const std::string& file :
         {path("missing.mp4"), path("text.mp4"), path("empty.mp4"), audio}) {
        auto r = tool({file});
        EXPECT_EQ(r.status, 3) << file;
        EXPECT_EQ(r.err, "UNREADABLE no video track\n") << file;
        EXPECT_EQ(r.out, "") << file;
    }
}

TEST_F(SegmentationEndToEnd, Usage) {
    for (const auto& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--quality", path("up.mp4")}}) {
        auto r = tool(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, kUsageLine);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(SegmentationEndToEnd, MissingOrDamagedModel) {
    // A copy of the tool with no models beside it, then with a damaged one.
    fs::path root = videos_->folder() / "lonely";
    fs::create_directories(root / "bin");
    fs::path copy = root / "bin" / "tessaloop-person-segmentation";
    fs::copy_file(test_support::toolPath("tessaloop-person-segmentation"), copy,
                  fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all);

    auto r = run({copy.string(), path("up.mp4")});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("SEGMENTATION model unavailable: ")) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);

    fs::create_directories(root / "share" / "tessaloop" / "models");
    std::ofstream(root / "share" / "tessaloop" / "models" / "selfie_segmentation_landscape.tflite")
        << "not a model";
    r = run({copy.string(), path("up.mp4")});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("SEGMENTATION model unavailable: ")) << r.err;

    // The unreadable video is reported first: it is opened before the model.
    r = run({copy.string(), path("text.mp4")});
    EXPECT_EQ(r.status, 3);
}

}  // namespace
