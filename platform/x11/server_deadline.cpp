#include "platform/x11/server_deadline.h"

#include <sys/socket.h>

namespace platform::x11 {

ServerDeadline::ServerDeadline(int connectionFd, std::chrono::milliseconds limit)
    : fd_(connectionFd), limit_(limit), watchdog_([this] { watch(); }) {}

ServerDeadline::~ServerDeadline() {
    {
        common::MutexLock lock(mutex_);
        stopping_ = true;
    }
    changed_.notifyAll();
    watchdog_.join();
}

ServerDeadline::Wait ServerDeadline::start() {
    {
        common::MutexLock lock(mutex_);
        if (waits_++ == 0) {
            started_ = std::chrono::steady_clock::now();
            ++generation_;
        }
    }
    changed_.notifyAll();
    return Wait(this);
}

void ServerDeadline::disarm() {
    {
        common::MutexLock lock(mutex_);
        if (--waits_ == 0) {
            ++generation_;
        }
    }
    changed_.notifyAll();
}

bool ServerDeadline::expired() const {
    common::MutexLock lock(mutex_);
    return expired_;
}

void ServerDeadline::watch() {
    common::MutexLock lock(mutex_);
    while (!stopping_) {
        if (waits_ == 0 || expired_) {
            changed_.wait(lock);
            continue;
        }
        const std::uint64_t generation = generation_;
        const auto deadline = started_ + limit_;
        bool answered = true;
        while (!stopping_ && generation_ == generation) {
            if (!changed_.waitUntil(lock, deadline)) {
                answered = stopping_ || generation_ != generation;
                break;
            }
        }
        if (!answered) {
            // The waiting call wakes to a connection at its end.
            ::shutdown(fd_, SHUT_RDWR);
            expired_ = true;
        }
    }
}

}  // namespace platform::x11
