#include "run_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

namespace platform {

RunLoop::RunLoop(const Clock& clock) : clock_(clock) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

RunLoop::~RunLoop() {
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
}

void RunLoop::async(Task task) {
    {
        common::MutexLock lock(postedMutex_);
        posted_.push_back(std::move(task));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

void RunLoop::stop() {
    {
        common::MutexLock lock(postedMutex_);
        stopRequested_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

RunLoop::TimerId RunLoop::addTimer(double delaySeconds, Task task) {
    const TimerId id = nextId_++;
    timers_.emplace(clock_.now() + std::max(0.0, delaySeconds),
                    std::make_pair(id, std::move(task)));
    return id;
}

void RunLoop::cancelTimer(TimerId id) {
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.first == id) {
            timers_.erase(it);
            return;
        }
    }
}

RunLoop::WatchId RunLoop::watchReadable(int fd, Task onReadable) {
    const WatchId id = nextId_++;
    watches_.emplace(id, Watch{fd, std::move(onReadable)});
    return id;
}

void RunLoop::unwatch(WatchId id) {
    watches_.erase(id);
}

double RunLoop::secondsToNextTimer() const {
    if (timers_.empty()) {
        return std::numeric_limits<double>::infinity();
    }
    return std::max(0.0, timers_.begin()->first - clock_.now());
}

void RunLoop::runPostedTasks() {
    std::vector<Task> tasks;
    {
        common::MutexLock lock(postedMutex_);
        tasks.swap(posted_);
    }
    for (auto& task : tasks) {
        task();
    }
}

void RunLoop::runDueTimers() {
    // Only timers due at entry run; a timer added by one of them waits for the next pass.
    const double now = clock_.now();
    std::vector<TimerId> due;
    for (auto it = timers_.begin(); it != timers_.end() && it->first <= now; ++it) {
        due.push_back(it->second.first);
    }
    for (TimerId id : due) {
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->second.first == id) {
                Task task = std::move(it->second.second);
                timers_.erase(it);
                task();
                break;
            }
        }
    }
}

void RunLoop::step(double maxWaitSeconds) {
    std::vector<pollfd> fds;
    std::vector<WatchId> ids;
    fds.push_back({wakeFd_, POLLIN, 0});
    for (const auto& [id, watch] : watches_) {
        fds.push_back({watch.fd, POLLIN, 0});
        ids.push_back(id);
    }
    const double wait = std::min(maxWaitSeconds, secondsToNextTimer());
    int timeoutMs = 0;
    if (wait > 0 && !clock_.jumpsWhenIdle()) {
        timeoutMs = wait > 3600 ? 3600 * 1000 : static_cast<int>(std::ceil(wait * 1000.0));
    }
    const int ready = poll(fds.data(), fds.size(), timeoutMs);
    if (ready == 0 && wait > 0 && std::isfinite(wait) && clock_.jumpsWhenIdle()) {
        clock_.jump(wait);
    }
    if (ready > 0 && (fds[0].revents & POLLIN)) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t n = read(wakeFd_, &count, sizeof count);
    }
    runPostedTasks();
    runDueTimers();
    if (ready > 0) {
        for (std::size_t i = 1; i < fds.size(); ++i) {
            // A handler may have removed a later watch; look it up again.
            if (fds[i].revents != 0) {
                auto it = watches_.find(ids[i - 1]);
                if (it != watches_.end()) {
                    Task handler = it->second.onReadable;
                    handler();
                }
            }
        }
    }
}

void RunLoop::runUntil(double deadline) {
    while (true) {
        step(std::max(0.0, deadline - clock_.now()));
        {
            common::MutexLock lock(postedMutex_);
            if (stopRequested_) {
                stopRequested_ = false;
                return;
            }
        }
        if (clock_.now() >= deadline) {
            return;
        }
    }
}

void RunLoop::run() {
    runUntil(std::numeric_limits<double>::infinity());
}

void RunLoop::runPending() {
    step(0.0);
}

}  // namespace platform
