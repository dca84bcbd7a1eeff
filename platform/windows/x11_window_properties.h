// Reading the properties of X11 windows that the window route needs: 32-bit item lists,
// titles in their encodings, the managed clients, the owning process as the server knows
// it, the stacking layer, frame extents and allowed actions. Every function makes its
// requests on `d` and answers nullopt (or false) when the window is gone or the property
// is missing or malformed.
#pragma once

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/visible_bounds.h"

namespace platform::windows {

// Frees what Xlib allocated for a reply.
struct XFreer {
    void operator()(void* data) const {
        if (data != nullptr) {
            XFree(data);
        }
    }
};

Atom atomNamed(Display* d, const char* name);

template <typename T>
bool containsItem(const std::vector<unsigned long>& items, T value) {
    return std::find(items.begin(), items.end(), static_cast<unsigned long>(value)) != items.end();
}

// A property of 32-bit items (CARDINAL, WINDOW, ATOM, ...) of the given type.
std::optional<std::vector<unsigned long>> cardinals(Display* d, Window window, Atom property,
                                                    Atom type);
// _NET_WM_NAME (UTF-8), else WM_NAME in its own encoding; always well-formed UTF-8.
std::optional<std::string> windowTitle(Display* d, Window window);
// The managed clients, in the window manager's order.
std::optional<std::vector<unsigned long>> clientList(Display* d);
// The process that owns the window, as the server knows it from the client's connection
// (not the _NET_WM_PID the client claims).
std::optional<std::int32_t> serverPid(Display* d, Window window);
// The window's stacking layer: 0 for ordinary windows, non-zero for desktops, docks and
// windows kept above or below the others.
std::int64_t windowLayer(Display* d, Window window);
// Four CARDINALs left, right, top, bottom.
std::optional<Extents> extents(Display* d, Window window, const char* property);
// Whether _NET_WM_ALLOWED_ACTIONS holds `action`.
bool allows(Display* d, Window window, Atom action);

}  // namespace platform::windows
