// A deadline on every wait for the X server on one connection.
//
// Xlib waits for a reply as long as it takes: for as long as another client holds a
// server grab, or for ever when the server is stopped. A call that may wait holds a
// Wait; should the server not have answered within the limit, the connection is shut
// down, the waiting call finds it broken, and the connection's lost handler runs
// (connection.h, callWhenLost), which ends the process with its answer. A watchdog
// thread keeps the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "common/mutex.h"

namespace platform::x11 {

class ServerDeadline {
    struct Disarm {
        void operator()(ServerDeadline* deadline) const { deadline->disarm(); }
    };

  public:
    // `connectionFd` is the connection's socket; it stays owned by the connection.
    ServerDeadline(int connectionFd, std::chrono::milliseconds limit);
    ~ServerDeadline();
    ServerDeadline(const ServerDeadline&) = delete;
    ServerDeadline& operator=(const ServerDeadline&) = delete;

    // While a Wait lives (they may nest), the server must answer within the limit,
    // counted from the first.
    using Wait = std::unique_ptr<ServerDeadline, Disarm>;
    Wait start();

    // True once the deadline has shut the connection down.
    bool expired() const EXCLUDES(mutex_);

  private:
    void disarm();
    void watch();

    const int fd_;
    const std::chrono::milliseconds limit_;
    mutable common::Mutex mutex_;
    common::ConditionVariable changed_;
    int waits_ GUARDED_BY(mutex_) = 0;
    std::uint64_t generation_ GUARDED_BY(mutex_) = 0;  // changes whenever waiting starts or ends
    std::chrono::steady_clock::time_point started_ GUARDED_BY(mutex_);
    bool expired_ GUARDED_BY(mutex_) = false;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread watchdog_;  // last: it starts once the state above exists
};

}  // namespace platform::x11
