// A few threads that share out loops over rows with the calling thread. Idle threads
// sleep on a condition variable, so an idle pool costs no CPU time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::speech::whisper {

class WorkerPool {
  public:
    // `threads` counts the caller: 1 makes a pool that runs everything on the caller.
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int threads() const { return static_cast<int>(workers_.size()) + 1; }

    // Runs work(begin, end) over consecutive parts of [0, count), one part per thread,
    // and returns once every part is done. Not to be called from inside `work`.
    void forEachPart(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work);

  private:
    void serve(std::size_t part);

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    // Guarded by mutex_: the job in hand, its generation and how many parts remain.
    const std::function<void(std::size_t, std::size_t)>* work_ = nullptr;
    std::size_t count_ = 0;
    unsigned long generation_ = 0;
    int pending_ = 0;
    bool stopping_ = false;
};

}  // namespace platform::speech::whisper
