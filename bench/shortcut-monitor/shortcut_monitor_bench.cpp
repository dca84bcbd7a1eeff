// Latency from an XTest key injection to the "KEY " line on the monitor's standard
// output, over 1000 shortcuts, and the monitor's CPU time while idle for 10 s; both
// beside a peer: a bare XInput2 client that prints a line for each raw press of the
// same key, the least work any listener can do.
//
// Usage: shortcut_monitor_bench [--presses N] [--idle-seconds S]
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/shortcut-monitor/xtest_keyboard.h"
#include "tests/support/process.h"
#include "tests/support/xserver.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The peer: prints "KEY" for every raw press of "k", whoever has the focus.
int runPeer() {
    Display* display = XOpenDisplay(nullptr);
    int opcode = 0, event = 0, error = 0;
    if (display == nullptr ||
        !XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) {
        return 1;
    }
    int major = 2, minor = 2;
    XIQueryVersion(display, &major, &minor);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    XSync(display, False);
    const int k = XKeysymToKeycode(display, XK_k);
    const char ready[] = "READY\n";
    [[maybe_unused]] ssize_t n = write(STDOUT_FILENO, ready, sizeof ready - 1);
    while (true) {
        XEvent e;
        XNextEvent(display, &e);
        if (e.xcookie.type == GenericEvent && e.xcookie.extension == opcode &&
            XGetEventData(display, &e.xcookie)) {
            const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
            if (e.xcookie.evtype == XI_RawKeyPress && raw->detail == k) {
                const char line[] = "KEY\n";
                n = write(STDOUT_FILENO, line, sizeof line - 1);
            }
            XFreeEventData(display, &e.xcookie);
        }
    }
}

// CPU time of every thread of `pid` so far, in nanoseconds.
double cpuNanoseconds(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    if (DIR* dir = opendir(tasks.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
            double onCpu = 0;
            if (stat >> onCpu) {
                total += onCpu;
            }
        }
        closedir(dir);
    }
    return total;
}

struct Latency {
    double median = 0;
    double p99 = 0;
};

Latency measure(test_support::Child& listener, shortcut_monitor_test::XTestKeyboard& keyboard,
                int presses) {
    const std::vector<unsigned> ctrlK = *keyboard.combo("Control_L+k");
    std::vector<double> millis;
    millis.reserve(static_cast<std::size_t>(presses));
    for (int i = 0; i < presses; ++i) {
        keyboard.press(ctrlK);
        const auto sent = Clock::now();
        // Waits for the server to have handled the presses, which also makes it write
        // to a client: RECORD passes recorded events on only when the server next writes
        // to any client, and on this bare display no other client is sent the keys.
        keyboard.sync();
        const auto line = listener.readLine(5s);
        const auto seen = Clock::now();
        if (!line || line->rfind("KEY", 0) != 0) {
            std::fprintf(stderr, "press %d: no line\n", i);
            std::exit(1);
        }
        millis.push_back(std::chrono::duration<double, std::milli>(seen - sent).count());
    }
    std::sort(millis.begin(), millis.end());
    const auto at = [&](double q) {
        const auto index =
            static_cast<std::size_t>(std::ceil(q * static_cast<double>(millis.size()))) - 1;
        return millis[std::min(index, millis.size() - 1)];
    };
    return {at(0.5), at(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
    int presses = 1000;
    double idleSeconds = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--peer") {
            return runPeer();
        }
        if (arg == "--presses" && i + 1 < argc) {
            presses = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--idle-seconds" && i + 1 < argc) {
            idleSeconds = std::max(0.1, std::atof(argv[++i]));
        }
    }
    test_support::XServer server;
    if (!server.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    test_support::RunOptions options;
    options.setEnv["DISPLAY"] = server.display();
    shortcut_monitor_test::XTestKeyboard keyboard(server.display().c_str());

    const std::vector<std::string> monitorArgv{
        test_support::toolPath("tessaloop-shortcut-monitor")};
    const std::vector<std::string> peerArgv{"/proc/self/exe", "--peer"};
    const auto startListener = [&](const std::vector<std::string>& argv) {
        auto child = std::make_unique<test_support::Child>(argv, options);
        if (child->readLine(10s) != "READY" || !keyboard.ok()) {
            std::fprintf(stderr, "%s did not start\n", argv[0].c_str());
            std::exit(1);
        }
        return child;
    };

    // One listener at a time: a listener whose lines nobody reads would soon block.
    Latency monitorLatency, peerLatency;
    {
        auto monitor = startListener(monitorArgv);
        monitorLatency = measure(*monitor, keyboard, presses);
    }
    {
        auto peer = startListener(peerArgv);
        peerLatency = measure(*peer, keyboard, presses);
    }

    auto monitor = startListener(monitorArgv);
    auto peer = startListener(peerArgv);
    const double monitorBefore = cpuNanoseconds(monitor->pid());
    const double peerBefore = cpuNanoseconds(peer->pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    const double monitorIdleMs = (cpuNanoseconds(monitor->pid()) - monitorBefore) / 1e6;
    const double peerIdleMs = (cpuNanoseconds(peer->pid()) - peerBefore) / 1e6;

    std::printf("injection to line over %d shortcuts (ms)\n", presses);
    std::printf("  median  monitor %.3f  peer %.3f  ratio %.2f\n", monitorLatency.median,
                peerLatency.median, monitorLatency.median / peerLatency.median);
    std::printf("  p99     monitor %.3f  peer %.3f  ratio %.2f\n", monitorLatency.p99,
                peerLatency.p99, monitorLatency.p99 / peerLatency.p99);
    std::printf("CPU while idle for %.1f s (ms)\n", idleSeconds);
    if (peerIdleMs > 0) {
        std::printf("  monitor %.3f  peer %.3f  ratio %.2f\n", monitorIdleMs, peerIdleMs,
                    monitorIdleMs / peerIdleMs);
    } else {
        std::printf("  monitor %.3f  peer %.3f  ratio n/a\n", monitorIdleMs, peerIdleMs);
    }
    monitor->write("stop\n");
    monitor->wait(5s);
    return 0;
}
