// A helper for the end-to-end tests: reads commands on standard input and answers
// each with one line once the X server has handled it.
//   key COMBO    press and release, e.g. "key Control_L+Shift_L+k" or "key #29"
//   down COMBO   press only;  up COMBO   release only (in reverse order)
//   grab         grab the keyboard on the root window ("grabbed" or "grab-failed N")
//   ungrab       release it
//   grab-own     map a window of our own, grab the keyboard on it, then give it the
//                focus (so that the ungrab will announce nothing); "grabbed" or not
//   close        destroy that window
//   window       map a window and wait for the window manager to make it active
//                ("active" or "not-active")
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <X11/Xatom.h>

#include "tests/shortcut-monitor/xtest_keyboard.h"

namespace {

Window activeWindow(Display* display) {
    const Atom property = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window active = None;
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1, False, XA_WINDOW,
                           &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        if (format == 32 && count == 1) {
            active = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
        }
        XFree(data);
    }
    return active;
}

// Maps a window and waits until the server has mapped it.
Window mapWindow(Display* display) {
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 300, 200, 0, 0, 0);
    XSelectInput(display, window, StructureNotifyMask);
    XMapWindow(display, window);
    for (XEvent event;;) {
        XWindowEvent(display, window, StructureNotifyMask, &event);
        if (event.type == MapNotify) {
            return window;
        }
    }
}

// Asks the window manager to activate `window`, as a pager would (source indication 2).
void requestActivation(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display, False);
}

// Maps a window and waits until the window manager has made it the active one. A busy
// manager may still be starting up when the window is mapped and leave it unfocused, or
// ignore a request for a window it does not manage yet, so activation is asked for again
// every half second; on a loaded machine this can take seconds.
bool mapActiveWindow(Display* display) {
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 300, 200, 0, 0, 0);
    XMapWindow(display, window);
    XSync(display, False);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
        if (activeWindow(display) == window) {
            return true;
        }
        if (i % 25 == 24) {
            requestActivation(display, window);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

int main() {
    shortcut_monitor_test::XTestKeyboard keyboard;
    if (!keyboard.ok()) {
        std::cout << "no-display" << std::endl;
        return 1;
    }
    Display* display = keyboard.display();
    Window own = None;
    for (std::string line; std::getline(std::cin, line);) {
        const std::size_t space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
        std::string answer = "ok";
        if (command == "grab") {
            const int status = XGrabKeyboard(display, DefaultRootWindow(display), False,
                                             GrabModeAsync, GrabModeAsync, CurrentTime);
            answer = status == GrabSuccess ? "grabbed" : "grab-failed " + std::to_string(status);
        } else if (command == "grab-own") {
            own = mapWindow(display);
            const int status =
                XGrabKeyboard(display, own, False, GrabModeAsync, GrabModeAsync, CurrentTime);
            XSetInputFocus(display, own, RevertToPointerRoot, CurrentTime);
            answer = status == GrabSuccess ? "grabbed" : "grab-failed " + std::to_string(status);
        } else if (command == "close") {
            if (own != None) {
                XDestroyWindow(display, own);
                own = None;
            }
        } else if (command == "ungrab") {
            XUngrabKeyboard(display, CurrentTime);
        } else if (command == "window") {
            answer = mapActiveWindow(display) ? "active" : "not-active";
        } else if (command == "key" || command == "down" || command == "up") {
            const auto codes = keyboard.combo(argument);
            if (!codes) {
                answer = "unknown-key";
            } else if (command == "key") {
                keyboard.press(*codes);
            } else if (command == "down") {
                keyboard.down(*codes);
            } else {
                keyboard.up(*codes);
            }
        } else {
            answer = "unknown-command";
        }
        keyboard.sync();
        std::cout << answer << std::endl;
    }
    return 0;
}
