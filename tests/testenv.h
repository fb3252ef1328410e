// Per-test isolation: a fresh shared-memory prefix, run directory and registry
// directory, so that tests (and the processes they start) never see each other.
#pragma once
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

// What a program printed and how it ended.
struct ProgramResult {
  std::string out, err;
  int status = -1;  // the exit status, or 128 + the signal that ended it
};

// Runs the program at bin with args (argv[0] is bin), feeding input to its
// standard input and collecting both outputs apart; with unprivileged, as
// uid/gid 65534 when the test runs as root. Gives up on output after 60 s.
inline ProgramResult RunProgram(const std::string& bin, const std::vector<std::string>& args,
                                const std::string& input = "", bool unprivileged = false) {
  int in[2], out[2], err[2];
  ProgramResult r;
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return r;
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (unprivileged && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(126);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  // Both outputs at once, so that neither pipe fills while the other waits.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0 && ::poll(fds, 2, 60000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace testenv
