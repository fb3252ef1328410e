// Peer process for the lock tests. Usage:
//   tamux_lock_peer hold BLOCK            lock twice, print "held", wait to be killed
//   tamux_lock_peer hold-mutex NAME       take the named mutex, print "held", wait
//   tamux_lock_peer hammer BLOCK N        N locked read-modify-writes of the counter
//   tamux_lock_peer waiter BLOCK SLOT N   N waits on SLOT, acknowledging each
//   tamux_lock_peer update-waiter BLOCK SLOT   one Lock_WaitForUpdate, then acknowledge
//   tamux_lock_peer notify BLOCK SLOT [PID CODE]   Lock_Notify, then send CODE to PID
//   tamux_lock_peer notify-when-blocked BLOCK SLOT   wait until SLOT is blocked, Lock_Notify(0)
//   tamux_lock_peer create BLOCK LEN      Lock_Create and print the lock header
// The user data layout: counter at 0, "inside" flag at 4, violations at 8,
// acknowledgements at 12.
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/named_mutex.h"
#include "runtime/lock.h"
#include "runtime/proc.h"

namespace {

int32_t Read32(SharedBlock* b, int offset) {
  int32_t v;
  std::memcpy(&v, reinterpret_cast<uint8_t*>(b) + BLOCK_DATA_OFFSET + offset, 4);
  return v;
}
void Write32(SharedBlock* b, int offset, int32_t v) {
  std::memcpy(reinterpret_cast<uint8_t*>(b) + BLOCK_DATA_OFFSET + offset, &v, 4);
}

void Acknowledge(SharedBlock* b) {
  Lock_Acquire(b);
  Write32(b, 12, Read32(b, 12) + 1);
  Lock_Release(b);
}

void Held() {
  std::printf("held\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

void NoCode(uint32_t) {}

// The blocked flag of a slot in the 32-bit waiter table (NT layout).
bool SlotBlocked(SharedBlock* b, int slot) {
  const LockHeader* h = Lock_Header(b);
  uint16_t blocked;
  std::memcpy(&blocked, reinterpret_cast<uint8_t*>(b) + h->waiterOffset + 60 + (slot - 1) * 8 + 4, 2);
  return blocked != 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string mode = argv[1];
  if (mode == "hold-mutex") {
    auto m = platform::NamedMutex::Open(argv[2]);
    if (!m || m->Lock() == platform::NamedMutex::Take::Failed) return 1;
    Held();
  }
  if (mode == "create") {
    SharedBlock* b = Lock_Create(argv[2], argc > 3 ? std::atoi(argv[3]) : 0);
    if (b == nullptr) return 1;
    const LockHeader* h = Lock_Header(b);
    std::printf("%u %d %d %d\n", b->size, h->userLength, h->waiterOffset, h->notifyOffset);
    return 0;
  }
  SharedBlock* block = Shm_Open(argv[2]);
  if (block == nullptr) return 2;
  if (mode == "hold") {
    if (Lock_Acquire(block) != 0 || Lock_Acquire(block) != 0) return 1;
    Held();
  }
  if (mode == "hammer" && argc > 3) {
    const int n = std::atoi(argv[3]);
    for (int i = 0; i < n; ++i) {
      if (Lock_Acquire(block) != 0 || Lock_Acquire(block) != 0) return 1;
      if (Read32(block, 4) != 0) Write32(block, 8, Read32(block, 8) + 1);
      Write32(block, 4, 1);
      int32_t c = Read32(block, 0);
      if (i % 16 == 0) sched_yield();
      Write32(block, 0, c + 1);
      Write32(block, 4, 0);
      if (Lock_Release(block) != 0 || Lock_Release(block) != 0) return 1;
    }
    return 0;
  }
  if ((mode == "waiter" || mode == "update-waiter") && argc > 3) {
    if (Proc_StartMailslot(NoCode) == nullptr && errno != 0) return 3;
    const int slot = std::atoi(argv[3]);
    const int n = mode == "waiter" && argc > 4 ? std::atoi(argv[4]) : 1;
    for (int i = 0; i < n; ++i) {
      int rc = mode == "waiter" ? Lock_WaitSlot(block, slot) : Lock_WaitForUpdate(block, slot);
      if (rc != 0) return 4;
      Acknowledge(block);
    }
    Proc_StopMailslot();
    return 0;
  }
  if (mode == "notify" && argc > 3) {
    if (Lock_Notify(block, std::atoi(argv[3])) != 0) return 1;
    if (argc > 5) return Proc_Send(static_cast<uint32_t>(std::atol(argv[4])), static_cast<uint32_t>(std::atol(argv[5]))) == 0 ? 0 : 5;
    return 0;
  }
  if (mode == "notify-when-blocked" && argc > 3) {
    const int slot = std::atoi(argv[3]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!SlotBlocked(block, slot)) {
      if (std::chrono::steady_clock::now() > deadline) return 6;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Lock_Notify(block, 0) == 0 ? 0 : 1;
  }
  return 64;
}
