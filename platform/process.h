// Process-level services: identity, priority, names, working directory.
#pragma once
#include <cstdint>
#include <string>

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

// Ends the process at once with the given status (after flushing stdio).
[[noreturn]] void ExitProcess(int status);

}  // namespace platform
