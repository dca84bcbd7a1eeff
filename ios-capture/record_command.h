// The `record` command: records one device into an MP4 file until told to stop.
#pragma once

#include <string>

#include "ios-capture/tool_state.h"

namespace ios_capture {

// Runs `record` with its JSON configuration and returns the exit status.
int runRecord(ToolState& state, const std::string& configuration);

}  // namespace ios_capture
