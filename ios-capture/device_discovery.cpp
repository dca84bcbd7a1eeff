#include "ios-capture/device_discovery.h"

namespace ios_capture {

using platform::capture::fourCharCode;

namespace {
constexpr std::uint32_t kSystemObject = 1;
constexpr std::uint32_t kScopeGlobal = fourCharCode("glob");
constexpr std::uint32_t kElementMain = 0;
constexpr std::uint32_t kAllowScreenCaptureDevices = fourCharCode("yes ");
constexpr std::uint32_t kAllowWirelessScreenCaptureDevices = fourCharCode("wscd");
}  // namespace

void allowScreenCaptureDevices(ToolState& state) {
    state.system.setProperty(kSystemObject, kAllowScreenCaptureDevices, kScopeGlobal, kElementMain,
                             1);
    state.system.setProperty(kSystemObject, kAllowWirelessScreenCaptureDevices, kScopeGlobal,
                             kElementMain, 1);
}

std::vector<platform::capture::DevicePtr> iosDevices(ToolState& state) {
    if (!state.discovery) {
        state.discovery = state.system.makeDiscoverySession(
            {platform::capture::DeviceType::external}, platform::capture::kMediaTypeMuxed);
        if (!state.discovery) {
            return {};
        }
    }
    std::vector<platform::capture::DevicePtr> kept;
    for (auto& device : state.discovery->devices()) {
        if (device->hasMediaType(platform::capture::kMediaTypeMuxed) && !device->isSuspended()) {
            kept.push_back(device);
        }
    }
    return kept;
}

void spin(ToolState& state, double timeout, const std::function<bool()>& until) {
    const platform::Clock& clock = state.mainLoop.clock();
    const double deadline = clock.now() + timeout;
    while (clock.now() < deadline && !until()) {
        state.mainLoop.runUntil(clock.now() + 0.1);
    }
}

}  // namespace ios_capture
