// `record` against a hostile host and a hostile machine: output paths that must not be
// touched, a host that stops reading or goes away, SIGKILL, an encoder that cannot start
// and a full disk. Each case checks the outcome lines and status, and what is left on disk:
// every recording with ffprobe and a full decode, every older file byte for byte and the same.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/ios-capture/record_fixture.h"

namespace ios_capture_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::Child;
using test_support::RunResult;

const std::string kNoSpace = "IOS_CAPTURE_FAILED: No space left on device\n";

std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

class RecordSurvival : public RecordTool {
  protected:
    // A short, playable recording of another size (64 × 64) made by the ffmpeg command
    // line, standing for the recording that an output path already holds.
    std::string makeOlderRecording(const std::string& path) {
        auto r = test_support::run({"/usr/bin/ffmpeg",
                                    "-v",
                                    "error",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "testsrc2=size=64x64:rate=10",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "sine=frequency=300:sample_rate=48000",
                                    "-t",
                                    "1",
                                    "-c:v",
                                    "libx264",
                                    "-profile:v",
                                    "high",
                                    "-c:a",
                                    "aac",
                                    "-ac",
                                    "2",
                                    "-shortest",
                                    "-y",
                                    path});
        EXPECT_EQ(r.status, 0) << r.err;
        return bytesOf(path);
    }
    // The older file is still there, byte for byte, and still plays.
    void expectOlderRecording(const std::string& path, const std::string& bytes) {
        EXPECT_EQ(bytesOf(path), bytes) << path << " was changed";
        expectPlayable(path, true, 64, 64);
    }
};

TEST_F(RecordSurvival, HostileOutputPathsFailBeforeTheFirstFrameAndStayAsTheyWere) {
    const auto at = [&](const std::string& name) { return (dir_ / name).string(); };
    const auto runOptions = options(device("A", kSmallVideo));

    // A device node of our own (the null device's numbers) where the system lets us make
    // one; otherwise /dev/null itself, which a user that cannot make nodes cannot remove.
    std::string node = at("device");
    if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        node = geteuid() == 0 ? "" : "/dev/null";
    }
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    at("socket").copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fs::create_symlink(node.empty() ? "/dev/null" : node, at("link-to-device"));
    fs::create_directory(at("folder"));
    std::ofstream(at("folder/keep")) << "kept";
    std::ofstream(at("victim")) << "victim";

    const auto typeOf = [](const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
    };
    struct Case {
        std::string what;
        std::string outputPath;  // as JSON text
        std::string refusal;
        std::function<void()> leftOnDisk;
    } cases[] = {
        {"device node", node, "Not a regular file",
         [&] {
             struct stat st {};
             ASSERT_EQ(lstat(node.c_str(), &st), 0);
             EXPECT_TRUE(S_ISCHR(st.st_mode));
             EXPECT_EQ(st.st_rdev, makedev(1, 3));
         }},
        {"FIFO", at("fifo"), "Not a regular file",
         [&] { EXPECT_EQ(typeOf(at("fifo")), static_cast<unsigned>(S_IFIFO)); }},
        {"socket", at("socket"), "Not a regular file",
         [&] { EXPECT_EQ(typeOf(at("socket")), static_cast<unsigned>(S_IFSOCK)); }},
        {"link to a device", at("link-to-device"), "Not a regular file",
         [&] {
             EXPECT_EQ(typeOf(at("link-to-device")), static_cast<unsigned>(S_IFLNK));
             EXPECT_EQ(typeOf(node.empty() ? "/dev/null" : node), static_cast<unsigned>(S_IFCHR));
         }},
        {"folder", at("folder"), "Is a directory",
         [&] {
             EXPECT_EQ(namesIn(at("folder")), std::set<std::string>{"keep"});
             EXPECT_EQ(bytesOf(at("folder/keep")), "kept");
         }},
        // The system would have cut the path at the NUL and written to "victim".
        {"NUL in the path", at("victim") + "\\u0000.mp4", "Path contains a NUL character",
         [&] { EXPECT_EQ(bytesOf(at("victim")), "victim"); }},
        // A line break would split the outcome line and forge one of its own.
        {"line feed in the path", at("x.mp4") + "\\nIOS_DEVICE_DISCONNECTED",
         "Path contains a control character", [] {}},
        {"carriage return in the path", at("x.mp4") + "\\r", "Path contains a control character",
         [] {}},
        {"escape sequence in the path", at("\\u001b[2Jx.mp4"), "Path contains a control character",
         [] {}},
    };
    const auto before = namesIn(dir_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.outputPath.empty()) {
            std::cout << "no device node can be made here; that case is left out\n";
            continue;
        }
        auto r = test_support::run(args("A", c.outputPath), runOptions);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "IOS_CAPTURE_FAILED: " + c.refusal + "\n");  // one line, no raw NUL
        EXPECT_EQ(r.status, 6);
        c.leftOnDisk();
        EXPECT_EQ(namesIn(dir_), before);  // nothing made, nothing removed
    }
    close(sock);
}

