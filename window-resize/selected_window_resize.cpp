#include "selected_window_resize.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "common/line_output.h"
#include "platform/unicode/normalization.h"

namespace window_resize {
namespace {

using platform::windows::Point;
using platform::windows::Size;
using platform::windows::WindowElement;
using platform::windows::WindowListRecord;
using platform::windows::WindowSystem;

std::optional<Bounds> cgBounds(const WindowListRecord& record) {
    if (!record.bounds) {
        return std::nullopt;
    }
    return Bounds{record.bounds->x, record.bounds->y, record.bounds->width, record.bounds->height};
}

std::optional<WindowListRecord> cgWindow(WindowSystem& windows, std::uint32_t number) {
    std::optional<WindowListRecord> record = windows.windowListRecord(number);
    if (!record || record->number != number) {
        return std::nullopt;
    }
    return record;
}

std::optional<Bounds> boundsOf(WindowSystem& windows, WindowElement window) {
    const std::optional<Point> position = windows.position(window);
    if (!position) {
        return std::nullopt;
    }
    const std::optional<Size> size = windows.size(window);
    if (!size) {
        return std::nullopt;
    }
    return Bounds{position->x, position->y, size->width, size->height};
}

// Size first, then the position only when the size was accepted.
bool setBounds(WindowSystem& windows, WindowElement window, const Bounds& bounds) {
    if (!windows.setSize(window, Size{bounds.width, bounds.height})) {
        return false;
    }
    return windows.setPosition(window, Point{bounds.x, bounds.y});
}

bool sameTitle(const std::string& a, const std::string& b) {
    return platform::unicode::canonicallyEqual(a, b);
}

bool isValidTarget(const Bounds& target) {
    for (const double v : {target.x, target.y, target.width, target.height}) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    for (const double side : {target.width, target.height}) {
        if (side < kSmallestTargetSide || side > kLargestTargetSide) {
            return false;
        }
    }
    return true;
}

}  // namespace

ResizeResponse RunState::respond(bool success, std::optional<std::string> reason,
                                 std::optional<Bounds> bounds) const {
    return {success, std::move(reason), bounds, verifiedOwnerPid, verifiedWindowTitle};
}

ResizeResponse RunState::fail(const char* reason) const {
    return respond(false, reason, std::nullopt);
}

bool matches(const Bounds& a, const Bounds& b) {
    // Written so that a NaN on either side makes a comparison false.
    return std::fabs(a.x - b.x) <= kBoundsTolerance && std::fabs(a.y - b.y) <= kBoundsTolerance &&
           std::fabs(a.width - b.width) <= kBoundsTolerance &&
           std::fabs(a.height - b.height) <= kBoundsTolerance;
}

ResizeResponse selectedWindowResize(const std::vector<std::string>& arguments,
                                    WindowSystem& windows, platform::windows::Sleeper& sleeper,
                                    ProcessIds ids, RunState& state) {
    state = RunState{};

    if (arguments.size() == 1 && arguments[0] == kCheckPermissionArgument) {
        const bool trusted = windows.isProcessTrusted();
        state.trusted = trusted;
        return state.respond(trusted,
                             trusted ? std::nullopt : std::optional<std::string>("permission"),
                             std::nullopt);
    }
    if (arguments.size() != 1) {
        return state.fail("invalid");
    }
    const std::optional<ResizeRequest> decoded = decodeResizeRequest(arguments[0]);
    if (!decoded) {
        return state.fail("invalid");
    }
    const ResizeRequest& request = *decoded;
    if (request.windowId == 0 || !isValidTarget(request.target)) {
        return state.fail("invalid");
    }
    if (!windows.isProcessTrusted()) {
        return state.fail("permission");
    }
    state.trusted = true;

    // Identify the window in the window list.
    const std::optional<WindowListRecord> record = cgWindow(windows, request.windowId);
    if (!record || !record->ownerPid || !record->name || record->name->empty() ||
        record->layer != std::optional<std::int64_t>(0)) {
        return state.fail("conflict");
    }
    const std::int32_t pid = *record->ownerPid;
    const std::string title = *record->name;
    const std::optional<Bounds> observed = cgBounds(*record);
    if (!observed || !matches(*observed, request.expected)) {
        return state.fail("conflict");
    }
    if (pid == ids.parent || pid == ids.own) {
        return state.fail("unsupported");
    }
    if (request.ownerPid && *request.ownerPid != pid) {
        return state.fail("conflict");
    }
    if (request.windowTitle && !sameTitle(*request.windowTitle, title)) {
        return state.fail("conflict");
    }
    state.verifiedOwnerPid = pid;
    state.verifiedWindowTitle = title;

    // Find the same window through the accessibility route.
    const std::optional<std::vector<WindowElement>> appWindows = windows.applicationWindows(pid);
    if (!appWindows) {
        return state.fail("unsupported");
    }
    std::vector<WindowElement> candidates;
    for (const WindowElement element : *appWindows) {
        const std::optional<std::string> elementTitle = windows.title(element);
        if (!elementTitle || !sameTitle(*elementTitle, title)) {
            continue;
        }
        const std::optional<Bounds> elementBounds = boundsOf(windows, element);
        if (elementBounds && matches(*elementBounds, *observed)) {
            candidates.push_back(element);
        }
    }
    if (candidates.size() != 1) {
        return state.fail("unsupported");
    }
    const WindowElement window = candidates.front();

    if (windows.isMinimized(window) == std::optional<bool>(true) ||
        windows.isFullScreen(window) == std::optional<bool>(true)) {
        return state.fail("unsupported");
    }
    const std::optional<bool> canResize = windows.isSizeSettable(window);
    const std::optional<bool> canMove = windows.isPositionSettable(window);
    if (!canResize || !canMove || !*canResize || !*canMove) {
        return state.fail("unsupported");
    }

    // Re-identify just before acting: the window must not have changed hands or moved.
    const std::optional<WindowListRecord> record2 = cgWindow(windows, request.windowId);
    if (!record2 || record2->ownerPid != std::optional<std::int32_t>(pid) ||
        record2->name != std::optional<std::string>(title)) {
        return state.fail("conflict");
    }
    const std::optional<Bounds> observed2 = cgBounds(*record2);
    if (!observed2 || !matches(*observed2, *observed)) {
        return state.fail("conflict");
    }

    // The one attempt.
    const bool applied = setBounds(windows, window, request.target);
    sleeper.sleepFor(kWaitAfterSet);

    const std::optional<Bounds> after = boundsOf(windows, window);
    if (applied && after && matches(*after, request.target)) {
        const std::optional<WindowListRecord> record3 = cgWindow(windows, request.windowId);
        const std::optional<Bounds> listed = record3 ? cgBounds(*record3) : std::nullopt;
        if (listed && matches(*listed, request.target)) {
            return state.respond(true, std::nullopt, after);
        }
    }

    // Not verified: put the window back where the window list saw it.
    setBounds(windows, window, *observed);
    sleeper.sleepFor(kWaitAfterRollback);
    return state.respond(false, "unsupported", boundsOf(windows, window));
}

ResizeResponse serverLostResponse(const RunState& state) {
    return state.fail(state.trusted ? "unsupported" : "permission");
}

void finish(const ResizeResponse& response) {
    const std::optional<std::string> bytes = encodeResizeResponse(response);
    if (!bytes) {
        common::writeLine(STDERR_FILENO,
                          "SelectedWindowResize:31: Fatal error: the response cannot be encoded");
        std::abort();
    }
    // A failed write goes unnoticed: the host reads the outcome from the bytes alone.
    common::writeAll(STDOUT_FILENO, *bytes);
    std::exit(0);
}

}  // namespace window_resize
