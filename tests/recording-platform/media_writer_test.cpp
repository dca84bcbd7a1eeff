// The FFmpeg writer and the compositor, on small real files checked with ffprobe.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/media_writer/asset_writer.h"
#include "platform/media_writer/frame_compositor.h"
#include "tests/support/process.h"

namespace {

using namespace platform::media_writer;
using platform::media::MediaTime;
using platform::media::PixelBuffer;

class FfmpegWriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("media-writer-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

void fill(PixelBuffer& b, std::uint8_t value) {
    std::memset(b.data(), value, b.bytesPerRow() * b.height());
}

TEST_F(FfmpegWriterTest, MissingFolderGivesTheSystemsDescription) {
    auto factory = makeFfmpegWriterFactory();
    auto made = factory->makeWriter((dir_ / "missing" / "x.mp4").string(), FileType::mpeg4);
    EXPECT_EQ(made.writer, nullptr);
    EXPECT_EQ(made.error, std::strerror(ENOENT));
}

TEST_F(FfmpegWriterTest, WritesEveryFrameItTookAndTheSound) {
    const auto path = (dir_ / "out.mp4").string();
    auto factory = makeFfmpegWriterFactory();
    auto made = factory->makeWriter(path, FileType::mpeg4);
    ASSERT_TRUE(made.writer) << made.error;
    auto& writer = *made.writer;
    VideoSettings video;
    video.width = 96;
    video.height = 64;
    video.compression.averageBitRate = 4000000;
    auto videoInput = writer.makeVideoInput(video);
    writer.addInput(videoInput);
    auto adaptor =
        writer.makePixelBufferAdaptor(videoInput, {platform::media::kPixelFormatBGRA, 96, 64});
    auto audioInput = writer.makeAudioInput(AudioSettings{});
    ASSERT_TRUE(writer.canAddInput(*audioInput));
    writer.addInput(audioInput);
    EXPECT_EQ(adaptor->pixelBufferPool(), nullptr);  // no pool before writing starts
    ASSERT_TRUE(writer.startWriting()) << writer.error().value_or("");
    writer.startSession(MediaTime::fromSeconds(50));

    int appended = 0;
    for (int i = 0; i < 30; ++i) {
        while (!videoInput->isReadyForMoreMediaData()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        auto buffer = adaptor->pixelBufferPool()->createPixelBuffer();
        ASSERT_NE(buffer, nullptr);
        fill(*buffer, static_cast<std::uint8_t>(i * 8));
        appended += adaptor->appendPixelBuffer(buffer, MediaTime::fromSeconds(50 + i / 60.0));
        auto pcm = std::make_shared<platform::media::AudioPcm>();
        pcm->interleaved.assign(800 * 2, 0.1f);
        audioInput->appendSampleBuffer(platform::media::SampleBuffer::makeAudio(
            pcm, {MediaTime::make(800, 48000), MediaTime::fromSeconds(50 + i / 60.0), {}}));
    }
    EXPECT_EQ(appended, 30);
    videoInput->markAsFinished();
    audioInput->markAsFinished();
    std::promise<void> done;
    writer.finishWriting([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(writer.status(), WriterStatus::completed);
    EXPECT_EQ(writer.error(), std::nullopt);

    auto probe = testsupport::run(
        {"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-show_entries",
         "stream=codec_name,profile,width,height,nb_read_frames,sample_rate,channels", "-of",
         "compact", path});
    EXPECT_NE(probe.out.find("codec_name=h264|profile=High|width=96|height=64"), std::string::npos)
        << probe.out;
    EXPECT_NE(probe.out.find("nb_read_frames=30"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("codec_name=aac|profile=LC|sample_rate=48000|channels=2"),
              std::string::npos)
        << probe.out;
}

TEST(SwscaleCompositor, DrawsTheScaledFrameCentredOverBlack) {
    PixelBuffer source(2556, 1179);
    std::memset(source.data(), 0xFF, source.bytesPerRow() * source.height());
    PixelBuffer out(1178, 2556);
    fill(out, 0x55);
    auto compositor = makeSwscaleCompositor();
    const double s = 1178.0 / 2556.0;
    ASSERT_TRUE(compositor->render(source, {s, 0, (2556 - 1179 * s) * 0.5}, out));
    auto pixel = [&](std::int64_t x, std::int64_t y) {
        const std::uint8_t* p = out.row(y) + x * 4;
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    const std::array<int, 4> black{0, 0, 0, 255};
    const std::array<int, 4> white{255, 255, 255, 255};
    // Bands of about 1006.31 rows above and below a frame about 543.37 rows high.
    EXPECT_EQ(pixel(600, 0), black);
    EXPECT_EQ(pixel(600, 1005), black);
    EXPECT_EQ(pixel(600, 1006), white);
    EXPECT_EQ(pixel(0, 1278), white);
    EXPECT_EQ(pixel(1177, 1278), white);
    EXPECT_EQ(pixel(600, 1549), white);
    EXPECT_EQ(pixel(600, 1550), black);
    EXPECT_EQ(pixel(600, 2555), black);
}

}  // namespace
