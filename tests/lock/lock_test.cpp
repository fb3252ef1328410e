// Block locks, waiter slots and notifications, with real peer processes and
// real mailslots.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "lock/test_blocks.h"
#include "platform/error.h"
#include "platform/mailslot.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "runtime/lock.h"
#include "runtime/proc.h"

namespace {

using testblocks::Peer;
using testblocks::WaitFor;

uint8_t* Base(SharedBlock* b) { return reinterpret_cast<uint8_t*>(b); }

template <typename T>
T Get(SharedBlock* b, int64_t offset) {
  T v;
  std::memcpy(&v, Base(b) + offset, sizeof v);
  return v;
}
template <typename T>
void Put(SharedBlock* b, int64_t offset, T v) {
  std::memcpy(Base(b) + offset, &v, sizeof v);
}

// Offsets of the 32-bit tables of an NT-family block.
int64_t Waiter32(SharedBlock* b, int slot) { return Lock_Header(b)->waiterOffset + 60 + (slot - 1) * 8; }
int64_t Notify32(SharedBlock* b, int i) { return Lock_Header(b)->notifyOffset + 128 + i * 8; }
int64_t Waiter16(SharedBlock* b, int slot) { return Lock_Header(b)->waiterOffset + (slot - 1) * 6; }
int64_t Notify16(SharedBlock* b, int i) { return Lock_Header(b)->notifyOffset + i * 4; }

uint16_t Pending32(SharedBlock* b, int slot) { return Get<uint16_t>(b, Waiter32(b, slot) + 6); }

uint16_t Own16() { return static_cast<uint16_t>(platform::ProcessId()); }

// Codes delivered to this process's mailslot.
std::mutex gCodesLock;
std::vector<uint32_t> gCodes;
void Record(uint32_t code) {
  std::lock_guard<std::mutex> g(gCodesLock);
  gCodes.push_back(code);
}
std::vector<uint32_t> Codes() {
  std::lock_guard<std::mutex> g(gCodesLock);
  return gCodes;
}
bool HasCode(uint32_t code) {
  for (uint32_t c : Codes())
    if (c == code) return true;
  return false;
}

// This process's own mailslot for one test.
struct OwnMailslot {
  OwnMailslot() {
    {
      std::lock_guard<std::mutex> g(gCodesLock);
      gCodes.clear();
    }
    Proc_StartMailslot(Record);
  }
  ~OwnMailslot() { Proc_StopMailslot(); }
};

// A receiver standing for a process id that this test cannot own.
std::unique_ptr<platform::Mailslot> Receiver(uint32_t pid) {
  return platform::Mailslot::Create("qn_" + std::to_string(pid) + ".slt", 4);
}
uint32_t ReadCode(platform::Mailslot& m, int timeoutMs) {
  std::vector<uint8_t> msg;
  if (!m.Read(msg, timeoutMs) || msg.size() != 4) return UINT32_MAX;
  uint32_t code;
  std::memcpy(&code, msg.data(), 4);
  return code;
}

TEST(LockCreate, GeometryOfTheTables) {
  testblocks::World world;
  struct Case {
    int32_t len;
    uint32_t size;
    int32_t waiterOffset, notifyOffset;
  } cases[] = {{5, 550, 134, 274}, {0, 544, 128, 268}, {16, 560, 144, 284}, {7, 552, 136, 276}};
  for (const Case& k : cases) {
    std::string name = "qn_g" + std::to_string(k.len);
    SharedBlock* b = Lock_Create(name.c_str(), k.len);
    ASSERT_NE(b, nullptr) << k.len;
    const LockHeader* h = Lock_Header(b);
    EXPECT_EQ(b->magic, BLOCK_MAGIC);
    EXPECT_EQ(b->size, k.size) << k.len;
    EXPECT_EQ(h->userLength, k.len);
    EXPECT_EQ(h->waiterOffset, k.waiterOffset) << k.len;
    EXPECT_EQ(h->notifyOffset, k.notifyOffset) << k.len;
    EXPECT_EQ(h->ownerPid, 0);
    // The tables end exactly at the end of the block: 10 + 32 entries of each width.
    EXPECT_EQ(h->notifyOffset + 128 + 256, static_cast<int32_t>(b->size) + BLOCK_HEADER_SIZE);
    EXPECT_EQ(Lock_Create(name.c_str(), k.len), b);  // the existing block
  }
  EXPECT_EQ(Lock_Create(std::string(31, 'n').c_str(), 4) != nullptr, true);
  errno = 5;
  EXPECT_EQ(Lock_Create(std::string(32, 'n').c_str(), 4), nullptr);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(Lock_Create("qn_neg", -1), nullptr);
  EXPECT_STREQ(Lock_MutexName("qn_device"), "Global\\qn_device.mut");
  EXPECT_NE(platform::NamedMutex::Open(Lock_MutexName("qn_g5")), nullptr);  // created with it
}

TEST(LockCreate, NineXFamilyLayoutInAPeer) {
  testblocks::World world;
  ::setenv("KANDOR_PLATFORM_FAMILY", "1", 1);
  Peer peer({"create", "qn_9x", "5"});
  ::unsetenv("KANDOR_PLATFORM_FAMILY");
  // Padded to 8, payload 20 + 8 + 336, tables at 136 and 136 + 80.
  EXPECT_EQ(peer.ReadLine(), "364 5 136 216");
  EXPECT_EQ(peer.Wait(), 0);
}

TEST(LockAcquire, RecursionDepthPerProcess) {
  testblocks::World world;
  SharedBlock* b = Lock_Create("qn_rec", 8);
  ASSERT_NE(b, nullptr);
  LockHeader* h = Lock_Header(b);
  ASSERT_EQ(Lock_Acquire(b), 0);
  ASSERT_EQ(Lock_Acquire(b), 0);
  EXPECT_EQ(h->lockDepth, 2);
  EXPECT_EQ(h->ownerPid, Own16());
  EXPECT_EQ(Lock_Release(b), 0);
  EXPECT_EQ(h->lockDepth, 1);
  EXPECT_EQ(h->ownerPid, Own16());
  EXPECT_EQ(Lock_Release(b), 0);
  EXPECT_EQ(h->ownerPid, 0);
  EXPECT_EQ(h->lockDepth, 0);
  // Releasing a lock one does not hold fails and changes nothing.
  EXPECT_EQ(Lock_Release(b), -1);
  EXPECT_EQ(platform::GetLastError(), platform::ERR_NOT_OWNER);
  EXPECT_EQ(h->lockDepth, 0);
  EXPECT_EQ(Lock_OpenMutex(b), 0);
  EXPECT_EQ(Lock_ReleaseMutex(b), 0);
  EXPECT_EQ(Lock_ReleaseMutex(b), -1);
}

TEST(LockAcquire, RefusesMissingAndDamagedBlocks) {
  testblocks::World world;
  SharedBlock* b = Lock_Create("qn_bad", 8);
  ASSERT_NE(b, nullptr);
  errno = 5;
  EXPECT_EQ(Lock_Acquire(nullptr), -1);
  EXPECT_EQ(errno, 0);
  b->magic = 0x1234;
  for (int rc : {Lock_Acquire(b), Lock_Release(b), Lock_Notify(b, 0), Lock_BeginUpdate(b), Lock_WriteData(b, "x", 1, 0)}) {
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, 0);
  }
  b->magic = BLOCK_MAGIC;
  // Table offsets pointing outside the block are refused, not followed.
  Lock_Header(b)->notifyOffset = 1 << 20;
  EXPECT_EQ(Lock_Notify(b, 0), -1);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(Lock_RegisterNotify(b, 1), -1);
  Lock_Header(b)->waiterOffset = -50;
  EXPECT_EQ(Lock_ClaimSlot(b, 1), -1);
  EXPECT_EQ(Lock_Header(b)->ownerPid, 0);  // the lock was given back
}

