// velmora-window-resize: moves and resizes one window of another application after
// proving it is the window the host described. Prints one JSON response; exits 0.
#include <unistd.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/windows/x11_window_system.h"
#include "window-resize/selected_window_resize.h"

int main(int argc, char** argv) {
    using namespace window_resize;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    RunState state;
    // A window server that stops answering, or goes away, ends the run from inside the
    // call that waited for it, with an answer built from what the run had established.
    const std::function<void()> serverLost = [&state] { finish(serverLostResponse(state)); };
    try {
        const std::unique_ptr<platform::windows::WindowSystem> windows =
            platform::windows::openX11WindowSystem(serverLost);
        platform::windows::ThreadSleeper sleeper;
        // finish ends the process: the connection is left to its end, so that closing it
        // cannot wait for the server after the answer is known.
        finish(selectedWindowResize(
            arguments, *windows, sleeper,
            ProcessIds{static_cast<std::int32_t>(getpid()), static_cast<std::int32_t>(getppid())},
            state));
    } catch (const std::exception&) {
        // Only allocation can throw here; answer without touching anything more.
    }
    finish(state.fail("unsupported"));
}
