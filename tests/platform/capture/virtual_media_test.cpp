// Virtual devices' media: the keys of the device file, the drawn frame numbers, and a
// running session's delivery.
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/capture/numbered_frames.h"
#include "platform/capture/virtual_devices.h"
#include "platform/serial_queue.h"

namespace {

using namespace platform::capture;

TEST(VirtualMedia, ReadsTheMediaKeys) {
    auto file = parseVirtualDeviceFile(R"({"devices":[{"id":"A","mediaTypes":["muxx"],
        "video":{"frameRate":30,"firstFrameDelayMs":250,"segments":[
            {"width":1179,"height":2556,"durationMs":2000},{"width":2556,"height":1179}]},
        "sound":true,"toneHz":880,"disconnectMs":5000,
        "failures":{"deviceInput":"busy","sessionInput":true,"videoOutput":true,"audioOutput":true}}]})");
    ASSERT_TRUE(file);
    const VirtualMediaDescription& m = file->devices.at(0).media;
    EXPECT_EQ(m.frameRate, 30);
    EXPECT_EQ(m.firstFrameDelaySeconds, 0.25);
    ASSERT_EQ(m.segments.size(), 2u);
    EXPECT_EQ(m.segments[0].width, 1179);
    EXPECT_EQ(m.segments[0].seconds, 2.0);
    EXPECT_FALSE(m.segments[1].seconds);
    EXPECT_EQ(m.sound, true);
    EXPECT_EQ(m.toneHz, 880);
    EXPECT_EQ(m.disconnectSeconds, 5.0);
    EXPECT_EQ(m.deviceInputError, "busy");
    EXPECT_TRUE(m.refuseInput && m.refuseVideoOutput && m.refuseAudioOutput);
}

TEST(VirtualMedia, MalformedMediaKeysReadAsNoFile) {
    for (const char* device :
         {R"({"video":[]})", R"({"video":{"frameRate":0}})", R"({"video":{"segments":[]}})",
          R"({"video":{"segments":[{"width":0,"height":10}]}})", R"({"sound":"yes"})",
          R"({"failures":{"deviceInput":3}})", R"({"disconnectMs":"soon"})"}) {
        EXPECT_FALSE(parseVirtualDeviceFile(std::string(R"({"devices":[)") + device + "]}"))
            << device;
    }
}

int readFrameNumber(const platform::media::PixelBuffer& b) {
    const auto layout = frameCodeLayout(b.width(), b.height());
    int number = 0;
    for (int bit = 0; bit < FrameCodeLayout::kBits; ++bit) {
        const std::uint8_t* p = b.row(layout.centreY()) + layout.centreX(bit) * 4;
        if (p[0] > 128 && p[1] > 128 && p[2] > 128) {
            number |= 1 << bit;
        }
    }
    return number;
}

TEST(NumberedFrames, CarryTheirNumber) {
    for (auto [w, h] : {std::pair{1178, 2556}, std::pair{2556, 1179}, std::pair{64, 64}}) {
        platform::media::PixelBuffer b(w, h);
        for (std::uint64_t n : {0u, 1u, 1234u, 65535u}) {
            drawNumberedFrame(b, n);
            EXPECT_EQ(readFrameNumber(b), static_cast<int>(n)) << w << "x" << h;
        }
    }
}

// Collects what a session delivers.
class Collector final : public SampleBufferDelegate {
  public:
    void captureOutput(const CaptureDataOutput& output, const SampleBufferPtr& sample) override {
        std::lock_guard lock(mutex);
        if (output.kind() == OutputKind::video) {
            frames.push_back({sample->presentationTimeStamp().seconds(),
                              readFrameNumber(*sample->imageBuffer())});
        } else {
            sounds.push_back(sample);
        }
    }
    std::mutex mutex;
    std::vector<std::pair<double, int>> frames;
    std::vector<SampleBufferPtr> sounds;
};

TEST(VirtualSession, DeliversNumberedFramesAndSoundUntilStopped) {
    platform::SystemClock clock;
    platform::RunLoop loop(clock);
    auto file = parseVirtualDeviceFile(
        R"({"devices":[{"id":"A","mediaTypes":["muxx","soun"],"video":{"segments":[{"width":64,"height":128}]}}]})");
    ASSERT_TRUE(file);
    auto system = makeVirtualCaptureSystem(*file, loop);
    auto discovery = system->makeDiscoverySession({DeviceType::external}, kMediaTypeMuxed);
    ASSERT_TRUE(discovery && system->media());
    auto made = system->media()->makeDeviceInput(discovery->devices().at(0));
    ASSERT_TRUE(made) << made.failure().description;
    EXPECT_EQ((*made)->portMediaTypes(),
              (std::vector<std::uint32_t>{kMediaTypeVideo, kMediaTypeSound}));

    Collector collector;
    platform::SerialQueue queue("test");
    auto session = system->media()->makeSession();
    auto video = std::make_shared<CaptureDataOutput>(OutputKind::video);
    auto audio = std::make_shared<CaptureDataOutput>(OutputKind::audio);
    video->setSampleBufferDelegate(&collector, &queue);
    audio->setSampleBufferDelegate(&collector, &queue);
    ASSERT_TRUE(session->canAddInput(**made));
    session->addInput(*made);
    session->addOutput(video);
    session->addOutput(audio);
    session->startRunning();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    session->stopRunning();
    queue.sync([] {});
    std::size_t seen;
    {
        std::lock_guard lock(collector.mutex);
        seen = collector.frames.size();
        ASSERT_GT(seen, 5u);
        for (std::size_t i = 1; i < seen; ++i) {
            EXPECT_GT(collector.frames[i].first, collector.frames[i - 1].first);
            EXPECT_GT(collector.frames[i].second, collector.frames[i - 1].second);
        }
        ASSERT_FALSE(collector.sounds.empty());
        EXPECT_EQ(collector.sounds[0]->audio()->frameCount(), 480u);
        EXPECT_EQ(collector.sounds[0]->audio()->channels, 2);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    queue.sync([] {});
    std::lock_guard lock(collector.mutex);
    EXPECT_EQ(collector.frames.size(), seen);  // nothing after stopRunning returned
}

}  // namespace