TEST_F(RecordSurvival, AnOlderFileOrALinkToOneIsReplacedByAPlayableRecording) {
    const std::string older = makeOlderRecording(output_);
    const std::string target = (dir_ / "elsewhere.mp4").string();
    const std::string linked = (dir_ / "linked.mp4").string();
    makeOlderRecording(target);
    fs::create_symlink(target, linked);
    for (const std::string& path : {output_, linked}) {
        SCOPED_TRACE(path);
        Child child(args("A", path), options(device("A", kSmallVideo)));
        EXPECT_EQ(child.readLine(20s).value_or("<none>"), "Recording started");
        std::this_thread::sleep_for(1s);
        child.write("stop\n");
        auto r = child.wait(60s);
        EXPECT_EQ(r.out, kStarted + "Recording stopped. Output path: " + path + "\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(fs::is_symlink(path));
        expectPlayable(path, true);
    }
    expectOlderRecording(target, older);  // the link was replaced, not what it named
    EXPECT_EQ(namesIn(dir_),
              (std::set<std::string>{"devices.json", "elsewhere.mp4", "linked.mp4", "out.mp4"}));
}

TEST_F(RecordSurvival, AnEncoderThatCannotStartLeavesTheOlderFileUntouched) {
    const std::string older = makeOlderRecording(output_);
    // A 1 × 1 device: the even output size is 0 × 0, which no encoder takes. Standard
    // input stays open, so that only the first frame can end the recording.
    Child child(args("A"),
                options(device("A", R"("video":{"segments":[{"width":1,"height":1}]})")));
    auto r = child.wait(60s);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "IOS_CAPTURE_FAILED: Invalid argument\n");
    EXPECT_EQ(r.status, 6);
    expectOlderRecording(output_, older);
    EXPECT_EQ(namesIn(dir_), (std::set<std::string>{"devices.json", "out.mp4"}));
}

