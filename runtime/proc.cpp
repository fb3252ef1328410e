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
// Codes held while the gate is closed that need no allocation; a longer
// burst grows the store once.
constexpr size_t kHeldRoom = 256;
// Held codes handed on per take of the delivery lock when the gate opens.
constexpr size_t kDeliverChunk = 32;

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
  // Codes that arrived while the gate was closed, or while earlier ones still
  // waited to be handed on: held[heldFirst..] in arrival order.
  std::vector<uint32_t> held;
  size_t heldFirst = 0;
  std::atomic<uint32_t> lastCode{0};
  bool messagePump = false;
  std::atomic<bool> socketTaken{false};  // a waiting thread reads the mailslot itself
  std::atomic<bool> blockedReader{false};  // ... and waits in the receive itself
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

// After delivery: the main loop is woken, then the trace runs outside the
// lock. A waiter that waits in the receive itself is woken through the
// mailslot: the event is set before the waiter's mark is looked at, and the
// waiter marks itself before it looks at the event, so one sees the other.
void AfterDelivery(ProcState& s, uint32_t code) {
  if (t_readingInWait) t_deliveredInWait = true;
  if (s.notify && (!t_readingInWait || s.waiters.load() > 1)) {
    s.notify->Set();
    if (s.blockedReader.load()) s.slot->Wake();
  }
  if (ProcCallback trace = s.trace.load()) trace(code);
}

bool HeldEmpty(const ProcState& s) { return s.heldFirst == s.held.size(); }

// Keeps a code for later; the delivery lock is held.
void Hold(ProcState& s, uint32_t code) {
  if (HeldEmpty(s)) {
    s.held.clear();
    s.heldFirst = 0;
  }
  s.held.push_back(code);
}

// Opens or closes the gate under the delivery lock, waking a waiting sender.
// Opening it first delivers, in order, the codes that arrived while it was
// closed: a chunk at a time under the lock, each chunk's traces after it.
// Codes that arrive meanwhile queue behind them (Proc_Receive), so none
// overtakes another; the store keeps its room, so this allocates nothing.
void SetGate(bool open) {
  ProcState& s = State();
  {
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    s.gateOpen = open;
    if (!open) return;
    s.gateChanged.notify_all();
  }
  for (;;) {
    std::array<uint32_t, kDeliverChunk> chunk;
    size_t n = 0;
    {
      std::lock_guard<std::recursive_mutex> guard(s.lock);
      // A hold that began meanwhile keeps the rest.
      if (!s.started || !s.gateOpen || HeldEmpty(s)) return;
      n = std::min(kDeliverChunk, s.held.size() - s.heldFirst);
      std::copy_n(s.held.begin() + static_cast<std::ptrdiff_t>(s.heldFirst), n, chunk.begin());
      s.heldFirst += n;
      for (size_t i = 0; i < n; ++i) CallBack(s, chunk[i]);
    }
    for (size_t i = 0; i < n; ++i) AfterDelivery(s, chunk[i]);
  }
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
    if (!s.gateOpen || !HeldEmpty(s)) {
      Hold(s, code);
      return;
    }
    CallBack(s, code);
  }
  AfterDelivery(s, code);
}

// Writers to other processes' mailslots, kept per receiver: a code costs one
// send, not a socket, a connect and a close. A receiver whose mailslot is
// missing keeps its writer too, which connects again at each code (the
// writer reconnects by itself when its receiver restarted), so that a peer
// that is gone costs a failed connect and no allocation per code.
class NotifyWriters {
 public:
  NotifyWriters() { writers_.reserve(kMaxWriters); }

  int Send(uint32_t pid, const uint8_t* message, size_t n) {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = std::find_if(writers_.begin(), writers_.end(), [pid](const auto& w) { return w.first == pid; });
    if (it == writers_.end()) {
      MailslotHandle slot =
          platform::MailslotWriter::Prepare(Proc_MailslotPath(Proc_MailslotNameFor(pid, Reg_GetPlatformId())));
      if (!slot) return -1;
      if (writers_.size() >= kMaxWriters) writers_.erase(writers_.begin());
      writers_.emplace_back(pid, std::move(slot));
      it = writers_.end() - 1;
    }
    return Proc_WriteMailslot(it->second.get(), message, static_cast<uint32_t>(n)) == static_cast<int>(n) ? 0 : -1;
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
    s.held.reserve(kHeldRoom);
    s.heldFirst = 0;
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
  s.heldFirst = 0;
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
// A wait without limit with no handle added waits in the receive itself (the
// scanner's wait for its next request): one call per code, not a poll and a
// receive; a delivery on another thread ends it through the mailslot.
int Proc_Wait(uint32_t ms) {
  ProcState& s = State();
  using Clock = std::chrono::steady_clock;
  int timeout = ms == 0 ? -1 : static_cast<int>(std::min<uint32_t>(ms, 0x7FFFFFFF));
  if (!s.started && s.handles.empty()) {
    platform::SleepMs(timeout);
    return 0;
  }
  // The socket is taken before the gate opens: the codes held meanwhile are
  // then handed on here, and every later one is read by this thread.
  if (s.started) s.notify->Reset();
  // Window messages do not exist here; the pump flag changes nothing.
  std::array<platform::WaitHandle, PROC_MAX_HANDLES + 1> handles;
  size_t n = 0;
  platform::Mailslot* slot = s.started ? s.slot.get() : nullptr;
  const bool reads = slot != nullptr && !s.socketTaken.exchange(true);
  if (reads) {
    handles[n++] = slot->handle();
    slot->SetDraining(false);
  }
  if (s.started) SetGate(true);
  const size_t added = std::min(s.handles.size(), static_cast<size_t>(PROC_MAX_HANDLES));
  std::copy_n(s.handles.begin(), added, handles.begin() + n);
  n += added;
  ++s.waiters;
  const bool blocking = reads && timeout < 0 && s.handles.size() == 1 && slot->CanWake();
  const Clock::time_point deadline =
      timeout > 0 ? Clock::now() + std::chrono::milliseconds(timeout) : Clock::time_point{};
  while (blocking) {
    s.blockedReader = true;
    if (s.notify->MaybeSet()) {
      s.blockedReader = false;
      break;
    }
    t_readingInWait = true;
    t_deliveredInWait = false;
    slot->ReceiveBlocking();
    t_readingInWait = false;
    s.blockedReader = false;
    if (t_deliveredInWait) break;
  }
  while (!blocking) {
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

// The buffer keeps its room from call to call.
const char* Proc_MailslotPath(const char* name) {
  thread_local std::string path;
  path.assign("\\\\.\\mailslot\\");
  path.append(name ? name : "");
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
