// A private X server (Xvfb) for end-to-end tests, optionally with a window manager.
// The server picks a free display number itself, so tests may run in parallel.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

class XServer {
  public:
    struct Options {
        bool windowManager = false;  // start the window manager below on the display
        // The manager's command line. It runs in a process group of its own (so that a
        // wrapper such as dbus-run-session goes with everything it started), with a
        // private, empty home folder, and counts as started once it announces itself
        // as an EWMH manager.
        std::vector<std::string> managerCommand = {"openbox", "--sm-disable"};
        std::string screen = "1280x800x24";
    };

    XServer();
    explicit XServer(const Options& options);
    ~XServer();  // stops the window manager and the server
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool ok() const { return !display_.empty(); }
    // ":N", for the DISPLAY variable of a child.
    const std::string& display() const { return display_; }
    // Starts the window manager later (or again after stopWindowManager).
    bool startWindowManager();
    void stopWindowManager();
    // Kills the server at once (SIGKILL), as a crash would, and waits for its end.
    void killServer();

  private:
    pid_t serverPid_ = -1;
    pid_t managerPid_ = -1;  // also the id of its process group
    std::vector<std::string> managerCommand_;
    std::string managerHome_;  // removed with the server
    std::string display_;
};

}  // namespace test_support
