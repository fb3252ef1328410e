// Block locks and change notification.
//
// Every shared block has a named mutex, taken recursively per process, and a
// lock header at bytes 108-127 that records the owner, the nesting depth and
// where the waiter and notify tables lie (after the user data). Writers signal
// the processes waiting on the block's slots and send registered one-shot
// values through their mailslots.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/shm.h"

struct LockHeader {
  uint16_t updateCount;  // updates announced and not yet signalled
  uint16_t ownerPid;     // low 16 bits of the holder's process id, 0 when free
  int32_t userLength;    // bytes of user data from byte 128
  int32_t lockDepth;     // nesting depth of the holder
  int32_t waiterOffset;  // waiter tables, from the block's first byte
  int32_t notifyOffset;  // notify tables, from the block's first byte
};
static_assert(sizeof(LockHeader) == 20);
static_assert(offsetof(LockHeader, ownerPid) == 2);
static_assert(offsetof(LockHeader, userLength) == 4);
static_assert(offsetof(LockHeader, lockDepth) == 8);
static_assert(offsetof(LockHeader, waiterOffset) == 12);
static_assert(offsetof(LockHeader, notifyOffset) == 16);

constexpr int LOCK_HEADER_OFFSET = 108;
static_assert(LOCK_HEADER_OFFSET + sizeof(LockHeader) == BLOCK_DATA_OFFSET);

// Table records. They may lie at any even offset, so they are read and written
// byte-wise (memcpy), never through these types in place.
struct WaiterSlot16 {
  uint16_t pid;  // low 16 bits
  uint16_t blocked;
  uint16_t pending;
};
struct WaiterSlot32 {
  int32_t pid;
  uint16_t blocked;
  uint16_t pending;
};
struct NotifyEntry16 {
  uint16_t pid;  // low 16 bits
  int16_t value;
};
struct NotifyEntry32 {
  int32_t pid;
  int16_t value;
  uint16_t reserved;
};
static_assert(sizeof(WaiterSlot16) == 6 && offsetof(WaiterSlot16, pending) == 4);
static_assert(sizeof(WaiterSlot32) == 8 && offsetof(WaiterSlot32, blocked) == 4);
static_assert(sizeof(NotifyEntry16) == 4 && offsetof(NotifyEntry16, value) == 2);
static_assert(sizeof(NotifyEntry32) == 8 && offsetof(NotifyEntry32, value) == 4);

constexpr int LOCK_WAITER_SLOTS = 10;   // slots 1 to 10
constexpr int LOCK_NOTIFY_ENTRIES = 32;

// The lock header of a block (bytes 108-127).
LockHeader* Lock_Header(SharedBlock* block);

// Takes the block's lock, waiting without limit (but see Lock_SetWaitCheck);
// recursive per process. When the previous holder died holding it, the take
// still succeeds and *abandoned (when given) is set: what the holder was
// writing may be half done. Otherwise *abandoned is cleared.
int Lock_Acquire(SharedBlock* block, bool* abandoned = nullptr);
// Makes every lock wait of this process ask keepWaiting() a few times a
// second; once it returns false the wait gives up after at most
// LOCK_STOP_GRACE_MS more (-1, error number 1460), so that a process told to
// stop is not held for ever by a holder that hangs. nullptr: wait without limit.
void Lock_SetWaitCheck(bool (*keepWaiting)());
constexpr int LOCK_STOP_GRACE_MS = 200;
// Releases one level of the block's lock.
int Lock_Release(SharedBlock* block);
// Gets (opening on first use) and takes the block's mutex, no bookkeeping.
int Lock_OpenMutex(SharedBlock* block);
// Releases the block's registered mutex.
int Lock_ReleaseMutex(SharedBlock* block);
// "Global\" + name + ".mut", in a buffer owned by this component.
const char* Lock_MutexName(const char* name);

// Creates a lockable block with its mutex (server side); returns the existing
// block when one of that name opens.
SharedBlock* Lock_Create(const char* name, int32_t userLength);

// Announces an update: updateCount + 1 under the lock.
int Lock_BeginUpdate(SharedBlock* block);
// Signals the waiters of slot 1-10, or of every slot and the notify entries for 0.
int Lock_Notify(SharedBlock* block, int slot);
// As Lock_Notify, leaving empty entries and the caller's own entries alone.
int Lock_NotifyOthers(SharedBlock* block, int slot);
// Claims slot 1-10 for this process (returns the previous pid), or clears
// every slot for 0 (returns 10).
int Lock_ClaimSlot(SharedBlock* block, int slot);
// Waits on slot 1-10 for a signal (a pending one is consumed at once).
int Lock_WaitSlot(SharedBlock* block, int slot);
// Waits on slot 1-10 when an update has been announced; returns at once otherwise.
int Lock_WaitForUpdate(SharedBlock* block, int slot);
// Registers a one-shot value (an int16) to be sent at the next signal of all slots.
int Lock_RegisterNotify(SharedBlock* block, int32_t value);
// Frees this process's notify entries.
int Lock_UnregisterNotify(SharedBlock* block);
// Copy length bytes from or to the user data at offset, under the lock.
int Lock_ReadData(SharedBlock* block, void* destination, int32_t length, int32_t offset);
int Lock_WriteData(SharedBlock* block, const void* source, int32_t length, int32_t offset);
