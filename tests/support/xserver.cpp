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
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {
namespace {

struct SpawnOptions {
    std::vector<std::string> setEnv;    // NAME=value
    std::vector<std::string> unsetEnv;  // NAME
    int keepFd = -1;                    // left open in the child
    bool ownProcessGroup = false;       // the child leads a new process group
};

pid_t spawn(std::vector<std::string> args, const SpawnOptions& options) {
    std::vector<std::string> env;
    const auto replaced = [&options](const std::string& entry) {
        const std::string name = entry.substr(0, entry.find('='));
        for (const std::string& unset : options.unsetEnv) {
            if (name == unset) {
                return true;
            }
        }
        for (const std::string& set : options.setEnv) {
            if (name == set.substr(0, set.find('='))) {
                return true;
            }
        }
        return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
        if (!replaced(*e)) {
            env.emplace_back(*e);
        }
    }
    env.insert(env.end(), options.setEnv.begin(), options.setEnv.end());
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
    if (options.keepFd >= 0) {
        // dup2 onto itself clears close-on-exec for the child only.
        posix_spawn_file_actions_adddup2(&actions, options.keepFd, options.keepFd);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (options.ownProcessGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Stops the process (with `group`, the process group it leads: all it started) with
// SIGTERM, and with SIGKILL when it has not ended within 2 s.
void stopProcess(pid_t& pid, bool group = false) {
    if (pid <= 0) {
        return;
    }
    const pid_t target = group ? -pid : pid;
    kill(target, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // What the group's leader leaves behind (a wrapper's children) goes with it.
            if (group) {
                kill(target, SIGKILL);
            }
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(target, SIGKILL);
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

bool hasProperty(Display* display, Window window, Atom property) {
    int count = 0;
    Atom* properties = XListProperties(display, window, &count);
    bool found = false;
    for (int i = 0; i < count && !found; ++i) {
        found = properties[i] == property;
    }
    if (properties != nullptr) {
        XFree(properties);
    }
    return found;
}

int ignoreXError(Display*, XErrorEvent*) {
    return 0;
}

// True once an EWMH window manager announces itself: the root's _NET_SUPPORTING_WM_CHECK
// names a window whose own property names itself, and the root lists what it supports.
bool waitForWindowManager(const std::string& name) {
    Display* display = XOpenDisplay(name.c_str());
    if (display == nullptr) {
        return false;
    }
    auto previous = XSetErrorHandler(ignoreXError);  // the check window may vanish meanwhile
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    const Atom supported = XInternAtom(display, "_NET_SUPPORTED", False);
    bool ready = false;
    for (int i = 0; i < kStartPolls && !ready; ++i) {
        const Window w = windowProperty(display, DefaultRootWindow(display), check);
        ready = w != 0 && windowProperty(display, w, check) == w &&
                hasProperty(display, DefaultRootWindow(display), supported);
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

XServer::XServer(const Options& options) : managerCommand_(options.managerCommand) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    SpawnOptions keepDisplayFd;
    keepDisplayFd.keepFd = fds[1];
    serverPid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                        options.screen, "-nolisten", "tcp", "-noreset"},
                       keepDisplayFd);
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
    if (!managerHome_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(managerHome_, ignored);
    }
}

bool XServer::startWindowManager() {
    if (display_.empty() || managerPid_ > 0) {
        return managerPid_ > 0;
    }
    if (managerCommand_.empty()) {
        return false;
    }
    if (managerHome_.empty()) {
        std::string home = (std::filesystem::temp_directory_path() / "xserver-wm-XXXXXX").string();
        if (mkdtemp(home.data()) == nullptr) {
            return false;
        }
        managerHome_ = home;
    }
    // Nothing of the user's desktop reaches the manager: its settings live in the private
    // home, its session bus (if any) is the one its wrapper starts, and no accessibility
    // bus is started for it.
    managerPid_ =
        spawn(managerCommand_,
              SpawnOptions{.setEnv = {"DISPLAY=" + display_, "HOME=" + managerHome_,
                                      "XDG_RUNTIME_DIR=" + managerHome_, "NO_AT_BRIDGE=1"},
                           .unsetEnv = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                        "XDG_STATE_HOME", "DBUS_SESSION_BUS_ADDRESS",
                                        "SESSION_MANAGER", "WAYLAND_DISPLAY"},
                           .ownProcessGroup = true});
    if (managerPid_ <= 0) {
        return false;
    }
    if (!waitForWindowManager(display_)) {
        stopWindowManager();
        return false;
    }
    return true;
}

void XServer::stopWindowManager() {
    stopProcess(managerPid_, true);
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
