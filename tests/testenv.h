// Per-test isolation: a fresh shared-memory prefix, run directory and registry
// directory, so that tests (and the processes they start) never see each other.
#pragma once
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace testenv {

class Isolated {
 public:
  Isolated() {
    static std::atomic<int> counter{0};
    char tmpl[] = "/tmp/kandor-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The directory's random suffix as well: a pid can be reused by a later
    // test while objects of an earlier one are still there.
    prefix_ = "kt" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + dir_.substr(dir_.size() - 6) + ".";
    ::setenv("KANDOR_SHM_PREFIX", prefix_.c_str(), 1);
    std::filesystem::create_directories(dir_ + "/run");
    std::filesystem::create_directories(dir_ + "/registry");
    ::setenv("KANDOR_RUN_DIR", (dir_ + "/run").c_str(), 1);
    ::setenv("KANDOR_REGISTRY_DIR", (dir_ + "/registry").c_str(), 1);
  }
  ~Isolated() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    // Shared-memory objects this test's processes left behind.
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
      if (entry.path().filename().string().rfind(prefix_, 0) == 0) std::filesystem::remove(entry.path(), ec);
    }
  }
  Isolated(const Isolated&) = delete;
  Isolated& operator=(const Isolated&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& prefix() const { return prefix_; }

 private:
  std::string dir_;
  std::string prefix_;
};

// Runs a shell command and returns its standard output; status, when given,
// receives what pclose returns.
inline std::string RunShell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    if (status) *status = -1;
    return out;
  }
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

// Absolute path of a program built into bin/.
inline std::string BinPath(const std::string& name) { return std::string(KANDOR_TEST_BIN_DIR) + "/" + name; }
inline std::string LibPath(const std::string& name) { return std::string(KANDOR_TEST_LIB_DIR) + "/" + name; }

// Runs fn in a child process (its own pid, fresh process-wide caches); the
// result is the child's exit status, or 100 + the signal that ended it.
inline int InChild(const std::function<int()>& fn) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// InChild as an unprivileged user: a suite that runs as root drops to
// uid and gid 65534 in the child first (exit status 99 when it cannot).
inline int AsUnprivileged(const std::function<int()>& fn) {
  return InChild([&] {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) return 99;
    return fn();
  });
}

}  // namespace testenv
