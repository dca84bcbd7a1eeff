// The capture tool's process-wide state, created at entry and owned by the main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/capture/capture_device.h"
#include "platform/run_loop.h"

namespace ios_capture {

struct ToolState {
    // Element 0 is the program path, element 1 the command.
    std::vector<std::string> arguments;
    // The capture service and the main thread's run loop, both outliving the state.
    platform::capture::CaptureSystem& system;
    platform::RunLoop& mainLoop;
    // Created by the first iosDevices() call and reused by every later one.
    std::unique_ptr<platform::capture::DiscoverySession> discovery;
    // The device chosen by `record`.
    platform::capture::DevicePtr device;
};

}  // namespace ios_capture
