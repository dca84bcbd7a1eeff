// `record` through the built binary with virtual devices: outcome lines, exit statuses,
// and every produced file checked with ffprobe and decoded with ffmpeg.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "tests/ios-capture/record_fixture.h"

namespace ios_capture_test {
namespace {

using namespace std::chrono_literals;
using test_support::Child;
using test_support::RunResult;

const std::string kConfigError =
    "IOS_CAPTURE_FAILED: expected record '<json config>' with deviceId and outputPath\n";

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

// A host that sends 200 MB without a line feed: the line is over the cap and discarded up
// to its line feed, never held, and the commands after it work.
TEST_F(RecordTool, AnEndlessControlLineIsDiscardedWithoutGrowingTheRecorder) {
    auto r = recordFor(device("A", kSmallVideo), "A", [](Child& c) {
        const std::string piece(1 << 20, 'x');
        c.write("pause");  // part of the overlong line: it does not pause
        for (int i = 0; i < 200; ++i) {
            c.write(piece);
        }
        c.write("\n");
        std::this_thread::sleep_for(1s);
        c.write("stop\n");
    });
    EXPECT_EQ(r.out, success());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    expectValidFile(true);
    std::cout << "peak resident: " << r.peakResidentKilobytes / 1024 << " MiB\n";
    // Holding the line took more than 400 MiB; the recorder alone takes far less.
    EXPECT_LT(r.peakResidentKilobytes, 200 * 1024);
}

// The device's frames are exactly 1/30 s apart: in the file every frame sits at its
// capture time from the first frame, across the one-second fragment boundaries too, in a
// stopped recording and in one ended by SIGKILL.
TEST_F(RecordTool, FrameTimesInTheFileAreTheDevicesAcrossFragmentBoundaries) {
    const std::string device30 =
        R"("video":{"frameRate":30,"segments":[{"width":320,"height":692}]})";
    struct Case {
        const char* what;
        int signal;  // 0: stop
    } cases[] = {{"stopped", 0}, {"killed", SIGKILL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recordFor(device("A", device30), "A", [&](Child& child) {
            std::this_thread::sleep_for(3500ms);
            if (c.signal) {
                child.signal(c.signal);
            } else {
                child.write("stop\n");
            }
        });
        const auto frames = frameNumbers(320, 692);
        ASSERT_GT(frames.size(), c.signal ? 45u : 75u);  // at least two fragment boundaries
        int wrong = 0;
        for (std::size_t i = 1; i < frames.size(); ++i) {
            const double expected = frames[0].first + (frames[i].second - frames[0].second) / 30.0;
            if (std::abs(frames[i].first - expected) > 1e-4 && ++wrong <= 5) {
                ADD_FAILURE() << "frame " << frames[i].second << " at " << frames[i].first
                              << " s, captured at " << expected << " s";
            }
        }
        EXPECT_EQ(wrong, 0);
        // Decode times step by whole frames: no sample is given half of its duration.
        auto packets =
            test_support::run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v",
                               "-show_entries", "packet=dts", "-of", "csv=p=0", output_});
        std::istringstream lines(packets.out);
        long previous = -1;
        for (std::string line; std::getline(lines, line);) {
            const long dts = std::stol(line);
            if (previous >= 0) {
                EXPECT_EQ((dts - previous) % 3000, 0) << "dts " << previous << " to " << dts;
            }
            previous = dts;
        }
    }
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
    // SIGHUP is what a host that quits or crashes leaves its children with.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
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
            test_support::run({test_support::toolPath("tessaloop-ios-capture"), "record", config},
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
        auto r = test_support::run({test_support::toolPath("tessaloop-ios-capture"), "record",
                                    "{" + extra + R"(,"deviceId":"A")" + tail},
                                   options(device("A"), 1));
        EXPECT_EQ(r.err, "CAMERA_PERMISSION_DENIED\n") << extra;
        EXPECT_EQ(r.status, 5) << extra;
    }
    // A required key holding null is a configuration error.
    auto r = test_support::run(
        {test_support::toolPath("tessaloop-ios-capture"), "record", R"({"deviceId":null)" + tail},
        options(device("A"), 1));
    EXPECT_EQ(r.err, kConfigError);
    EXPECT_EQ(r.status, 2);
}

TEST_F(RecordTool, CameraAccessDeniedOrRestricted) {
    for (int access : {1, 2}) {
        auto r = test_support::run(args("A"), options(device("A"), access));
        EXPECT_EQ(r.err, "CAMERA_PERMISSION_DENIED\n");
        EXPECT_EQ(r.status, 5);
    }
}

TEST_F(RecordTool, DeviceIdInAnotherLetterCaseIsNotFound) {
    auto r = test_support::run(args("a"), options(device("A")));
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
        auto r = test_support::run(args("A"), options(device("A", c.failures)));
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
}  // namespace ios_capture_test
