#include "engines/speech/ops/worker_pool.h"

#include <chrono>

namespace engines::speech {

namespace {

// How long a thread watches for work (or the workers' end) before it sleeps.
constexpr std::chrono::microseconds kWatch{50};

std::pair<std::size_t, std::size_t> partOf(std::size_t count, std::size_t parts, std::size_t part) {
    return {count * part / parts, count * (part + 1) / parts};
}

// Returns true as soon as `ready()` holds, or false when kWatch has passed without it.
template <typename Ready>
bool watchFor(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kWatch;
    for (int i = 0;; ++i) {
        if (ready()) {
            return true;
        }
        if ((i & 63) == 63 && std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::yield();
    }
}

}  // namespace

WorkerPool::WorkerPool(int threads) {
    for (int i = 1; i < threads; ++i) {
        workers_.emplace_back([this, i] { serve(static_cast<std::size_t>(i)); });
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_.store(true);
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

void WorkerPool::serve(std::size_t part) {
    unsigned long seen = 0;
    while (true) {
        const auto fresh = [&] {
            return stopping_.load() || generation_.load(std::memory_order_acquire) != seen;
        };
        if (!watchFor(fresh)) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, fresh);
        }
        if (stopping_.load()) {
            return;
        }
        seen = generation_.load(std::memory_order_acquire);
        const auto [begin, end] = partOf(count_, workers_.size() + 1, part);
        if (begin < end) {
            (*work_)(begin, end);
        }
        if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard lock(mutex_);
            done_.notify_one();
        }
    }
}

void WorkerPool::forEachPart(std::size_t count,
                             const std::function<void(std::size_t, std::size_t)>& work) {
    if (workers_.empty() || count < 2) {
        if (count > 0) {
            work(0, count);
        }
        return;
    }
    work_ = &work;
    count_ = count;
    pending_.store(static_cast<int>(workers_.size()), std::memory_order_relaxed);
    {
        // Under the lock, so that a worker going to sleep cannot miss the new job.
        std::lock_guard lock(mutex_);
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    const auto [begin, end] = partOf(count, workers_.size() + 1, 0);
    work(begin, end);
    const auto finished = [&] { return pending_.load(std::memory_order_acquire) == 0; };
    if (!watchFor(finished)) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, finished);
    }
}

}  // namespace engines::speech
