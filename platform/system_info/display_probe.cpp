#include "platform/system_info/display_probe.h"

#include "platform/keyboard/record_extension.h"
#include "platform/x11/connection.h"

namespace platform::system_info {

DisplayAnswers probeDisplay() {
    DisplayAnswers answers;
    const platform::x11::DisplayPtr display = platform::x11::openDisplay();
    if (!display) {
        return answers;
    }
    answers.connects = true;
    answers.record = platform::keyboard::hasRecordExtension(display.get());
    return answers;
}

}  // namespace platform::system_info
