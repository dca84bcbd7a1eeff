// `record` through the built binary with virtual devices: outcome lines, exit statuses,
// and every produced file checked with ffprobe and decoded with ffmpeg.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/capture/test_frames.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::RunOptions;
using testsupport::RunResult;

const std::string kStarted = "Recording started\n";
const std::string kConfigError =
    "IOS_CAPTURE_FAILED: expected record '<json config>' with deviceId and outputPath\n";

// A small phone-shaped device keeps the tests quick under the sanitizers too.
std::string device(const std::string& id, const std::string& extra = "") {
    return R"({"id":")" + id +
           R"(","name":"Test iPhone","model":"iPhone14,2","mediaTypes":["muxx","soun"])" +
           (extra.empty() ? "" : "," + extra) + "}";
}
const std::string kSmallVideo = R"("video":{"segments":[{"width":320,"height":692}]})";

struct Probe {
    std::string text;  // ffprobe's key=value lines
    bool has(const std::string& line) const {
        return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
    }
    double number(const std::string& key) const {
        const auto at = ("\n" + text).find("\n" + key + "=");
        return at == std::string::npos ? -1 : std::stod(text.substr(at + key.size() + 1));
    }
};

class RecordTool : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("ios-capture-record-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        output_ = (dir_ / "out.mp4").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    RunOptions options(const std::string& devices, int cameraAuthorization = 3) {
        const auto path = dir_ / "devices.json";
        std::ofstream(path) << R"({"cameraAuthorization":)" << cameraAuthorization
                            << R"(,"devices":[)" << devices << "]}";
        RunOptions o;
        o.setEnv["TESSALOOP_VIRTUAL_DEVICES"] = path.string();
        o.timeout = 60s;
        return o;
    }
    std::vector<std::string> args(const std::string& id, const std::string& path = "") {
        return {testsupport::toolPath("tessaloop-ios-capture"), "record",
                R"({"deviceId":")" + id + R"(","outputPath":")" + (path.empty() ? output_ : path) +
                    R"("})"};
    }
    // Starts recording `id`, waits for the started line, runs `during`, then waits.
    RunResult recordFor(const std::string& devices, const std::string& id,
                        const std::function<void(Child&)>& during) {
        Child child(args(id), options(devices));
        auto line = child.readLine(20s);
        EXPECT_EQ(line.value_or("<none>"), "Recording started");
        during(child);
        return child.wait(60s);
    }
    std::string success() const {
        return kStarted + "Recording stopped. Output path: " + output_ + "\n";
    }

    Probe probe(const std::string& streams) const {
        auto r = testsupport::run(
            {"/usr/bin/ffprobe", "-v", "error", "-select_streams", streams, "-show_entries",
             "stream=codec_name,profile,width,height,sample_rate,channels", "-show_entries",
             "format=duration,nb_streams", "-of", "default=noprint_wrappers=1", output_});
        EXPECT_EQ(r.status, 0) << r.err;
        return Probe{r.out};
    }
    // Checks the common shape of a produced file and that every frame decodes.
    void expectValidFile(bool sound, std::int64_t width = 320, std::int64_t height = 692) {
        const Probe video = probe("v");
        EXPECT_TRUE(video.has("codec_name=h264")) << video.text;
        EXPECT_TRUE(video.has("profile=High")) << video.text;
        EXPECT_TRUE(video.has("width=" + std::to_string(width))) << video.text;
        EXPECT_TRUE(video.has("height=" + std::to_string(height))) << video.text;
        EXPECT_EQ(static_cast<std::int64_t>(video.number("width")) % 2, 0);
        EXPECT_EQ(static_cast<std::int64_t>(video.number("height")) % 2, 0);
        const Probe all = probe("a");
        if (sound) {
            EXPECT_TRUE(all.has("codec_name=aac")) << all.text;
            EXPECT_TRUE(all.has("sample_rate=48000")) << all.text;
            EXPECT_TRUE(all.has("channels=2")) << all.text;
            EXPECT_TRUE(all.has("nb_streams=2")) << all.text;
        } else {
            EXPECT_TRUE(all.has("nb_streams=1")) << all.text;
        }
        auto decode = testsupport::run(
            {"/usr/bin/ffmpeg", "-v", "error", "-xerror", "-i", output_, "-f", "null", "-"});
        EXPECT_EQ(decode.status, 0) << decode.err;
        EXPECT_EQ(decode.err, "");
    }
    double duration() const { return probe("v").number("duration"); }

    // Each decoded frame's time and the frame number drawn into it.
    std::vector<std::pair<double, int>> frameNumbers(std::int64_t w, std::int64_t h) const {
        const auto layout = platform::capture::frameCodeLayout(w, h);
        auto times = testsupport::run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v",
                                       "-show_entries", "frame=pts_time", "-of",
                                       "default=nokey=1:noprint_wrappers=1", output_});
        auto raw = testsupport::run({"/usr/bin/ffmpeg", "-v", "error", "-i", output_, "-fps_mode",
                                     "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
        std::vector<std::pair<double, int>> frames;
        std::istringstream lines(times.out);
        std::vector<double> ptsTimes;
        for (std::string t; std::getline(lines, t);) {
            if (!t.empty() && (std::isdigit(static_cast<unsigned char>(t[0])) || t[0] == '-')) {
                ptsTimes.push_back(std::stod(t));
            }
        }
        const std::size_t frameBytes = static_cast<std::size_t>(w * h);
        for (std::size_t i = 0; i * frameBytes + frameBytes <= raw.out.size(); ++i) {
            int number = 0;
            for (int bit = 0; bit < platform::capture::FrameCodeLayout::kBits; ++bit) {
                const auto at = i * frameBytes + static_cast<std::size_t>(layout.centreY() * w +
                                                                          layout.centreX(bit));
                if (static_cast<unsigned char>(raw.out[at]) > 128) {
                    number |= 1 << bit;
                }
            }
            frames.emplace_back(i < ptsTimes.size() ? ptsTimes[i] : -1, number);
        }
        return frames;
    }
    // Mean luma of each row of the last frame (empty when it cannot be decoded).
    std::vector<int> lastFrameRowLumas(std::int64_t w, std::int64_t h) const {
        auto raw = testsupport::run({"/usr/bin/ffmpeg", "-v", "error", "-sseof", "-0.3", "-i",
                                     output_, "-f", "rawvideo", "-pix_fmt", "gray", "-"});
        const std::size_t frameBytes = static_cast<std::size_t>(w * h);
        std::vector<int> rows;
        if (raw.out.size() < frameBytes) {
            return rows;
        }
        const std::size_t base = raw.out.size() - frameBytes;
        for (std::int64_t y = 0; y < h; ++y) {
            long sum = 0;
            for (std::int64_t x = 0; x < w; ++x) {
                sum +=
                    static_cast<unsigned char>(raw.out[base + static_cast<std::size_t>(y * w + x)]);
            }
            rows.push_back(static_cast<int>(sum / w));
        }
        return rows;
    }

    std::filesystem::path dir_;
    std::string output_;
};