TEST_F(RecordSurvival, AHostThatStopsReadingOrGoesAwayGetsAFinishedFile) {
    struct Case {
        const char* what;
        std::function<void(Child&)> end;
    } cases[] = {
        {"stops reading, then says stop", [](Child& c) { c.write("stop\n"); }},
        {"goes away: its pipes close and SIGHUP comes",
         [](Child& c) {
             c.closeInput();
             c.signal(SIGHUP);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first frame comes after the host stopped reading, so "Recording started"
        // already goes to a pipe without a reader.
        Child child(args("A"), options(device("A", R"("video":{"segments":[{"width":320,)"
                                                   R"("height":692}],"firstFrameDelayMs":500})")));
        child.closeOutput();
        std::this_thread::sleep_for(1500ms);
        c.end(child);
        auto r = child.wait(60s);
        EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        expectValidFile(true);
        EXPECT_GT(duration(), 0.5);
    }
}

TEST_F(RecordSurvival, SigkillLeavesWhatWasRecordedPlayableUpToTwoSecondsBeforeTheEnd) {
    const std::string older = makeOlderRecording(output_);
    Child child(args("A"), options(device("A", kSmallVideo)));
    ASSERT_EQ(child.readLine(20s).value_or("<none>"), "Recording started");
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    const double recorded =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    child.signal(SIGKILL);
    auto r = child.wait(30s);
    EXPECT_EQ(r.signal, SIGKILL);

    EXPECT_NE(bytesOf(output_), older);
    expectValidFile(true);
    EXPECT_GE(duration(), recorded - 2.0);
    const auto frames = frameNumbers(320, 692);
    ASSERT_FALSE(frames.empty());
    for (std::size_t i = 1; i < frames.size(); ++i) {
        EXPECT_GT(frames[i].second, frames[i - 1].second) << "frame order at " << i;
    }
    EXPECT_EQ(namesIn(dir_), (std::set<std::string>{"devices.json", "out.mp4"}));
}

TEST_F(RecordSurvival, SigkillRightAfterTheStartLeavesTheOlderFileOrAPlayableOne) {
    const std::string older = makeOlderRecording(output_);
    Child child(args("A"), options(device("A", kSmallVideo)));
    ASSERT_EQ(child.readLine(20s).value_or("<none>"), "Recording started");
    child.signal(SIGKILL);
    child.wait(30s);
    if (bytesOf(output_) == older) {
        expectOlderRecording(output_, older);
    } else {
        expectValidFile(true);  // the first fragment had already reached the disk
    }
    EXPECT_EQ(namesIn(dir_), (std::set<std::string>{"devices.json", "out.mp4"}));
}

// Waits, far beyond the second it takes, until the recording is at `path`.
bool published(const std::string& path) {
    for (int i = 0; i < 300 && !fs::exists(path); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    return fs::exists(path);
}

TEST_F(RecordSurvival, ARecordingOwnsItsPathAndNeverReportsAnotherFileAsItsOwn) {
    const std::string busy = "IOS_CAPTURE_FAILED: The file is being written by another recording\n";
    const std::string replaced =
        "IOS_CAPTURE_FAILED: The output path no longer names this recording\n";
    struct Case {
        const char* what;
        // Runs while the first recording is published at the output path.
        std::function<void()> meanwhile;
        std::string err;
        int status;
    } cases[] = {
        {"a second recording into the same path fails before capture starts",
         [&] {
             auto second = test_support::run(args("A"), options(device("A", kSmallVideo)));
             EXPECT_EQ(second.out, "");
             EXPECT_EQ(second.err, busy);
             EXPECT_EQ(second.status, 6);
         },
         "", 0},
        {"another file put over the path: the first recording does not claim it",
         [&] {
             std::ofstream(dir_ / "other.mp4") << "other";
             fs::rename(dir_ / "other.mp4", output_);
         },
         replaced, 7},
        {"the path removed", [&] { fs::remove(output_); }, replaced, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(output_);
        Child first(args("A"), options(device("A", kSmallVideo)));
        EXPECT_EQ(first.readLine(20s).value_or("<none>"), "Recording started");
        ASSERT_TRUE(published(output_));
        c.meanwhile();
        first.write("stop\n");
        auto r = first.wait(60s);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 0) {
            EXPECT_EQ(r.out, success());
            expectValidFile(true);
        } else {
            EXPECT_EQ(r.out, kStarted);  // never the success line
        }
    }
}

TEST_F(RecordSurvival, ARecordingKeepsTheModeAndOwnerOfTheFileItReplaces) {
    struct Case {
        mode_t mode;
        bool otherOwner;  // where the system lets us give files away (root)
    } cases[] = {{0600, false}, {0640, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode));
        if (c.otherOwner && geteuid() != 0) {
            continue;
        }
        makeOlderRecording(output_);
        ASSERT_EQ(chmod(output_.c_str(), c.mode), 0);
        const uid_t uid = c.otherOwner ? 4321 : geteuid();
        const gid_t gid = c.otherOwner ? 8765 : getegid();
        ASSERT_EQ(chown(output_.c_str(), uid, gid), 0);
        auto r = recordFor(device("A", kSmallVideo), "A", [](Child& child) {
            std::this_thread::sleep_for(1500ms);
            child.write("stop\n");
        });
        EXPECT_EQ(r.out, success());
        EXPECT_EQ(r.status, 0);
        struct stat st {};
        ASSERT_EQ(stat(output_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_gid, gid);
        expectValidFile(true);
    }
}

// A disk whose syncs hang (a stalled network share, a failing drive) must neither hold the
// recording's fragments in memory without end nor hold `stop`: the recording ends with the
// write-error status and keeps what reached the disk whole.
TEST_F(RecordSurvival, AStalledDiskEndsTheRecordingAndNeverHoldsStop) {
    makeOlderRecording((dir_ / "older.mp4").string());
    const std::string older = bytesOf((dir_ / "older.mp4").string());
    const std::string stalled =
        "IOS_CAPTURE_FAILED: The disk is not keeping up with the recording\n";
    const std::string control = (dir_ / "stall").string();
    struct Case {
        const char* what;
        bool fromTheStart;  // else once the recording is in place
        bool stop;          // the host says stop while the disk hangs
    } cases[] = {
        {"stalled from the start: the older file stays", true, false},
        {"stalled from the start, then stop", true, true},
        {"stalled once the recording is in place", false, false},
        {"stalled once the recording is in place, then stop", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::copy_file(dir_ / "older.mp4", output_, fs::copy_options::overwrite_existing);
        struct stat before {};
        ASSERT_EQ(stat(output_.c_str(), &before), 0);
        if (c.fromTheStart) {
            std::ofstream(control) << "";
        }
        auto runOptions = options(device("A", kSmallVideo));
        runOptions.setEnv["LD_PRELOAD"] = STALLING_DISK_LIBRARY;
        runOptions.setEnv["STALLING_DISK_WHILE"] = control;
        const char* asan = std::getenv("ASAN_OPTIONS");
        runOptions.setEnv["ASAN_OPTIONS"] =
            std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
        Child child(args("A"), runOptions);
        EXPECT_EQ(child.readLine(20s).value_or("<none>"), "Recording started");
        if (!c.fromTheStart) {
            struct stat now = before;
            for (int i = 0; i < 300 && now.st_ino == before.st_ino; ++i) {
                std::this_thread::sleep_for(100ms);
                stat(output_.c_str(), &now);
            }
            ASSERT_NE(now.st_ino, before.st_ino) << "the recording was never put in place";
            std::ofstream(control) << "";
        }
        if (c.stop) {
            std::this_thread::sleep_for(1s);
            child.write("stop\n");
        }
        auto r = child.wait(90s);
        fs::remove(control);
        EXPECT_EQ(r.out, kStarted);
        EXPECT_EQ(r.err, stalled);
        EXPECT_EQ(r.status, 7);
        if (c.fromTheStart) {
            expectOlderRecording(output_, older);
        } else {
            expectPlayable(output_, true);
        }
        EXPECT_EQ(namesIn(dir_), (std::set<std::string>{"devices.json", "older.mp4", "out.mp4"}));
    }
}

// Runs the recording on a private tmpfs of 2 MiB that holds the older file as out.mp4 and
// a filler that leaves `free` bytes: the script mounts it in a mount namespace of its own
// (as root, or as the root of a new user namespace), fills it, runs the tool, and copies
// what is left on the tmpfs to `left` for the checks. Status 90: no tmpfs could be mounted.
const char* kOnASmallDisk = R"(
disk=$1 left=$2 older=$3 free=$4; shift 4
mount -t tmpfs -o size=2m tmpfs "$disk" || exit 90
cp "$older" "$disk/out.mp4" || exit 91
head -c 4M /dev/zero > "$disk/filler" 2>/dev/null
truncate -s "-$free" "$disk/filler" || exit 92
"$@"
status=$?
cp -a "$disk/." "$left/"
exit $status
)";

TEST_F(RecordSurvival, AFullDiskEndsTheRecordingAtOnceAndLeavesOnlyPlayableFiles) {
    const std::string older = makeOlderRecording((dir_ / "older.mp4").string());
    const auto disk = dir_ / "disk";
    const std::string onDisk = (disk / "out.mp4").string();
    struct Case {
        const char* what;
        int free;
        std::string out;
        std::string err;
        int status;
        bool olderKept;  // else a playable recording replaced it
    } cases[] = {
        {"no room for the header: the writer cannot start", 0, "", kNoSpace, 6, true},
        {"no room for the first fragment", 16 * 1024, kStarted, kNoSpace, 7, true},
        // More than a second at the highest bit rate (4 Mbit/s) and the sound.
        {"room for a few fragments", 700 * 1024, kStarted, kNoSpace, 7, false},
    };
    std::vector<std::string> unshare = {"/usr/bin/unshare", "--mount"};
    if (geteuid() != 0) {
        unshare.push_back("--map-root-user");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto left = dir_ / ("left-" + std::to_string(c.free));
        fs::create_directories(disk);
        fs::create_directories(left);
        std::vector<std::string> command = unshare;
        for (const std::string& arg :
             {std::string("/bin/sh"), std::string("-c"), std::string(kOnASmallDisk),
              std::string("sh"), disk.string(), left.string(), (dir_ / "older.mp4").string(),
              std::to_string(c.free)}) {
            command.push_back(arg);
        }
        for (const auto& arg : args("A", onDisk)) {
            command.push_back(arg);
        }
        // Nobody says stop: the full disk alone must end the recording.
        Child child(command, options(device("A", kSmallVideo)));
        auto r = child.wait(60s);
        if (r.status == 90) {
            GTEST_SKIP() << "no private tmpfs can be mounted here (needs root or user "
                            "namespaces): "
                         << r.err;
        }
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(namesIn(left), (std::set<std::string>{"filler", "out.mp4"}));
        const std::string leftFile = (left / "out.mp4").string();
        if (c.olderKept) {
            expectOlderRecording(leftFile, older);
        } else {
            EXPECT_NE(bytesOf(leftFile), older);
            expectPlayable(leftFile, true);
            EXPECT_GT(duration(leftFile), 0.9);
        }
    }
}

}  // namespace
}  // namespace ios_capture_test
