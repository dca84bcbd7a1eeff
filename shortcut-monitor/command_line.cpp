#include "shortcut-monitor/command_line.h"

#include <algorithm>
#include <array>
#include <utility>

namespace shortcut_monitor {

Mode modeFor(const std::vector<std::string>& arguments) {
    static constexpr std::array<std::pair<const char*, Mode>, 3> rows{{
        {"--self-test", Mode::selfTest},
        {"--request-permission", Mode::requestPermission},
        {"--check-permission", Mode::checkPermission},
    }};
    for (const auto& [argument, mode] : rows) {
        if (std::find(arguments.begin(), arguments.end(), argument) != arguments.end()) {
            return mode;
        }
    }
    return Mode::monitor;
}

}  // namespace shortcut_monitor
