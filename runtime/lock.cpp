// Block locks and change notification.
//
// Lock ownership, waiters and one-shot notifications live in the block: the
// lock header at 108 and the waiter and notify tables after the user data.
// Every table access is bounds-checked against the mapping, because a block
// is input from other processes. Table records may be unaligned and are read
// and written with memcpy.
#include "runtime/lock.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/error.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "runtime/proc.h"

namespace {

constexpr uint32_t kBadArgument = 22;
constexpr int kNtWaiter16Bytes = LOCK_WAITER_SLOTS * 6;    // 60
constexpr int kNtNotify16Bytes = LOCK_NOTIFY_ENTRIES * 4;  // 128
constexpr int kNtTableBytes = 524;  // 60 + 80 + 128 + 256
constexpr int k9xTableBytes = 336;  // 80 + 256
constexpr int32_t kMaxUserLength = 0x7FFFFFFF - 1024;

// The mutexes this process opened or created; they live as long as the
// process, the open-block registry holds non-owning pointers to them.
std::mutex gOwnedLock;
std::vector<std::unique_ptr<platform::NamedMutex>> gOwned;

uint32_t OwnPid() { return platform::ProcessId(); }

uint16_t Get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
int32_t Get32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void Put32(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }

// One waiter slot or notify entry of either width, addressed in the block.
struct Entry {
  uint8_t* p = nullptr;
  bool wide = false;

  uint32_t pid() const { return wide ? static_cast<uint32_t>(Get32(p)) : Get16(p); }
  void setPid(uint32_t pid) {
    if (wide) Put32(p, static_cast<int32_t>(pid)); else Put16(p, static_cast<uint16_t>(pid));
  }
  // Waiter fields.
  uint16_t blocked() const { return Get16(p + (wide ? 4 : 2)); }
  void setBlocked(uint16_t v) { Put16(p + (wide ? 4 : 2), v); }
  uint16_t pending() const { return Get16(p + (wide ? 6 : 4)); }
  void setPending(uint16_t v) { Put16(p + (wide ? 6 : 4), v); }
  // Notify fields.
  int16_t value() const { return static_cast<int16_t>(Get16(p + (wide ? 4 : 2))); }
  void setValue(int16_t v) { Put16(p + (wide ? 4 : 2), static_cast<uint16_t>(v)); }
  void clearNotify() { std::memset(p, 0, wide ? 8 : 4); }
  void clearWaiter() { std::memset(p, 0, wide ? 8 : 6); }

  // The process named by the entry is this one. A 16-bit entry can name only
  // a process whose id fits in 16 bits.
  bool isOwn(uint32_t own) const { return wide ? pid() == own : (own <= 0xFFFF && pid() == own); }
};

// Where the tables of a block are, validated against its mapping.
struct Tables {
  bool nt = true;
  uint8_t* waiter16 = nullptr;  // NT: 10 slots of 6 bytes
  uint8_t* waiter32 = nullptr;  // 10 slots of 8 bytes, or nullptr
  uint8_t* notify16 = nullptr;  // NT: 32 entries of 4 bytes
  uint8_t* notify32 = nullptr;  // n entries of 8 bytes, or nullptr
  int notify32Count = 0;

