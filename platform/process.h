// Process-level services: identity, priority, names, working directory.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Own process identifier, and the calling thread's (the kernel's thread id).
uint32_t ProcessId();
uint32_t ThreadId();

// Raises the process to real-time scheduling when permitted, otherwise to the
// highest priority allowed. Succeeds even when nothing could be raised, as the
// original platform quietly does; returns false only if the call itself is unusable.
bool RaisePriority();

// Platform family: 2 (NT) here. $KANDOR_PLATFORM_FAMILY=1 selects the 9x name
// forms for tests.
int PlatformFamily();

// Short host name (up to the first dot), and the effective user's login name.
std::string ComputerName();
std::string UserName();

// Changes the working directory. False with the last error set.
bool ChangeDirectory(const std::string& path);

// The arguments of a living process (argv[0] first), read from /proc; empty
// when there is no such process or it has ended (a zombie has none).
std::vector<std::string> ProcessArguments(uint32_t pid);

// True while a process of that id exists (also one of another user, and one
// that has ended but is not yet reaped).
bool ProcessAlive(uint32_t pid);

// A test hook: when $KANDOR_TEST_HOLD names this point, prints "held at
// <point>" to standard error and waits there for good (to be killed). Does
// nothing otherwise.
void HoldForTest(const char* point);

// Ends the process at once with the given status (after flushing stdio).
[[noreturn]] void ExitProcess(int status);

// SIGPIPE and SIGXFSZ ignored: a closed output or peer and a file beyond the
// process's file-size limit are error returns (109, 223), never a silent death.
void IgnoreWriteSignals();

// What every process of the suite does first: IgnoreWriteSignals; a standard
// stream that is not open is opened on /dev/null; and standard error, when it
// is a pipe, a FIFO or a terminal, is reopened non-blocking for this process
// alone, so that output nobody drains drops lines instead of stalling the
// writer. The parent's view of the same file is left as it was.
void PrepareProcess();

// One line to standard error (the newline is added), written at once or not
// at all: a full or stopped standard error drops it. Keeps errno and the
// last error.
void ConsoleLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace platform
