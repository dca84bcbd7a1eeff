// Choosing the command from the process arguments.
#pragma once

#include "ios-capture/tool_state.h"

namespace ios_capture {

// Runs the command that the arguments name and returns the exit status: `list`, `record`
// with its configuration, or the usage and command error lines (status 2).
int runCommand(ToolState& state);

}  // namespace ios_capture
