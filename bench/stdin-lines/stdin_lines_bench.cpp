// How long the control-line reader takes to discard one 40 MB line (over its cap) written
// to a pipe in 4 KiB pieces, beside the floor: a bare loop that reads the same pipe and looks for
// line feeds with memchr, measured in the same run.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/stdin_lines.h"

namespace {

constexpr std::size_t kLineBytes = 40u * 1024 * 1024;

// Writes one long line to a new pipe from a thread, and runs `consume` on its read end.
double secondsToConsume(const std::function<void(int fd)>& consume) {
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("pipe");
        return -1;
    }
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([fd = fds[1]] {
        const std::string piece(4096, 'a');
        for (std::size_t written = 0; written < kLineBytes; written += piece.size()) {
            if (write(fd, piece.data(), piece.size()) < 0) {
                break;
            }
        }
        if (write(fd, "\n", 1) < 0) {
            std::perror("write");
        }
        close(fd);
    });
    consume(fds[0]);
    writer.join();
    close(fds[0]);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    const double reader = secondsToConsume([](int fd) {
        std::promise<void> ended;
        std::size_t longest = 0;
        platform::startLineReader(
            fd, [&](std::string line) { longest = std::max(longest, line.size()); },
            [&] { ended.set_value(); });
        ended.get_future().wait();
        if (longest != 0) {  // over the cap: discarded, never delivered
            std::fprintf(stderr, "the reader gave a line of %zu bytes\n", longest);
        }
    });
    const double floor = secondsToConsume([](int fd) {
        char buffer[1 << 16];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
            if (std::memchr(buffer, '\n', static_cast<std::size_t>(n)) != nullptr) {
                continue;
            }
        }
    });
    std::printf("one 40 MB control line: line reader %.3f s, bare read loop %.3f s, ratio %.2f\n",
                reader, floor, reader / floor);
    return 0;
}
