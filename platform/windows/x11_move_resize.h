// The move-and-resize protocol: one _NET_MOVERESIZE_WINDOW request carrying position and
// size together, sent to the root for the window manager, and the wait for its answer.
#pragma once

#include <X11/Xlib.h>

#include "platform/windows/visible_bounds.h"

namespace platform::windows {

// The error handler to install while the display is open: it counts the protocol errors
// that sendMoveResize looks for.
int countProtocolError(Display*, XErrorEvent*);

// True when the server took the request without error. With `awaitManager`, returns once
// the manager has acted on it (a ConfigureNotify of the client or of its frame: real when
// the window moved or changed size, synthetic when the manager tells the client where it
// stays), or after a limit.
bool sendMoveResize(Display* d, Window window, Window frame, const MoveResize& request,
                    bool awaitManager);

}  // namespace platform::windows
