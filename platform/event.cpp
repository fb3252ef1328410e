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

Event::Event(bool initiallySet) {
  fd_ = ::eventfd(initiallySet ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ < 0) SetLastErrorFromErrno();
}

Event::~Event() {
  if (fd_ >= 0) ::close(fd_);
}

// A write adds to the counter; the event stays readable until Reset.
void Event::Set() {
  uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Reading the counter empties it (non-blocking: nothing to read is fine).
void Event::Reset() {
  uint64_t v;
  while (::read(fd_, &v, sizeof v) < 0 && errno == EINTR) {
  }
}

bool Event::IsSet() const { return Wait(0); }

bool Event::Wait(int timeoutMs) const {
  WaitHandle h = fd_;
  return WaitAny(std::span<const WaitHandle>(&h, 1), timeoutMs) == 0;
}

// poll() with the time-out kept across interruptions.
int WaitAny(std::span<const WaitHandle> handles, int timeoutMs) {
  std::vector<pollfd> fds;
  fds.reserve(handles.size());
  for (WaitHandle h : handles) fds.push_back(pollfd{h, POLLIN, 0});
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
