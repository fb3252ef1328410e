// Events and waiting on several handles, over eventfd and poll.
//
// A wait handle is a file descriptor that polls readable while signalled.
// Other parts of the layer hand out such handles too (for example the
// registry's change notification), so they can be waited for together.
#pragma once
#include <atomic>
#include <cstdint>
#include <span>

namespace platform {

using WaitHandle = int;
constexpr WaitHandle kNoHandle = -1;

// A manual-reset event: stays signalled until Reset. The event knows whether
// it may be signalled, so that a Reset of an event nobody set costs no call.
class Event {
 public:
  explicit Event(bool initiallySet = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool valid() const { return fd_ >= 0; }
  void Set();
  void Reset();
  bool IsSet() const;
  // False only when the event was not set since the last Reset: a look
  // without a call (a Set on its way may still be missed).
  bool MaybeSet() const { return set_.load(); }
  // Waits until set or the time-out passes (ms; negative = no limit). True when set.
  bool Wait(int timeoutMs) const;
  WaitHandle handle() const { return fd_; }

 private:
  int fd_ = -1;
  // Set after each write, cleared by the Reset that reads: false only while
  // the counter is empty or a Set is on its way to setting it again.
  std::atomic<bool> set_{false};
};

// Waits until one of the handles is signalled or the time-out passes
// (ms; negative = no limit). Returns the index of a signalled handle, -1 on
// time-out, -2 on failure with the last error set. Signals are not consumed.
// Up to kWaitAnyFixed handles cost no allocation.
int WaitAny(std::span<const WaitHandle> handles, int timeoutMs);
constexpr size_t kWaitAnyFixed = 16;

// Sleeps for the given time (ms; negative = for ever).
void SleepMs(int ms);

}  // namespace platform
