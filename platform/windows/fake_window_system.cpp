#include "fake_window_system.h"

#include <algorithm>
#include <sstream>

namespace platform::windows {

FakeWindow* FakeWindowSystem::find(std::uint64_t element) {
    for (auto& w : windows) {
        if (w.element == element) {
            return &w;
        }
    }
    return nullptr;
}

std::optional<WindowListRecord> FakeWindowSystem::windowListRecord(std::uint32_t number) {
    answer("windowListRecord");
    ++lookups;
    if (beforeLookup) {
        beforeLookup(lookups, *this);
    }
    for (const auto& w : windows) {
        if (w.number == number) {
            WindowListRecord record;
            record.number = number;
            if (w.listHasPid) {
                record.ownerPid = w.pid;
            }
            record.name = w.listName;
            record.layer = w.layer;
            if (w.listHasBounds) {
                record.bounds = w.frame;
            }
            return record;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<WindowElement>> FakeWindowSystem::applicationWindows(std::int32_t pid) {
    answer("applicationWindows");
    if (!windowsReadable) {
        return std::nullopt;
    }
    std::vector<WindowElement> result;
    for (const auto& w : windows) {
        if (w.pid == pid) {
            result.push_back({w.element});
        }
    }
    return result;
}

std::optional<std::string> FakeWindowSystem::title(WindowElement window) {
    answer("title");
    const FakeWindow* w = find(window.id);
    return w != nullptr ? w->title : std::nullopt;
}

std::optional<Point> FakeWindowSystem::position(WindowElement window) {
    answer("position");
    const FakeWindow* w = find(window.id);
    if (w == nullptr || !w->positionReadable) {
        return std::nullopt;
    }
    return Point{w->frame.x, w->frame.y};
}

std::optional<Size> FakeWindowSystem::size(WindowElement window) {
    answer("size");
    const FakeWindow* w = find(window.id);
    if (w == nullptr || !w->sizeReadable) {
        return std::nullopt;
    }
    return Size{w->frame.width, w->frame.height};
}

std::optional<bool> FakeWindowSystem::isMinimized(WindowElement window) {
    answer("isMinimized");
    const FakeWindow* w = find(window.id);
    return w != nullptr ? w->minimized : std::nullopt;
}

std::optional<bool> FakeWindowSystem::isFullScreen(WindowElement window) {
    answer("isFullScreen");
    const FakeWindow* w = find(window.id);
    return w != nullptr ? w->fullScreen : std::nullopt;
}

std::optional<bool> FakeWindowSystem::isSizeSettable(WindowElement window) {
    answer("isSizeSettable");
    const FakeWindow* w = find(window.id);
    return w != nullptr ? w->sizeSettable : std::nullopt;
}

std::optional<bool> FakeWindowSystem::isPositionSettable(WindowElement window) {
    answer("isPositionSettable");
    const FakeWindow* w = find(window.id);
    return w != nullptr ? w->positionSettable : std::nullopt;
}

bool FakeWindowSystem::isProcessTrusted() {
    answer("isProcessTrusted");
    return trusted;
}

void FakeWindowSystem::answer(const char* call) {
    if (serverGoneAt == call) {
        throw ServerGone{call};
    }
}

bool FakeWindowSystem::honours(FakeWindow& window) {
    if (!window.setsHonoured) {
        return true;
    }
    if (*window.setsHonoured <= 0) {
        return false;
    }
    --*window.setsHonoured;
    return true;
}

bool FakeWindowSystem::setSize(WindowElement window, Size size) {
    answer("setSize");
    std::ostringstream line;
    line << "size " << window.id << " " << size.width << "x" << size.height;
    calls.push_back(line.str());
    FakeWindow* w = find(window.id);
    if (w == nullptr || w->setSizeFails) {
        return false;
    }
    if (honours(*w)) {
        w->frame.width = size.width;
        w->frame.height = size.height;
        if (w->minimumSize) {
            w->frame.width = std::max(w->frame.width, w->minimumSize->width);
            w->frame.height = std::max(w->frame.height, w->minimumSize->height);
        }
    }
    return true;
}

bool FakeWindowSystem::setPosition(WindowElement window, Point position) {
    answer("setPosition");
    std::ostringstream line;
    line << "position " << window.id << " " << position.x << "," << position.y;
    calls.push_back(line.str());
    FakeWindow* w = find(window.id);
    if (w == nullptr || w->setPositionFails) {
        return false;
    }
    if (honours(*w)) {
        w->frame.x = position.x;
        w->frame.y = position.y;
    }
    return true;
}

}  // namespace platform::windows
