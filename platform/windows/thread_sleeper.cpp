#include <chrono>
#include <thread>

#include "window_system.h"

namespace platform::windows {

void ThreadSleeper::sleepFor(double seconds) {
    if (seconds > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
}

}  // namespace platform::windows
