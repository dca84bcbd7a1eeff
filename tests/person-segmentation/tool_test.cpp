// The tool's rules driven with a fake video asset and a fake segmenter: arguments,
// orientation and mask size, the rate limit, the failure rules, records and progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "person-segmentation/geometry.h"
#include "person-segmentation/options.h"
#include "person-segmentation/segment_video.h"
#include "platform/segmentation/fake_segmenter.h"
#include "platform/video/fake_video_asset.h"

namespace ps = person_segmentation;
namespace seg = platform::segmentation;
namespace video = platform::video;
using common::Orientation;

namespace {

// ---- Arguments ----------------------------------------------------------------

TEST(Options, UsageWhenThePathIsMissingOrAnOption) {
    EXPECT_FALSE(ps::readOptions({}));
    EXPECT_FALSE(ps::readOptions({"--quality"}));
    EXPECT_FALSE(ps::readOptions({"--max-side", "100", "a.mp4"}));
    EXPECT_TRUE(ps::readOptions({"-x.mp4"}));  // one dash is a path
}

TEST(Options, OptionSearchesFromThePath) {
    std::vector<std::string> args{"--max-side",
                                  "a.mp4"};  // never valid, but option() still searches
    EXPECT_EQ(ps::option(args, "--max-side"), "a.mp4");
    EXPECT_EQ(ps::option({"a.mp4", "--quality"}, "--quality"), std::nullopt);
    EXPECT_EQ(ps::option({"a.mp4", "--quality", "--max-side", "x"}, "--quality"), "--max-side");
    EXPECT_EQ(ps::option({"a.mp4", "--q", "1", "--q", "2"}, "--q"), "1");
}

struct QualityCase {
    std::vector<std::string> args;
    seg::Quality quality;
    std::int64_t maxSide;
};

TEST(Options, QualityAndItsDefaultSide) {
    const QualityCase cases[] = {
        {{"v.mp4"}, seg::Quality::balanced, 512},
        {{"v.mp4", "--quality", "accurate"}, seg::Quality::accurate, 768},
        {{"v.mp4", "--quality", "ACCURATE"}, seg::Quality::balanced, 512},
        {{"v.mp4", "--quality", "balanced"}, seg::Quality::balanced, 512},
        {{"v.mp4", "--quality"}, seg::Quality::balanced, 512},
        {{"v.mp4", "--quality", "accurate", "--quality", "balanced"}, seg::Quality::accurate, 768},
        {{"v.mp4", "--unknown", "--quality", "accurate"}, seg::Quality::accurate, 768},
    };
    for (const auto& c : cases) {
        auto o = ps::readOptions(c.args);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->quality, c.quality) << c.args.size();
        EXPECT_EQ(o->maxSide, c.maxSide) << c.args.size();
        EXPECT_EQ(o->videoPath, "v.mp4");
    }
}

TEST(Options, MaxSide) {
    const std::pair<std::vector<std::string>, std::int64_t> cases[] = {
        {{"v", "--max-side", "10"}, 64},
        {{"v", "--max-side", "5000"}, 1024},
        {{"v", "--max-side", "300"}, 300},
        {{"v", "--max-side", "+300"}, 300},
        {{"v", "--max-side", "-300"}, 64},
        {{"v", "--max-side", "12x"}, 512},
        {{"v", "--max-side", " 300"}, 512},
        {{"v", "--max-side", "3e2"}, 512},
        {{"v", "--max-side", "300.0"}, 512},
        {{"v", "--max-side", ""}, 512},
        {{"v", "--max-side", "+"}, 512},
        {{"v", "--max-side", "99999999999999999999"}, 512},
        {{"v", "--max-side", "9223372036854775807"}, 1024},
        {{"v", "--max-side", "-9223372036854775808"}, 64},
        {{"v", "--max-side"}, 512},
        {{"v", "--quality", "accurate", "--max-side", "abc"}, 768},
    };
    for (const auto& [args, side] : cases) {
        auto o = ps::readOptions(args);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->maxSide, side) << (args.size() > 2 ? args[2] : "(none)");
    }
}

