#include "platform/windows/x11_window_properties.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <memory>
#include <utility>

#include "platform/unicode/utf16.h"

namespace platform::windows {
namespace {

// The layer of a window kept above the others, of docks, and of the desktop, as
// non-zero values; ordinary application windows are on layer 0.
constexpr std::int64_t kLayerAbove = 3;
constexpr std::int64_t kLayerBelow = -1;
constexpr std::int64_t kLayerDock = 20;
constexpr std::int64_t kLayerDesktop = -2147483623;

// Latin-1 (the ICCCM STRING encoding) to UTF-8.
std::string latin1ToUtf8(const unsigned char* bytes, std::size_t length) {
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = bytes[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Titles reach JSON: any malformed UTF-8 a client stored becomes U+FFFD.
std::string wellFormedUtf8(std::string text) {
    return unicode::toUtf8(unicode::toUtf16(text));
}

}  // namespace

Atom atomNamed(Display* d, const char* name) {
    return XInternAtom(d, name, False);
}

// A property of 32-bit items (CARDINAL, WINDOW, ATOM, ...) of the given type;
// nullopt when it is missing, of another type or format, or the window is gone.
std::optional<std::vector<unsigned long>> cardinals(Display* d, Window window, Atom property,
                                                    Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* raw = nullptr;
    const int status = XGetWindowProperty(d, window, property, 0, 1L << 16, False, type,
                                          &actualType, &format, &count, &after, &raw);
    std::unique_ptr<unsigned char, XFreer> data(raw);
    if (status != Success || actualType != type || format != 32 || data == nullptr) {
        return std::nullopt;
    }
    // Xlib hands 32-bit items over as longs.
    const auto* items = reinterpret_cast<const unsigned long*>(data.get());
    return std::vector<unsigned long>(items, items + count);
}

// _NET_WM_NAME (UTF-8), else WM_NAME in its own encoding.
std::optional<std::string> windowTitle(Display* d, Window window) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* raw = nullptr;
    const Atom utf8 = atomNamed(d, "UTF8_STRING");
    if (XGetWindowProperty(d, window, atomNamed(d, "_NET_WM_NAME"), 0, 1L << 16, False, utf8,
                           &actualType, &format, &count, &after, &raw) == Success) {
        std::unique_ptr<unsigned char, XFreer> data(raw);
        if (actualType == utf8 && format == 8 && data != nullptr) {
            return wellFormedUtf8(std::string(reinterpret_cast<const char*>(data.get()), count));
        }
    }
    XTextProperty text{};
    if (XGetWMName(d, window, &text) == 0) {
        return std::nullopt;
    }
    std::unique_ptr<unsigned char, XFreer> value(text.value);
    if (text.format != 8 || value == nullptr) {
        return std::nullopt;
    }
    if (text.encoding == XA_STRING) {
        return latin1ToUtf8(value.get(), text.nitems);
    }
    if (text.encoding == utf8) {
        return wellFormedUtf8(std::string(reinterpret_cast<const char*>(value.get()), text.nitems));
    }
    char** list = nullptr;
    int listCount = 0;
    if (Xutf8TextPropertyToTextList(d, &text, &list, &listCount) < Success || list == nullptr) {
        return std::nullopt;
    }
    std::string result;
    for (int i = 0; i < listCount; ++i) {
        result += list[i];
    }
    XFreeStringList(list);
    return wellFormedUtf8(std::move(result));
}

// The managed clients, in the window manager's order.
std::optional<std::vector<unsigned long>> clientList(Display* d) {
    return cardinals(d, DefaultRootWindow(d), atomNamed(d, "_NET_CLIENT_LIST"), XA_WINDOW);
}

// The process that owns the window, as the server knows it from the client's
// connection (not the _NET_WM_PID the client claims).
std::optional<std::int32_t> serverPid(Display* d, Window window) {
    XResClientIdSpec query{window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(d, 1, &query, &count, &values) != Success) {
        return std::nullopt;
    }
    std::optional<std::int32_t> pid;
    for (long i = 0; i < count; ++i) {
        if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) {
            const pid_t value = XResGetClientPid(&values[i]);
            if (value > 0) {
                pid = static_cast<std::int32_t>(value);
            }
        }
    }
    XResClientIdsDestroy(count, values);
    return pid;
}

std::int64_t windowLayer(Display* d, Window window) {
    const auto types = cardinals(d, window, atomNamed(d, "_NET_WM_WINDOW_TYPE"), XA_ATOM);
    if (types && containsItem(*types, atomNamed(d, "_NET_WM_WINDOW_TYPE_DESKTOP"))) {
        return kLayerDesktop;
    }
    if (types && containsItem(*types, atomNamed(d, "_NET_WM_WINDOW_TYPE_DOCK"))) {
        return kLayerDock;
    }
    const auto state = cardinals(d, window, atomNamed(d, "_NET_WM_STATE"), XA_ATOM);
    if (state && containsItem(*state, atomNamed(d, "_NET_WM_STATE_ABOVE"))) {
        return kLayerAbove;
    }
    if (state && containsItem(*state, atomNamed(d, "_NET_WM_STATE_BELOW"))) {
        return kLayerBelow;
    }
    return 0;
}

// Four CARDINALs left, right, top, bottom; nullopt when the property is missing or
// malformed.
std::optional<Extents> extents(Display* d, Window window, const char* property) {
    const auto values = cardinals(d, window, atomNamed(d, property), XA_CARDINAL);
    if (!values || values->size() != 4) {
        return std::nullopt;
    }
    return Extents{static_cast<double>((*values)[0]), static_cast<double>((*values)[1]),
                   static_cast<double>((*values)[2]), static_cast<double>((*values)[3])};
}

bool allows(Display* d, Window window, Atom action) {
    const auto actions = cardinals(d, window, atomNamed(d, "_NET_WM_ALLOWED_ACTIONS"), XA_ATOM);
    return actions && containsItem(*actions, action);
}

}  // namespace platform::windows
