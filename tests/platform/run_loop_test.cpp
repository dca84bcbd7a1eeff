#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/run_loop.h"

namespace {

TEST(RunLoop, TimersFireInDueOrderAndCancelledOnesNever) {
    platform::FakeClock clock(0, /*jumpWhenIdle=*/true);
    platform::RunLoop loop(clock);
    std::vector<std::string> fired;
    loop.addTimer(0.3, [&] { fired.push_back("c"); });
    loop.addTimer(0.1, [&] { fired.push_back("a"); });
    const auto cancelled = loop.addTimer(0.2, [&] { fired.push_back("x"); });
    loop.addTimer(0.2, [&] { fired.push_back("b"); });
    loop.cancelTimer(cancelled);
    loop.runUntil(0.25);
    EXPECT_EQ(fired, (std::vector<std::string>{"a", "b"}));
    EXPECT_DOUBLE_EQ(clock.now(), 0.25);
    loop.runUntil(1.0);
    EXPECT_EQ(fired, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(RunLoop, RunPendingRunsOnlyWhatIsDue) {
    platform::FakeClock clock(0);
    platform::RunLoop loop(clock);
    int fired = 0;
    loop.addTimer(90, [&] { ++fired; });
    loop.runPending();
    EXPECT_EQ(fired, 0);
    clock.advance(89.9);
    loop.runPending();
    EXPECT_EQ(fired, 0);
    clock.advance(0.1);
    loop.runPending();
    EXPECT_EQ(fired, 1);
}

TEST(RunLoop, TasksPostedFromOtherThreadsRunOnTheLoopInOrder) {
    platform::SystemClock clock;
    platform::RunLoop loop(clock);
    std::vector<int> seen;
    const auto loopThread = std::this_thread::get_id();
    bool allOnLoop = true;
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) {
            loop.async([&, i] {
                allOnLoop = allOnLoop && std::this_thread::get_id() == loopThread;
                seen.push_back(i);
                if (i == 99) {
                    loop.stop();
                }
            });
        }
    });
    loop.runUntil(clock.now() + 10);
    poster.join();
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
    }
    EXPECT_TRUE(allOnLoop);
}

TEST(RunLoop, ReadableDescriptorsArriveAsEvents) {
    platform::SystemClock clock;
    platform::RunLoop loop(clock);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string received;
    const auto watch = loop.watchReadable(fds[0], [&] {
        char buffer[16];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
        loop.stop();
    });
    std::thread writer([&] { ASSERT_EQ(write(fds[1], "hi", 2), 2); });
    loop.runUntil(clock.now() + 10);
    writer.join();
    EXPECT_EQ(received, "hi");
    loop.unwatch(watch);
    close(fds[0]);
    close(fds[1]);
}

TEST(RunLoop, AStopBeforeTheRunEndsTheNextRun) {
    platform::SystemClock clock;
    platform::RunLoop loop(clock);
    loop.stop();
    const double start = clock.now();
    loop.runUntil(start + 5);
    EXPECT_LT(clock.now() - start, 1.0);
}

}  // namespace