TEST(Options, MaxFps) {
    const std::pair<std::vector<std::string>, double> cases[] = {
        {{"v"}, 30},
        {{"v", "--max-fps", "0"}, 1},
        {{"v", "--max-fps", "-5"}, 1},
        {{"v", "--max-fps", "120"}, 60},
        {{"v", "--max-fps", "nan"}, 60},
        {{"v", "--max-fps", "inf"}, 60},
        {{"v", "--max-fps", "-inf"}, 1},
        {{"v", "--max-fps", " 30"}, 30},
        {{"v", "--max-fps", "15 "}, 30},
        {{"v", "--max-fps", "12.5"}, 12.5},
        {{"v", "--max-fps", "0x10"}, 16},
        {{"v", "--max-fps", "2e1"}, 20},
        {{"v", "--max-fps", "fast"}, 30},
        {{"v", "--max-fps"}, 30},
    };
    for (const auto& [args, fps] : cases) {
        auto o = ps::readOptions(args);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->maxFps, fps) << (args.size() > 2 ? args[2] : "(none)");
    }
}

// ---- Orientation and mask size -------------------------------------------------------

video::Transform turned(double degrees) {
    double r = degrees * std::acos(-1.0) / 180.0;
    return {std::cos(r), std::sin(r), -std::sin(r), std::cos(r), 0, 0};
}

TEST(Geometry, OrientationFromTheTransformAngle) {
    const std::pair<double, Orientation> cases[] = {
        {0, Orientation::up},     {44.9, Orientation::up},   {-44.9, Orientation::up},
        {45, Orientation::right}, {90, Orientation::right},  {134.9, Orientation::right},
        {-45, Orientation::left}, {-90, Orientation::left},  {-134.9, Orientation::left},
        {135, Orientation::down}, {-135, Orientation::down}, {180, Orientation::down},
    };
    for (auto [degrees, expected] : cases) {
        EXPECT_EQ(ps::orientationOf(turned(degrees)), expected) << degrees;
    }
    EXPECT_EQ(ps::orientationOf({0, 1, -1, 0, 0, 0}), Orientation::right);
    EXPECT_EQ(ps::orientationOf({-1, 0, 0, -1, 0, 0}), Orientation::down);
    double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(ps::orientationOf({nan, 0, 0, 1, 0, 0}), std::nullopt);
}

struct SizeCase {
    double w, h;
    Orientation o;
    std::int64_t maxSide, outW, outH;
};

TEST(Geometry, MaskSize) {
    const SizeCase cases[] = {
        {1920, 1080, Orientation::up, 512, 512, 288},
        {1920, 1080, Orientation::right, 512, 288, 512},  // a portrait video stored on its side
        {1920, 1080, Orientation::left, 512, 288, 512},
        {1920, 1080, Orientation::down, 512, 512, 288},
        {10000, 10, Orientation::up, 512, 512, 16},
        {1, 1, Orientation::up, 512, 16, 16},
        {320, 240, Orientation::up, 512, 320, 240},  // never enlarged
        {1280, 720, Orientation::up, 768, 768, 432},
        {1000, 333, Orientation::up, 100, 100, 33},  // 33.3 rounds down
        {1000, 335, Orientation::up, 100, 100, 34},  // 33.5 rounds away from zero
    };
    for (const auto& c : cases) {
        auto size = ps::maskSizeOf(c.w, c.h, c.o, c.maxSide);
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, c.outW) << c.w << "x" << c.h;
        EXPECT_EQ(size->height, c.outH) << c.w << "x" << c.h;
    }
    EXPECT_FALSE(ps::maskSizeOf(0, 1080, Orientation::up, 512));
    EXPECT_FALSE(ps::maskSizeOf(1920, -1, Orientation::right, 512));
}

// ---- Runs with fakes ---------------------------------------------------------------

struct Record {
    double ms;
    std::vector<std::uint8_t> mask;
};

class RunTest : public ::testing::Test {
  public:
    RunTest() {
        asset.track = video::TrackInfo{};
        asset.track->naturalWidth = 1920;
        asset.track->naturalHeight = 1080;
        asset.track->nominalFrameRate = 30;
        asset.duration = 10;
    }

    // Frames at `fps` starting at 0, small pictures (the fake segmenter ignores them).
    void addFrames(int count, double fps, double start = 0) {
        for (int i = 0; i < count; ++i) {
            video::FakeFrame f;
            f.presentationSeconds = start + i / fps;
            f.width = f.height = 8;
            asset.frames.push_back(f);
        }
    }

