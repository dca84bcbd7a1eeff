#include "stdin_lines.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

namespace platform {

void splitLines(std::string& pending, std::size_t& searched,
                const std::function<void(std::string)>& onLine) {
    std::size_t start = 0;
    // Only the bytes not searched before are looked at, so that a long line arriving in
    // many reads costs time in proportion to its length.
    for (std::size_t newline; (newline = pending.find('\n', searched)) != std::string::npos;) {
        onLine(pending.substr(start, newline - start));
        start = newline + 1;
        searched = start;
    }
    pending.erase(0, start);
    searched = pending.size();
}

void startLineReader(int fd, std::function<void(std::string)> onLine, std::function<void()> onEnd) {
    std::thread([fd, onLine = std::move(onLine), onEnd = std::move(onEnd)] {
        std::string pending;
        std::size_t searched = 0;
        std::string buffer(1 << 16, '\0');
        while (true) {
            const ssize_t n = read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            pending.append(buffer.data(), static_cast<std::size_t>(n));
            splitLines(pending, searched, onLine);
        }
        if (!pending.empty()) {
            onLine(std::move(pending));  // a last line without its line feed still counts
        }
        onEnd();
    }).detach();
}

}  // namespace platform
