#include "visible_bounds.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace platform::windows {
namespace {

// The decorations around the client: as announced, else measured from the frame window.
Extents decorations(const WindowPlacement& p) {
    if (p.managerExtents) {
        return *p.managerExtents;
    }
    return {p.client.x - p.frame.x, (p.frame.x + p.frame.width) - (p.client.x + p.client.width),
            p.client.y - p.frame.y, (p.frame.y + p.frame.height) - (p.client.y + p.client.height)};
}

bool fitsInt16(double v) {
    return std::isfinite(v) && v >= std::numeric_limits<std::int16_t>::min() &&
           v <= std::numeric_limits<std::int16_t>::max();
}

bool fitsSize(double v) {
    return std::isfinite(v) && v >= 1 && v <= std::numeric_limits<std::uint16_t>::max();
}

}  // namespace

Rect visibleBounds(const WindowPlacement& p) {
    const Extents d = decorations(p);
    const Extents margin = p.clientExtents.value_or(Extents{});
    return {p.client.x - d.left + margin.left, p.client.y - d.top + margin.top,
            p.client.width + d.left + d.right - margin.left - margin.right,
            p.client.height + d.top + d.bottom - margin.top - margin.bottom};
}

std::optional<MoveResize> moveResizeFor(const WindowPlacement& p, const Rect& target) {
    const Extents d = decorations(p);
    const Extents margin = p.clientExtents.value_or(Extents{});
    // North-west gravity: the reference point is the decorated window's top-left corner,
    // which lies the client's invisible margin above and left of the visible one.
    const double x = std::round(target.x) - margin.left;
    const double y = std::round(target.y) - margin.top;
    // The request sizes the client window inside its X border.
    const double width =
        std::round(target.width) - d.left - d.right + margin.left + margin.right - 2 * p.border;
    const double height =
        std::round(target.height) - d.top - d.bottom + margin.top + margin.bottom - 2 * p.border;
    if (!fitsInt16(x) || !fitsInt16(y) || !fitsSize(width) || !fitsSize(height)) {
        return std::nullopt;
    }
    return MoveResize{static_cast<long>(x), static_cast<long>(y), static_cast<long>(width),
                      static_cast<long>(height)};
}

}  // namespace platform::windows
