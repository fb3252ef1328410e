// Events and waiting on several handles, over eventfd and poll.
#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/error.h"

namespace platform {

Event::Event(bool initiallySet) : set_(initiallySet) {
  fd_ = ::eventfd(initiallySet ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ < 0) SetLastErrorFromErrno();
}

Event::~Event() {
  if (fd_ >= 0) ::close(fd_);
}

// A write adds to the counter; the event stays readable until Reset. The
// flag is raised after the write, so that a Reset which finds it down has
// nothing to read, or runs before this Set in effect.
void Event::Set() {
  uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  set_.store(true);
}

// Reading the counter empties it (non-blocking: nothing to read is fine). An
// event not set since the last Reset is left alone.
void Event::Reset() {
  if (!set_.exchange(false)) return;
  uint64_t v;
  const int saved = errno;
  while (::read(fd_, &v, sizeof v) < 0 && errno == EINTR) {
  }
  errno = saved;
}

bool Event::IsSet() const { return Wait(0); }

bool Event::Wait(int timeoutMs) const {
  WaitHandle h = fd_;
  return WaitAny(std::span<const WaitHandle>(&h, 1), timeoutMs) == 0;
}

// poll() with the time-out kept across interruptions. The poll set lies on
// the stack for the usual few handles.
int WaitAny(std::span<const WaitHandle> handles, int timeoutMs) {
  pollfd fixed[kWaitAnyFixed];
  std::vector<pollfd> more;
  std::span<pollfd> fds(fixed, handles.size() <= kWaitAnyFixed ? handles.size() : 0);
  if (handles.size() > kWaitAnyFixed) {
    more.resize(handles.size());
    fds = more;
  }
  for (size_t i = 0; i < handles.size(); ++i) fds[i] = pollfd{handles[i], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int wait = timeoutMs;
    if (timeoutMs > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    int n = ::poll(fds.data(), fds.size(), wait);
    if (n > 0) {
      for (size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents != 0) return static_cast<int>(i);
    }
    if (n == 0) return -1;
    if (n < 0 && errno != EINTR) {
      SetLastErrorFromErrno();
      return -2;
    }
  }
}

void SleepMs(int ms) {
  if (ms < 0) {
    for (;;) ::pause();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace platform
