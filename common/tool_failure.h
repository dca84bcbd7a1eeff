// How a tool's run ends when one of its steps fails: the exit status that names the
// outcome and the message the tool's one way out writes, in the tool's own form (a line
// on standard error, an outcome line, or an error document).
#pragma once

#include <string>
#include <string_view>

namespace common {

struct ToolFailure {
    int status = 0;
    std::string message;

    ToolFailure(int status, std::string_view message) : status(status), message(message) {}
};

}  // namespace common
