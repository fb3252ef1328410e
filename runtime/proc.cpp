// Process notification mailslot: the own mailslot, delivered from its draining
// thread, the delivery gate, waiting for codes and sending them to other processes.
#include "runtime/proc.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/event.h"
#include "platform/mailslot.h"
#include "platform/process.h"
#include "runtime/shm.h"

namespace {

constexpr size_t kMessageSize = 4;

// Process-wide state. The delivery lock guards the gate flag and the call of
// the callback; the gate is a flag with a condition variable so that a stop
// can wake a reader that waits at a closed gate.
struct ProcState {
  std::atomic<bool> started{false};
  std::atomic<ProcCallback> callback{nullptr};
  std::atomic<ProcCallback> trace{nullptr};
  std::recursive_mutex lock;
  std::condition_variable_any gateChanged;
  std::atomic<bool> gateOpen{true};
  std::unique_ptr<platform::Event> notify;
  std::vector<platform::WaitHandle> handles;
  std::unique_ptr<platform::Mailslot> slot;
  std::deque<uint32_t> held;  // codes that arrived while the gate was closed, oldest first
  std::atomic<uint32_t> lastCode{0};
  bool messagePump = false;
  std::atomic<bool> socketTaken{false};  // a waiting thread reads the mailslot itself
  std::atomic<int> waiters{0};           // threads in Proc_Wait
};

// Set on the thread that reads the mailslot in Proc_Wait while it hands codes
// on: such a delivery wakes that thread's own wait through this flag, and the
// notify event is left alone unless another thread waits too.
thread_local bool t_readingInWait = false;
thread_local bool t_deliveredInWait = false;

ProcState& State() {
  static ProcState state;
  return state;
}

uint32_t DecodeLE(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void EncodeLE(uint32_t v, uint8_t* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Calls the callback for one code; the delivery lock is held.
void CallBack(ProcState& s, uint32_t code) {
  s.lastCode = code;
  if (ProcCallback cb = s.callback.load()) cb(code);
}

// After delivery: the main loop is woken, then the trace runs outside the lock.
void AfterDelivery(ProcState& s, uint32_t code) {
  if (t_readingInWait) t_deliveredInWait = true;
  if (s.notify && (!t_readingInWait || s.waiters.load() > 1)) s.notify->Set();
  if (ProcCallback trace = s.trace.load()) trace(code);
}

// Opens or closes the gate under the delivery lock, waking a waiting sender.
// Opening it first delivers, in order, the codes that arrived while it was
// closed.
void SetGate(bool open) {
  ProcState& s = State();
  std::deque<uint32_t> delivered;
  {
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    s.gateOpen = open;
    if (!open) return;
    s.gateChanged.notify_all();
    if (!s.started) return;
    delivered.swap(s.held);
    for (uint32_t code : delivered) CallBack(s, code);
  }
  for (uint32_t code : delivered) AfterDelivery(s, code);
}

// Takes one message on the mailslot's draining thread, as it arrives: only
// messages of exactly four bytes are codes. A code is delivered at once when
// the gate is open; otherwise it is kept in arrival order and delivered when
// the main thread opens the gate. The socket is drained all the while, so
// none is lost, and no callback runs while delivery is held.
void Proc_Receive(const uint8_t* data, size_t n) {
  ProcState& s = State();
  if (n != kMessageSize) return;
  const uint32_t code = DecodeLE(data);
  {
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    if (!s.started) return;
    if (!s.gateOpen) {
      s.held.push_back(code);
      return;
    }
    CallBack(s, code);
  }
  AfterDelivery(s, code);
}

// Writers to other processes' mailslots, kept open per receiver: a code costs
// one send, not a socket, a connect and a close. A writer whose send fails is
// dropped and the receiver opened afresh once.
class NotifyWriters {
 public:
  int Send(uint32_t pid, const uint8_t* message, size_t n) {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = std::find_if(writers_.begin(), writers_.end(), [pid](const auto& w) { return w.first == pid; });
    if (it != writers_.end()) {
      if (Proc_WriteMailslot(it->second.get(), message, static_cast<uint32_t>(n)) == static_cast<int>(n)) return 0;
      writers_.erase(it);
    }
    MailslotHandle slot = Proc_OpenMailslot(Proc_MailslotNameFor(pid, Reg_GetPlatformId()));
    if (!slot) return -1;
    if (Proc_WriteMailslot(slot.get(), message, static_cast<uint32_t>(n)) != static_cast<int>(n)) return -1;
    if (writers_.size() >= kMaxWriters) writers_.erase(writers_.begin());
    writers_.emplace_back(pid, std::move(slot));
    return 0;
  }

 private:
  static constexpr size_t kMaxWriters = 64;
  std::mutex mu_;
  std::vector<std::pair<uint32_t, MailslotHandle>> writers_;  // oldest first
};

NotifyWriters& Writers() {
  static NotifyWriters writers;
  return writers;
}

}  // namespace

ProcCallback Proc_StartMailslot(ProcCallback callback) {
  ProcState& s = State();
  if (s.started) {
    bool wasOpen = s.gateOpen;
    Proc_HoldDelivery(1);
    ProcCallback previous = s.callback.exchange(callback);
    if (wasOpen) Proc_HoldDelivery(0);
    platform::SetLastError(0);
    return previous;
  }
  if (Reg_GetSecurityAttributes() == nullptr) return nullptr;
  const char* name = Proc_MailslotNameFor(platform::ProcessId(), Reg_GetPlatformId());
  auto slot = platform::Mailslot::Create(name, kMessageSize, Proc_Receive);
  if (!slot) return nullptr;
  auto notify = std::make_unique<platform::Event>(false);
  if (!notify->valid()) return nullptr;
  ProcCallback previous = s.callback.exchange(callback);
  s.gateOpen = true;
  s.handles.insert(s.handles.begin(), notify->handle());
  if (s.handles.size() > static_cast<size_t>(PROC_MAX_HANDLES)) s.handles.resize(PROC_MAX_HANDLES);
  s.notify = std::move(notify);
  s.slot = std::move(slot);
  {
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    s.held.clear();
    s.started = true;
  }
  platform::SetLastError(0);
  return previous;
}

// Clears the started flag under the delivery lock, so that no callback runs
// after this, wakes a sender waiting at a closed gate, and closes the
// mailslot, which ends its draining thread before anything it uses goes away.
// No zero message needs to be written to wake a reader; codes still held are
// dropped.
void Proc_StopMailslot() {
  ProcState& s = State();
  if (!s.started) return;
  {
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    s.started = false;
    s.gateChanged.notify_all();
  }
  s.slot->Close();
  s.slot.reset();
  s.held.clear();
  // The notify event goes; handles the caller added stay in the table.
  if (!s.handles.empty()) s.handles.erase(s.handles.begin());
  s.notify.reset();
  s.gateOpen = true;
}

int Proc_IsStarted() { return State().started ? 1 : 0; }

// Waits for the gate, then calls the callback under the delivery lock; the
// gate is tested again under the lock so that a hold that began meanwhile wins.
void Proc_Deliver(uint32_t code) {
  ProcState& s = State();
  if (!s.started) return;
  {
    std::unique_lock<std::recursive_mutex> guard(s.lock);
    s.gateChanged.wait(guard, [&s] { return s.gateOpen.load() || !s.started.load(); });
    if (!s.started) return;
    CallBack(s, code);
  }
  AfterDelivery(s, code);
}

void Proc_SetDeliveryTrace(ProcCallback trace) { State().trace = trace; }

int Proc_HoldDelivery(int hold) {
  if (!State().started) return -1;
  SetGate(hold == 0);
  return 0;
}

void Proc_CloseGate() { State().gateOpen = false; }

// The first thread to wait takes the mailslot's socket over from the draining
// thread for the length of the wait and receives codes itself, which saves a
// wake-up of the draining thread and a hand-over per code. A wake-up that
// brought no code (a message that is none) goes on waiting for the time left.
int Proc_Wait(uint32_t ms) {
  ProcState& s = State();
  using Clock = std::chrono::steady_clock;
  int timeout = ms == 0 ? -1 : static_cast<int>(std::min<uint32_t>(ms, 0x7FFFFFFF));
  if (!s.started && s.handles.empty()) {
    platform::SleepMs(timeout);
    return 0;
  }
  if (s.started) {
    s.notify->Reset();
    SetGate(true);
  }
  // Window messages do not exist here; the pump flag changes nothing.
  std::array<platform::WaitHandle, PROC_MAX_HANDLES + 1> handles;
  size_t n = 0;
  platform::Mailslot* slot = s.started ? s.slot.get() : nullptr;
  const bool reads = slot != nullptr && !s.socketTaken.exchange(true);
  if (reads) {
    handles[n++] = slot->handle();
    slot->SetDraining(false);
  }
  const size_t added = std::min(s.handles.size(), static_cast<size_t>(PROC_MAX_HANDLES));
  std::copy_n(s.handles.begin(), added, handles.begin() + n);
  n += added;
  ++s.waiters;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
  for (;;) {
    int left = timeout;
    if (timeout > 0) {
      auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      left = rest > 0 ? static_cast<int>(rest) : 0;
    }
    const int which = platform::WaitAny(std::span(handles.data(), n), left);
    if (!reads || which != 0) break;
    t_readingInWait = true;
    t_deliveredInWait = false;
    slot->ReceiveWaiting();
    t_readingInWait = false;
    if (t_deliveredInWait || (timeout > 0 && left == 0)) break;
  }
  --s.waiters;
  if (reads) {
    slot->SetDraining(true);
    s.socketTaken = false;
  }
  if (s.notify) s.notify->Reset();
  return 0;
}

int Proc_WaitTicks(uint32_t ticks) {
  uint64_t ms = static_cast<uint64_t>(ticks) * 10;
  return Proc_Wait(static_cast<uint32_t>(std::min<uint64_t>(ms, 0x7FFFFFFF)));
}

int Proc_AddHandle(platform::WaitHandle handle) {
  ProcState& s = State();
  if (s.handles.size() >= static_cast<size_t>(PROC_MAX_HANDLES)) {
    platform::SetLastError(platform::ERR_BAD_SLOT);
    return -1;
  }
  s.handles.push_back(handle);
  return 0;
}

int Proc_RemoveHandle(platform::WaitHandle handle) {
  ProcState& s = State();
  for (auto it = s.handles.begin(); it != s.handles.end(); ++it) {
    if (*it == handle && !(s.notify && it == s.handles.begin())) {
      s.handles.erase(it);
      return 0;
    }
  }
  platform::SetLastError(platform::ERR_INVALID_HANDLE);
  return -1;
}

void Proc_EnableMessages() { State().messagePump = true; }

uint32_t Proc_LastCode() { return State().lastCode; }
void Proc_ClearLastCode() { State().lastCode = 0; }

int Proc_Send(uint32_t pid, uint32_t code) {
  if (pid == platform::ProcessId()) {
    Proc_Deliver(code);
    return 0;
  }
  uint8_t message[kMessageSize];
  EncodeLE(code, message);
  return Writers().Send(pid, message, sizeof message);
}

const char* Proc_MailslotNameFor(uint32_t pid, int platformId) {
  thread_local char name[32];
  if (platformId == 1)
    std::snprintf(name, sizeof name, "process\\%X", pid);
  else
    std::snprintf(name, sizeof name, "qn_%u.slt", pid);
  return name;
}

const char* Proc_MailslotPath(const char* name) {
  thread_local std::string path;
  path = std::string("\\\\.\\mailslot\\") + (name ? name : "");
  return path.c_str();
}

MailslotHandle Proc_OpenMailslot(const char* name) {
  if (name == nullptr) {
    platform::SetLastError(platform::ERR_INVALID_PARAMETER);
    return nullptr;
  }
  return platform::MailslotWriter::Open(Proc_MailslotPath(name));
}

int Proc_WriteMailslot(platform::MailslotWriter* handle, const void* data, uint32_t n) {
  if (handle == nullptr) {
    platform::SetLastError(platform::ERR_INVALID_HANDLE);
    return -1;
  }
  int sent = handle->Write(data, n);
  if (sent < 0) return -1;
  if (static_cast<uint32_t>(sent) != n) {
    platform::SetLastError(platform::ERR_MORE_DATA);
    return -1;
  }
  return static_cast<int>(n);
}