    std::optional<common::ToolFailure> run(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"video.mp4"};
        args.insert(args.end(), extra.begin(), extra.end());
        ps::Services services{
            [this](const std::string& path) -> std::unique_ptr<video::VideoAsset> {
                openedPath = path;
                return std::make_unique<video::FakeVideoAsset>(asset);
            },
            [this](seg::Quality q) -> platform::Result<std::unique_ptr<seg::PersonSegmenter>> {
                quality = q;
                segmenterRequests += 1;
                if (modelError) {
                    return platform::Failure{*modelError};
                }
                // A run with two networks asks twice: both borrow the same fake.
                if (!madeThisRun) {
                    segmenter.emplace(maskWidth, maskHeight);
                    segmenter->plan = plan;
                    madeThisRun = true;
                }
                return seg::borrowed(*segmenter);
            },
            [this](std::string_view bytes) {
                out.append(bytes);
                transcript.append("1:").append(bytes);
            },
            [this](std::string_view line) {
                errLines.emplace_back(line);
                transcript.append("2:").append(line);
            },
            [this] { return processors; },
        };
        madeThisRun = false;
        return ps::segmentVideo(args, services, schedule);
    }

    std::string headerLine() const { return out.substr(0, out.find('\n')); }

    std::vector<Record> records(std::size_t width, std::size_t height) const {
        std::vector<Record> result;
        std::size_t pos = out.find('\n') + 1;
        std::size_t size = 8 + width * height;
        EXPECT_EQ((out.size() - pos) % size, 0u);
        for (; pos + size <= out.size(); pos += size) {
            Record r;
            std::uint64_t bits = 0;
            for (int i = 7; i >= 0; --i)
                bits = (bits << 8) | static_cast<std::uint8_t>(out[pos + i]);
            std::memcpy(&r.ms, &bits, 8);
            r.mask.assign(out.begin() + static_cast<long>(pos) + 8,
                          out.begin() + static_cast<long>(pos + size));
            result.push_back(std::move(r));
        }
        return result;
    }

    static bool allEqual(const std::vector<std::uint8_t>& mask, std::uint8_t value) {
        return std::all_of(mask.begin(), mask.end(),
                           [value](std::uint8_t v) { return v == value; });
    }

    video::FakeVideoAsset asset;
    std::deque<seg::FakeSegmenter::Outcome> plan;
    std::optional<std::string> modelError;
    int maskWidth = 32, maskHeight = 18;
    // Outlives the run, so that the test can see what the segmenter was given.
    std::optional<seg::FakeSegmenter> segmenter;
    bool madeThisRun = false;
    int segmenterRequests = 0;
    int processors = 1;  // what the run is told it may use
    std::optional<seg::Quality> quality;
    std::string openedPath;
    ps::Schedule schedule = ps::Schedule::pipelined;
    std::string out;
    std::vector<std::string> errLines;
    // Both streams' writes in the order they were made, each after its stream's number.
    std::string transcript;
};

TEST_F(RunTest, HeaderAndRecordSizeOfAFullHdVideo) {
    addFrames(3, 30);
    EXPECT_FALSE(run());
    EXPECT_EQ(openedPath, "video.mp4");
    EXPECT_EQ(quality, seg::Quality::balanced);
    EXPECT_EQ(headerLine(),
              R"({"durationMs":10000,"fps":30,"height":288,"quality":"balanced","width":512})");
    std::size_t headerBytes = headerLine().size() + 1;
    EXPECT_EQ(out.size(), headerBytes + 3 * 147464u);
    auto recs = records(512, 288);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_DOUBLE_EQ(recs[0].ms, 0);
    EXPECT_DOUBLE_EQ(recs[1].ms, 1000.0 / 30);
    EXPECT_TRUE(allEqual(recs[2].mask, 200));  // the fake's mask, resampled
    EXPECT_EQ(errLines.back(), "PROGRESS 1");
}

TEST_F(RunTest, AccurateQualityAndFractionalFrameRate) {
    asset.track->nominalFrameRate = 29.97f;
    addFrames(1, 30);
    EXPECT_FALSE(run({"--quality", "accurate"}));
    EXPECT_EQ(quality, seg::Quality::accurate);
    // The single-precision rate widened to double.
    EXPECT_EQ(
        headerLine(),
        R"({"durationMs":10000,"fps":29.969999313354492,"height":432,"quality":"accurate","width":768})");
}