TEST_F(RecordTool, StopAfterTwoSecondsGivesAValidFile) {
    auto r = recordFor(device("A", kSmallVideo), "A", [](Child& c) {
        std::this_thread::sleep_for(2s);
        c.write("stop\n");
    });
    EXPECT_EQ(r.out, success());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    expectValidFile(true);
    EXPECT_NEAR(duration(), 2.0, 0.6);
}

TEST_F(RecordTool, OddSizedDeviceRecordsEvenSizeAtTheRuleBitRate) {
    auto r = recordFor(device("A", R"("video":{"segments":[{"width":1179,"height":2556}]})"), "A",
                       [](Child& c) {
                           std::this_thread::sleep_for(1s);
                           c.write("stop\n");
                       });
    EXPECT_EQ(r.out, success());
    EXPECT_EQ(r.status, 0);
    expectValidFile(true, 1178, 2556);
    // The encoder records its settings in the stream: 1178 × 2556 × 8 bit/s, in kbit/s.
    std::ifstream file(output_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), {});
    EXPECT_NE(bytes.find("bitrate=24087 "), std::string::npos);
}

TEST_F(RecordTool, PauseTakesItsLengthOutOfTheFile) {
    auto r = recordFor(device("A", kSmallVideo), "A", [](Child& c) {
        std::this_thread::sleep_for(1s);
        c.write("  pause\t\n");
        std::this_thread::sleep_for(1s);
        c.write("resume\n");
        std::this_thread::sleep_for(1s);
        c.write("stop\n");
    });
    EXPECT_EQ(r.out, success());
    EXPECT_EQ(r.status, 0);
    expectValidFile(true);
    EXPECT_NEAR(duration(), 2.0, 0.5);
    const auto frames = frameNumbers(320, 692);
    ASSERT_GT(frames.size(), 60u);
    int jumps = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        EXPECT_LT(frames[i].first - frames[i - 1].first, 0.25) << "gap in the file at frame " << i;
        EXPECT_GT(frames[i].second, frames[i - 1].second) << "frame order at " << i;
        if (frames[i].second - frames[i - 1].second > 30) {
            ++jumps;  // the pause: about 60 frame numbers skipped without a gap in time
        }
    }
    EXPECT_EQ(jumps, 1);
}

