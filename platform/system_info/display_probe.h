// Whether the X display named by DISPLAY answers, and offers what the desktop tools need:
// a connection (window resizing) and the RECORD extension (keyboard shortcuts).
#pragma once

namespace platform::system_info {

struct DisplayAnswers {
    bool connects = false;
    bool record = false;
};

// Opens the display as the tools do (bounded waits, nothing printed) and closes it again.
DisplayAnswers probeDisplay();

}  // namespace platform::system_info