TEST_F(RunTest, RotatedVideoGivesTheSwappedSizeAndPassesTheOrientation) {
    asset.track->preferredTransform = {0, 1, -1, 0, 1080, 0};
    addFrames(2, 30);
    EXPECT_FALSE(run());
    EXPECT_EQ(headerLine(),
              R"({"durationMs":10000,"fps":30,"height":512,"quality":"balanced","width":288})");
    ASSERT_TRUE(segmenter);
    EXPECT_EQ(segmenter->orientations,
              (std::vector<Orientation>{Orientation::right, Orientation::right}));
}

TEST_F(RunTest, RateLimit) {
    struct Case {
        double sourceFps;
        std::vector<std::string> args;
        int frames, taken;
    };
    const Case cases[] = {
        {60, {}, 60, 30},  // every second frame
        {60, {"--max-fps", "60"}, 60, 60},
        {30, {}, 30, 30},                     // every frame
        {120, {"--max-fps", "25"}, 120, 24},  // every fifth frame: 4/120 s is under 1/25 - 0.002
        {10, {"--max-fps", "0"}, 10, 1},      // limited to one a second
    };
    for (const auto& c : cases) {
        asset.frames.clear();
        out.clear();
        addFrames(c.frames, c.sourceFps);
        EXPECT_FALSE(run(c.args));
        EXPECT_EQ(segmenter->frameTimes.size(), static_cast<std::size_t>(c.taken)) << c.sourceFps;
        EXPECT_EQ(records(512, 288).size(), static_cast<std::size_t>(c.taken)) << c.sourceFps;
    }
}

TEST_F(RunTest, RateLimitAllowsSlightlyUnevenTimes) {
    // 30 fps with times 1 ms early or late: all kept; a frame 3 ms early is dropped.
    for (double t : {0.0, 0.0323, 0.0677, 0.1, 0.1303}) {
        video::FakeFrame f;
        f.presentationSeconds = t;
        f.width = f.height = 8;
        asset.frames.push_back(f);
    }
    EXPECT_FALSE(run());
    EXPECT_EQ(segmenter->frameTimes, (std::vector<double>{0.0, 0.0323, 0.0677, 0.1}));
}

TEST_F(RunTest, FramesWithoutTimeOrPictureAreSkipped) {
    addFrames(3, 30);
    asset.frames[0].presentationSeconds = std::numeric_limits<double>::quiet_NaN();
    asset.frames[1].hasImage = false;
    asset.frames[2].presentationSeconds = 0.5;
    video::FakeFrame inf;
    inf.presentationSeconds = std::numeric_limits<double>::infinity();
    asset.frames.push_back(inf);
    EXPECT_FALSE(run());
    auto recs = records(512, 288);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_DOUBLE_EQ(recs[0].ms, 500);
}

TEST_F(RunTest, AFailedFrameRepeatsTheLastGoodMaskOrZeros) {
    plan = {{false, 0}, {true, 77}, {false, 0}, {true, 99}};
    addFrames(4, 30);
    EXPECT_FALSE(run());
    auto recs = records(512, 288);
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_TRUE(allEqual(recs[0].mask, 0));
    EXPECT_TRUE(allEqual(recs[1].mask, 77));
    EXPECT_TRUE(allEqual(recs[2].mask, 77));
    EXPECT_TRUE(allEqual(recs[3].mask, 99));
}

TEST_F(RunTest, AMaskThatCannotBeResampledIsAFailedFrame) {
    // Once a frame has succeeded, the resampling runs behind the network: its failures
    // still repeat the last good mask, in frame order.
    plan = {{true, 0, false, true}, {true, 77}, {true, 0, false, true}, {true, 99},
            {true, 0, false, true}, {false, 0}, {true, 0, false, true}, {true, 33}};
    addFrames(8, 30);
    EXPECT_FALSE(run());
    auto recs = records(512, 288);
    ASSERT_EQ(recs.size(), 8u);
    const std::uint8_t expected[] = {0, 77, 77, 99, 99, 99, 99, 33};
    for (std::size_t i = 0; i < recs.size(); ++i)
        EXPECT_TRUE(allEqual(recs[i].mask, expected[i])) << "record " << i;
}

TEST_F(RunTest, ThirtyFailuresThenASuccess) {
    plan.assign(30, {false, 0});
    plan.push_back({true, 50});
    addFrames(40, 30);
    EXPECT_FALSE(run());
    auto recs = records(512, 288);
    ASSERT_EQ(recs.size(), 40u);
    EXPECT_TRUE(allEqual(recs[29].mask, 0));
    EXPECT_TRUE(allEqual(recs[30].mask, 50));
}