TEST_F(RecordTool, ControlLinesInCapitalsOrEmptyAreIgnored) {
    auto r = recordFor(device("A", kSmallVideo), "A", [](Child& c) {
        c.write("PAUSE\n\n   \nStop\n");
        std::this_thread::sleep_for(1500ms);
        c.closeInput();  // end of input stops like "stop"
    });
    EXPECT_EQ(r.out, success());
    EXPECT_EQ(r.status, 0);
    EXPECT_NEAR(duration(), 1.5, 0.5);  // never paused
}

TEST_F(RecordTool, RotationMidRecordingKeepsTheSizeWithBlackBands) {
    const std::string rotating =
        R"("video":{"segments":[{"width":1179,"height":2556,"durationMs":700},)"
        R"({"width":2556,"height":1179}]})";
    auto r = recordFor(device("A", rotating), "A", [](Child& c) {
        std::this_thread::sleep_for(1500ms);
        c.write("stop\n");
    });
    EXPECT_EQ(r.out, success());
    EXPECT_EQ(r.status, 0);
    expectValidFile(true, 1178, 2556);
    // 2556 × 1179 drawn at 1178 × ~543.37 in the middle: bands of ~1006.31 rows above
    // and below.
    const auto rows = lastFrameRowLumas(1178, 2556);
    ASSERT_EQ(rows.size(), 2556u);
    for (std::size_t row : {0, 500, 1000, 1556, 2000, 2555}) {
        EXPECT_LT(rows[row], 24) << "row " << row;
    }
    for (std::size_t row : {1012, 1278, 1544}) {
        EXPECT_GT(rows[row], 40) << "row " << row;
    }
}

TEST_F(RecordTool, DeviceWithoutSoundGivesOneVideoTrack) {
    auto r = recordFor(device("A", kSmallVideo + R"(,"sound":false)"), "A", [](Child& c) {
        std::this_thread::sleep_for(1s);
        c.write("stop\n");
    });
    EXPECT_EQ(r.out, success());
    EXPECT_EQ(r.status, 0);
    expectValidFile(false);
}

TEST_F(RecordTool, DeviceAppearingAfterThreeSecondsIsFound) {
    const auto started = std::chrono::steady_clock::now();
    auto r = recordFor(device("A", kSmallVideo + R"(,"appearMs":3000)"), "A", [](Child& c) {
        std::this_thread::sleep_for(1s);
        c.write("stop\n");
    });
    EXPECT_GT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(r.out, success());
    EXPECT_EQ(r.status, 0);
    expectValidFile(true);
}

TEST_F(RecordTool, StopBeforeTheFirstFrameLeavesAnOlderFileUntouched) {
    std::ofstream(output_) << "older recording";
    Child child(args("A"), options(device("A", R"("video":{"firstFrameDelayMs":5000})")));
    std::this_thread::sleep_for(700ms);
    child.write("stop\n");
    auto r = child.wait(30s);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "IOS_CAPTURE_FAILED: no frames were recorded\n");
    EXPECT_EQ(r.status, 7);
    std::ifstream file(output_);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(file)), {}), "older recording");
}

TEST_F(RecordTool, DeviceThatNeverSendsFramesEndsAfterTenSeconds) {
    Child child(args("A"), options(device("A", R"("video":{"frames":false})")));
    auto r = child.wait(40s);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "IOS_DEVICE_NO_FRAMES\n");
    EXPECT_EQ(r.status, 4);
    EXPECT_GT(r.seconds, 9.5);
}

TEST_F(RecordTool, PausedFromTheStartEndsWithNoFrames) {
    Child child(args("A"), options(device("A", R"("video":{"firstFrameDelayMs":300})")));
    child.write("pause\n");
    auto r = child.wait(40s);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "IOS_DEVICE_NO_FRAMES\n");
    EXPECT_EQ(r.status, 4);
}

TEST_F(RecordTool, DisconnectFinishesTheFile) {
    for (bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "while paused" : "while running");
        Child child(args("A"), options(device("A", kSmallVideo + R"(,"disconnectMs":2000)")));
        EXPECT_EQ(child.readLine(20s).value_or("<none>"), "Recording started");
        if (paused) {
            // Let sound reach the file first: a track that never got a sample is left out
            // of an MP4, and this test is about the disconnect, not about that.
            std::this_thread::sleep_for(300ms);
            child.write("pause\n");
        }
        auto r = child.wait(30s);
        EXPECT_EQ(r.out, success());
        EXPECT_EQ(r.err, "IOS_DEVICE_DISCONNECTED\n");
        EXPECT_EQ(r.status, 0);
        expectValidFile(true);
    }
}

