// Making attached devices visible, finding them, and waiting for them.
#pragma once

#include <functional>
#include <vector>

#include "ios-capture/tool_state.h"

namespace ios_capture {

// Lets wired and wireless screen-capture devices appear. The results are not examined:
// a failure only shows as an empty device list.
void allowScreenCaptureDevices(ToolState& state);

// The attached, usable devices (muxed media, not suspended) in the service's order.
// Creates the discovery session on first use; with no session the list is empty and the
// next call tries again.
std::vector<platform::capture::DevicePtr> iosDevices(ToolState& state);

// Runs the main run loop in 0.1 s steps until `until` holds or `timeout` seconds have
// passed. `until` is checked at once and after every step; a timeout of 0 or less
// returns without checking it.
void spin(ToolState& state, double timeout, const std::function<bool()>& until);

}  // namespace ios_capture
