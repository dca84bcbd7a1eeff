#include "ios-capture/record_command.h"

#include <unistd.h>

#include "common/line_output.h"

namespace ioscapture {

// Recording is not part of this build yet: every configuration ends as a failed capture.
int runRecord(ToolState& /*state*/, const std::string& /*configuration*/) {
    common::writeLine(STDERR_FILENO, "IOS_CAPTURE_FAILED: recording is not available in this build");
    return 6;
}

}  // namespace ioscapture
