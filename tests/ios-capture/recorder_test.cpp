// The recorder's sample pipeline, pause switch and finishing, driven with fake capture
// and writer services, a manual queue and a fake clock.
#include "ios-capture/recorder.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/capture/fake_capture.h"
#include "platform/media_writer/fake_asset_writer.h"
#include "platform/serial_queue.h"

namespace ios_capture {
namespace {

using platform::capture::FakeCaptureMedia;
using platform::capture::OutputKind;
using platform::media::MediaTime;
using platform::media::SampleBuffer;
using platform::media::SampleBufferPtr;

MediaTime at(double seconds) {
    return MediaTime::fromSeconds(seconds);
}

SampleBufferPtr frameAt(double seconds, std::int64_t w = 64, std::int64_t h = 128) {
    auto buffer = std::make_shared<platform::media::PixelBuffer>(w, h);
    return SampleBuffer::makeVideo(buffer, {at(1.0 / 60), at(seconds), {}});
}

SampleBufferPtr soundAt(double seconds) {
    auto pcm = std::make_shared<platform::media::AudioPcm>();
    pcm->interleaved.assign(960, 0.0f);
    return SampleBuffer::makeAudio(pcm, {MediaTime::make(480, 48000), at(seconds), {}});
}

class RecorderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("recorder-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        outputPath_ = (dir_ / "out.mp4").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    Recorder& makeRecorder() {
        recorder_ = std::make_unique<Recorder>(
            outputPath_, RecorderServices{capture_, writers_, clock_, queue_,
                                          [this](const std::string& l) { out_.push_back(l); },
                                          [this](const common::ToolFailure& f) {
                                              failures_.emplace_back(f.message, f.status);
                                          },
                                          [this] { ++writerFailures_; }});
        return *recorder_;
    }
    Recorder& startedRecorder() {
        Recorder& r = makeRecorder();
        EXPECT_EQ(r.start(nullptr), std::nullopt);
        return r;
    }
    void deliver(OutputKind kind, const SampleBufferPtr& sample) {
        const auto* output = capture_.output(kind);
        ASSERT_NE(output, nullptr);
        output->deliver(sample);
        queue_.drain();
    }
    void pause(bool flag, double atSeconds) {
        clock_.set(atSeconds);
        recorder_->setPaused(flag);
        queue_.drain();
    }
    std::vector<double> frameTimes() const {
        std::vector<double> times;
        for (const auto& [buffer, t] : writers_.log.frames) {
            times.push_back(t.seconds());
        }
        return times;
    }

