// Reading standard input line by line on a detached thread of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace platform {

// Starts a detached thread that reads `fd` line by line (the line feed removed) and
// calls `onLine` for each, then `onEnd` once at end of input or on a read error.
// Both callbacks run on that thread; they should only hand work to another queue or
// end the process. The work is linear in the input's length, however long a line is.
void startLineReader(int fd, std::function<void(std::string)> onLine, std::function<void()> onEnd);

// One step of the reader: calls `onLine` for every whole line in `pending` and keeps
// only the unfinished last line there. `searched` is how many bytes of `pending` are
// known to hold no line feed; it is brought up to date.
void splitLines(std::string& pending, std::size_t& searched,
                const std::function<void(std::string)>& onLine);

}  // namespace platform
