#include "platform/x11/server_deadline.h"

#include <sys/socket.h>

namespace platform::x11 {

ServerDeadline::ServerDeadline(int connectionFd, std::chrono::milliseconds limit)
    : fd_(connectionFd), limit_(limit), watchdog_([this] { watch(); }) {}

ServerDeadline::~ServerDeadline() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    watchdog_.join();
}

ServerDeadline::Wait ServerDeadline::start() {
    {
        std::lock_guard lock(mutex_);
        if (waits_++ == 0) {
            started_ = std::chrono::steady_clock::now();
            ++generation_;
        }
    }
    changed_.notify_all();
    return Wait(this);
}

void ServerDeadline::disarm() {
    {
        std::lock_guard lock(mutex_);
        if (--waits_ == 0) {
            ++generation_;
        }
    }
    changed_.notify_all();
}

bool ServerDeadline::expired() const {
    std::lock_guard lock(mutex_);
    return expired_;
}

void ServerDeadline::watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (waits_ == 0 || expired_) {
            changed_.wait(lock);
            continue;
        }
        const std::uint64_t generation = generation_;
        const bool answered = changed_.wait_until(
            lock, started_ + limit_, [&] { return stopping_ || generation_ != generation; });
        if (!answered) {
            // The waiting call wakes to a connection at its end.
            ::shutdown(fd_, SHUT_RDWR);
            expired_ = true;
        }
    }
}

}  // namespace platform::x11
