#include "serial_queue.h"

#include <future>

namespace platform {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    worker_ = std::thread([this] { work(); });
}

SerialQueue::~SerialQueue() {
    {
        common::MutexLock lock(mutex_);
        closing_ = true;
    }
    wake_.notifyOne();
    worker_.join();
}

void SerialQueue::async(Task task) {
    {
        common::MutexLock lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notifyOne();
}

void SerialQueue::sync(Task task) {
    std::promise<void> done;
    async([&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

void SerialQueue::work() {
    while (true) {
        Task task;
        {
            common::MutexLock lock(mutex_);
            while (!closing_ && tasks_.empty())
                wake_.wait(lock);
            if (tasks_.empty()) {
                return;  // closing and nothing left
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

}  // namespace platform
