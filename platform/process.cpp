// Process-level services: identity, priority, names, working directory.
#include "platform/process.h"

#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/settings.h"

namespace platform {

uint32_t ProcessId() { return static_cast<uint32_t>(::getpid()); }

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

std::vector<std::string> ProcessArguments(uint32_t pid) {
  std::vector<std::string> args;
  if (pid == 0) return args;
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "rb");
  if (f == nullptr) return args;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 65536) text.append(buf, n);
  std::fclose(f);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

void HoldForTest(const char* point) {
  static const std::string where = Setting("TEST_HOLD", "");
  if (where.empty() || point == nullptr || where != point) return;
  std::fprintf(stderr, "held at %s\n", point);
  std::fflush(stderr);
  for (;;) ::pause();
}

void ExitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace platform
