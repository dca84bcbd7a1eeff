// The window list and the accessibility route on an X11 desktop managed by an EWMH
// window manager. See docs/window-resize.md for how each value is obtained.
#pragma once

#include <memory>

#include "window_system.h"

namespace platform::windows {

// Connects lazily, on the first call that needs the display named by $DISPLAY.
// Without a display every read fails and the process is not trusted.
std::unique_ptr<WindowSystem> openX11WindowSystem();

}  // namespace platform::windows
