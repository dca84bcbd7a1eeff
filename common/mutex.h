// A mutex, its scoped lock and a condition variable that Clang's thread-safety analysis
// understands (the standard ones carry no annotations): fields marked GUARDED_BY(mutex_)
// are checked at compile time to be used only under a MutexLock on that mutex.
//
// Condition waits are written as loops in the function that holds the lock,
//     while (!ready_) wake_.wait(lock);
// because the analysis does not follow a predicate lambda into the fields it reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/thread_annotations.h"

namespace common {

class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

  private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds `mutex` from construction to destruction; a condition variable may release it
// while it waits.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    friend class ConditionVariable;
    std::unique_lock<std::mutex> lock_;
};

class ConditionVariable {
  public:
    // Releases the lock, sleeps until notified (or woken spuriously), takes it again.
    void wait(MutexLock& lock) { condition_.wait(lock.lock_); }
    // The same, waking at `deadline` at the latest: false when it woke for the time.
    template <typename Clock, typename Duration>
    bool waitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
        return condition_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
    }
    void notifyOne() { condition_.notify_one(); }
    void notifyAll() { condition_.notify_all(); }

  private:
    std::condition_variable condition_;
};

}  // namespace common
