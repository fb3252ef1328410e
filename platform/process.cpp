// Process-level services: identity, priority, names, working directory.
#include "platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/settings.h"

namespace platform {

// The process id, asked of the system once per process: a fork's child
// forgets the parent's through the fork handler.
namespace {
std::atomic<uint32_t> g_pid{0};
void ForgetPid() { g_pid.store(0, std::memory_order_relaxed); }
}  // namespace

uint32_t ProcessId() {
  uint32_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static const int registered = ::pthread_atfork(nullptr, nullptr, ForgetPid);
  (void)registered;
  pid = static_cast<uint32_t>(::getpid());
  g_pid.store(pid, std::memory_order_relaxed);
  return pid;
}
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

bool ProcessAlive(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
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

namespace {
// Standard error is a socket: it cannot be reopened, so each line is sent
// with MSG_DONTWAIT instead.
std::atomic<bool> g_stderrIsSocket{false};
}  // namespace

// Opening /proc/self/fd/2 makes a new open file description of the same pipe,
// FIFO or terminal; O_NONBLOCK on it changes nothing for the other processes
// that share the old one. A FIFO or pipe whose reader has gone cannot be
// opened (ENXIO): writes to it fail at once with EPIPE anyway.
// A standard stream the process was started without gets /dev/null, so that
// no socket or shared-memory object opened later takes its number and
// receives the lines meant for it.
void IgnoreWriteSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

void PrepareProcess() {
  IgnoreWriteSignals();
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    g_stderrIsSocket = true;
    return;
  }
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return;
  int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  if (fd != STDERR_FILENO) {
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
}

// One write of the whole line: a pipe takes a line of up to 4096 bytes whole
// or not at all, so a dropped line leaves no fragment.
void ConsoleLine(const char* format, ...) {
  int savedErrno = errno;
  uint32_t saved = GetLastError();
  char line[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (n >= 0) {
    size_t len = std::min(static_cast<size_t>(n), sizeof line - 2);
    line[len++] = '\n';
    ssize_t w;
    do {
      w = g_stderrIsSocket ? ::send(STDERR_FILENO, line, len, MSG_DONTWAIT | MSG_NOSIGNAL)
                           : ::write(STDERR_FILENO, line, len);
    } while (w < 0 && errno == EINTR);
  }
  SetLastError(saved);
  errno = savedErrno;
}

}  // namespace platform