    std::filesystem::path dir_;
    std::string outputPath_;
    FakeCaptureMedia capture_;
    platform::media_writer::FakeWriterFactory writers_;
    platform::FakeClock clock_{100.0};
    platform::ManualQueue queue_;
    std::vector<std::string> out_;
    std::vector<std::pair<std::string, int>> failures_;
    int writerFailures_ = 0;
    std::unique_ptr<Recorder> recorder_;
};

TEST_F(RecorderTest, StartReportsInputFailures) {
    capture_.config.inputError = "The device is busy";
    EXPECT_EQ(makeRecorder().start(nullptr), "The device is busy");
    capture_.config.inputError.reset();
    capture_.config.refuseInput = true;
    EXPECT_EQ(makeRecorder().start(nullptr), "Cannot add device input");
}

TEST_F(RecorderTest, RefusedOutputsAreNotErrors) {
    capture_.config.refuseVideoOutput = true;
    capture_.config.refuseAudioOutput = true;
    Recorder& r = startedRecorder();
    EXPECT_TRUE(capture_.session.running);
    EXPECT_EQ(capture_.output(OutputKind::video), nullptr);
    EXPECT_FALSE(r.hasAudioTrack());
}

TEST_F(RecorderTest, DeviceWithoutSoundGetsNoAudioOutputOrInput) {
    capture_.config.hasSound = false;
    Recorder& r = startedRecorder();
    EXPECT_FALSE(r.hasAudioTrack());
    EXPECT_EQ(capture_.output(OutputKind::audio), nullptr);
    deliver(OutputKind::video, frameAt(1));
    EXPECT_FALSE(writers_.log.audio.has_value());
}

TEST_F(RecorderTest, FirstFrameMakesTheWriterAtTheEvenSize) {
    std::ofstream(outputPath_) << "older recording";
    Recorder& r = startedRecorder();
    deliver(OutputKind::video, frameAt(5.0, 1179, 2556));
    // The older file is the writer's to replace, once the new recording is playable.
    EXPECT_EQ(writers_.log.outputPaths, std::vector<std::string>{outputPath_});
    std::ifstream older(outputPath_);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(older)), {}), "older recording");
    ASSERT_TRUE(writers_.log.video);
    EXPECT_EQ(writers_.log.video->width, 1178);
    EXPECT_EQ(writers_.log.video->height, 2556);
    EXPECT_EQ(writers_.log.video->compression.averageBitRate, 24087744);
    EXPECT_EQ(writers_.log.video->compression.expectedSourceFrameRate, 60);
    ASSERT_TRUE(writers_.log.audio);
    EXPECT_EQ(writers_.log.audio->sampleRate, 48000);
    EXPECT_EQ(writers_.log.audio->numberOfChannels, 2);
    EXPECT_EQ(writers_.log.audio->encoderBitRate, 160000);
    EXPECT_TRUE(writers_.log.audioAdded);
    ASSERT_TRUE(writers_.log.sessionStart);
    EXPECT_DOUBLE_EQ(writers_.log.sessionStart->seconds(), 5.0);
    EXPECT_EQ(r.size().width, 1178);
    EXPECT_EQ(out_, std::vector<std::string>{"Recording started"});
}

TEST_F(RecorderTest, WriterFailuresEndWithStatusSix) {
    writers_.makeError = "No such file or directory";
    startedRecorder();
    deliver(OutputKind::video, frameAt(1));
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0],
              (std::pair<std::string, int>{"IOS_CAPTURE_FAILED: No such file or directory", 6}));

    failures_.clear();
    writers_.makeError.reset();
    writers_.startFails = true;
    startedRecorder();
    deliver(OutputKind::video, frameAt(1));
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0],
              (std::pair<std::string, int>{"IOS_CAPTURE_FAILED: writer did not start", 6}));
}

TEST_F(RecorderTest, FramesOfTheOutputSizePassUntouchedOthersAreConformed) {
    startedRecorder();
    auto first = frameAt(1, 64, 128);
    deliver(OutputKind::video, first);
    deliver(OutputKind::video, frameAt(2, 128, 64));
    ASSERT_EQ(writers_.log.frames.size(), 2u);
    EXPECT_EQ(writers_.log.frames[0].first, first->imageBuffer());  // no copy
    ASSERT_EQ(writers_.log.placements.size(), 1u);
    EXPECT_DOUBLE_EQ(writers_.log.placements[0].scale, 0.5);
    EXPECT_DOUBLE_EQ(writers_.log.placements[0].x, 0);
    EXPECT_DOUBLE_EQ(writers_.log.placements[0].y, 48);
}

TEST_F(RecorderTest, VideoTimesStrictlyIncreaseAndStartedIsSaidOnce) {
    startedRecorder();
    for (double t : {1.0, 1.5, 1.5, 1.2, 2.0}) {
        deliver(OutputKind::video, frameAt(t));
    }
    EXPECT_EQ(frameTimes(), (std::vector<double>{1.0, 1.5, 2.0}));
    EXPECT_EQ(out_, std::vector<std::string>{"Recording started"});
}

TEST_F(RecorderTest, SoundWaitsForTheFirstFrameAndIsAppendedAsDeliveredWhileNeverPaused) {
    startedRecorder();
    deliver(OutputKind::audio, soundAt(0.9));
    EXPECT_TRUE(writers_.log.sounds.empty());
    deliver(OutputKind::video, frameAt(1.0));
    auto sound = soundAt(1.01);
    deliver(OutputKind::audio, sound);
    ASSERT_EQ(writers_.log.sounds.size(), 1u);
    EXPECT_EQ(writers_.log.sounds[0], sound);  // the very same sample
}

