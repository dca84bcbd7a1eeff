// The tool beside fifteen busy processes: a short clip takes at most three times as
// long as the same run pinned to two of the CPUs, because no thread of the tool spins
// while it waits for another. (A pool whose workers spin made it fifty times as long.)
// The busy processes share the CPUs this test may use; CTest runs it alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/person-segmentation/two_cpus.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kClip = "testsrc2=size=320x180:rate=30:duration=1";
#else
constexpr const char* kClip = "testsrc2=size=1280x720:rate=30:duration=2";
#endif
constexpr int kBusyProcesses = 15;

// Processes that do nothing but compute, until the guard ends them.
class BusyProcesses {
  public:
    explicit BusyProcesses(int count) {
        for (int i = 0; i < count; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                for (;;)
                    asm volatile("" ::: "memory");  // computes nothing, for ever
            }
            if (pid > 0)
                pids_.push_back(pid);
        }
    }
    ~BusyProcesses() {
        for (pid_t pid : pids_)
            kill(pid, SIGKILL);
        for (pid_t pid : pids_)
            waitpid(pid, nullptr, 0);
    }
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;

    std::size_t count() const { return pids_.size(); }

  private:
    std::vector<pid_t> pids_;
};

TEST(BusyMachineEndToEnd, AShortClipBesideBusyProcessesTakesAtMostThreeTimesThePinnedRun) {
    fs::path dir =
        fs::temp_directory_path() / ("person-segmentation-busy-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string clip = (dir / "clip.mp4").string();
    std::string command = std::string("ffmpeg -nostdin -v error -y -f lavfi -i ") + kClip +
                          " -c:v libx264 -preset veryfast -pix_fmt yuv420p '" + clip + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string tool = test_support::toolPath("tessaloop-person-segmentation");
    const std::string cpus = person_segmentation_test::twoCpus();

    double pinned = 1e9, shared = 1e9;
    std::string pinnedOut, sharedOut;
    {
        BusyProcesses busy(kBusyProcesses);
        ASSERT_EQ(busy.count(), static_cast<std::size_t>(kBusyProcesses));
        // Alternating, and the best of each: a moment's extra load hits both alike.
        for (int round = 0; round < 2; ++round) {
            auto p = test_support::run({"/usr/bin/taskset", "-c", cpus, tool, clip});
            ASSERT_EQ(p.status, 0) << p.err;
            pinned = std::min(pinned, p.seconds);
            pinnedOut = p.out;
            auto s = test_support::run({tool, clip});
            ASSERT_EQ(s.status, 0) << s.err;
            shared = std::min(shared, s.seconds);
            sharedOut = s.out;
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);

    std::printf("pinned to %s: %.2f s; beside them: %.2f s\n", cpus.c_str(), pinned, shared);
    EXPECT_TRUE(pinnedOut == sharedOut);
    // The bound the tool must keep, with a second's allowance for process start-up on a
    // machine this busy.
    EXPECT_LE(shared, 3 * pinned + 1.0) << "pinned " << pinned << " s, shared " << shared << " s";
}

}  // namespace