TEST_F(RunTest, ThirtyOneFailuresFromTheStartEndTheRun) {
    plan.assign(100, {false, 0});
    addFrames(100, 30);
    auto failure = run();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, "SEGMENTATION failed repeatedly");
    EXPECT_EQ(failure->status, 4);
    EXPECT_EQ(segmenter->frameTimes.size(), 31u);  // ends at the 31st taken frame
    auto recs = records(512, 288);
    ASSERT_EQ(recs.size(), 30u);
    for (const auto& r : recs)
        EXPECT_TRUE(allEqual(r.mask, 0));
    EXPECT_NE(errLines.back(), "PROGRESS 1");
}

TEST_F(RunTest, ManyFailuresAfterASuccessNeverEndTheRun) {
    plan.push_back({true, 10});
    for (int i = 0; i < 60; ++i)
        plan.push_back({false, 0});
    addFrames(61, 30);
    EXPECT_FALSE(run());
    auto recs = records(512, 288);
    ASSERT_EQ(recs.size(), 61u);
    EXPECT_TRUE(allEqual(recs[60].mask, 10));
}

TEST_F(RunTest, FewerThanThirtyOneFramesAllFailing) {
    plan.assign(20, {false, 0});
    addFrames(20, 30);
    EXPECT_FALSE(run());
    auto recs = records(512, 288);
    ASSERT_EQ(recs.size(), 20u);
    for (const auto& r : recs)
        EXPECT_TRUE(allEqual(r.mask, 0));
    EXPECT_EQ(errLines.back(), "PROGRESS 1");
}

TEST_F(RunTest, ProgressInSteps) {
    asset.duration = 1;
    addFrames(30, 30);
    EXPECT_FALSE(run());
    // Every frame advances by 1/30 >= 0.005; the first line is at 0.
    ASSERT_EQ(errLines.size(), 31u);
    EXPECT_EQ(errLines[0], "PROGRESS 0.0000");
    EXPECT_EQ(errLines[1], "PROGRESS 0.0333");
    EXPECT_EQ(errLines[29], "PROGRESS 0.9667");
    EXPECT_EQ(errLines[30], "PROGRESS 1");
}

TEST_F(RunTest, ProgressSkipsSmallStepsAndCapsAtOne) {
    asset.duration = 100;  // 1/30 s is 0.00033 of it: a line every 16th frame or so
    addFrames(60, 30);
    video::FakeFrame late;
    late.presentationSeconds = 250;
    late.width = late.height = 8;
    asset.frames.push_back(late);
    EXPECT_FALSE(run());
    ASSERT_GE(errLines.size(), 3u);
    EXPECT_EQ(errLines[0], "PROGRESS 0.0000");
    EXPECT_EQ(errLines[1], "PROGRESS 0.0050");
    EXPECT_EQ(errLines[errLines.size() - 2], "PROGRESS 1.0000");
    EXPECT_EQ(errLines.back(), "PROGRESS 1");
    EXPECT_EQ(errLines.size(), 6u);  // 0, 0.005, 0.01, 0.015 (frames 0..59), 1.0, final
}

TEST_F(RunTest, UnknownDurationGivesOnlyTheFinalProgress) {
    for (double d :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        asset.duration = d;
        asset.frames.clear();
        out.clear();
        errLines.clear();
        addFrames(5, 30);
        EXPECT_FALSE(run());
        EXPECT_EQ(headerLine(),
                  R"({"durationMs":0,"fps":30,"height":288,"quality":"balanced","width":512})");
        EXPECT_EQ(errLines, std::vector<std::string>{"PROGRESS 1"});
    }
}

TEST_F(RunTest, ReadFailureAfterRecordsIsASuccess) {
    addFrames(10, 30);
    asset.readFailureAfter = 4;
    asset.readFailureDescription = "Invalid data found when processing input";
    EXPECT_FALSE(run());
    EXPECT_EQ(records(512, 288).size(), 4u);
    EXPECT_EQ(errLines.back(), "PROGRESS 1");
}

TEST_F(RunTest, ReadFailureBeforeAnyRecord) {
    addFrames(10, 30);
    asset.readFailureAfter = 0;
    asset.readFailureDescription = "Invalid data found when processing input";
    auto failure = run();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, "UNREADABLE Invalid data found when processing input");
    EXPECT_EQ(failure->status, 3);
    asset.readFailureDescription.clear();
    failure = run();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, "UNREADABLE read failed");
}

