// The whole run of the window-resize tool: validate the request, prove that the window
// is the one the host described, move and resize it, verify through both routes, and
// roll back when the result cannot be verified.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/window_system.h"
#include "window-resize/resize_records.h"

namespace window_resize {

inline constexpr const char* kCheckPermissionArgument = "--check-permission";
inline constexpr double kBoundsTolerance = 1.0;
inline constexpr double kSmallestTargetSide = 100.0;
inline constexpr double kLargestTargetSide = 16384.0;
inline constexpr double kWaitAfterSet = 0.18;
inline constexpr double kWaitAfterRollback = 0.1;

// The tool's own process id and its parent's: windows of either are never touched.
struct ProcessIds {
    std::int32_t own = 0;
    std::int32_t parent = 0;
};

// What the run has established so far; one run per process. The owner and title are
// set once confirmed from the window list, and every response built afterwards carries
// them.
struct RunState {
    bool trusted = false;  // the trust check has passed
    std::optional<std::int32_t> verifiedOwnerPid;
    std::optional<std::string> verifiedWindowTitle;

    ResizeResponse respond(bool success, std::optional<std::string> reason,
                           std::optional<Bounds> bounds) const;
    ResizeResponse fail(const char* reason) const;
};

// True when every value of a and b differs by at most the tolerance (NaN never matches).
bool matches(const Bounds& a, const Bounds& b);

// Runs one request, keeping `state` up to date as it goes. `arguments` are the
// command-line arguments after the program name. Returns the response that `finish` is
// to print.
ResizeResponse selectedWindowResize(const std::vector<std::string>& arguments,
                                    platform::windows::WindowSystem& windows,
                                    platform::windows::Sleeper& sleeper, ProcessIds ids,
                                    RunState& state);

// The answer when the window server stops answering or goes away part way through a
// run that had got as far as `state`: "permission" while trust was being established
// (the display could not be used), "unsupported" after (the change cannot be made or
// verified), with what was verified.
ResizeResponse serverLostResponse(const RunState& state);

// Prints the response on standard output, without a line feed, and exits with status 0.
// Should the response not be encodable, reports a fatal error on standard error and
// aborts without printing anything.
[[noreturn]] void finish(const ResizeResponse& response);

}  // namespace window_resize
