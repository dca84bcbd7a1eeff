// The desktop's windows as the resize tool sees them, through two independent routes:
//
// - the window list: one record per window number, as the window server reports it
//   (owner process, title, layer, the window's bounds);
// - the accessibility route: an application's windows as elements whose title,
//   position, size and states can be read, and whose position and size can be set.
//
// Both routes give a window's bounds as the user sees the window: decorations included,
// invisible resize borders and shadows left out. All coordinates are global screen points,
// origin at the top left, y growing downwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::windows {

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct Point {
    double x = 0;
    double y = 0;
};

struct Size {
    double width = 0;
    double height = 0;
};

// One window-list record. A field is nullopt when the server has no such value.
struct WindowListRecord {
    std::uint32_t number = 0;
    std::optional<std::int32_t> ownerPid;
    std::optional<std::string> name;    // UTF-8
    std::optional<std::int64_t> layer;  // 0 is the normal application layer
    std::optional<Rect> bounds;
};

// An opaque handle of one window in the accessibility route.
struct WindowElement {
    std::uint64_t id = 0;
    friend bool operator==(WindowElement, WindowElement) = default;
};

class WindowSystem {
  public:
    virtual ~WindowSystem() = default;

    // Whether this process may move and resize other applications' windows.
    virtual bool isProcessTrusted() = 0;

    // The window list's record of window `number`, or nullopt when there is none.
    virtual std::optional<WindowListRecord> windowListRecord(std::uint32_t number) = 0;

    // The windows of the application with process id `pid`, in a stable order;
    // nullopt when they cannot be read.
    virtual std::optional<std::vector<WindowElement>> applicationWindows(std::int32_t pid) = 0;

    // Attribute reads: nullopt when the read fails or yields no value.
    virtual std::optional<std::string> title(WindowElement window) = 0;
    virtual std::optional<Point> position(WindowElement window) = 0;
    virtual std::optional<Size> size(WindowElement window) = 0;
    virtual std::optional<bool> isMinimized(WindowElement window) = 0;
    virtual std::optional<bool> isFullScreen(WindowElement window) = 0;
    // Whether the size or the position can be set; nullopt when the query fails.
    virtual std::optional<bool> isSizeSettable(WindowElement window) = 0;
    virtual std::optional<bool> isPositionSettable(WindowElement window) = 0;

    // Requests a new size (of the whole window) or position (of its top-left corner).
    // True when the request was delivered without error; the window manager may
    // still adjust or refuse it, so callers read the result back. An implementation may
    // hold a size and deliver it together with the position set next for the same window
    // (so callers set the size first); a size with no position after it may never be
    // delivered.
    virtual bool setSize(WindowElement window, Size size) = 0;
    virtual bool setPosition(WindowElement window, Point position) = 0;
};

// A blocking wait, injected so that tests do not sleep.
class Sleeper {
  public:
    virtual ~Sleeper() = default;
    virtual void sleepFor(double seconds) = 0;
};

// Sleeps the calling thread.
class ThreadSleeper final : public Sleeper {
  public:
    void sleepFor(double seconds) override;
};

}  // namespace platform::windows
