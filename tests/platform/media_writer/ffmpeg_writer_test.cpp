// The FFmpeg writer on small real files, checked with ffprobe and decoded with ffmpeg.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/media_writer/asset_writer.h"
#include "tests/support/process.h"

namespace {

using namespace platform::media_writer;
using platform::Failure;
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

    std::set<std::string> folder() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
    static std::string contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    // Finishes `writer` and waits for its completion.
    static void finish(AssetWriter& writer) {
        std::promise<void> done;
        writer.finishWriting([&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
    // ffprobe's count of decodable video frames, and whether the whole file decodes cleanly.
    static std::pair<int, bool> decodedFrames(const std::string& path) {
        auto probe = test_support::run({"/usr/bin/ffprobe", "-v", "error", "-count_frames",
                                        "-select_streams", "v", "-show_entries",
                                        "stream=nb_read_frames", "-of", "csv=p=0", path});
        auto decode = test_support::run(
            {"/usr/bin/ffmpeg", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"});
        const int frames = probe.status == 0 && !probe.out.empty() ? std::stoi(probe.out) : -1;
        return {frames, decode.status == 0 && decode.err.empty()};
    }

    std::filesystem::path dir_;
};

void fill(PixelBuffer& b, std::uint8_t value) {
    std::memset(b.data(), value, b.bytesPerRow() * b.height());
}

// Bytes that no encoder can squeeze: every frame costs the whole bit rate.
void fillWithNoise(PixelBuffer& b, std::mt19937& random) {
    for (std::size_t i = 0; i < b.bytesPerRow() * static_cast<std::size_t>(b.height()); ++i) {
        b.data()[i] = static_cast<std::uint8_t>(random());
    }
}

// Caps the size of every file this process writes, so that a write fails part of the
// way as on a full disk (EFBIG instead of ENOSPC). Lifted again when it goes out of scope.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &previous_);
        previousAction_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        signal(SIGXFSZ, previousAction_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit previous_{};
    sighandler_t previousAction_ = SIG_DFL;
};

TEST_F(FfmpegWriterTest, MissingFolderGivesTheSystemsDescription) {
    auto factory = makeFfmpegWriterFactory();
    auto made = factory->makeWriter((dir_ / "missing" / "x.mp4").string());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.failure(), Failure{std::strerror(ENOENT)});
}

TEST_F(FfmpegWriterTest, WritesEveryFrameItTookAndTheSound) {
    const auto path = (dir_ / "out.mp4").string();
    std::ofstream(path) << "older recording";
    auto factory = makeFfmpegWriterFactory();
    auto made = factory->makeWriter(path);
    ASSERT_TRUE(made) << made.failure();
    auto& writer = **made;
    VideoSettings video;
    video.width = 96;
    video.height = 64;
    video.compression.averageBitRate = 4000000;
    auto videoInput = writer.makeVideoInput(video);
    writer.addInput(videoInput);
    auto adaptor = writer.makePixelBufferAdaptor();
    auto audioInput = writer.makeAudioInput(AudioSettings{});
    ASSERT_TRUE(writer.canAddInput(*audioInput));
    writer.addInput(audioInput);
    EXPECT_FALSE(adaptor->appendPixelBuffer(std::make_shared<PixelBuffer>(96, 64),
                                            MediaTime::fromSeconds(50)));  // not writing yet
    ASSERT_EQ(writer.startWriting(), std::nullopt);
    writer.startSession(MediaTime::fromSeconds(50));

    int appended = 0;
    for (int i = 0; i < 30; ++i) {
        while (!videoInput->isReadyForMoreMediaData()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        auto buffer = std::make_shared<PixelBuffer>(96, 64);
        fill(*buffer, static_cast<std::uint8_t>(i * 8));
        appended += adaptor->appendPixelBuffer(buffer, MediaTime::fromSeconds(50 + i / 60.0));
        auto pcm = std::make_shared<platform::media::AudioPcm>();
        pcm->interleaved.assign(800 * 2, 0.1f);
        audioInput->appendSampleBuffer(platform::media::SampleBuffer::makeAudio(
            pcm, {MediaTime::make(800, 48000), MediaTime::fromSeconds(50 + i / 60.0), {}}));
    }
    EXPECT_EQ(appended, 30);
    // Half a second is not yet a whole fragment: the older file is still all there is.
    EXPECT_EQ(contents(path), "older recording");
    EXPECT_EQ(folder(), std::set<std::string>{"out.mp4"});
    videoInput->markAsFinished();
    audioInput->markAsFinished();
    std::promise<void> done;
    writer.finishWriting([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(writer.status(), WriterStatus::completed);
    EXPECT_EQ(writer.failure(), std::nullopt);

    auto probe = test_support::run(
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

TEST_F(FfmpegWriterTest, ConformedFramesAreDrawnScaledAndCentredOverBlack) {
    const auto path = (dir_ / "conformed.mp4").string();
    auto factory = makeFfmpegWriterFactory();
    auto made = factory->makeWriter(path);
    ASSERT_TRUE(made) << made.failure();
    auto& writer = **made;
    VideoSettings video;
    video.width = 118;
    video.height = 256;
    video.compression.averageBitRate = 4000000;
    auto input = writer.makeVideoInput(video);
    writer.addInput(input);
    auto adaptor = writer.makePixelBufferAdaptor();
    ASSERT_EQ(writer.startWriting(), std::nullopt);
    writer.startSession(MediaTime::fromSeconds(0));
    // A white 256 × 118 frame: scaled by 118/256 it is 118 × ~54.4, ~100.8 rows from the top.
    auto white = std::make_shared<PixelBuffer>(256, 118);
    fill(*white, 0xFF);
    const double s = 118.0 / 256.0;
    ASSERT_TRUE(adaptor->appendConformedPixelBuffer(white, {s, 0, (256 - 118 * s) * 0.5},
                                                    MediaTime::fromSeconds(0)));
    input->markAsFinished();
    std::promise<void> done;
    writer.finishWriting([&] { done.set_value(); });
    done.get_future().wait();
    ASSERT_EQ(writer.status(), WriterStatus::completed) << writer.failure().value_or(Failure{});

    auto gray = test_support::run(
        {"/usr/bin/ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    ASSERT_EQ(gray.out.size(), 118u * 256u);
    auto luma = [&](int x, int y) { return static_cast<unsigned char>(gray.out[y * 118 + x]); };
    for (int y : {0, 50, 96, 160, 200, 255}) {
        EXPECT_LT(luma(59, y), 24) << "row " << y;
    }
    for (int y : {104, 128, 152}) {
        EXPECT_GT(luma(2, y), 220) << "row " << y;
        EXPECT_GT(luma(115, y), 220) << "row " << y;
    }
}

TEST_F(FfmpegWriterTest, AnEncoderThatCannotStartChangesNothingAtThePath) {
    const auto path = (dir_ / "out.mp4").string();
    std::ofstream(path) << "older recording";
    auto factory = makeFfmpegWriterFactory();
    auto made = factory->makeWriter(path);
    ASSERT_TRUE(made) << made.failure();
    VideoSettings video;  // 0 × 0: what a 1 × 1 device rounds down to
    video.compression.averageBitRate = 4000000;
    AssetWriter& writer = **made;
    writer.addInput(writer.makeVideoInput(video));
    EXPECT_EQ(writer.startWriting(), Failure{std::strerror(EINVAL)});
    EXPECT_EQ(writer.status(), WriterStatus::failed);
    EXPECT_EQ(writer.failure(), Failure{std::strerror(EINVAL)});
    finish(writer);
    made->reset();
    EXPECT_EQ(contents(path), "older recording");
    EXPECT_EQ(folder(), std::set<std::string>{"out.mp4"});
}

TEST_F(FfmpegWriterTest, AWriteErrorFailsTheWriterAndLeavesOnlyWholeFragments) {
    struct Case {
        const char* what;
        rlim_t limit;
        bool olderKept;  // else the recording, cut back to its last whole fragment
    } cases[] = {
        {"no room for the first fragment", 8 * 1024, true},
        {"room for a fragment or two", 600 * 1024, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = (dir_ / "out.mp4").string();
        std::ofstream(path) << "older recording";
        auto factory = makeFfmpegWriterFactory();
        auto made = factory->makeWriter(path);
        ASSERT_TRUE(made) << made.failure();
        auto& writer = **made;
        VideoSettings video;
        video.width = 160;
        video.height = 120;
        video.compression.averageBitRate = 2000000;  // 250 kB a second
        auto input = writer.makeVideoInput(video);
        writer.addInput(input);
        auto adaptor = writer.makePixelBufferAdaptor();
        std::mt19937 random(7);
        {
            const FileSizeLimit limit(c.limit);
            ASSERT_EQ(writer.startWriting(), std::nullopt);
            writer.startSession(MediaTime::fromSeconds(0));
            // Five seconds of noise, unless the writer fails first.
            for (int i = 0; i < 300 && writer.status() == WriterStatus::writing; ++i) {
                while (writer.status() == WriterStatus::writing &&
                       !input->isReadyForMoreMediaData()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                auto buffer = std::make_shared<PixelBuffer>(160, 120);
                fillWithNoise(*buffer, random);
                adaptor->appendPixelBuffer(buffer, MediaTime::fromSeconds(i / 60.0));
            }
            input->markAsFinished();
            finish(writer);
        }
        EXPECT_EQ(writer.status(), WriterStatus::failed);
        EXPECT_EQ(writer.failure(), Failure{std::strerror(EFBIG)});
        made->reset();
        EXPECT_EQ(folder(), std::set<std::string>{"out.mp4"});
        if (c.olderKept) {
            EXPECT_EQ(contents(path), "older recording");
        } else {
            const auto [frames, clean] = decodedFrames(path);
            EXPECT_GE(frames, 60);  // at least one second-long fragment
            EXPECT_LT(frames, 300);
            EXPECT_TRUE(clean);
        }
        std::filesystem::remove(path);
    }
}

}  // namespace
