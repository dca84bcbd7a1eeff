// In-memory windows for unit tests of the resize logic: both routes read the same
// frame rectangle unless a test makes them disagree, and every set is logged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "window_system.h"

namespace platform::windows {

struct FakeWindow {
    std::uint64_t element = 0;            // accessibility handle
    std::int32_t pid = 0;                 // owning process
    std::optional<std::uint32_t> number;  // window-list number; nullopt: not listed
    Rect frame;                           // where the window really is
    // Window-list side.
    bool listHasPid = true;
    std::optional<std::string> listName;
    std::optional<std::int64_t> layer = 0;
    bool listHasBounds = true;
    // Accessibility side.
    std::optional<std::string> title;
    bool positionReadable = true;
    bool sizeReadable = true;
    std::optional<bool> minimized = false;
    std::optional<bool> fullScreen = false;
    std::optional<bool> sizeSettable = true;
    std::optional<bool> positionSettable = true;
    bool setSizeFails = false;
    bool setPositionFails = false;
    // The window manager keeps the size at least this large.
    std::optional<Size> minimumSize;
    // After this many successful sets the window stops moving (the application
    // ignores further requests) but still reports success.
    std::optional<int> setsHonoured;
};

// What a call of a fake whose server went away throws: the real window system ends
// the process from inside that call instead.
struct ServerGone {
    std::string call;
};

class FakeWindowSystem final : public WindowSystem {
  public:
    bool trusted = true;
    bool windowsReadable = true;
    // The first call of this name ("isProcessTrusted", "setSize", ...) and every later
    // one throws ServerGone.
    std::optional<std::string> serverGoneAt;
    std::vector<FakeWindow> windows;
    // Called before each window-list lookup with the lookup's number (1, 2, ...).
    std::function<void(int lookup, FakeWindowSystem&)> beforeLookup;

    int lookups = 0;
    std::vector<std::string> calls;  // "size <id> WxH", "position <id> X,Y"

    FakeWindow* find(std::uint64_t element);

    bool isProcessTrusted() override;
    std::optional<WindowListRecord> windowListRecord(std::uint32_t number) override;
    std::optional<std::vector<WindowElement>> applicationWindows(std::int32_t pid) override;
    std::optional<std::string> title(WindowElement window) override;
    std::optional<Point> position(WindowElement window) override;
    std::optional<Size> size(WindowElement window) override;
    std::optional<bool> isMinimized(WindowElement window) override;
    std::optional<bool> isFullScreen(WindowElement window) override;
    std::optional<bool> isSizeSettable(WindowElement window) override;
    std::optional<bool> isPositionSettable(WindowElement window) override;
    bool setSize(WindowElement window, Size size) override;
    bool setPosition(WindowElement window, Point position) override;

  private:
    void answer(const char* call);
    bool honours(FakeWindow& window);
};

// Records the waits instead of sleeping.
class FakeSleeper final : public Sleeper {
  public:
    std::vector<double> waits;
    void sleepFor(double seconds) override { waits.push_back(seconds); }
};

}  // namespace platform::windows
