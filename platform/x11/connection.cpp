#include "platform/x11/connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "platform/x11/authority_file.h"

namespace platform::x11 {
namespace {

// Points file descriptor 2 at /dev/null while at least one of these lives. Descriptor
// 2 is one per process, so the count of those who asked is too.
class QuietStandardError {
  public:
    QuietStandardError() {
        State& s = state();
        common::MutexLock lock(s.mutex);
        if (s.holders++ == 0) {
            const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            s.saved = nowhere >= 0 ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
            if (s.saved >= 0) {
                ::dup2(nowhere, STDERR_FILENO);
            }
            if (nowhere >= 0) {
                ::close(nowhere);
            }
        }
    }
    ~QuietStandardError() {
        State& s = state();
        common::MutexLock lock(s.mutex);
        if (--s.holders == 0 && s.saved >= 0) {
            ::dup2(s.saved, STDERR_FILENO);
            ::close(s.saved);
            s.saved = -1;
        }
    }
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

  private:
    struct State {
        common::Mutex mutex;
        int holders GUARDED_BY(mutex) = 0;
        int saved GUARDED_BY(mutex) = -1;  // the real standard error while it is quiet
    };
    static State& state() {
        static State s;
        return s;
    }
};

// Errors are reported through the status of the call that caused them; Xlib's default
// handler would print and end the process.
int ignoreProtocolError(Display*, XErrorEvent*) {
    return 0;
}

// Xlib's default prints a message before the exit handler runs.
int quietIoError(Display*) {
    return 0;
}

void callOnLost(Display*, void* onLost) {
    (*static_cast<const std::function<void()>*>(onLost))();
    std::_Exit(EXIT_FAILURE);  // `onLost` broke its promise not to return
}

}  // namespace

DisplayPtr openDisplay() {
    if (!isUsableAuthorityFile(authorityFilePath())) {
        return nullptr;
    }
    // Process-wide, and the same for every display: set each time, harmlessly.
    XSetErrorHandler(ignoreProtocolError);
    XSetIOErrorHandler(quietIoError);
    std::optional<DisplayPtr> opened = withinDeadline<DisplayPtr>(kServerDeadline, [] {
        QuietStandardError quiet;
        return DisplayPtr(XOpenDisplay(nullptr));
    });
    return opened ? std::move(*opened) : nullptr;
}

XcbConnectionPtr connectXcb(int& screen) {
    if (!isUsableAuthorityFile(authorityFilePath())) {
        return nullptr;
    }
    using Connected = std::pair<XcbConnectionPtr, int>;
    std::optional<Connected> connected = withinDeadline<Connected>(kServerDeadline, [] {
        QuietStandardError quiet;
        int number = 0;
        XcbConnectionPtr connection(xcb_connect(nullptr, &number));
        return Connected(std::move(connection), number);
    });
    if (!connected || !connected->first || xcb_connection_has_error(connected->first.get())) {
        return nullptr;
    }
    screen = connected->second;
    return std::move(connected->first);
}

const std::function<void()>& waitForeverWhenLost() {
    static const std::function<void()> waitForever = [] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    };
    return waitForever;
}

void callWhenLost(Display* display, const std::function<void()>* onLost) {
    XSetIOErrorExitHandler(display, callOnLost,
                           const_cast<void*>(static_cast<const void*>(onLost)));
}

}  // namespace platform::x11
