// Which output paths a recording may be written to: a recording replaces only a regular
// file, or nothing. A device node, a FIFO, a socket or a folder at the path is never
// removed or written to, and neither is the file of a recording still running.
#pragma once

#include <optional>
#include <string>

#include "platform/failure.h"

namespace platform::media_writer {

// Why a recording may not replace a file that another running recording holds. Every
// recording holds an exclusive advisory lock (flock) on its own file from its creation
// until the process ends.
inline constexpr const char* kLockedByAnotherRecording =
    "The file is being written by another recording";

// Why a recording may not be written at `outputPath`, or nullopt when it may. A path with
// a NUL or another control character is refused (a line break would split the outcome
// line that names it). A symbolic link counts as what it points to ("Not a regular file"
// for a link to a device); when the recording is put in place it replaces the link
// itself, never writing through it. A regular file locked by a running recording is
// refused. A missing folder is not refused here: creating the file reports it.
std::optional<Failure> outputPathRefusal(const std::string& outputPath);

}  // namespace platform::media_writer
