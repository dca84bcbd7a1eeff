// SIGTERM and SIGINT as run-loop events instead of an abrupt end.
#pragma once

#include "platform/run_loop.h"

namespace platform {

// Blocks SIGTERM and SIGINT in the calling thread and in every thread it starts from now
// on, and calls `onSignal` on `mainLoop` when either arrives. Call on the loop's thread
// before any other thread is started. False when the signals could not be redirected
// (they then keep their default action).
bool handleTerminationSignalsOn(RunLoop& mainLoop, Task onSignal);

}  // namespace platform
