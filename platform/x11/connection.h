// Connections to the X server named by $DISPLAY that can neither hang nor print.
//
// Setting up a connection waits for the server, which may never answer (another client
// holds a server grab, or the server is stopped); the set-up runs on a thread of its
// own and is given up after kServerDeadline. libxcb writes the server's reason for
// refusing a connection ("Authorization required, ...") straight to file descriptor 2,
// so standard error points at /dev/null while connections are set up. An authority file
// that libXau could not read safely counts as no connection at all.
#pragma once

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "common/mutex.h"

namespace platform::x11 {

// How long any wait for the X server may take: setting up a connection, and each call
// that waits for replies (server_deadline.h). A server that has not answered by then is
// treated as gone.
inline constexpr std::chrono::milliseconds kServerDeadline{3000};

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct XcbDisconnecter {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using XcbConnectionPtr = std::unique_ptr<xcb_connection_t, XcbDisconnecter>;

// The display named by DISPLAY, opened with Xlib; nullptr when there is none, when the
// authority file is not usable (authority_file.h), when the server refuses the
// connection, or when it has not accepted it within kServerDeadline. Protocol errors on
// the display are left to the status of the calls that cause them, and Xlib prints
// nothing when the connection breaks (see callWhenLost).
DisplayPtr openDisplay();

// The same with XCB; `screen` is set to the display's screen number.
XcbConnectionPtr connectXcb(int& screen);

// Calls `onLost`, which must not return, when Xlib finds the connection of `display`
// broken (the server went away, or a deadline shut the connection down). `onLost` must
// outlive the display.
void callWhenLost(Display* display, const std::function<void()>* onLost);

// For connections set up on a thread run withinDeadline: when the connection breaks,
// that thread waits for ever instead of ending the process, and the deadline decides.
const std::function<void()>& waitForeverWhenLost();

// Runs `work` on a thread of its own and hands back its result, or nullopt when it has
// not finished within `deadline`. The thread is then left alone to finish or to wait
// for ever; what it returns in the end is destroyed there.
template <typename T>
std::optional<T> withinDeadline(std::chrono::milliseconds deadline, std::function<T()> work) {
    struct Outcome {
        common::Mutex mutex;
        common::ConditionVariable finished;
        std::optional<T> result GUARDED_BY(mutex);
        bool abandoned GUARDED_BY(mutex) = false;
    };
    auto outcome = std::make_shared<Outcome>();
    std::thread([outcome, work = std::move(work)] {
        T result = work();
        common::MutexLock lock(outcome->mutex);
        if (!outcome->abandoned) {
            outcome->result = std::move(result);
            outcome->finished.notifyOne();
        }
    }).detach();
    const auto until = std::chrono::steady_clock::now() + deadline;
    common::MutexLock lock(outcome->mutex);
    while (!outcome->result.has_value()) {
        if (!outcome->finished.waitUntil(lock, until) && !outcome->result.has_value()) {
            outcome->abandoned = true;
            return std::nullopt;
        }
    }
    return std::move(outcome->result);
}

}  // namespace platform::x11
