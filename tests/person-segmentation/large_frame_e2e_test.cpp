// An 8192 x 8192 video: the tool's peak memory stays under 1 GB. Frames are never queued
// between the stages (only network inputs and records, whose size does not depend on
// the video), and a 4:2:0 frame is read where the decoder left it, never converted at
// full size. The run is pinned to two CPUs, the machine the suite is made for: the
// decoder's own frame threads, one frame each, are the video reader's to size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/person-segmentation/two_cpus.h"
#include "tests/support/process.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Peak {
    int status = -1;
    long kilobytes = 0;
};

// Runs `argv` with its output discarded; its exit status and peak resident memory.
Peak peakOf(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    Peak peak;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        int status = 0;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) == pid) {
            peak.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            peak.kilobytes = usage.ru_maxrss;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    return peak;
}

TEST(LargeFrameEndToEnd, An8192By8192VideoTakesLessThanOneGigabyte) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's own memory would dwarf the tool's";
#endif
    fs::path dir =
        fs::temp_directory_path() / ("person-segmentation-large-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string clip = (dir / "large.mp4").string();
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=8192x8192:rate=3:duration=1 "
        "-c:v libx264 -preset ultrafast -pix_fmt yuv420p '" +
        clip + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string tool = test_support::toolPath("tessaloop-person-segmentation");
    for (const char* quality : {"balanced", "accurate"}) {
        Peak peak = peakOf({"/usr/bin/taskset", "-c", person_segmentation_test::twoCpus(), tool,
                            clip, "--quality", quality});
        EXPECT_EQ(peak.status, 0) << quality;
        EXPECT_LT(peak.kilobytes, 1024 * 1024) << quality;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
