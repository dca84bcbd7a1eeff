// Somewhere to send work: a run loop, a serial queue or a test's manual queue.
#pragma once

#include <functional>

namespace platform {

using Task = std::function<void()>;

class TaskQueue {
  public:
    virtual ~TaskQueue() = default;
    // Enqueues `task` to run later on the queue's own thread. Safe from any thread.
    virtual void async(Task task) = 0;
};

}  // namespace platform
