// The window list and the accessibility route on an X11 desktop managed by an EWMH
// window manager. See docs/window-resize.md for how each value is obtained.
#pragma once

#include <functional>
#include <memory>

#include "window_system.h"

namespace platform::windows {

// Connects lazily, on the first call that needs the display named by $DISPLAY. Without
// a display (none named, an authority file that is not a small regular file, a server
// that refuses or does not accept the connection within platform::x11::kServerDeadline)
// every read fails and the process is not trusted. Every call must have its answers
// from the server within that deadline too; when it has not, or when the server goes
// away, `onServerLost` runs, which must end the process. Nothing is printed.
std::unique_ptr<WindowSystem> openX11WindowSystem(std::function<void()> onServerLost);

}  // namespace platform::windows
