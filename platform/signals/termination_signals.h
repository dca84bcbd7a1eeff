// Signals a long-running tool must survive: SIGTERM, SIGINT and SIGHUP as run-loop events
// instead of an abrupt end, and SIGPIPE not at all.
#pragma once

#include "platform/run_loop.h"

namespace platform {

// Blocks SIGTERM, SIGINT and SIGHUP (what a host sends when it quits or crashes) in the
// calling thread and in every thread it starts from now on, and calls `onSignal` on
// `mainLoop` when one of them arrives. Call on the loop's thread before any other thread
// is started. False when the signals could not be redirected (they then keep their
// default action).
bool handleTerminationSignalsOn(RunLoop& mainLoop, Task onSignal);

// Ignores SIGPIPE for the whole process: a write to a pipe that nobody reads any more (a
// host that stopped reading standard output) then fails with EPIPE instead of ending the
// process.
void ignoreBrokenPipes();

}  // namespace platform
