#include "tests/support/xserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {
namespace {

pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& extraEnv,
            int keepFd = -1) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argp, envp;
    for (auto& a : args)
        argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (keepFd >= 0) {
        // dup2 onto itself clears close-on-exec for the child only.
        posix_spawn_file_actions_adddup2(&actions, keepFd, keepFd);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

void stopProcess(pid_t& pid) {
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
}

// Waits for a server or window manager to come up: far longer than either takes on a
// loaded machine, so that only one that never comes up fails a test.
constexpr int kStartPolls = 1500;  // of 20 ms: 30 s

// True once the server's local socket exists (the display number came from -displayfd,
// which Xvfb writes when it is ready to accept connections).
bool waitForSocket(const std::string& display) {
    const std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
    for (int i = 0; i < kStartPolls; ++i) {
        if (access(socket.c_str(), F_OK) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The window a window property names, or 0.
Window windowProperty(Display* display, Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window result = 0;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr && type == XA_WINDOW && format == 32 && count == 1) {
        result = *reinterpret_cast<Window*>(data);
    }
    if (data != nullptr) {
        XFree(data);
    }
    return result;
}

int ignoreXError(Display*, XErrorEvent*) {
    return 0;
}

// True once an EWMH window manager announces itself: the root's _NET_SUPPORTING_WM_CHECK
// names a window whose own property names itself.
bool waitForWindowManager(const std::string& name) {
    Display* display = XOpenDisplay(name.c_str());
    if (display == nullptr) {
        return false;
    }
    auto previous = XSetErrorHandler(ignoreXError);  // the check window may vanish meanwhile
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    bool ready = false;
    for (int i = 0; i < kStartPolls && !ready; ++i) {
        const Window w = windowProperty(display, DefaultRootWindow(display), check);
        ready = w != 0 && windowProperty(display, w, check) == w;
        if (!ready) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return ready;
}

}  // namespace

XServer::XServer() : XServer(Options{}) {}

XServer::XServer(const Options& options) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    serverPid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                        options.screen, "-nolisten", "tcp", "-noreset"},
                       {}, fds[1]);
    close(fds[1]);
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (serverPid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(&pfd, 1, 100) > 0) {
            char c;
            const ssize_t n = read(fds[0], &c, 1);
            if (n <= 0 || c == '\n') {
                break;
            }
            number += c;
        }
    }
    close(fds[0]);
    if (number.empty() || !waitForSocket(":" + number)) {
        stopProcess(serverPid_);
        return;
    }
    display_ = ":" + number;
    if (options.windowManager && !startWindowManager()) {
        stopProcess(serverPid_);
        display_.clear();
    }
}

XServer::~XServer() {
    stopWindowManager();
    stopProcess(serverPid_);
}

bool XServer::startWindowManager() {
    if (display_.empty() || managerPid_ > 0) {
        return managerPid_ > 0;
    }
    managerPid_ = spawn({"openbox", "--sm-disable"}, {"DISPLAY=" + display_});
    if (managerPid_ <= 0) {
        return false;
    }
    if (!waitForWindowManager(display_)) {
        stopProcess(managerPid_);
        return false;
    }
    // Announced is not quite settled: give openbox a moment to finish managing the screen.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return true;
}

void XServer::stopWindowManager() {
    stopProcess(managerPid_);
}

void XServer::killServer() {
    if (serverPid_ > 0) {
        kill(serverPid_, SIGKILL);
        int status = 0;
        waitpid(serverPid_, &status, 0);
        serverPid_ = -1;
    }
}

}  // namespace test_support
