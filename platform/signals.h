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

// Gives the three signals their default action again, for a program that
// must see them even when its parent left them ignored (a shell's background
// job ignores SIGINT). Call it before RouteStopSignals.
void RestoreStopSignals();

// The name of a signal number ("SIGINT"), "" for one without a name here.
const char* SignalName(int signal);

// Unblocks every signal in the calling thread: for a forked child before it
// runs another program, which would otherwise inherit the blocked stop
// signals. Async-signal-safe.
void UnblockAllSignals();

}  // namespace platform
