// Child processes for the stand-in and the tests: spawn with the program's own
// name kept, capture the output, wait with a time-out. Never hangs a caller.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/mailslot.h"
#include "platform/signals.h"
#include "runtime/proc.h"
#include "runtime/reg.h"
#include "runtime/shm.h"
#include "tools/server_standin/standin.h"
#include "tools/server_standin/standin_stop.h"

namespace standin {

struct Child::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string output;
  std::string echoPrefix;
  std::string pendingLine;
  bool ended = false;
  std::atomic<bool> stop{false};  // set when the owner gives up on the output
  std::thread reader;
};

std::unique_ptr<Child> Child::Spawn(const std::string& program, const std::vector<std::string>& argv,
                                    const std::string& echoPrefix) {
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2], in[2];
  // Close-on-exec matters here: a later child that inherited this child's input end would keep it
  // open, and this child would not see end of file. dup2 clears the flag on descriptors 0 to 2.
  if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return nullptr;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {out[0], out[1], in[0], in[1]}) ::close(fd);
    errno = e;
    return nullptr;
  }
  if (pid == 0) {
    // The stand-in blocks its stop signals for the thread that takes them;
    // the program must not inherit that.
    platform::UnblockAllSignals();
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execv(program.c_str(), args.data());
    static const char msg[] = "standin: exec failed\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  std::unique_ptr<Child> c(new Child());
  c->pid_ = pid;
  c->inputFd_ = in[1];
  c->impl_ = std::make_shared<Impl>();
  c->impl_->echoPrefix = echoPrefix;
  std::shared_ptr<Impl> impl = c->impl_;
  int fd = out[0];
  // The thread holds its own reference to Impl and a copy of the descriptor, so it does not touch
  // the Child object.
  impl->reader = std::thread([impl, fd] {
    char buf[4096];
    for (;;) {
      // Polled, so that output held open by a process the child left behind
      // cannot keep the owner waiting for ever.
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, 100);
      // The stop flag is looked at just when 100 ms pass without data, so output already in the
      // pipe is still read after the owner gives up.
      if (ready == 0 && !impl->stop) continue;
      if (ready == 0 || (ready < 0 && errno != EINTR)) break;
      if (ready < 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(impl->mu);
      impl->output.append(buf, static_cast<size_t>(n));
      if (!impl->echoPrefix.empty()) {
        impl->pendingLine.append(buf, static_cast<size_t>(n));
        size_t nl;
        // Echoes whole lines: "ab\ncd" prints "ab" behind the prefix, and "cd" stays in
        // pendingLine until its newline arrives.
        while ((nl = impl->pendingLine.find('\n')) != std::string::npos) {
          std::printf("%s%s\n", impl->echoPrefix.c_str(), impl->pendingLine.substr(0, nl).c_str());
          std::fflush(stdout);
          impl->pendingLine.erase(0, nl + 1);
        }
      }
      impl->cv.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->ended = true;
    impl->cv.notify_all();
  });
  return c;
}

Child::~Child() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int status;
    Wait(10000, &status);
  }
  if (inputFd_ >= 0) ::close(inputFd_);
  if (impl_ && impl_->reader.joinable()) {
    // Set before the join: otherwise a process that the child left behind could hold the pipe open
    // and keep the join waiting.
    impl_->stop = true;
    impl_->reader.join();
  }
}

// Polls waitpid every 2 ms until the deadline; a time-out of 0 makes one try. Exit code 3 gives
// status 3, death by SIGKILL gives 128 + 9 = 137. False stands for a time-out as well as for a
// waitpid error, and leaves *status as it was.
bool ReapChild(int pid, int timeoutMs, int* status) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(pid, &raw, WNOHANG);
    if (r == pid) {
      *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return true;
    }
    if (r < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool Child::Wait(int timeoutMs, int* status) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!reaped_) {
    if (!ReapChild(pid_, timeoutMs, &status_)) return false;
    reaped_ = true;
  }
  // The output pipe closes when the child (and anything it left behind) ends.
  {
    std::unique_lock<std::mutex> lock(impl_->mu);
    // The output gets up to one second beyond the deadline. The result is true even if the pipe is
    // still open then, because the child itself has ended.
    impl_->cv.wait_until(lock, deadline + std::chrono::seconds(1), [this] { return impl_->ended; });
  }
  if (status) *status = status_;
  return true;
}

// Not a pure query: a child found ended is reaped here, and its status kept for a later Wait.
bool Child::Running() {
  int status;
  return !Wait(0, &status);
}

void Child::Kill(int signal) {
  if (!reaped_) ::kill(pid_, signal);
}

std::string Child::Output() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->output;
}

bool Child::WaitForOutput(const std::string& text, int timeoutMs, int count) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> lock(impl_->mu);
  // In slices, so that a stop request of the stand-in is seen.
  while (!StopRequested()) {
    auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    if (impl_->cv.wait_until(lock, slice, [&] { return CountOf(impl_->output, text) >= count; })) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return false;
}

// A pipe may take part of the data, so the rest is written in a loop. With close the child sees
// end of file, and later calls return false.
bool Child::WriteInput(const std::string& data, bool close) {
  if (inputFd_ < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(inputFd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  if (close) {
    ::close(inputFd_);
    inputFd_ = -1;
  }
  return true;
}

std::unique_ptr<Child> StartScanner(const std::string& program, uint16_t number, const std::string& echoPrefix) {
  return Child::Spawn(program, {program, std::to_string(number)}, echoPrefix);
}

// The scanner's debug log is switched by "<dirName>_Debug" and
// "<dirName>_DebugType" under the product's key, as a person would with
// knd-reg; its console sink is the scanner's standard error.
bool TraceScannerRequests(const std::string& dirName) {
  const std::string keyPath = std::string(MAKER_KEY) + "\\" + Reg_GetProductName();
  HKEY key = nullptr;
  if (Reg_CreateKey(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0)
    return false;
  bool ok = true;
  for (const auto& [suffix, text] : {std::pair<const char*, const char*>{"_Debug", "ON"}, {"_DebugType", "CON"}}) {
    const std::string name = dirName + suffix;
    // The call stands before "&& ok", so the second value is written even when the first failed.
    // The length counts the closing zero: 3 bytes for "ON".
    ok = Reg_SetValue(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                      static_cast<DWORD>(std::strlen(text) + 1)) == 0 && ok;
  }
  Reg_CloseKey(key);
  return ok;
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline || StopRequested()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Counts matches that do not overlap: "aa" is found twice in "aaaa". An empty text has to be
// caught first, since the search would match at the same place for ever.
int CountOf(const std::string& haystack, const std::string& text) {
  if (text.empty()) return 0;
  int n = 0;
  for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) ++n;
  return n;
}

int SendCode(uint32_t pid, uint32_t code) { return Proc_Send(pid, code); }

int SendRaw(uint32_t pid, std::span<const uint8_t> bytes) {
  MailslotHandle slot = Proc_OpenMailslot(Proc_MailslotNameFor(pid, Reg_GetPlatformId()));
  if (!slot) return -1;
  return Proc_WriteMailslot(slot.get(), bytes.data(), static_cast<uint32_t>(bytes.size())) < 0 ? -1 : 0;
}

}  // namespace standin
