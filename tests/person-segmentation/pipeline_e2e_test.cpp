// The run on real clips, pipelined (with one network and with two) and one stage at a
// time: the same bytes on both streams, in the same order, with the real video reader
// and the real network on a clip whose reading fails in the middle, and with a scripted
// segmenter that fails on some frames.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "person-segmentation/segment_video.h"
#include "platform/segmentation/fake_segmenter.h"
#include "tests/person-segmentation/scratch_videos.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
namespace ps = person_segmentation;
namespace seg = platform::segmentation;
namespace video = platform::video;

namespace {

struct Transcript {
    std::string writes;  // both streams, each write after its stream's number
    std::optional<common::ToolFailure> failure;
};

class PipelineEndToEnd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        videos_ = std::make_unique<person_segmentation_test::ScratchVideos>(
            "person-segmentation-pipeline");
        const std::string x264 = " -c:v libx264 -preset veryfast -pix_fmt yuv420p ";
        makeVideo(
            "-f lavfi -i testsrc2=size=320x240:rate=30:duration=2" + x264 + "-movflags +faststart",
            "moving.mp4");
        auto whole = fs::file_size(path("moving.mp4"));
        fs::copy_file(path("moving.mp4"), path("truncated.mp4"));
        fs::resize_file(path("truncated.mp4"), whole / 2);
        makeVideo("-loop 1 -i '" + test_support::fixturePath("faces/two-people.jpg") +
                      "' -t 1 -r 30 -vf scale=360:480,transpose=1" + x264 +
                      "-metadata:s:v:0 rotate=90",
                  "rotated.mp4");
    }

    static void TearDownTestSuite() { videos_.reset(); }

    static std::string path(const std::string& name) { return videos_->path(name); }

    static void makeVideo(const std::string& arguments, const std::string& name) {
        videos_->make(arguments, name);
    }

    // A run with the real reader and either the real network or `fake`.
    static Transcript run(const std::vector<std::string>& args, ps::Schedule schedule,
                          seg::FakeSegmenter* fake = nullptr) {
        Transcript t;
        ps::Services services{
            video::openVideoAsset,
            [fake](
                seg::Quality quality) -> platform::Result<std::unique_ptr<seg::PersonSegmenter>> {
                if (fake)
                    return seg::borrowed(*fake);
                return seg::makePersonSegmenter(quality);
            },
            [&t](std::string_view bytes) { t.writes.append("1:").append(bytes); },
            [&t](std::string_view line) { t.writes.append("2:").append(line); },
            {},  // the schedule is given
        };
        t.failure = ps::segmentVideo(args, services, schedule);
        return t;
    }

    static void expectSame(const Transcript& a, const Transcript& b, const std::string& label) {
        EXPECT_EQ(a.writes.size(), b.writes.size()) << label;
        EXPECT_TRUE(a.writes == b.writes) << label;
        EXPECT_EQ(a.failure.has_value(), b.failure.has_value()) << label;
        if (a.failure && b.failure) {
            EXPECT_EQ(a.failure->message, b.failure->message) << label;
        }
    }

    static inline std::unique_ptr<person_segmentation_test::ScratchVideos> videos_;
};

TEST_F(PipelineEndToEnd, TheNetworkGivesTheSameBytesBothWays) {
    const std::vector<std::vector<std::string>> cases = {
        {path("truncated.mp4")},  // reading fails in the middle
        {path("truncated.mp4"), "--quality", "accurate", "--max-side", "100"},
        {path("rotated.mp4"), "--max-fps", "10"},
    };
    for (const auto& args : cases) {
        auto pipelined = run(args, ps::Schedule::pipelined);
        auto twoNetworks = run(args, ps::Schedule::twoNetworks);
        auto serial = run(args, ps::Schedule::oneStageAtATime);
        EXPECT_FALSE(pipelined.failure) << args[0];
        expectSame(pipelined, serial, args[0]);
        expectSame(twoNetworks, serial, args[0] + ", two networks");
        EXPECT_TRUE(pipelined.writes.ends_with("2:PROGRESS 1")) << args[0];
    }
}

TEST_F(PipelineEndToEnd, AFailingSegmenterGivesTheSameBytesBothWays) {
    // Failures at the start, scattered, and a run of them; the read fails in the middle.
    std::deque<seg::FakeSegmenter::Outcome> plan;
    for (int i = 0; i < 60; ++i) {
        bool fails = i < 3 || i % 5 == 2 || (i >= 12 && i < 20);
        plan.push_back({!fails, static_cast<std::uint8_t>(40 + 4 * i)});
    }
    for (const char* clip : {"truncated.mp4", "moving.mp4"}) {
        seg::FakeSegmenter pipelinedFake(64, 48), serialFake(64, 48);
        pipelinedFake.plan = serialFake.plan = plan;
        auto pipelined = run({path(clip)}, ps::Schedule::pipelined, &pipelinedFake);
        auto serial = run({path(clip)}, ps::Schedule::oneStageAtATime, &serialFake);
        expectSame(pipelined, serial, clip);
        EXPECT_EQ(pipelinedFake.frameTimes, serialFake.frameTimes) << clip;
        // Two networks borrow one fake and segment alternate frames side by side.
        seg::FakeSegmenter twoFake(64, 48);
        twoFake.plan = plan;
        auto two = run({path(clip)}, ps::Schedule::twoNetworks, &twoFake);
        expectSame(two, serial, std::string(clip) + ", two networks");
        std::sort(twoFake.frameTimes.begin(), twoFake.frameTimes.end());
        EXPECT_EQ(twoFake.frameTimes, serialFake.frameTimes) << clip;
    }
    // Thirty-one failures from the start end both runs at the same record.
    seg::FakeSegmenter pipelinedFake(64, 48), serialFake(64, 48);
    pipelinedFake.plan.assign(60, {false, 0});
    serialFake.plan = pipelinedFake.plan;
    auto pipelined = run({path("moving.mp4")}, ps::Schedule::pipelined, &pipelinedFake);
    auto serial = run({path("moving.mp4")}, ps::Schedule::oneStageAtATime, &serialFake);
    ASSERT_TRUE(pipelined.failure);
    EXPECT_EQ(pipelined.failure->message, "SEGMENTATION failed repeatedly");
    expectSame(pipelined, serial, "31 failures");
    seg::FakeSegmenter twoFake(64, 48);
    twoFake.plan = serialFake.plan;
    auto two = run({path("moving.mp4")}, ps::Schedule::twoNetworks, &twoFake);
    expectSame(two, serial, "31 failures, two networks");
    EXPECT_EQ(twoFake.frameTimes.size(), 31u);
}

}  // namespace
