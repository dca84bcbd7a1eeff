#include "stdin_lines.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

namespace platform {

void startLineReader(int fd, std::function<void(std::string)> onLine, std::function<void()> onEnd) {
    std::thread([fd, onLine = std::move(onLine), onEnd = std::move(onEnd)] {
        std::string pending;
        char buffer[4096];
        while (true) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (std::size_t newline; (newline = pending.find('\n', start)) != std::string::npos;
                 start = newline + 1) {
                onLine(pending.substr(start, newline - start));
            }
            pending.erase(0, start);
        }
        if (!pending.empty()) {
            onLine(pending);  // a last line without its line feed still counts
        }
        onEnd();
    }).detach();
}

}  // namespace platform
