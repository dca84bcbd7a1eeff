// A bounded hand-off of items from one thread to another, in order. Both ends sleep
// while they wait (never spin), so a stage that cannot run costs nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace person_segmentation {

template <typename T>
class Handoff {
  public:
    explicit Handoff(std::size_t capacity) : capacity_(capacity) {}
    Handoff(const Handoff&) = delete;
    Handoff& operator=(const Handoff&) = delete;

    // Waits for room, then adds `item`. False (and `item` dropped) once cancelled.
    bool put(T item) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return cancelled_ || items_.size() < capacity_; });
        if (cancelled_)
            return false;
        items_.push_back(std::move(item));
        changed_.notify_all();
        return true;
    }

    // Waits for the next item; nullopt once cancelled, or once finished and empty.
    std::optional<T> take() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return cancelled_ || finished_ || !items_.empty(); });
        if (cancelled_ || items_.empty())
            return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        changed_.notify_all();
        return item;
    }

    // No more items will come: take() drains what is left, then returns nullopt.
    void finish() {
        std::lock_guard lock(mutex_);
        finished_ = true;
        changed_.notify_all();
    }

    // Ends the hand-off at once for both sides; items still held are dropped.
    void cancel() {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        items_.clear();
        changed_.notify_all();
    }

  private:
    const std::size_t capacity_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    std::deque<T> items_;
    bool finished_ = false;
    bool cancelled_ = false;
};

}  // namespace person_segmentation
