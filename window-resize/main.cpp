// velmora-window-resize: moves and resizes one window of another application after
// proving it is the window the host described. Prints one JSON response; exits 0.
#include <unistd.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/windows/x11_window_system.h"
#include "window-resize/selected_window_resize.h"

int main(int argc, char** argv) {
    using namespace window_resize;
    std::vector<std::string> arguments(argv + 1, argv + argc);
    ResizeResponse response{false, std::string("unsupported"), std::nullopt, std::nullopt,
                            std::nullopt};
    try {
        const std::unique_ptr<platform::windows::WindowSystem> windows =
            platform::windows::openX11WindowSystem();
        platform::windows::ThreadSleeper sleeper;
        response = selectedWindowResize(
            arguments, *windows, sleeper,
            ProcessIds{static_cast<std::int32_t>(getpid()), static_cast<std::int32_t>(getppid())});
    } catch (const std::exception&) {
        // Only allocation can throw here; answer without touching anything more.
    }
    finish(response);
}
