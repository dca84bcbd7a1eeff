#include "ios-capture/process_end.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/line_output.h"

namespace ios_capture {

void ProcessEnd::end(int status, const std::vector<std::string>& errorLines,
                     const std::optional<std::string>& outputLine) {
    if (ending_.exchange(true)) {
        while (true) {
            std::this_thread::sleep_for(std::chrono::hours(1));  // the first caller exits
        }
    }
    for (const auto& line : errorLines) {
        common::writeLine(STDERR_FILENO, line);
    }
    if (outputLine) {
        common::writeLine(STDOUT_FILENO, *outputLine);
    }
    // Every line went out through write(2), so nothing is left in a stdio buffer; the
    // immediate exit keeps other threads from running any teardown under our feet.
    _exit(status);
}

}  // namespace ios_capture
