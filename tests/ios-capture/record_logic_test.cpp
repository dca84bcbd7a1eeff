// Output geometry, retiming, configuration and control lines of the record command.
#include <gtest/gtest.h>

#include "ios-capture/frame_conform.h"
#include "ios-capture/record_config.h"
#include "ios-capture/retime.h"

namespace ios_capture {
namespace {

using platform::media::MediaTime;
using platform::media::SampleBuffer;

TEST(OutputGeometry, EvenSizeAndBitRate) {
    struct Case {
        std::int64_t w, h, evenW, evenH, bitRate;
    } cases[] = {
        {1179, 2556, 1178, 2556, 24087744},
        {1170, 2532, 1170, 2532, 23699520},
        {640, 480, 640, 480, 4000000},
        {1, 1, 0, 0, 4000000},
    };
    for (const auto& c : cases) {
        const auto size = evenOutputSize(c.w, c.h);
        EXPECT_EQ(size.width, c.evenW);
        EXPECT_EQ(size.height, c.evenH);
        EXPECT_EQ(averageBitRate(size), c.bitRate) << c.w << "x" << c.h;
    }
}

TEST(OutputGeometry, ConformScalesAndCentres) {
    struct Case {
        std::int64_t w, h;
        double scale, drawnW, drawnH, bandX, bandY;
    } cases[] = {
        {1179, 2556, 1178.0 / 1179.0, 1178, 2553.832, 0, 1.084},
        {2556, 1179, 0.460876, 1178, 543.373, 0, 1006.313},
        {1178, 2556, 1, 1178, 2556, 0, 0},
        {589, 2556, 1, 589, 2556, 294.5, 0},
    };
    for (const auto& c : cases) {
        const auto g = conformGeometry(c.w, c.h, 1178, 2556);
        EXPECT_NEAR(g.scale, c.scale, 1e-6) << c.w << "x" << c.h;
        EXPECT_NEAR(g.drawnWidth, c.drawnW, 1e-3);
        EXPECT_NEAR(g.drawnHeight, c.drawnH, 1e-3);
        EXPECT_NEAR(g.offsetX, c.bandX, 1e-3);
        EXPECT_NEAR(g.offsetY, c.bandY, 1e-3);
    }
}

TEST(Retimed, ZeroPauseKeepsTheSampleOthersMoveEveryTime) {
    auto pcm = std::make_shared<platform::media::AudioPcm>();
    auto sample = SampleBuffer::makeAudio(
        pcm, {MediaTime::make(480, 48000), MediaTime::fromSeconds(20), MediaTime::fromSeconds(19)});
    auto same = retimed(sample, platform::media::kMediaTimeZero);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, sample);

    auto moved = retimed(sample, MediaTime::fromSeconds(5));
    ASSERT_TRUE(moved);
    const auto& timing = (*moved)->timingInfo().at(0);
    EXPECT_DOUBLE_EQ(timing.presentationTimeStamp.seconds(), 15);
    EXPECT_DOUBLE_EQ(timing.decodeTimeStamp.seconds(), 14);
    EXPECT_EQ(timing.duration.value, 480);
    EXPECT_EQ((*moved)->audio(), pcm);  // the sound itself is shared, not copied

    auto noDecodeTime =
        SampleBuffer::makeAudio(pcm, {MediaTime::make(480, 48000), MediaTime::fromSeconds(20), {}});
    auto kept = retimed(noDecodeTime, MediaTime::fromSeconds(5));
    ASSERT_TRUE(kept);
    EXPECT_FALSE((*kept)->timingInfo().at(0).decodeTimeStamp.isValid());
}

TEST(RecordConfiguration, AcceptsOnlyAnObjectWithTwoStrings) {
    auto good = parseRecordConfiguration(R"({"deviceId":"A","outputPath":"/tmp/x.mp4","n":1})");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->deviceId, "A");
    EXPECT_EQ(good->outputPath, "/tmp/x.mp4");
    for (const char* bad :
         {"", "not json", "[]", R"(["deviceId"])", R"({"deviceId":1,"outputPath":"x"})",
          R"({"deviceId":"A"})", R"({"outputPath":"x"})", R"({"deviceId":"A","outputPath":null})",
          "\"A\""}) {
        EXPECT_FALSE(parseRecordConfiguration(bad)) << bad;
    }
}

TEST(ControlLines, TrimmedExactAndCaseSensitive) {
    struct Case {
        const char* line;
        ControlCommand command;
    } cases[] = {
        {"pause", ControlCommand::pause},   {" \tpause\t ", ControlCommand::pause},
        {"pause\r", ControlCommand::pause}, {"resume", ControlCommand::resume},
        {"stop", ControlCommand::stop},     {"PAUSE", ControlCommand::ignored},
        {"Stop", ControlCommand::ignored},  {"", ControlCommand::ignored},
        {"   ", ControlCommand::ignored},   {"pause now", ControlCommand::ignored},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(controlCommand(c.line), c.command) << '"' << c.line << '"';
    }
}

}  // namespace
}  // namespace ios_capture
