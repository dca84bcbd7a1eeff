// A first-in first-out hand-off of items between threads that holds at most a set number
// of them: a sender waits while it is full, a receiver while it is empty. Both ends sleep
// while they wait (never spin), so a stage that cannot run costs nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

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
        std::unique_lock lock(mutex_);
        notFull_.wait(lock, [this] { return closed_ || items_.size() < capacity_; });
        if (closed_)
            return false;
        items_.push_back(std::move(item));
        notEmpty_.notify_one();
        return true;
    }

    // The oldest item, waiting for one; nullopt once cancelled, or once closed and empty.
    std::optional<T> take() {
        std::unique_lock lock(mutex_);
        notEmpty_.wait(lock, [this] { return closed_ || !items_.empty(); });
        if (items_.empty())
            return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return item;
    }

    // No more items are taken; those already in are still handed out.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

    // Ends the hand-off at once for both sides: items still held are dropped.
    void cancel() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        items_.clear();
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

  private:
    const std::size_t capacity_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace common