TEST_F(RunTest, StartUpFailures) {
    struct Case {
        std::function<void(RunTest&)> arrange;
        std::string message;
        int code;
    };
    const Case cases[] = {
        {[](RunTest& t) { t.asset.track.reset(); }, "UNREADABLE no video track", 3},
        {[](RunTest& t) { t.asset.startFailure = "Operation not permitted"; },
         "UNREADABLE Operation not permitted", 3},
        {[](RunTest& t) { t.asset.startFailure = ""; }, "UNREADABLE start failed", 3},
        {[](RunTest& t) { t.asset.track->naturalWidth = 0; }, "UNREADABLE empty frame size", 3},
        {[](RunTest& t) { t.modelError = "selfie.tflite: no such file"; },
         "SEGMENTATION model unavailable: selfie.tflite: no such file", 4},
    };
    for (const auto& c : cases) {
        asset = video::FakeVideoAsset{};
        asset.track = video::TrackInfo{};
        asset.track->naturalWidth = 640;
        asset.track->naturalHeight = 480;
        modelError.reset();
        out.clear();
        addFrames(3, 30);
        c.arrange(*this);
        auto failure = run();
        ASSERT_TRUE(failure) << c.message;
        EXPECT_EQ(failure->message, c.message);
        EXPECT_EQ(failure->status, c.code);
        EXPECT_EQ(out, "") << c.message;  // nothing on standard output before the header
    }
}

TEST_F(RunTest, UsageFailure) {
    ps::Services services{};
    auto failure = ps::segmentVideo({"--quality", "accurate"}, services);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, ps::kUsage);
    EXPECT_EQ(failure->status, 2);
}

// ---- Pipelined against one stage at a time ---------------------------------------

// What a run gave: every write in order, the failure or exception that ended it, and
// the frames the segmenter was given.
struct Outcome {
    std::string transcript;
    std::optional<common::ToolFailure> failure;
    std::string exception;
    std::vector<double> segmentedTimes;
};

class ScheduleTest : public RunTest {
  public:
    Outcome runWith(ps::Schedule s, std::vector<std::string> extra = {}) {
        schedule = s;
        out.clear();
        errLines.clear();
        transcript.clear();
        segmenter.reset();
        Outcome result;
        try {
            result.failure = run(extra);
        } catch (const std::exception& e) {
            result.exception = e.what();
        }
        result.transcript = transcript;
        if (segmenter)
            result.segmentedTimes = segmenter->frameTimes;
        return result;
    }

    // Runs both ways, and pipelined with two networks, and checks that they agree byte
    // for byte; returns the pipelined run.
    Outcome expectSameBothWays(const std::string& label, std::vector<std::string> extra = {}) {
        Outcome pipelined = runWith(ps::Schedule::pipelined, extra);
        Outcome twoNetworks = runWith(ps::Schedule::twoNetworks, extra);
        Outcome serial = runWith(ps::Schedule::oneStageAtATime, extra);
        expectSameWithTwoNetworks(twoNetworks, serial, label);
        EXPECT_EQ(pipelined.transcript.size(), serial.transcript.size()) << label;
        EXPECT_TRUE(pipelined.transcript == serial.transcript) << label;
        EXPECT_EQ(pipelined.failure.has_value(), serial.failure.has_value()) << label;
        if (pipelined.failure && serial.failure) {
            EXPECT_EQ(pipelined.failure->message, serial.failure->message) << label;
            EXPECT_EQ(pipelined.failure->status, serial.failure->status) << label;
        }
        EXPECT_EQ(pipelined.exception, serial.exception) << label;
        EXPECT_EQ(pipelined.segmentedTimes, serial.segmentedTimes) << label;
        return pipelined;
    }

