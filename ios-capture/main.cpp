// tessaloop-ios-capture: lists attached iPhones and iPads, and records one of them.
#include <cstdio>
#include <string>
#include <vector>

#include "ios-capture/command_dispatch.h"
#include "platform/capture/virtual_devices.h"
#include "platform/clock.h"
#include "platform/run_loop.h"
#include "platform/signals/termination_signals.h"

int main(int argc, char** argv) {
    // Each line reaches the host as soon as its line feed is written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A host that stops reading must not end the tool: a line it misses is just lost.
    platform::ignoreBrokenPipes();
    platform::SystemClock clock;
    platform::RunLoop mainLoop(clock);
    auto system = platform::capture::makeCaptureSystem(mainLoop);
    ios_capture::ToolState state{
        std::vector<std::string>(argv, argv + argc), *system, mainLoop, {}, {}};
    return ios_capture::runCommand(state);
}
