// A first-in first-out hand-off of items between threads that holds at most a set number
// of them: a sender waits while it is full, a receiver while it is empty. Both ends sleep
// while they wait (never spin), so a stage that cannot run costs nothing.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "common/mutex.h"

namespace common {

template <typename T>
class BoundedHandoff {
  public:
    explicit BoundedHandoff(std::size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}
    BoundedHandoff(const BoundedHandoff&) = delete;
    BoundedHandoff& operator=(const BoundedHandoff&) = delete;

    // Waits for room, then hands `item` over. False (and `item` dropped) once closed or
    // cancelled.
    bool put(T item) {
        MutexLock lock(mutex_);
        while (!closed_ && items_.size() >= capacity_)
            notFull_.wait(lock);
        if (closed_)
            return false;
        items_.push_back(std::move(item));
        notEmpty_.notifyOne();
        return true;
    }

    // The oldest item, waiting for one; nullopt once cancelled, or once closed and empty.
    std::optional<T> take() {
        MutexLock lock(mutex_);
        while (!closed_ && items_.empty())
            notEmpty_.wait(lock);
        if (items_.empty())
            return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        notFull_.notifyOne();
        return item;
    }

    // No more items are taken; those already in are still handed out.
    void close() {
        MutexLock lock(mutex_);
        closed_ = true;
        notEmpty_.notifyAll();
        notFull_.notifyAll();
    }

    // Ends the hand-off at once for both sides: items still held are dropped.
    void cancel() {
        MutexLock lock(mutex_);
        closed_ = true;
        items_.clear();
        notEmpty_.notifyAll();
        notFull_.notifyAll();
    }

  private:
    const std::size_t capacity_;
    Mutex mutex_;
    ConditionVariable notEmpty_;
    ConditionVariable notFull_;
    std::deque<T> items_ GUARDED_BY(mutex_);
    bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace common
