// The capture tool's exit statuses, one per outcome.
#pragma once

namespace ios_capture {

inline constexpr int kExitOk = 0;
// No command, an unknown one, or a record configuration that is not what it must be.
inline constexpr int kExitUsage = 2;
inline constexpr int kExitDeviceNotFound = 3;
inline constexpr int kExitNoFrames = 4;
inline constexpr int kExitCameraDenied = 5;
// Capture or the file could not be started: the device input, the output path, the writer.
inline constexpr int kExitCaptureFailed = 6;
// The recording ended without a completed file.
inline constexpr int kExitNotCompleted = 7;

}  // namespace ios_capture
