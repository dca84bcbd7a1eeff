#include "platform/speech/whisper/worker_pool.h"

#include <algorithm>

namespace platform::speech::whisper {

namespace {

std::pair<std::size_t, std::size_t> partOf(std::size_t count, std::size_t parts, std::size_t part) {
    return {count * part / parts, count * (part + 1) / parts};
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
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

void WorkerPool::serve(std::size_t part) {
    unsigned long seen = 0;
    while (true) {
        const std::function<void(std::size_t, std::size_t)>* work = nullptr;
        std::size_t count = 0;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) {
                return;
            }
            seen = generation_;
            work = work_;
            count = count_;
        }
        const auto [begin, end] = partOf(count, workers_.size() + 1, part);
        if (begin < end) {
            (*work)(begin, end);
        }
        {
            std::lock_guard lock(mutex_);
            --pending_;
        }
        done_.notify_one();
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
    {
        std::lock_guard lock(mutex_);
        work_ = &work;
        count_ = count;
        pending_ = static_cast<int>(workers_.size());
        ++generation_;
    }
    wake_.notify_all();
    const auto [begin, end] = partOf(count, workers_.size() + 1, 0);
    work(begin, end);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
    work_ = nullptr;
}

}  // namespace platform::speech::whisper
