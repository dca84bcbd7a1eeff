// A few threads that share out loops over rows with the calling thread. A thread that
// runs out of work watches for more for a few tens of microseconds (work comes that often
// while a passage is decoded), then sleeps on a condition variable, so an idle pool costs
// no processor time and a busy machine loses little to waiting.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace engines::speech {

class WorkerPool {
  public:
    // `threads` counts the caller: 1 makes a pool that runs everything on the caller.
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int threads() const { return static_cast<int>(workers_.size()) + 1; }

    // Runs work(begin, end) over consecutive parts of [0, count), one part per thread,
    // and returns once every part is done. Not to be called from inside `work`, nor from
    // two threads at once.
    void forEachPart(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work);

  private:
    void serve(std::size_t part);

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    // The job in hand: written by the caller before it publishes a new generation, read
    // by the workers after they see it.
    const std::function<void(std::size_t, std::size_t)>* work_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<unsigned long> generation_{0};
    std::atomic<int> pending_{0};  // parts of the job not yet done by the workers
    std::atomic<bool> stopping_{false};
};

}  // namespace engines::speech