  bool wideWaiters() const { return waiter32 != nullptr; }
  // Waiter slot 1 to 10 of the table in use.
  Entry waiter(int slot) const {
    return wideWaiters() ? Entry{waiter32 + (slot - 1) * 8, true} : Entry{waiter16 + (slot - 1) * 6, false};
  }
  // The notify table that signals use.
  int notifyCount() const { return notify32 != nullptr ? notify32Count : LOCK_NOTIFY_ENTRIES; }
  Entry notify(int i) const {
    return notify32 != nullptr ? Entry{notify32 + i * 8, true} : Entry{notify16 + i * 4, false};
  }
};

size_t BlockLength(const SharedBlock* block) {
  size_t length = Shm_MappedLength(block);
  return length != 0 ? length : static_cast<size_t>(block->size) + BLOCK_HEADER_SIZE;
}

// Refuses a missing block or one whose magic is wrong, with error number 0.
bool CheckBlock(const SharedBlock* block) {
  if (block == nullptr || block->magic != BLOCK_MAGIC || BlockLength(block) < static_cast<size_t>(BLOCK_DATA_OFFSET)) {
    platform::SetLastError(0);
    return false;
  }
  return true;
}

// Locates the tables. A block whose offsets put the tables outside the mapping
// is damaged (error number 0). On the NT family a block without room for the
// 32-bit tables is served through the 16-bit tables alone.
bool FindTables(SharedBlock* block, Tables* t) {
  auto* base = reinterpret_cast<uint8_t*>(block);
  const LockHeader* h = Lock_Header(block);
  const int64_t length = static_cast<int64_t>(BlockLength(block));
  const int64_t wo = h->waiterOffset;
  const int64_t no = h->notifyOffset;
  t->nt = Reg_GetPlatformId() != 1;
  if (!t->nt) {
    if (wo < BLOCK_DATA_OFFSET || no < wo + 80 || no + 256 > length) {
      platform::SetLastError(0);
      return false;
    }
    t->waiter32 = base + wo;
    t->notify32 = base + no;
    t->notify32Count = LOCK_NOTIFY_ENTRIES;
    return true;
  }
  if (wo < BLOCK_DATA_OFFSET || no < wo + kNtWaiter16Bytes || no + kNtNotify16Bytes > length) {
    platform::SetLastError(0);
    return false;
  }
  t->waiter16 = base + wo;
  t->notify16 = base + no;
  const int64_t w = (no - wo - kNtWaiter16Bytes) / 8;
  const int64_t user = h->userLength;
  int64_t n = (static_cast<int64_t>(block->size) - 8 * w - user - (user % 2) - 208) / 8;
  n = std::min(n, (length - no - kNtNotify16Bytes) / 8);  // never past the mapping
  if (w >= LOCK_WAITER_SLOTS && n > 0) {
    t->waiter32 = base + wo + kNtWaiter16Bytes;
    t->notify32 = base + no + kNtNotify16Bytes;
    t->notify32Count = static_cast<int>(std::min<int64_t>(n, 0x7FFFFFFF));
  }
  return true;
}

// The block's registered mutex, opening and registering it on first use.
platform::NamedMutex* BlockMutex(SharedBlock* block) {
  if (platform::NamedMutex* m = Shm_RegistryGetMutex(block)) return m;
  if (::strnlen(block->name, sizeof block->name) >= sizeof block->name) {
    platform::SetLastError(0);
    return nullptr;
  }
  const char* name = Lock_MutexName(block->name);
  if (name == nullptr) return nullptr;
  std::unique_ptr<platform::NamedMutex> m = platform::NamedMutex::Open(name);
  if (m == nullptr) return nullptr;
  if (Shm_RegistrySetMutex(block, m.get()) != 0) return nullptr;
  std::lock_guard<std::mutex> g(gOwnedLock);
  gOwned.push_back(std::move(m));
  return gOwned.back().get();
}

// Takes the lock for one of the table operations and finds the tables.
struct Locked {
  SharedBlock* block;
  bool held = false;
  explicit Locked(SharedBlock* b) : block(b), held(Lock_Acquire(b) == 0) {}
  ~Locked() {
    if (held) {
      uint32_t saved = platform::GetLastError();
      Lock_Release(block);
      platform::SetLastError(saved);
    }
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

// Holds the block's lock and knows where its tables are; ok when both.
struct Session : Locked {
  Tables t;
  bool ok;
  explicit Session(SharedBlock* b) : Locked(b), ok(held && FindTables(b, &t)) {}
};

// A block that passes CheckBlock and a slot from lowest to 10; otherwise the
// given error number.
bool CheckSlot(const SharedBlock* block, int slot, int lowest, uint32_t error) {
  if (!CheckBlock(block)) return false;
  if (slot < lowest || slot > LOCK_WAITER_SLOTS) {
    platform::SetLastError(error);
    return false;
  }
  return true;
}

void LowerUpdateCount(SharedBlock* block) {
  LockHeader* h = Lock_Header(block);
  if (h->updateCount > 0) --h->updateCount;
}

// Lock_Notify and Lock_NotifyOthers.
int Notify(SharedBlock* block, int slot, bool others) {
  if (!CheckSlot(block, slot, 0, platform::ERR_BAD_SLOT)) return -1;
  Session session(block);
  if (!session.ok) return -1;
  const Tables& t = session.t;
  const uint32_t own = OwnPid();
  const int first = slot == 0 ? 1 : slot;
  const int last = slot == 0 ? LOCK_WAITER_SLOTS : slot;
  for (int s = first; s <= last; ++s) {
    Entry w = t.waiter(s);
    if (others && (w.pid() == 0 || w.isOwn(own))) continue;
    if (w.blocked() != 0) {
      Proc_Send(w.pid(), NOTIFY_CHANGED);  // a receiver that is gone fails silently
    } else if (w.pending() < 0xFFFF) {
      w.setPending(static_cast<uint16_t>(w.pending() + 1));
    }
  }
  if (slot == 0) {
    for (int i = 0; i < t.notifyCount(); ++i) {
      Entry e = t.notify(i);
      const uint32_t pid = e.pid();
      if (pid == 0 || (others && e.isOwn(own))) continue;
      const int16_t value = e.value();
      Proc_Send(pid, static_cast<uint32_t>(static_cast<int32_t>(value)));
      e.clearNotify();
      if (e.wide && t.notify16 != nullptr) {
        // The registration's 16-bit copy is used up with it.
        for (int j = 0; j < LOCK_NOTIFY_ENTRIES; ++j) {
          Entry m{t.notify16 + j * 4, false};
          if (pid <= 0xFFFF && m.pid() == pid && m.value() == value) {
            m.clearNotify();
            break;
          }
        }
      }
    }
  }
  LowerUpdateCount(block);
  return 0;
}

// Lock_WaitSlot and Lock_WaitForUpdate. The slot is tested and marked blocked
// under the lock, with mailslot delivery held from before the mark until the
// wait has begun: a signal sent between the mark and the wait stays queued at
// the delivery gate and ends the wait. No wake-up is lost.
int WaitOnSlot(SharedBlock* block, int slot, bool onlyWhenUpdated) {
  {
    Session session(block);
    if (!session.held) return -1;
    if (onlyWhenUpdated && Lock_Header(block)->updateCount == 0) return 0;
    if (!session.ok) return -1;
    const Tables& t = session.t;
    const uint32_t own = OwnPid();
    Entry w = t.waiter(slot);
    if ((w.pid() != 0 && !w.isOwn(own)) || (!w.wide && own > 0xFFFF)) {
      platform::SetLastError(platform::ERR_BAD_SLOT);
      return -1;
    }
    // Without a started mailslot no signal could ever end the wait; the slot
    // is then left as it was.
    if (w.pending() == 0 && Proc_IsStarted() == 0) {
      platform::SetLastError(platform::ERR_INVALID_HANDLE);
      return -1;
    }
    w.setPid(own);
    if (w.pending() > 0) {
      w.setPending(static_cast<uint16_t>(w.pending() - 1));
      return 0;
    }
    if (Proc_HoldDelivery(1) != 0) {
      platform::SetLastError(platform::ERR_INVALID_HANDLE);
      return -1;
    }
    w.setBlocked(1);
  }
  Proc_WaitTicks(0);
  Session session(block);
  if (session.ok) {
    Entry w = session.t.waiter(slot);
    if (w.isOwn(OwnPid())) w.setBlocked(0);
  }
  return 0;
}

// Copies between the caller and the user data (toCaller: read); the range
// check is done in 64 bits so that no offset or length can wrap.
int CopyData(SharedBlock* block, void* caller, int32_t length, int32_t offset, bool toCaller) {
  if (!CheckBlock(block)) return -1;
  if (length < 0 || offset < 0 || static_cast<int64_t>(offset) + length > Lock_Header(block)->userLength ||
      static_cast<int64_t>(offset) + length > static_cast<int64_t>(Shm_UserLength(block))) {
    platform::SetLastError(platform::ERR_BAD_SLOT);
    return -1;
  }
  if (length == 0) return 0;
  if (caller == nullptr) {
    platform::SetLastError(kBadArgument);
    return -1;
  }
  Locked lock(block);
  if (!lock.held) return -1;
  uint8_t* data = reinterpret_cast<uint8_t*>(block) + BLOCK_DATA_OFFSET + offset;
  if (toCaller) std::memcpy(caller, data, static_cast<size_t>(length));
  else std::memcpy(data, caller, static_cast<size_t>(length));
  return 0;
}

}  // namespace

LockHeader* Lock_Header(SharedBlock* block) {
  return reinterpret_cast<LockHeader*>(reinterpret_cast<uint8_t*>(block) + LOCK_HEADER_OFFSET);
}

namespace {

std::atomic<bool (*)()> gKeepWaiting{nullptr};
constexpr int kWaitSliceMs = 50;

// Takes the mutex: without limit, or in slices while the wait check allows.
platform::NamedMutex::Take TakeMutex(platform::NamedMutex* m) {
  bool (*keepWaiting)() = gKeepWaiting.load();
  if (keepWaiting == nullptr) return m->Lock();
  int grace = LOCK_STOP_GRACE_MS;
  for (;;) {
    const bool stopping = !keepWaiting();
    const int slice = stopping ? std::min(kWaitSliceMs, grace) : kWaitSliceMs;
    platform::NamedMutex::Take take = m->LockFor(slice);
    if (take != platform::NamedMutex::Take::TimedOut) return take;
    if (stopping && (grace -= slice) <= 0) {
      platform::SetLastError(platform::ERR_TIMEOUT);
      return platform::NamedMutex::Take::Failed;
    }
  }
}

}  // namespace

void Lock_SetWaitCheck(bool (*keepWaiting)()) { gKeepWaiting = keepWaiting; }

// Takes the mutex and records the lock. A take by the thread that already
// holds the mutex is a nested lock; any other take (also one after an owner
// died, whose bookkeeping is stale) starts at depth 1 with this process.
int Lock_Acquire(SharedBlock* block, bool* abandoned) {
  if (abandoned != nullptr) *abandoned = false;
  if (!CheckBlock(block)) return -1;
  platform::NamedMutex* m = BlockMutex(block);
  if (m == nullptr) return -1;
  platform::NamedMutex::Take take = TakeMutex(m);
  if (take == platform::NamedMutex::Take::Failed) return -1;
  if (abandoned != nullptr) *abandoned = take == platform::NamedMutex::Take::Abandoned;
  LockHeader* h = Lock_Header(block);
  const uint16_t own16 = static_cast<uint16_t>(OwnPid());
  if (take == platform::NamedMutex::Take::Taken && m->Depth() > 1 && h->ownerPid == own16) {
    ++h->lockDepth;
  } else {
    h->ownerPid = own16;
    h->lockDepth = 1;
  }
  return 0;
}

// Releases one level. A thread that does not hold the lock changes nothing.
int Lock_Release(SharedBlock* block) {
  if (!CheckBlock(block)) return -1;
  platform::NamedMutex* m = Shm_RegistryGetMutex(block);
  if (m == nullptr || !m->HeldByThisThread()) {
    platform::SetLastError(platform::ERR_NOT_OWNER);
    return -1;
  }
  LockHeader* h = Lock_Header(block);
  if (h->ownerPid == static_cast<uint16_t>(OwnPid())) {
    if (--h->lockDepth <= 0) {
      h->lockDepth = 0;
      h->ownerPid = 0;
    }
  }
  return m->Unlock() ? 0 : -1;
}

// Takes the block's mutex without bookkeeping; an abandoned mutex counts as taken.
int Lock_OpenMutex(SharedBlock* block) {
  if (!CheckBlock(block)) return -1;
  platform::NamedMutex* m = BlockMutex(block);
  if (m == nullptr) return -1;
  return TakeMutex(m) == platform::NamedMutex::Take::Failed ? -1 : 0;
}

// Releases the block's registered mutex.
int Lock_ReleaseMutex(SharedBlock* block) {
  if (!CheckBlock(block)) return -1;
  platform::NamedMutex* m = Shm_RegistryGetMutex(block);
  if (m == nullptr) {
    platform::SetLastError(platform::ERR_INVALID_HANDLE);
    return -1;
  }
  return m->Unlock() ? 0 : -1;
}

// "Global\" + name + ".mut"; nullptr (error number 0) for a name of 32
// characters or more.
const char* Lock_MutexName(const char* name) {
  thread_local char buffer[50];
  if (name == nullptr || ::strnlen(name, BLOCK_NAME_MAX + 1) > static_cast<size_t>(BLOCK_NAME_MAX)) {
    platform::SetLastError(0);
    return nullptr;
  }
  std::snprintf(buffer, sizeof buffer, "Global\\%s.mut", name);
  return buffer;
}

// Creates a lockable block and its mutex, as the server does: user data padded
// to an even length (NT family) or a multiple of 4 (9x family), then the
// waiter and notify tables of the family.
SharedBlock* Lock_Create(const char* name, int32_t userLength) {
  if (name == nullptr || ::strnlen(name, BLOCK_NAME_MAX + 1) > static_cast<size_t>(BLOCK_NAME_MAX)) {
    platform::SetLastError(0);
    return nullptr;
  }
  if (userLength < 0 || userLength > kMaxUserLength) {
    platform::SetLastError(kBadArgument);
    return nullptr;
  }
  if (SharedBlock* existing = Shm_Open(name)) return existing;
  const bool nt = Reg_GetPlatformId() != 1;
  const int32_t padded = nt ? (userLength + 1) & ~1 : (userLength + 3) & ~3;
  const uint32_t payload = static_cast<uint32_t>(20 + padded + (nt ? kNtTableBytes : k9xTableBytes));
  const std::string mutexName = Lock_MutexName(name);
  std::unique_ptr<platform::NamedMutex> m = platform::NamedMutex::Open(mutexName);
  const bool created = m == nullptr;
  if (created) m = platform::NamedMutex::Create(mutexName);
  if (m == nullptr) return nullptr;
  SharedBlock* block = Shm_Create(name, payload);
  if (block == nullptr) {
    uint32_t code = platform::GetLastError();
    m.reset();
    if (created) platform::NamedMutex::Unlink(mutexName);
    platform::SetLastError(code);
    return nullptr;
  }
  LockHeader* h = Lock_Header(block);
  h->userLength = userLength;
  h->waiterOffset = BLOCK_DATA_OFFSET + padded;
  h->notifyOffset = h->waiterOffset + (nt ? kNtWaiter16Bytes + 80 : 80);
  if (Shm_RegistrySetMutex(block, m.get()) != 0) return nullptr;
  std::lock_guard<std::mutex> g(gOwnedLock);
  gOwned.push_back(std::move(m));
  return block;
}

// Announces an update that waiters should see as one.
int Lock_BeginUpdate(SharedBlock* block) {
  if (!CheckBlock(block)) return -1;
  Locked lock(block);
  if (!lock.held) return -1;
  LockHeader* h = Lock_Header(block);
  if (h->updateCount < 0xFFFF) ++h->updateCount;
  return 0;
}

// Signals slot 1-10, or every slot and the notify entries for slot 0.
int Lock_Notify(SharedBlock* block, int slot) { return Notify(block, slot, false); }

// As Lock_Notify, but the caller does not signal itself.
int Lock_NotifyOthers(SharedBlock* block, int slot) { return Notify(block, slot, true); }

// Claims a slot for this process, or clears every slot (slot 0). Lowers the
// update count like a signal.
int Lock_ClaimSlot(SharedBlock* block, int slot) {
  if (!CheckSlot(block, slot, 0, platform::ERR_BAD_SLOT)) return -1;
  Session session(block);
  if (!session.ok) return -1;
  const Tables& t = session.t;
  int result = LOCK_WAITER_SLOTS;
  if (slot == 0) {
    for (int s = 1; s <= LOCK_WAITER_SLOTS; ++s) {
      if (t.waiter16 != nullptr) Entry{t.waiter16 + (s - 1) * 6, false}.clearWaiter();
      if (t.waiter32 != nullptr) Entry{t.waiter32 + (s - 1) * 8, true}.clearWaiter();
    }
  } else {
    const uint32_t own = OwnPid();
    Entry w = t.waiter(slot);
    if (!w.wide && own > 0xFFFF) {  // a 16-bit slot cannot name this process
      platform::SetLastError(platform::ERR_BAD_SLOT);
      return -1;
    }
    result = static_cast<int>(w.pid());
    w.clearWaiter();
    w.setPid(own);
  }
  LowerUpdateCount(block);
  return result;
}

// Waits on a slot for a signal.
int Lock_WaitSlot(SharedBlock* block, int slot) {
  if (!CheckSlot(block, slot, 1, 0)) return -1;
  return WaitOnSlot(block, slot, false);
}

// Waits on a slot only when an update has been announced.
int Lock_WaitForUpdate(SharedBlock* block, int slot) {
  if (!CheckSlot(block, slot, 1, platform::ERR_BAD_SLOT)) return -1;
  return WaitOnSlot(block, slot, true);
}

// Registers a one-shot value. It must fit the entries' 16-bit field: a value
// outside that range is refused rather than cut into another code.
int Lock_RegisterNotify(SharedBlock* block, int32_t value) {
  if (!CheckBlock(block)) return -1;
  if (value < INT16_MIN || value > INT16_MAX) {
    platform::SetLastError(kBadArgument);
    return -1;
  }
  Session session(block);
  if (!session.ok) return -1;
  const Tables& t = session.t;
  const uint32_t own = OwnPid();
  // Own entry, else the first free one, of a table; -1 when neither.
  auto place = [own](uint8_t* table, int count, bool wide) {
    int free = -1;
    for (int i = 0; i < count; ++i) {
      Entry e{table + i * (wide ? 8 : 4), wide};
      if (e.isOwn(own)) return i;
      if (free < 0 && e.pid() == 0) free = i;
    }
    return free;
  };
  const int16_t v = static_cast<int16_t>(value);
  if (t.notify32 != nullptr) {
    int i = place(t.notify32, t.notify32Count, true);
    if (i < 0) {
      platform::SetLastError(platform::ERR_BAD_SLOT);
      return -1;
    }
    Entry e{t.notify32 + i * 8, true};
    e.setPid(own);
    e.setValue(v);
    // The 16-bit copy, kept for readers of the older table; only a process
    // id that fits in it is written there.
    if (t.notify16 != nullptr && own <= 0xFFFF) {
      int j = place(t.notify16, LOCK_NOTIFY_ENTRIES, false);
      if (j >= 0) {
        Entry m{t.notify16 + j * 4, false};
        m.setPid(own);
        m.setValue(v);
      }
    }
    return 0;
  }
  int i = own <= 0xFFFF ? place(t.notify16, LOCK_NOTIFY_ENTRIES, false) : -1;
  if (i < 0) {
    platform::SetLastError(platform::ERR_BAD_SLOT);
    return -1;
  }
  Entry e{t.notify16 + i * 4, false};
  e.setPid(own);
  e.setValue(v);
  return 0;
}

// Frees this process's notify entries in every table.
int Lock_UnregisterNotify(SharedBlock* block) {
  if (!CheckBlock(block)) return -1;
  Session session(block);
  if (!session.ok) return -1;
  const Tables& t = session.t;
  const uint32_t own = OwnPid();
  int freed = 0;
  for (int i = 0; t.notify32 != nullptr && i < t.notify32Count; ++i) {
    Entry e{t.notify32 + i * 8, true};
    if (e.isOwn(own)) e.clearNotify(), ++freed;
  }
  for (int i = 0; t.notify16 != nullptr && i < LOCK_NOTIFY_ENTRIES; ++i) {
    Entry e{t.notify16 + i * 4, false};
    if (e.isOwn(own)) e.clearNotify(), ++freed;
  }
  if (freed == 0) {
    platform::SetLastError(platform::ERR_BAD_SLOT);
    return -1;
  }
  return 0;
}

int Lock_ReadData(SharedBlock* block, void* destination, int32_t length, int32_t offset) {
  return CopyData(block, destination, length, offset, true);
}

int Lock_WriteData(SharedBlock* block, const void* source, int32_t length, int32_t offset) {
  return CopyData(block, const_cast<void*>(source), length, offset, false);
}
