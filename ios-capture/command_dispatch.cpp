#include "ios-capture/command_dispatch.h"

#include <unistd.h>

#include "common/line_output.h"
#include "ios-capture/device_listing.h"
#include "ios-capture/exit_status.h"
#include "ios-capture/record_command.h"

namespace ios_capture {

int runCommand(ToolState& state) {
    const auto& arguments = state.arguments;
    if (arguments.size() < 2) {
        common::writeLine(STDERR_FILENO, "Usage: tessaloop-ios-capture list|record");
        return kExitUsage;
    }
    if (arguments[1] == "list") {
        return runList(state);
    }
    if (arguments[1] == "record" && arguments.size() >= 3) {
        return runRecord(state, arguments[2]);
    }
    common::writeLine(
        STDERR_FILENO,
        "IOS_CAPTURE_FAILED: expected record '<json config>' with deviceId and outputPath");
    return kExitUsage;
}

}  // namespace ios_capture
