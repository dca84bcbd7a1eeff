// A stand-in X server for end-to-end tests: it takes a free display number of its own
// and passes every byte between one client and a real display, so that a test can act
// at a chosen request of the client (stop the real server, grab it from another client)
// before that request goes on.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace test_support {

class X11Proxy {
  public:
    // Called on the proxy's thread with the major opcode of each request the client
    // sends, before the request is passed on. Returning false cuts the client off: its
    // connection closes, as when a server goes away.
    using OnRequest = std::function<bool(int opcode)>;

    X11Proxy(const std::string& realDisplay, OnRequest onRequest);
    ~X11Proxy();
    X11Proxy(const X11Proxy&) = delete;
    X11Proxy& operator=(const X11Proxy&) = delete;

    bool ok() const { return !display_.empty(); }
    // ":N", for the DISPLAY variable of the client.
    const std::string& display() const { return display_; }

  private:
    void serve();
    void pass(int client, int server);

    std::string realSocket_;
    OnRequest onRequest_;
    std::string display_;
    std::string lockFile_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};  // written to stop the thread
    std::thread thread_;
};

}  // namespace test_support
