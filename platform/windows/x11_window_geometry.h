// Where an X11 window is: its place in its parent, its ancestors up to the window
// manager's frame, and its placement (client, frame, border and extents) in root
// coordinates by either route. nullopt when the window is gone or the tree cannot be read.
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <vector>

#include "platform/windows/visible_bounds.h"

namespace platform::windows {

// The window's place in its parent, its size and its border, as the server keeps them.
struct Geometry {
    int x = 0;
    int y = 0;
    unsigned int width = 0;
    unsigned int height = 0;
    unsigned int border = 0;
};
std::optional<Geometry> geometry(Display* d, Window window);

// The window's ancestors, from its parent up to the child of the root (the manager's
// frame); empty when the window is a child of the root itself.
std::optional<std::vector<Window>> ancestors(Display* d, Window window);

// The window-list route's view: each window's place in its parent, added up from the
// client to the root.
std::optional<WindowPlacement> treePlacement(Display* d, Window window);

// The accessibility route's view: the client's and the frame's origins as the server
// translates them to root coordinates.
std::optional<WindowPlacement> translatedPlacement(Display* d, Window window);

}  // namespace platform::windows
