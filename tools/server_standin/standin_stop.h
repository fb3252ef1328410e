// Stop signals of the stand-in command: SIGINT, SIGTERM and SIGHUP ask it to
// stop, and it stops in order, as at the end of a run: its scanner is told to
// stop (code 31, then SIGTERM, then SIGKILL) and every object and socket it
// made is removed. The waits of a run watch for the request; "hold" and
// "serve", which run until standard input closes, see their input close.
#pragma once

namespace standin {

// Catches the three signals from now on, also when the parent left them
// ignored. Call it first in main, before any thread starts. With
// relayInput, standard input reaches the program through a pipe that is
// closed on a stop (at its end of data otherwise). False when the signals
// cannot be caught.
bool CatchStopSignals(bool relayInput);

// The signal that asked for the stop; 0 while none has arrived.
int StopSignal();
inline bool StopRequested() { return StopSignal() != 0; }

// Ends the process by the signal that asked for the stop, as a program that
// cleans up on a signal does, so that a shell sees it stopped by the signal
// (an interrupted script stops too). Output is flushed first. Call it once
// everything is removed; it does nothing while no stop was requested.
void EndByStopSignal();

// Waits ms milliseconds; false, at once, when a stop is requested meanwhile.
bool SleepUnlessStopped(int ms);

}  // namespace standin