    // Two networks give the same bytes and the same end as one stage at a time. They
    // segment frames side by side, in any order, so the frames they were given are
    // compared as a set; past a frame whose segmentation threw, the other network may
    // already have segmented the next.
    static void expectSameWithTwoNetworks(const Outcome& two, const Outcome& serial,
                                          const std::string& label) {
        EXPECT_TRUE(two.transcript == serial.transcript) << label << ", two networks";
        EXPECT_EQ(two.failure.has_value(), serial.failure.has_value()) << label;
        if (two.failure && serial.failure) {
            EXPECT_EQ(two.failure->message, serial.failure->message) << label;
            EXPECT_EQ(two.failure->status, serial.failure->status) << label;
        }
        EXPECT_EQ(two.exception, serial.exception) << label << ", two networks";
        std::vector<double> segmented = two.segmentedTimes;
        std::sort(segmented.begin(), segmented.end());
        if (serial.exception.empty()) {
            EXPECT_EQ(segmented, serial.segmentedTimes) << label << ", two networks";
        } else {
            EXPECT_TRUE(std::includes(segmented.begin(), segmented.end(),
                                      serial.segmentedTimes.begin(), serial.segmentedTimes.end()))
                << label << ", two networks";
            EXPECT_LE(segmented.size(), serial.segmentedTimes.size() + 1) << label;
        }
    }

    // Outcomes that mix successes of different values with failures.
    static std::deque<seg::FakeSegmenter::Outcome> mixedPlan(int count) {
        std::deque<seg::FakeSegmenter::Outcome> p;
        for (int i = 0; i < count; ++i) {
            bool fails = i == 0 || i % 7 == 3 || (i >= 20 && i < 26);
            p.push_back({!fails, static_cast<std::uint8_t>(10 + 3 * i)});
        }
        return p;
    }
};

TEST_F(ScheduleTest, SameOutputWithAReadFailureInTheMiddleAndFailingFrames) {
    asset.duration = 3;
    addFrames(90, 30);
    asset.readFailureAfter = 47;
    asset.readFailureDescription = "Invalid data found when processing input";
    plan = mixedPlan(90);
    Outcome o = expectSameBothWays("read failure after 47 frames");
    EXPECT_FALSE(o.failure);
    EXPECT_EQ(records(512, 288).size(), 47u);
    EXPECT_EQ(errLines.back(), "PROGRESS 1");
}

TEST_F(ScheduleTest, SameOutputForEachFailureRule) {
    struct Case {
        std::string label;
        std::function<void(ScheduleTest&)> arrange;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"31 failures from the start",
         [](ScheduleTest& t) {
             t.addFrames(60, 30);
             t.plan.assign(60, {false, 0});
         },
         {}},
        {"30 failures, a success, failures",
         [](ScheduleTest& t) {
             t.addFrames(70, 30);
             t.plan.assign(30, {false, 0});
             t.plan.push_back({true, 90});
             for (int i = 0; i < 39; ++i)
                 t.plan.push_back({false, 0});
         },
         {}},
        {"fewer than 31 frames, all failing",
         [](ScheduleTest& t) {
             t.addFrames(12, 30);
             t.plan.assign(12, {false, 0});
         },
         {}},
        {"a 60 fps source thinned to 30",
         [](ScheduleTest& t) {
             t.addFrames(120, 60);
             t.plan = mixedPlan(60);
         },
         {}},
        {"frames without time or picture",
         [](ScheduleTest& t) {
             t.addFrames(40, 30);
             for (int i = 0; i < 40; i += 5)
                 t.asset.frames[i].hasImage = false;
             t.asset.frames[7].presentationSeconds = std::numeric_limits<double>::quiet_NaN();
             t.plan = mixedPlan(40);
         },
         {}},
        {"unknown duration, read failure",
         [](ScheduleTest& t) {
             t.asset.duration = std::numeric_limits<double>::quiet_NaN();
             t.addFrames(30, 30);
             t.asset.readFailureAfter = 10;
             t.plan = mixedPlan(30);
         },
         {}},
        {"read failure before any record",
         [](ScheduleTest& t) {
             t.addFrames(30, 30);
             t.asset.readFailureAfter = 0;
             t.asset.readFailureDescription = "End of file";
         },
         {}},
        {"read failure once 31 frames failed",
         [](ScheduleTest& t) {
             t.addFrames(40, 30);
             t.asset.readFailureAfter = 31;
             t.plan.assign(40, {false, 0});
         },
         {}},
        {"the segmenter throws after some records",
         [](ScheduleTest& t) {
             t.addFrames(40, 30);
             t.plan = mixedPlan(12);
             t.plan.push_back({false, 0, true});
         },
         {}},
        {"masks that cannot be resampled, before and after the first success",
         [](ScheduleTest& t) {
             t.addFrames(50, 30);
             t.plan.assign(4, {true, 0, false, true});
             t.plan.push_back({true, 60});
             for (int i = 0; i < 45; ++i)
                 t.plan.push_back(
                     {i % 3 != 1, static_cast<std::uint8_t>(70 + i), false, i % 4 == 0});
         },
         {}},
        {"31 failures from the start, some of them masks that cannot be resampled",
         [](ScheduleTest& t) {
             t.addFrames(60, 30);
             for (int i = 0; i < 60; ++i)
                 t.plan.push_back({i % 2 == 0, 40, false, true});
         },
         {}},
        {"accurate quality, one frame a second",
         [](ScheduleTest& t) {
             t.addFrames(90, 30);
             t.plan = mixedPlan(3);
         },
         {"--quality", "accurate", "--max-fps", "1"}},
    };
    for (const auto& c : cases) {
        asset = video::FakeVideoAsset{};
        asset.track = video::TrackInfo{};
        asset.track->naturalWidth = 1280;
        asset.track->naturalHeight = 720;
        asset.track->nominalFrameRate = 30;
        asset.duration = 2;
        plan.clear();
        c.arrange(*this);
        expectSameBothWays(c.label, c.args);
    }
}

