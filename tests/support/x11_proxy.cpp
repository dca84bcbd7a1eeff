// GCC 12 reports a false -Wrestrict inside std::string's operator+ with a literal on the
// left (its bug 105329).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include "tests/support/x11_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace test_support {
namespace {

std::size_t padded(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

// How an X client's byte stream divides into its connection set-up and its requests.
class RequestStream {
  public:
    // The length of the message at the start of `bytes`, or 0 while it is incomplete.
    std::size_t nextLength(const std::string& bytes) const {
        if (!setUpSeen_) {
            if (bytes.size() < 12) {
                return 0;
            }
            const std::size_t total = 12 + padded(field16(bytes, 6)) + padded(field16(bytes, 8));
            return bytes.size() >= total ? total : 0;
        }
        if (bytes.size() < 4) {
            return 0;
        }
        std::size_t units = field16(bytes, 2);
        if (units == 0) {  // BIG-REQUESTS: the length follows in 32 bits
            if (bytes.size() < 8) {
                return 0;
            }
            units = field32(bytes, 4);
        }
        const std::size_t total = units * 4;
        return total >= 4 && bytes.size() >= total ? total : 0;
    }

    // Notes that the message at the start of `bytes` went by; its opcode, or -1 for the
    // set-up.
    int passed(const std::string& bytes) {
        if (!setUpSeen_) {
            setUpSeen_ = true;
            bigEndian_ = bytes[0] == 'B';
            return -1;
        }
        return static_cast<unsigned char>(bytes[0]);
    }

  private:
    std::uint32_t byteAt(const std::string& bytes, std::size_t at) const {
        return static_cast<unsigned char>(bytes[at]);
    }
    std::size_t field16(const std::string& bytes, std::size_t at) const {
        const bool big = setUpSeen_ ? bigEndian_ : bytes[0] == 'B';
        return big ? (byteAt(bytes, at) << 8) | byteAt(bytes, at + 1)
                   : byteAt(bytes, at) | (byteAt(bytes, at + 1) << 8);
    }
    std::size_t field32(const std::string& bytes, std::size_t at) const {
        return bigEndian_ ? (field16(bytes, at) << 16) | field16(bytes, at + 2)
                          : field16(bytes, at) | (field16(bytes, at + 2) << 16);
    }

    bool setUpSeen_ = false;
    bool bigEndian_ = false;
};

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

sockaddr_un abstractAddress(const std::string& name, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    address.sun_path[0] = '\0';
    name.copy(address.sun_path + 1, sizeof address.sun_path - 2);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

}  // namespace

X11Proxy::X11Proxy(const std::string& realDisplay, OnRequest onRequest)
    : realSocket_("/tmp/.X11-unix/X" + realDisplay.substr(1)), onRequest_(std::move(onRequest)) {
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        return;
    }
    // A display number of our own: X servers honour the lock file of a live process, and
    // clients try the abstract socket first.
    for (int number = 400; number < 500 && display_.empty(); ++number) {
        const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
        const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        if (fd < 0) {
            continue;
        }
        char pid[16];
        const int length = std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(getpid()));
        const bool locked = ::write(fd, pid, static_cast<std::size_t>(length)) == length;
        ::close(fd);
        if (!locked) {
            ::unlink(lock.c_str());
            continue;
        }
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t addressLength = 0;
        const sockaddr_un address =
            abstractAddress("/tmp/.X11-unix/X" + std::to_string(number), addressLength);
        if (listener >= 0 &&
            ::bind(listener, reinterpret_cast<const sockaddr*>(&address), addressLength) == 0 &&
            ::listen(listener, 4) == 0) {
            listener_ = listener;
            lockFile_ = lock;
            display_ = ":" + std::to_string(number);
        } else {
            if (listener >= 0) {
                ::close(listener);
            }
            ::unlink(lock.c_str());
        }
    }
    if (!display_.empty()) {
        thread_ = std::thread([this] { serve(); });
    }
}

X11Proxy::~X11Proxy() {
    if (thread_.joinable()) {
        const char stop = 's';
        [[maybe_unused]] const ssize_t woken = ::write(wake_[1], &stop, 1);
        thread_.join();
    }
    for (const int fd : {listener_, wake_[0], wake_[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    if (!lockFile_.empty()) {
        ::unlink(lockFile_.c_str());
    }
}

void X11Proxy::serve() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
            return;
        }
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        realSocket_.copy(address.sun_path, sizeof address.sun_path - 1);
        if (server >= 0 &&
            ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            pass(client, server);
        }
        if (server >= 0) {
            ::close(server);
        }
        ::close(client);
    }
}

// Until either side closes, or the test cuts the client off.
void X11Proxy::pass(int client, int server) {
    RequestStream stream;
    std::string pending;  // client bytes not yet passed on
    char buffer[65536];
    for (;;) {
        pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0 || (fds[2].revents & POLLIN) != 0) {
            return;
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
            if (n <= 0 || !writeAll(client, buffer, static_cast<std::size_t>(n))) {
                return;
            }
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            while (const std::size_t length = stream.nextLength(pending)) {
                const int opcode = stream.passed(pending);
                if (opcode >= 0 && !onRequest_(opcode)) {
                    return;
                }
                if (!writeAll(server, pending.data(), length)) {
                    return;
                }
                pending.erase(0, length);
            }
        }
    }
}

}  // namespace test_support
