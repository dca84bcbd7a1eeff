// A serial queue: tasks run one at a time, in order, on the queue's own worker thread.
#pragma once

#include <deque>
#include <string>
#include <thread>

#include "common/mutex.h"
#include "platform/task_queue.h"

namespace platform {

class SerialQueue final : public TaskQueue {
  public:
    explicit SerialQueue(std::string label);
    // Runs the tasks already queued, then joins the worker.
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(Task task) override;
    // Runs `task` on the queue and waits for it. Must not be called from the queue.
    void sync(Task task);

    const std::string& label() const { return label_; }
    // True when called from a task running on this queue.
    bool isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

  private:
    void work();

    std::string label_;
    common::Mutex mutex_;
    common::ConditionVariable wake_;
    std::deque<Task> tasks_ GUARDED_BY(mutex_);
    bool closing_ GUARDED_BY(mutex_) = false;
    std::thread worker_;
};

// A queue that runs nothing until the test says so: tasks wait in order.
class ManualQueue final : public TaskQueue {
  public:
    void async(Task task) override { tasks_.push_back(std::move(task)); }
    // Runs queued tasks, including those they enqueue, until none is left.
    void drain() {
        while (!tasks_.empty()) {
            Task task = std::move(tasks_.front());
            tasks_.pop_front();
            task();
        }
    }
    std::size_t pending() const { return tasks_.size(); }

  private:
    std::deque<Task> tasks_;
};

}  // namespace platform