TEST_F(RecordTool, DisconnectOfAnotherDeviceIsIgnored) {
    auto r = recordFor(device("A", kSmallVideo) + "," + device("B", R"("disconnectMs":300)"), "A",
                       [](Child& c) {
                           std::this_thread::sleep_for(1500ms);
                           c.write("stop\n");
                       });
    EXPECT_EQ(r.out, success());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(RecordTool, TerminationSignalsFinishTheFile) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        auto r = recordFor(device("A", kSmallVideo), "A", [sig](Child& c) {
            std::this_thread::sleep_for(1s);
            c.signal(sig);
        });
        EXPECT_EQ(r.out, success());
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        expectValidFile(true);
    }
}

TEST_F(RecordTool, BadConfigurationsEndAtOnceWithStatusTwo) {
    for (const std::string config :
         {"", "not json", "[]", R"({"deviceId":7,"outputPath":"/tmp/x.mp4"})",
          R"({"deviceId":"A"})"}) {
        auto r =
            testsupport::run({testsupport::toolPath("tessaloop-ios-capture"), "record", config},
                             options(device("A", R"("appearMs":60000)")));
        EXPECT_EQ(r.err, kConfigError) << config;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 2);
        EXPECT_LT(r.seconds, 3) << "no device lookup for " << config;
    }
}

TEST_F(RecordTool, NullInKeysItDoesNotReadPassesTheConfiguration) {
    // Camera access is denied, which is checked right after the configuration: status 5
    // proves that the configuration was accepted.
    const std::string tail = R"(,"outputPath":")" + output_ + R"("})";
    for (const std::string extra :
         {R"("extra":null)", R"("extra":[null])", R"("extra":{"nested":[1,null]})"}) {
        auto r = testsupport::run({testsupport::toolPath("tessaloop-ios-capture"), "record",
                                   "{" + extra + R"(,"deviceId":"A")" + tail},
                                  options(device("A"), 1));
        EXPECT_EQ(r.err, "CAMERA_PERMISSION_DENIED\n") << extra;
        EXPECT_EQ(r.status, 5) << extra;
    }
    // A required key holding null is a configuration error.
    auto r = testsupport::run(
        {testsupport::toolPath("tessaloop-ios-capture"), "record", R"({"deviceId":null)" + tail},
        options(device("A"), 1));
    EXPECT_EQ(r.err, kConfigError);
    EXPECT_EQ(r.status, 2);
}

TEST_F(RecordTool, CameraAccessDeniedOrRestricted) {
    for (int access : {1, 2}) {
        auto r = testsupport::run(args("A"), options(device("A"), access));
        EXPECT_EQ(r.err, "CAMERA_PERMISSION_DENIED\n");
        EXPECT_EQ(r.status, 5);
    }
}

TEST_F(RecordTool, DeviceIdInAnotherLetterCaseIsNotFound) {
    auto r = testsupport::run(args("a"), options(device("A")));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "IOS_DEVICE_NOT_FOUND\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_GT(r.seconds, 5.5);
}

TEST_F(RecordTool, StartFailuresEndWithStatusSix) {
    struct Case {
        std::string failures;
        std::string err;
    } cases[] = {
        {R"("failures":{"deviceInput":"The device is busy"})",
         "IOS_CAPTURE_FAILED: The device is busy\n"},
        {R"("failures":{"sessionInput":true})", "IOS_CAPTURE_FAILED: Cannot add device input\n"},
    };
    for (const auto& c : cases) {
        auto r = testsupport::run(args("A"), options(device("A", c.failures)));
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 6);
    }
}

TEST_F(RecordTool, RefusedVideoOutputMeansNoFrames) {
    Child child(args("A"), options(device("A", R"("failures":{"videoOutput":true})")));
    auto r = child.wait(40s);
    EXPECT_EQ(r.err, "IOS_DEVICE_NO_FRAMES\n");
    EXPECT_EQ(r.status, 4);
}

TEST_F(RecordTool, RefusedAudioOutputGivesOneVideoTrack) {
    auto r = recordFor(device("A", kSmallVideo + R"(,"failures":{"audioOutput":true})"), "A",
                       [](Child& c) {
                           std::this_thread::sleep_for(1s);
                           c.write("stop\n");
                       });
    EXPECT_EQ(r.status, 0);
    expectValidFile(false);
}

TEST_F(RecordTool, MissingOutputFolderFailsOnTheFirstFrame) {
    Child child(args("A", (dir_ / "missing" / "out.mp4").string()),
                options(device("A", kSmallVideo)));
    auto r = child.wait(30s);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "IOS_CAPTURE_FAILED: No such file or directory\n");
    EXPECT_EQ(r.status, 6);
}

}  // namespace
