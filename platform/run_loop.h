// A single-threaded event loop: posted tasks, one-shot timers on a Clock, and file
// descriptors whose readiness arrives as events. The owning thread runs it; other
// threads may only post work (`async`) or ask it to stop.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "common/mutex.h"
#include "platform/clock.h"
#include "platform/task_queue.h"

namespace platform {

class RunLoop final : public TaskQueue {
  public:
    using TimerId = std::uint64_t;
    using WatchId = std::uint64_t;

    explicit RunLoop(const Clock& clock);
    ~RunLoop() override;
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // Thread-safe: wakes the loop if it is waiting.
    void async(Task task) override;

    // Owner thread only. Runs `task` once, `delaySeconds` after now on the clock.
    TimerId addTimer(double delaySeconds, Task task);
    void cancelTimer(TimerId id);

    // Owner thread only. Calls `onReadable` whenever `fd` is readable (or hung up).
    WatchId watchReadable(int fd, Task onReadable);
    void unwatch(WatchId id);

    // Runs posted tasks, due timers and ready descriptors until the clock reaches
    // `deadline` or `stop()` is called; returns after handling what was pending even
    // when the deadline has already passed.
    void runUntil(double deadline);

    // Runs until `stop()`.
    void run();

    // Runs whatever is due now without waiting; for tests driving a FakeClock.
    void runPending();

    // Thread-safe: makes the current (or next) run return.
    void stop();

    const Clock& clock() const { return clock_; }

  private:
    struct Watch {
        int fd;
        Task onReadable;
    };

    // One pass: waits at most `maxWaitSeconds` for work, then runs what is ready.
    void step(double maxWaitSeconds);
    void runPostedTasks();
    void runDueTimers();
    double secondsToNextTimer() const;

    const Clock& clock_;
    int wakeFd_ = -1;  // eventfd that `async` and `stop` signal

    common::Mutex postedMutex_;
    std::vector<Task> posted_ GUARDED_BY(postedMutex_);
    bool stopRequested_ GUARDED_BY(postedMutex_) = false;

    // Owner thread only.
    std::multimap<double, std::pair<TimerId, Task>> timers_;
    std::map<WatchId, Watch> watches_;
    std::uint64_t nextId_ = 1;
};

}  // namespace platform
