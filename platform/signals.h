// Stop signals: SIGTERM, SIGINT and SIGHUP handed to a callback on a thread of
// their own, so that a stop by signal takes the program's ordinary stop path
// instead of killing it where it stands.
#pragma once

namespace platform {

// Blocks the three signals in the calling thread (and so in every thread it
// starts afterwards: call it before any other thread exists) and starts a
// thread that calls onStop(signal) for each one that arrives. The callback runs
// on that thread, not in a signal handler. False when the thread cannot start.
bool RouteStopSignals(void (*onStop)(int signal));

}  // namespace platform
