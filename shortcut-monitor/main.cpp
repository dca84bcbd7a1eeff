// tessaloop-shortcut-monitor: reports the key presses on the desktop that are
// keyboard shortcuts, one "KEY " line each.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/keyboard/desktop_keyboard.h"
#include "platform/run_loop.h"
#include "platform/stdin_lines.h"
#include "shortcut-monitor/command_line.h"
#include "shortcut-monitor/monitor.h"
#include "shortcut-monitor/output.h"
#include "shortcut-monitor/self_test.h"

namespace {

// Ends the process at once: nothing is buffered (every line went out in its own
// write), and the other thread may be anywhere.
[[noreturn]] void endNow() {
    std::_Exit(0);
}

void startInputReader() {
    platform::startLineReader(
        STDIN_FILENO,
        [](std::string line) {
            if (shortcut_monitor::isStopCommand(line)) {
                endNow();
            }
        },
        [] { endNow(); });
}

void emitPermission(bool granted) {
    shortcut_monitor::emit(granted ? "PERMISSION granted" : "PERMISSION denied");
}

int runSelfTest(platform::RunLoop& loop) {
    auto keyboard = platform::keyboard::openX11DesktopKeyboard(loop, endNow);
    if (!keyboard) {
        platform::keyboard::NoKeyboardLayout layout;
        platform::keyboard::NoSecureInput secureInput;
        return shortcut_monitor::runSelfTest(layout, secureInput, shortcut_monitor::emit);
    }
    return shortcut_monitor::runSelfTest(keyboard->layout(), keyboard->secureInput(),
                                         shortcut_monitor::emit);
}

int run(const std::vector<std::string>& arguments) {
    platform::SystemClock clock;
    platform::RunLoop loop(clock);
    switch (shortcut_monitor::modeFor(arguments)) {
        case shortcut_monitor::Mode::selfTest:
            return runSelfTest(loop);
        case shortcut_monitor::Mode::requestPermission:
            emitPermission(platform::keyboard::requestListenEventAccess());
            return 0;
        case shortcut_monitor::Mode::checkPermission:
            emitPermission(platform::keyboard::preflightListenEventAccess());
            return 0;
        case shortcut_monitor::Mode::monitor:
            break;
    }
    const shortcut_monitor::MonitorPlatform monitorPlatform{
        .preflightListenEventAccess = platform::keyboard::preflightListenEventAccess,
        .openKeyboard =
            [&loop] { return platform::keyboard::openX11DesktopKeyboard(loop, endNow); },
        .startInputReader = startInputReader,
        .runMainLoop = [&loop] { loop.run(); },
        .wallClockSeconds = platform::wallClockSeconds,
        .emit = shortcut_monitor::emit,
    };
    return shortcut_monitor::runMonitor(monitorPlatform);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception&) {
        return 1;
    }
}
