#include "platform/windows/x11_move_resize.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "platform/windows/x11_window_properties.h"

namespace platform::windows {
namespace {

// Xlib reports protocol errors through one process-wide callback, so the count of
// errors seen has to live outside any object. Only the thread that owns the display
// touches it (the tool is single-threaded).
std::atomic<unsigned long> protocolErrors{0};

// Source indication 2: the request comes from a tool acting for the user, which
// window managers honour more readily than requests from the application itself.
constexpr long kSourceTool = 2L << 12;
constexpr long kMoveResizeX = 1L << 8;
constexpr long kMoveResizeY = 1L << 9;
constexpr long kMoveResizeWidth = 1L << 10;
constexpr long kMoveResizeHeight = 1L << 11;

// How long a move-and-resize request waits for the window manager to act on it (to move
// or size the window, or to tell the client that it stays where it is). A busy manager,
// a compositing one most of all, can take longer than the tool's fixed wait after it.
constexpr std::chrono::milliseconds kManagerResponseLimit{1500};

// Waits for a ConfigureNotify of either window, up to kManagerResponseLimit.
void awaitConfigureNotify(Display* d, Window window, Window frame) {
    const auto until = std::chrono::steady_clock::now() + kManagerResponseLimit;
    for (;;) {
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == ConfigureNotify &&
                (event.xconfigure.window == window || event.xconfigure.window == frame)) {
                return;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        pollfd connection{ConnectionNumber(d), POLLIN, 0};
        if (poll(&connection, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return;
        }
    }
}

void discardEvents(Display* d) {
    while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
    }
}

}  // namespace

int countProtocolError(Display*, XErrorEvent*) {
    protocolErrors.fetch_add(1);
    return 0;
}

bool sendMoveResize(Display* d, Window window, Window frame, const MoveResize& request,
                    bool awaitManager) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.serial = 0;
    event.xclient.send_event = True;
    event.xclient.display = d;
    event.xclient.window = window;
    event.xclient.message_type = atomNamed(d, "_NET_MOVERESIZE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = NorthWestGravity | kMoveResizeX | kMoveResizeY | kMoveResizeWidth |
                              kMoveResizeHeight | kSourceTool;
    event.xclient.data.l[1] = request.x;
    event.xclient.data.l[2] = request.y;
    event.xclient.data.l[3] = request.width;
    event.xclient.data.l[4] = request.height;
    // Listening before the request goes, so that no answer is missed.
    if (awaitManager) {
        XSelectInput(d, window, StructureNotifyMask);
        XSelectInput(d, frame, StructureNotifyMask);
    }
    XSync(d, False);
    const unsigned long errorsBefore = protocolErrors.load();
    const Status sent = XSendEvent(d, DefaultRootWindow(d), False,
                                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(d, False);
    const bool delivered = sent != 0 && protocolErrors.load() == errorsBefore;
    if (awaitManager) {
        if (delivered) {
            awaitConfigureNotify(d, window, frame);
        }
        XSelectInput(d, window, NoEventMask);
        XSelectInput(d, frame, NoEventMask);
        XSync(d, False);
        discardEvents(d);
    }
    return delivered;
}

}  // namespace platform::windows