TEST(LockAcquire, TwoProcessesExcludeEachOther) {
  testblocks::World world;
  SharedBlock* b = Lock_Create("qn_ham", 16);
  ASSERT_NE(b, nullptr);
  const int n = 3000;
  Peer a({"hammer", "qn_ham", std::to_string(n)});
  Peer c({"hammer", "qn_ham", std::to_string(n)});
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(c.Wait(), 0);
  int32_t data[3];
  ASSERT_EQ(Lock_ReadData(b, data, sizeof data, 0), 0);
  EXPECT_EQ(data[0], 2 * n);  // no increment lost
  EXPECT_EQ(data[2], 0);      // never two inside at once
  EXPECT_EQ(Lock_Header(b)->ownerPid, 0);
}

TEST(LockAcquire, KilledHolderIsTakenOver) {
  testblocks::World world;
  SharedBlock* b = Lock_Create("qn_kill", 8);
  ASSERT_NE(b, nullptr);
  Peer holder({"hold", "qn_kill"});
  ASSERT_EQ(holder.ReadLine(), "held");
  EXPECT_EQ(Lock_Header(b)->lockDepth, 2);
  EXPECT_EQ(Lock_Header(b)->ownerPid, static_cast<uint16_t>(holder.pid()));
  holder.Kill();
  // The mutex is abandoned: the next take gets it, is told so, and the
  // bookkeeping starts afresh. Later takes are ordinary again.
  bool abandoned = false;
  ASSERT_EQ(Lock_Acquire(b, &abandoned), 0);
  EXPECT_TRUE(abandoned);
  EXPECT_EQ(Lock_Header(b)->ownerPid, Own16());
  EXPECT_EQ(Lock_Header(b)->lockDepth, 1);
  EXPECT_EQ(Lock_Release(b), 0);
  EXPECT_EQ(Lock_Header(b)->ownerPid, 0);
  ASSERT_EQ(Lock_Acquire(b, &abandoned), 0);
  EXPECT_FALSE(abandoned);
  EXPECT_EQ(Lock_Release(b), 0);
}

