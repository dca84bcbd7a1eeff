#include "platform/windows/visible_bounds.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace platform::windows {

void PrintTo(const Rect& r, std::ostream* out) {
    *out << r.x << "," << r.y << " " << r.width << "x" << r.height;
}
void PrintTo(const MoveResize& m, std::ostream* out) {
    *out << m.x << "," << m.y << " " << m.width << "x" << m.height;
}
bool operator==(const Rect& a, const Rect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}
bool operator==(const MoveResize& a, const MoveResize& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

namespace {

// A 400x300 client at 60,77 in root coordinates.
WindowPlacement client(double border = 0) {
    WindowPlacement p;
    p.client = {60 - border, 77 - border, 400 + 2 * border, 300 + 2 * border};
    p.border = border;
    p.frame = p.client;
    return p;
}

TEST(VisibleBounds, FollowsTheAnnouncedDecorationsNotTheFrameWindow) {
    struct Case {
        const char* name;
        WindowPlacement placement;
        Rect visible;
    };
    WindowPlacement titled = client();  // title bar and thin borders, frame just around them
    titled.managerExtents = Extents{1, 1, 20, 5};
    titled.frame = {59, 57, 402, 325};
    WindowPlacement invisibleBorders = client();  // a frame with wide invisible resize borders
    invisibleBorders.managerExtents = Extents{0, 0, 37, 0};
    invisibleBorders.frame = {34, 17, 452, 389};
    WindowPlacement unannounced = client();  // no extents: the frame window is the window
    unannounced.frame = {55, 50, 410, 332};
    WindowPlacement undecorated = client();
    WindowPlacement bordered = client(2);  // the client's own X border counts as window
    bordered.managerExtents = Extents{5, 5, 29, 5};
    bordered.frame = {43, 36, 434, 358};
    WindowPlacement selfDecorated = client();  // shadows drawn inside the client window
    selfDecorated.managerExtents = Extents{0, 0, 0, 0};
    selfDecorated.clientExtents = Extents{20, 20, 15, 25};
    WindowPlacement selfDecoratedInAFrame = selfDecorated;
    selfDecoratedInAFrame.managerExtents.reset();
    selfDecoratedInAFrame.frame = {50, 67, 420, 320};
    const Case cases[] = {
        {"title bar", titled, {59, 57, 402, 325}},
        {"invisible resize borders", invisibleBorders, {60, 40, 400, 337}},
        {"no extents announced", unannounced, {55, 50, 410, 332}},
        {"undecorated", undecorated, {60, 77, 400, 300}},
        {"client border", bordered, {53, 46, 414, 338}},
        {"client-side decorations", selfDecorated, {80, 92, 360, 260}},
        {"client-side decorations, no extents", selfDecoratedInAFrame, {70, 82, 380, 280}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(visibleBounds(c.placement), c.visible) << c.name;
    }
}

TEST(MoveResizeFor, PutsTheVisibleRectangleAtTheTarget) {
    struct Case {
        const char* name;
        WindowPlacement placement;
        MoveResize request;
    };
    const Rect target{300, 200, 640, 480};
    WindowPlacement titled = client();
    titled.managerExtents = Extents{1, 1, 20, 5};
    WindowPlacement invisibleBorders = client();
    invisibleBorders.managerExtents = Extents{0, 0, 37, 0};
    invisibleBorders.frame = {34, 17, 452, 389};
    WindowPlacement unannounced = client();
    unannounced.frame = {55, 50, 410, 332};
    WindowPlacement bordered = client(2);
    bordered.managerExtents = Extents{5, 5, 29, 5};
    WindowPlacement selfDecorated = client();
    selfDecorated.clientExtents = Extents{20, 20, 15, 25};
    const Case cases[] = {
        {"title bar", titled, {300, 200, 638, 455}},
        {"invisible resize borders", invisibleBorders, {300, 200, 640, 443}},
        {"no extents announced", unannounced, {300, 200, 630, 448}},
        {"client border", bordered, {300, 200, 626, 442}},
        {"client-side decorations", selfDecorated, {280, 185, 680, 520}},
    };
    for (const Case& c : cases) {
        const std::optional<MoveResize> request = moveResizeFor(c.placement, target);
        ASSERT_TRUE(request) << c.name;
        EXPECT_EQ(*request, c.request) << c.name;
    }
}

TEST(MoveResizeFor, TheRequestLandsWhereTheVisibleRectangleIsReadBack) {
    // A manager that carries the request out exactly puts the client where the request
    // says; reading the window again then gives the target.
    WindowPlacement p = client(1);
    p.managerExtents = Extents{3, 4, 22, 6};
    p.clientExtents = Extents{7, 8, 9, 10};
    const Rect target{-250.4, 120.6, 333, 251};
    const std::optional<MoveResize> request = moveResizeFor(p, target);
    ASSERT_TRUE(request);
    WindowPlacement moved = p;
    const double decoratedX = static_cast<double>(request->x);
    const double decoratedY = static_cast<double>(request->y);
    moved.client = {decoratedX + 3, decoratedY + 22, request->width + 2.0, request->height + 2.0};
    EXPECT_EQ(visibleBounds(moved), (Rect{-250, 121, 333, 251}));
}

TEST(MoveResizeFor, RefusesWhatTheProtocolCannotCarry) {
    WindowPlacement p = client();
    p.managerExtents = Extents{5, 5, 29, 5};
    const Rect refused[] = {
        {0, 0, 10, 300},        // leaves the client no width
        {0, 0, 300, 34},        // no height
        {40000, 0, 300, 300},   // beyond 16-bit coordinates
        {0, -40000, 300, 300},  //
        {0, 0, 70000, 300},     // beyond a 16-bit size
    };
    for (const Rect& target : refused) {
        EXPECT_FALSE(moveResizeFor(p, target))
            << target.x << "," << target.y << " " << target.width << "x" << target.height;
    }
    EXPECT_TRUE(moveResizeFor(p, {-32768, 32767, 11, 35}));
}

}  // namespace
}  // namespace platform::windows
