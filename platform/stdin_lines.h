// Reading standard input line by line on a detached thread of its own.
#pragma once

#include <functional>
#include <string>

namespace platform {

// Starts a detached thread that reads `fd` line by line (the line feed removed) and
// calls `onLine` for each, then `onEnd` once at end of input or on a read error.
// Both callbacks run on that thread; they should only hand work to another queue or
// end the process.
void startLineReader(int fd, std::function<void(std::string)> onLine, std::function<void()> onEnd);

}  // namespace platform
