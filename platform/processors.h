// How many processors this process may run on.
#pragma once

namespace platform {

// The processors in this process's affinity mask (what taskset or a container's cpuset
// leaves it), at least 1; the machine's count when the mask cannot be read.
int usableProcessors();

}  // namespace platform
