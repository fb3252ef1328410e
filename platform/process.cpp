// Process-level services: identity, priority, names, working directory.
#include "platform/process.h"

#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/error.h"
#include "platform/settings.h"

namespace platform {

uint32_t ProcessId() { return static_cast<uint32_t>(::getpid()); }
uint32_t ThreadId() { return static_cast<uint32_t>(::gettid()); }

// Real-time round-robin at its lowest real-time priority when the process may
// have it (enough to outrank every ordinary process without starving the
// kernel's own threads); else the best nice value allowed. Never a failure.
bool RaisePriority() {
  sched_param sp{};
  sp.sched_priority = sched_get_priority_min(SCHED_RR);
  if (sp.sched_priority >= 0 && ::sched_setscheduler(0, SCHED_RR, &sp) == 0) return true;
  for (int nice = -20; nice < 0; ++nice)
    if (::setpriority(PRIO_PROCESS, 0, nice) == 0) return true;
  return true;
}

int PlatformFamily() {
  std::string v = Setting("PLATFORM_FAMILY", "2");
  return v == "1" ? 1 : 2;
}

std::string ComputerName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    SetLastErrorFromErrno();
    return "";
  }
  std::string name(buf);
  auto dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

std::string UserName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    SetLastError(ERR_FILE_NOT_FOUND);
    return "";
  }
  return found->pw_name;
}

bool ChangeDirectory(const std::string& path) {
  if (::chdir(path.c_str()) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

void ExitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace platform
