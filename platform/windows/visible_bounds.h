// The one rectangle both routes report for a window: the part of the screen its user sees
// as the window, decorations included, with no invisible resize borders or shadows. And
// the move-and-resize request that puts a window's visible rectangle at a target.
#pragma once

#include <optional>

#include "window_system.h"

namespace platform::windows {

// Widths of the four sides of a band around (or inside) a window.
struct Extents {
    double left = 0;
    double right = 0;
    double top = 0;
    double bottom = 0;
};

// What the server says about one managed window, every rectangle in root coordinates.
struct WindowPlacement {
    Rect client;        // the client window, its own X border included
    double border = 0;  // that X border's width
    // The manager's frame window: the client's ancestor that is a child of the root (the
    // client itself when the manager did not reparent it).
    Rect frame;
    // The decorations the manager announces (_NET_FRAME_EXTENTS); nullopt when it
    // announces none.
    std::optional<Extents> managerExtents;
    // The invisible margin, shadows and resize handles, that a client drawing its own
    // decorations keeps inside its window (_GTK_FRAME_EXTENTS); nullopt when none.
    std::optional<Extents> clientExtents;
};

// The visible rectangle: the client grown by the manager's announced decorations (or, when
// it announces none, the frame window) and shrunk by the client's own invisible margin.
// The frame window is not used when extents are announced: some managers give it invisible
// resize borders that the announced decorations leave out.
Rect visibleBounds(const WindowPlacement& placement);

// The values of one _NET_MOVERESIZE_WINDOW request with north-west gravity: the
// reference point (the top-left corner of the decorated window) and the client's size.
struct MoveResize {
    long x = 0;
    long y = 0;
    long width = 0;
    long height = 0;
};

// The request that puts the visible rectangle of the window at `target`, keeping its
// decorations and margins as they are now; nullopt when the target leaves the client no
// pixel or a value lies outside the X protocol's 16-bit coordinates (it would wrap around).
std::optional<MoveResize> moveResizeFor(const WindowPlacement& placement, const Rect& target);

}  // namespace platform::windows
