// The `list` command and the device document it prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "ios-capture/tool_state.h"

namespace ios_capture {

// "notDetermined", "restricted", "denied", "authorized" or "unknown", from the video
// capture authorisation. Never prompts.
std::string cameraAccess(ToolState& state);

// The eight-key description of a device: hasAudio, id, kind, manufacturer, model, name,
// transport, wireless.
common::json::Object describe(const platform::capture::CaptureDevice& device);

// The code's four bytes, most significant first, as 7-bit ASCII text with spaces and
// tabs trimmed from both ends; empty when a byte is above 0x7F.
std::string fourCC(std::int32_t code);

// Writes `value` (keys sorted) and a line feed to standard output as one line;
// writes nothing when it cannot be serialised.
void printJSON(const common::json::Value& value);

// The `list` wait in seconds: the number after the first "--wait" (milliseconds, a whole
// C-locale number) over 1000, at most 10, below 0 taken as 0, NaN as 10; 1.2 otherwise.
double listWaitSeconds(const std::vector<std::string>& arguments);

// Runs `list`: waits for a device, prints the document. Returns the exit status (0).
int runList(ToolState& state);

}  // namespace ios_capture
