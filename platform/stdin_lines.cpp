#include "platform/stdin_lines.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

namespace platform {

void LineSplitter::feed(std::string_view bytes, const std::function<void(std::string)>& onLine) {
    while (!bytes.empty()) {
        const std::size_t newline = bytes.find('\n');
        const std::string_view part = bytes.substr(0, newline);
        if (!discarding_) {
            if (pending_.size() + part.size() > maxLineBytes_) {
                discarding_ = true;
                pending_.clear();
                pending_.shrink_to_fit();
            } else {
                pending_.append(part);
            }
        }
        if (newline == std::string_view::npos) {
            return;
        }
        if (!discarding_) {
            onLine(std::move(pending_));
        }
        pending_.clear();
        discarding_ = false;
        bytes.remove_prefix(newline + 1);
    }
}

void LineSplitter::finish(const std::function<void(std::string)>& onLine) {
    if (!discarding_ && !pending_.empty()) {
        onLine(std::move(pending_));
    }
    pending_.clear();
    discarding_ = false;
}

void startLineReader(int fd, std::function<void(std::string)> onLine, std::function<void()> onEnd) {
    std::thread([fd, onLine = std::move(onLine), onEnd = std::move(onEnd)] {
        LineSplitter splitter;
        std::string buffer(1 << 16, '\0');
        while (true) {
            const ssize_t n = read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), onLine);
        }
        splitter.finish(onLine);
        onEnd();
    }).detach();
}

}  // namespace platform
