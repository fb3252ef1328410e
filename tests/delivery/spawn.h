// A child process with its standard streams on descriptors the test chooses
// and settings of its own in the environment, started with posix_spawn (safe
// in a test process that runs threads). Killed and reaped when it goes.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tools/server_standin/standin.h"

extern char** environ;

namespace delivery {

class Spawned {
 public:
  // stdoutFd/stderrFd -1: /dev/null; stderrFd -2: none (closed). env: settings added to (or replacing
  // those of) the test's environment; an empty value removes the setting.
  Spawned(const std::vector<std::string>& argv, int stdoutFd, int stderrFd,
          const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (env.count(entry.substr(0, entry.find('='))) == 0) envText.push_back(entry);
    }
    for (const auto& [key, value] : env)
      if (!value.empty()) envText.push_back(key + "=" + value);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
    else if (stderrFd == -2) posix_spawn_file_actions_addclose(&actions, 2);
    else posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Spawned() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status;
      Wait(10000, &status);
    }
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  int pid() const { return pid_; }
  // True once it ended: status is the exit code, or 128 + the signal number.
  bool Wait(int timeoutMs, int* status) {
    if (!reaped_ && pid_ > 0) reaped_ = standin::ReapChild(pid_, timeoutMs, &status_);
    *status = status_;
    return reaped_;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace delivery