// With a wait check, a wait for a lock that a stopped peer holds goes on while
// the check says so and gives up soon after it stops saying so.
std::atomic<bool> gKeepWaiting{true};
bool KeepWaiting() { return gKeepWaiting.load(); }

TEST(LockAcquire, WaitForAHungHolderEndsWhenTheCheckSaysStop) {
  testblocks::World world;
  SharedBlock* b = Lock_Create("qn_hung", 8);
  ASSERT_NE(b, nullptr);
  Peer holder({"hold", "qn_hung"});
  ASSERT_EQ(holder.ReadLine(), "held");
  ::kill(holder.pid(), SIGSTOP);
  gKeepWaiting = true;
  Lock_SetWaitCheck(KeepWaiting);
  std::atomic<int> result{1};
  std::atomic<uint32_t> error{0};
  std::thread waiter([&] {
    result = Lock_Acquire(b);
    error = platform::GetLastError();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(result.load(), 1) << "still waiting while the check says wait";
  auto stop = std::chrono::steady_clock::now();
  gKeepWaiting = false;
  waiter.join();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop).count();
  Lock_SetWaitCheck(nullptr);
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(error.load(), platform::ERR_TIMEOUT);
  EXPECT_LT(took, 1000);
  EXPECT_EQ(Lock_Header(b)->ownerPid, static_cast<uint16_t>(holder.pid())) << "nothing recorded";
  holder.Kill();
}

TEST(LockData, RangeChecksCannotWrap) {
  testblocks::World world;
  SharedBlock* b = Lock_Create("qn_data", 16);
  ASSERT_NE(b, nullptr);
  const char src[17] = "0123456789abcdef";
  EXPECT_EQ(Lock_WriteData(b, src, 16, 0), 0);
  EXPECT_EQ(std::memcmp(Base(b) + BLOCK_DATA_OFFSET, src, 16), 0);
  struct Case {
    int32_t length, offset;
  } bad[] = {{1, 16}, {17, 0}, {2, 15}, {1, INT32_MAX}, {INT32_MAX, 1}, {-1, 0}, {1, -1}, {INT32_MIN, 4}};
  const char other[20] = "XXXXXXXXXXXXXXXXXXX";
  for (const Case& k : bad) {
    errno = 0;
    EXPECT_EQ(Lock_WriteData(b, other, k.length, k.offset), -1) << k.length << " " << k.offset;
    EXPECT_EQ(errno, 67);
    char out[20] = {};
    EXPECT_EQ(Lock_ReadData(b, out, k.length, k.offset), -1);
    EXPECT_EQ(errno, 67);
  }
  EXPECT_EQ(std::memcmp(Base(b) + BLOCK_DATA_OFFSET, src, 16), 0);  // nothing copied
  char out[4] = {};
  EXPECT_EQ(Lock_ReadData(b, out, 4, 12), 0);
  EXPECT_EQ(std::memcmp(out, "cdef", 4), 0);
  EXPECT_EQ(Lock_WriteData(b, "Z", 1, 15), 0);
  EXPECT_EQ(Base(b)[BLOCK_DATA_OFFSET + 15], 'Z');
  EXPECT_EQ(Lock_Header(b)->ownerPid, 0);
}

TEST(LockSlots, PendingClaimAndUpdateCount) {
  testblocks::World world;
  SharedBlock* b = Lock_Create("qn_slot", 4);
  ASSERT_NE(b, nullptr);
  LockHeader* h = Lock_Header(b);
  errno = 0;
  EXPECT_EQ(Lock_Notify(b, 11), -1);
  EXPECT_EQ(errno, 67);
  EXPECT_EQ(Lock_NotifyOthers(b, -1), -1);
  EXPECT_EQ(Lock_ClaimSlot(b, 11), -1);
  errno = 5;
  EXPECT_EQ(Lock_WaitSlot(b, 0), -1);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(Lock_WaitForUpdate(b, 0), -1);
  EXPECT_EQ(errno, 67);

  // Nobody blocked: every slot's pending count rises.
  EXPECT_EQ(Lock_Notify(b, 0), 0);
  for (int s = 1; s <= 10; ++s) EXPECT_EQ(Pending32(b, s), 1) << s;
  EXPECT_EQ(Lock_Notify(b, 4), 0);
  EXPECT_EQ(Pending32(b, 4), 2);
  EXPECT_EQ(Pending32(b, 5), 1);

  // A pending signal is consumed at once, one per wait.
  EXPECT_EQ(Lock_WaitSlot(b, 4), 0);
  EXPECT_EQ(Pending32(b, 4), 1);
  EXPECT_EQ(Get<int32_t>(b, Waiter32(b, 4)), static_cast<int32_t>(platform::ProcessId()));
  EXPECT_EQ(Lock_WaitSlot(b, 4), 0);
  EXPECT_EQ(Pending32(b, 4), 0);
  // No pending signal and no mailslot: refused rather than waiting for ever.
  EXPECT_EQ(Lock_WaitSlot(b, 4), -1);
  EXPECT_EQ(Get<uint16_t>(b, Waiter32(b, 4) + 4), 0);

  // A slot held by another process is refused.
  Put<int32_t>(b, Waiter32(b, 6), 99999);
  EXPECT_EQ(Lock_WaitSlot(b, 6), -1);
  EXPECT_EQ(errno, 67);
  EXPECT_EQ(Pending32(b, 6), 1);

  // Claims return the previous pid and reset the slot; slot 0 clears all.
  EXPECT_EQ(Lock_ClaimSlot(b, 6), 99999);
  EXPECT_EQ(Pending32(b, 6), 0);
  EXPECT_EQ(Get<int32_t>(b, Waiter32(b, 6)), static_cast<int32_t>(platform::ProcessId()));
  EXPECT_EQ(Lock_ClaimSlot(b, 0), 10);
  for (int s = 1; s <= 10; ++s) {
    EXPECT_EQ(Get<int32_t>(b, Waiter32(b, s)), 0);
    EXPECT_EQ(Pending32(b, s), 0);
  }

  // Update count: raised by announcements, lowered by signals and claims.
  EXPECT_EQ(Lock_WaitForUpdate(b, 2), 0);  // nothing announced: at once
  EXPECT_EQ(Lock_BeginUpdate(b), 0);
  EXPECT_EQ(Lock_BeginUpdate(b), 0);
  EXPECT_EQ(h->updateCount, 2);
  EXPECT_EQ(Lock_Notify(b, 1), 0);
  EXPECT_EQ(h->updateCount, 1);
  EXPECT_EQ(Lock_ClaimSlot(b, 3), 0);
  EXPECT_EQ(h->updateCount, 0);
  EXPECT_EQ(Lock_Notify(b, 1), 0);
  EXPECT_EQ(h->updateCount, 0);  // never below 0
}

TEST(LockNotify, RegisteredValuesAndTheirRange) {
  testblocks::World world;
  SharedBlock* b = Lock_Create("qn_reg", 4);
  ASSERT_NE(b, nullptr);
  errno = 0;
  for (int32_t v : {40000, -40000, 65536 + 305}) {
    EXPECT_EQ(Lock_RegisterNotify(b, v), -1) << v;  // refused, not cut into another code
    EXPECT_EQ(errno, 22);
  }
  EXPECT_EQ(Lock_UnregisterNotify(b), -1);
  EXPECT_EQ(Lock_RegisterNotify(b, 305), 0);
  EXPECT_EQ(Lock_RegisterNotify(b, -2), 0);  // replaces the own entry
  const int32_t own = static_cast<int32_t>(platform::ProcessId());
  EXPECT_EQ(Get<int32_t>(b, Notify32(b, 0)), own);
  EXPECT_EQ(Get<int16_t>(b, Notify32(b, 0) + 4), -2);
  EXPECT_EQ(Get<int32_t>(b, Notify32(b, 1)), 0);
  if (own <= 0xFFFF) {  // the 16-bit copy
    EXPECT_EQ(Get<uint16_t>(b, Notify16(b, 0)), Own16());
    EXPECT_EQ(Get<int16_t>(b, Notify16(b, 0) + 2), -2);
  }
  EXPECT_EQ(Lock_UnregisterNotify(b), 0);
  EXPECT_EQ(Get<int32_t>(b, Notify32(b, 0)), 0);
  EXPECT_EQ(Get<uint16_t>(b, Notify16(b, 0)), 0);
  // A full table refuses a new registration.
  for (int i = 0; i < 32; ++i) Put<int32_t>(b, Notify32(b, i), 50000 + i);
  EXPECT_EQ(Lock_RegisterNotify(b, 7), -1);
  EXPECT_EQ(errno, 67);
}

TEST(LockNotify, WideProcessIdsAreNeverTruncated) {
  testblocks::World world;
  SharedBlock* b = Lock_Create("qn_wide", 4);
  ASSERT_NE(b, nullptr);
  auto wide = Receiver(70000);
  auto wideValue = Receiver(70001);
  auto truncated = Receiver(70000 & 0xFFFF);
  ASSERT_TRUE(wide && wideValue && truncated);
  Put<int32_t>(b, Waiter32(b, 4), 70000);
  Put<uint16_t>(b, Waiter32(b, 4) + 4, 1);  // blocked
  Put<int32_t>(b, Notify32(b, 3), 70001);
  Put<int16_t>(b, Notify32(b, 3) + 4, 305);
  ASSERT_EQ(Lock_Notify(b, 4), 0);
  EXPECT_EQ(ReadCode(*wide, 10000), NOTIFY_CHANGED);
  EXPECT_EQ(Get<int32_t>(b, Notify32(b, 3)), 70001);  // values go only with slot 0
  ASSERT_EQ(Lock_Notify(b, 0), 0);
  EXPECT_EQ(ReadCode(*wide, 10000), NOTIFY_CHANGED);
  EXPECT_EQ(ReadCode(*wideValue, 10000), 305u);
  EXPECT_EQ(Get<int32_t>(b, Notify32(b, 3)), 0);  // used once
  ASSERT_EQ(Lock_Notify(b, 0), 0);
  EXPECT_EQ(ReadCode(*wide, 10000), NOTIFY_CHANGED);
  EXPECT_EQ(ReadCode(*wideValue, 0), UINT32_MAX);  // never again
  EXPECT_EQ(ReadCode(*truncated, 0), UINT32_MAX);
}

TEST(LockNotify, SixteenBitTablesAlone) {
  testblocks::World world;
  // A block laid out without the 32-bit tables, as an older server makes it.
  const int32_t len = 8;
  SharedBlock* b = Shm_Create("qn_old", 20 + len + 60 + 128);
  ASSERT_NE(b, nullptr);
  auto mutex = platform::NamedMutex::Create(Lock_MutexName("qn_old"));
  ASSERT_NE(mutex, nullptr);
  LockHeader* h = Lock_Header(b);
  h->userLength = len;
  h->waiterOffset = 128 + len;
  h->notifyOffset = h->waiterOffset + 60;
  auto receiver = Receiver(4464);
  ASSERT_TRUE(receiver);
  Put<uint16_t>(b, Waiter16(b, 2), 4464);
  Put<uint16_t>(b, Waiter16(b, 2) + 2, 1);
  Put<uint16_t>(b, Notify16(b, 5), 4464);
  Put<int16_t>(b, Notify16(b, 5) + 2, 303);
  ASSERT_EQ(Lock_Notify(b, 0), 0);
  EXPECT_EQ(ReadCode(*receiver, 10000), NOTIFY_CHANGED);
  EXPECT_EQ(ReadCode(*receiver, 10000), 303u);
  EXPECT_EQ(Get<uint16_t>(b, Notify16(b, 5)), 0);
  EXPECT_EQ(Get<uint16_t>(b, Waiter16(b, 3) + 4), 1);  // pending in the 16-bit slots
  EXPECT_EQ(Lock_RegisterNotify(b, 9), 0);
  EXPECT_EQ(Get<uint16_t>(b, Notify16(b, 0)), Own16());
  EXPECT_EQ(Lock_ClaimSlot(b, 7), 0);
  EXPECT_EQ(Get<uint16_t>(b, Waiter16(b, 7)), Own16());
}

TEST(LockNotify, OthersLeavesTheCallerAlone) {
  testblocks::World world;
  SharedBlock* b = Lock_Create("qn_oth", 4);
  ASSERT_NE(b, nullptr);
  OwnMailslot slot;
  auto other = Receiver(70002);
  ASSERT_TRUE(other);
  EXPECT_EQ(Lock_ClaimSlot(b, 2), 0);
  EXPECT_EQ(Lock_RegisterNotify(b, 305), 0);
  Put<int32_t>(b, Waiter32(b, 5), 70002);
  Put<int32_t>(b, Notify32(b, 1), 70002);
  Put<int16_t>(b, Notify32(b, 1) + 4, 304);
  ASSERT_EQ(Lock_NotifyOthers(b, 0), 0);
  EXPECT_EQ(Pending32(b, 2), 0);  // own slot untouched
  EXPECT_EQ(Pending32(b, 1), 0);  // empty slots untouched
  EXPECT_EQ(Pending32(b, 5), 1);
  EXPECT_EQ(ReadCode(*other, 10000), 304u);
  EXPECT_EQ(Get<int32_t>(b, Notify32(b, 0)), static_cast<int32_t>(platform::ProcessId()));  // kept
  EXPECT_TRUE(Codes().empty());
  // The plain form signals the caller too: its value goes through at once.
  ASSERT_EQ(Lock_Notify(b, 0), 0);
  EXPECT_TRUE(HasCode(305));
  EXPECT_EQ(Pending32(b, 2), 1);
}

TEST(LockNotify, DeliversThroughRealMailslots) {
  testblocks::World world;
  SharedBlock* b = Lock_Create("qn_mail", 16);
  ASSERT_NE(b, nullptr);
  OwnMailslot slot;
  ASSERT_EQ(Lock_RegisterNotify(b, 305), 0);
  Peer notifier({"notify-when-blocked", "qn_mail", "3"});
  ASSERT_EQ(Lock_WaitSlot(b, 3), 0);  // ended by code 32 from the peer
  EXPECT_EQ(notifier.Wait(), 0);
  EXPECT_TRUE(WaitFor([] { return HasCode(NOTIFY_CHANGED) && HasCode(305); }));
  EXPECT_EQ(Get<uint16_t>(b, Waiter32(b, 3) + 4), 0);  // no longer blocked
  EXPECT_EQ(Get<int32_t>(b, Notify32(b, 0)), 0);       // the value was sent once
  // A second signal brings no value; the sentinel that follows it shows that
  // everything the signal sent has arrived.
  Peer again({"notify", "qn_mail", "0", std::to_string(platform::ProcessId()), "777"});
  EXPECT_EQ(again.Wait(), 0);
  EXPECT_TRUE(WaitFor([] { return HasCode(777); }));
  int values = 0;
  for (uint32_t c : Codes()) values += c == 305;
  EXPECT_EQ(values, 1);
  EXPECT_EQ(Pending32(b, 3), 1);  // not blocked this time: counted
}

TEST(LockNotify, WaitForUpdateEndsAtTheSignal) {
  testblocks::World world;
  SharedBlock* b = Lock_Create("qn_upd", 16);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(Lock_BeginUpdate(b), 0);
  Peer waiter({"update-waiter", "qn_upd", "2"});
  ASSERT_TRUE(WaitFor([b] { return Get<uint16_t>(b, Waiter32(b, 2) + 4) == 1; }));
  EXPECT_EQ(Get<int32_t>(b, Waiter32(b, 2)), waiter.pid());
  ASSERT_EQ(Lock_Notify(b, 0), 0);
  EXPECT_EQ(waiter.Wait(), 0);
  EXPECT_EQ(Get<int32_t>(b, BLOCK_DATA_OFFSET + 12), 1);
  EXPECT_EQ(Lock_Header(b)->updateCount, 0);
}

// Many signals in quick succession, each answered by the waiter before the
// next: a signal that arrives while the waiter is between marking itself
// blocked and waiting must still end that wait.
TEST(LockNotify, NoLostWakeUpUnderStress) {
  testblocks::World world;
  SharedBlock* b = Lock_Create("qn_stress", 16);
  ASSERT_NE(b, nullptr);
  // Both processes on one CPU: the signaller, woken when the waiter lets go of
  // the lock, tends to run (and signal) before the waiter reaches its wait.
  cpu_set_t saved, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &one);
      break;
    }
  sched_setaffinity(0, sizeof one, &one);
  const int n = 1500;
  Peer waiter({"waiter", "qn_stress", "7", std::to_string(n)});
  std::atomic_ref<int32_t> ack(*reinterpret_cast<int32_t*>(Base(b) + BLOCK_DATA_OFFSET + 12));
  std::atomic_ref<uint16_t> blocked(*reinterpret_cast<uint16_t*>(Base(b) + Waiter32(b, 7) + 4));
  for (int i = 1; i <= n; ++i) {
    // Odd rounds signal as soon as the waiter has marked itself blocked (the
    // narrow window), even rounds at once (the pending path).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (i % 2 == 1 && blocked.load() == 0 && ack.load() < i && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_EQ(Lock_Notify(b, 7), 0);
    while (ack.load() < i) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "wake-up " << i << " lost";
      std::this_thread::yield();
    }
  }
  EXPECT_EQ(waiter.Wait(), 0);
  sched_setaffinity(0, sizeof saved, &saved);
}

}  // namespace
