// What a run does, from its arguments.
#pragma once

#include <string>
#include <vector>

namespace shortcut_monitor {

enum class Mode { selfTest, requestPermission, checkPermission, monitor };

// The first of --self-test, --request-permission and --check-permission that appears
// anywhere in `arguments` decides; without any of them the monitor runs. Every other
// argument is ignored.
Mode modeFor(const std::vector<std::string>& arguments);

}  // namespace shortcut_monitor
