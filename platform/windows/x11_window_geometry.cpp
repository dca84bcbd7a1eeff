#include "platform/windows/x11_window_geometry.h"

#include <memory>
#include <utility>

#include "platform/windows/x11_window_properties.h"

namespace platform::windows {
namespace {

// A window's rectangle with its X border, in root coordinates, and that border's width.
std::optional<std::pair<Rect, double>> outerRect(Display* d, Window window) {
    const auto g = geometry(d, window);
    int x = 0;
    int y = 0;
    Window child = 0;
    if (!g || !XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child)) {
        return std::nullopt;
    }
    const double border = g->border;
    return std::pair{Rect{x - border, y - border, g->width + 2 * border, g->height + 2 * border},
                     border};
}

void addExtents(Display* d, Window window, WindowPlacement& placement) {
    placement.managerExtents = extents(d, window, "_NET_FRAME_EXTENTS");
    placement.clientExtents = extents(d, window, "_GTK_FRAME_EXTENTS");
}

}  // namespace

std::optional<Geometry> geometry(Display* d, Window window) {
    Geometry g;
    Window rootReturn = 0;
    unsigned int depth = 0;
    if (XGetGeometry(d, window, &rootReturn, &g.x, &g.y, &g.width, &g.height, &g.border, &depth) ==
        0) {
        return std::nullopt;
    }
    return g;
}

std::optional<std::vector<Window>> ancestors(Display* d, Window window) {
    const Window root = DefaultRootWindow(d);
    std::vector<Window> chain;
    Window current = window;
    for (int depth = 0; depth < 64; ++depth) {
        Window rootReturn = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int childCount = 0;
        if (XQueryTree(d, current, &rootReturn, &parent, &children, &childCount) == 0) {
            return std::nullopt;
        }
        std::unique_ptr<Window, XFreer> freeChildren(children);
        if (parent == root || parent == None) {
            return chain;
        }
        chain.push_back(parent);
        current = parent;
    }
    return chain;
}

std::optional<WindowPlacement> treePlacement(Display* d, Window window) {
    const auto chain = ancestors(d, window);
    const auto client = chain ? geometry(d, window) : std::nullopt;
    if (!client) {
        return std::nullopt;
    }
    // Origins of the windows' insides, in root coordinates, from the root down.
    double insideX = 0;
    double insideY = 0;
    Rect frame;
    for (auto it = chain->rbegin(); it != chain->rend(); ++it) {
        const auto g = geometry(d, *it);
        if (!g) {
            return std::nullopt;
        }
        if (it == chain->rbegin()) {
            frame = Rect{static_cast<double>(g->x), static_cast<double>(g->y),
                         static_cast<double>(g->width + 2 * g->border),
                         static_cast<double>(g->height + 2 * g->border)};
        }
        insideX += g->x + static_cast<double>(g->border);
        insideY += g->y + static_cast<double>(g->border);
    }
    WindowPlacement placement;
    placement.client = Rect{insideX + client->x, insideY + client->y,
                            static_cast<double>(client->width + 2 * client->border),
                            static_cast<double>(client->height + 2 * client->border)};
    placement.border = client->border;
    placement.frame = chain->empty() ? placement.client : frame;
    addExtents(d, window, placement);
    return placement;
}

std::optional<WindowPlacement> translatedPlacement(Display* d, Window window) {
    const auto chain = ancestors(d, window);
    if (!chain) {
        return std::nullopt;
    }
    const auto client = outerRect(d, window);
    const auto frame = chain->empty() ? client : outerRect(d, chain->back());
    if (!client || !frame) {
        return std::nullopt;
    }
    WindowPlacement placement;
    placement.client = client->first;
    placement.border = client->second;
    placement.frame = frame->first;
    addExtents(d, window, placement);
    return placement;
}

}  // namespace platform::windows