TEST_F(RecorderTest, PausedSamplesAreDroppedAndLaterOnesMovedBack) {
    startedRecorder();
    deliver(OutputKind::video, frameAt(100.0));
    deliver(OutputKind::video, frameAt(110.0));
    pause(true, 110.0);
    deliver(OutputKind::video, frameAt(112.0));
    deliver(OutputKind::audio, soundAt(112.0));
    pause(false, 115.0);
    EXPECT_DOUBLE_EQ(recorder_->pausedTotal().seconds(), 5.0);
    deliver(OutputKind::video, frameAt(115.02));
    deliver(OutputKind::audio, soundAt(115.03));
    const auto times = frameTimes();
    ASSERT_EQ(times.size(), 3u);
    EXPECT_NEAR(times[2], 110.02, 1e-9);
    ASSERT_EQ(writers_.log.sounds.size(), 1u);
    EXPECT_NEAR(writers_.log.sounds[0]->presentationTimeStamp().seconds(), 110.03, 1e-9);
}

TEST_F(RecorderTest, SecondPauseAndResumeWithoutPauseDoNothing) {
    Recorder& r = startedRecorder();
    pause(false, 101);  // resume while running
    EXPECT_FALSE(r.paused());
    EXPECT_EQ(platform::media::compare(r.pausedTotal(), platform::media::kMediaTimeZero), 0);
    pause(true, 102);
    pause(true, 104);  // ignored: the pause still began at 102
    pause(false, 107);
    EXPECT_DOUBLE_EQ(r.pausedTotal().seconds(), 5.0);
    pause(true, 110);
    pause(false, 111);
    EXPECT_DOUBLE_EQ(r.pausedTotal().seconds(), 6.0);
}

TEST_F(RecorderTest, PauseBeforeTheFirstFrameStartsTheFileAtItsOutputTime) {
    startedRecorder();
    pause(true, 100);
    pause(false, 103);
    deliver(OutputKind::video, frameAt(104));
    ASSERT_TRUE(writers_.log.sessionStart);
    EXPECT_DOUBLE_EQ(writers_.log.sessionStart->seconds(), 101);
    EXPECT_EQ(frameTimes(), std::vector<double>{101});
}

TEST_F(RecorderTest, FinishingIgnoresLaterSamplesAndFinishesOnlyAStartedFile) {
    Recorder& r = startedRecorder();
    bool done = false;
    r.finishOnQueue([&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_FALSE(writers_.log.finished);  // no writer: nothing to finish
    deliver(OutputKind::video, frameAt(1));
    EXPECT_FALSE(r.hasWriter());

    Recorder& second = startedRecorder();
    deliver(OutputKind::video, frameAt(1));
    done = false;
    second.finishOnQueue([&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_TRUE(writers_.log.finished);
    EXPECT_EQ(second.writerStatus(), platform::media_writer::WriterStatus::completed);
}

TEST_F(RecorderTest, AFailedWriterAsksOnceForTheFinish) {
    Recorder& r = startedRecorder();
    deliver(OutputKind::video, frameAt(1));
    pause(true, 101);
    writers_.log.failure = "No space left on device";  // a fragment could not be written
    deliver(OutputKind::audio, soundAt(1.01));         // noticed even while paused
    EXPECT_EQ(writerFailures_, 1);
    pause(false, 102);
    deliver(OutputKind::video, frameAt(103));
    deliver(OutputKind::audio, soundAt(103.01));
    EXPECT_EQ(writerFailures_, 1);
    EXPECT_TRUE(failures_.empty());  // the finish reports it, not the pipeline

    bool done = false;
    r.finishOnQueue([&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_EQ(r.writerStatus(), platform::media_writer::WriterStatus::failed);
    EXPECT_EQ(r.writerError(), "No space left on device");
}

}  // namespace
}  // namespace ios_capture