TEST_F(ScheduleTest, TheRuleThatEndsTheRunSeesFramesInOrder) {
    // The 31st failure ends the run whatever the network did with the frames after it.
    addFrames(100, 30);
    plan.assign(31, {false, 0});
    Outcome o = runWith(ps::Schedule::pipelined);
    ASSERT_TRUE(o.failure);
    EXPECT_EQ(o.failure->message, "SEGMENTATION failed repeatedly");
    EXPECT_EQ(records(512, 288).size(), 30u);
    EXPECT_EQ(o.segmentedTimes.size(), 31u);
}

TEST_F(ScheduleTest, ReadingStopsSoonAfterTheRunFails) {
    addFrames(2000, 30);
    plan.assign(31, {false, 0});
    auto log = asset.log;
    Outcome o = runWith(ps::Schedule::pipelined);
    ASSERT_TRUE(o.failure);
    // The 31 frames, those prepared ahead (a handful), and none of the rest.
    EXPECT_LT(log->framesDelivered, 40u);
}

TEST_F(ScheduleTest, WithTwoNetworksNoFramePastTheOneThatEndsTheRunIsSegmented) {
    // Until a frame succeeds, the two networks take their turns: the 31st failure is the
    // last frame either segments, and reading stops soon after.
    addFrames(2000, 30);
    plan.assign(31, {false, 0});
    auto log = asset.log;
    Outcome o = runWith(ps::Schedule::twoNetworks);
    ASSERT_TRUE(o.failure);
    EXPECT_EQ(o.failure->message, "SEGMENTATION failed repeatedly");
    EXPECT_EQ(records(512, 288).size(), 30u);
    EXPECT_EQ(o.segmentedTimes.size(), 31u);
    EXPECT_LT(log->framesDelivered, 45u);
}

TEST_F(ScheduleTest, TheMachinesScheduleLoadsASecondNetworkOnlyForAccurateOnFourProcessors) {
    struct Case {
        int processors;
        std::vector<std::string> args;
        int networks;
    };
    const Case cases[] = {
        {1, {"--quality", "accurate"}, 1},  {2, {"--quality", "accurate"}, 1},
        {3, {"--quality", "accurate"}, 1},  {4, {"--quality", "accurate"}, 2},
        {16, {"--quality", "accurate"}, 2}, {16, {}, 1},
    };
    addFrames(40, 30);
    plan = mixedPlan(40);
    for (const Case& c : cases) {
        processors = c.processors;
        const Outcome one = runWith(ps::Schedule::oneStageAtATime, c.args);
        segmenterRequests = 0;
        const Outcome byMachine = runWith(ps::Schedule::byMachine, c.args);
        EXPECT_EQ(segmenterRequests, c.networks) << c.processors << " processors";
        EXPECT_TRUE(byMachine.transcript == one.transcript) << c.processors << " processors";
    }
}

TEST_F(ScheduleTest, AnExceptionComesAfterTheRecordsBeforeIt) {
    addFrames(20, 30);
    plan = mixedPlan(5);
    plan.push_back({false, 0, true});
    Outcome o = expectSameBothWays("throws at the 6th frame");
    EXPECT_EQ(o.exception, "fake segmenter broke");
    EXPECT_EQ(records(512, 288).size(), 5u);
    EXPECT_FALSE(errLines.empty());
    EXPECT_NE(errLines.back(), "PROGRESS 1");
}

}  // namespace
