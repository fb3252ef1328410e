// Process notification mailslot.
//
// Every process has one mailslot ("qn_<pid>.slt"). Other processes post 32-bit
// notification codes to it; the thread that drains it, or the thread waiting
// in Proc_Wait, hands each code to the callback the process registered. The
// main thread can hold delivery back while it reads and clears what the
// callback sets, and waits for codes.
#pragma once
#include <cstdint>
#include <memory>

#include "platform/event.h"

namespace platform { class MailslotWriter; }

// Notification codes, each sent as one 4-byte little-endian message.
enum NotifyCode : uint32_t {
  NOTIFY_NONE = 0,               // a process to itself at stop; never delivered
  NOTIFY_STOP = 31,
  NOTIFY_CHANGED = 32,
  NOTIFY_SCAN = 300,
  NOTIFY_RECONFIGURE = 302,
  NOTIFY_RESET_COUNTERS = 303,
  NOTIFY_INIT_VALUES = 304,
  NOTIFY_VALUES_WRITTEN = 305,
  NOTIFY_LOGGER_BASE = 200000,
};
constexpr uint32_t NOTIFY_SIGNIFICANT_BIT = 0x80000000u;  // in logger notices
constexpr int PROC_MAX_HANDLES = 10;

using ProcCallback = void (*)(uint32_t code);
using MailslotHandle = std::unique_ptr<platform::MailslotWriter>;

// Starts the own mailslot and its reader (or swaps the callback when running).
// Returns the previous callback (nullptr at the first start) with errno 0, or
// nullptr with errno set on failure.
ProcCallback Proc_StartMailslot(ProcCallback callback);
void Proc_StopMailslot();
int Proc_IsStarted();

// Delivers one code to the callback (waits while delivery is held).
void Proc_Deliver(uint32_t code);
// A function called with each delivered code after the callback, outside the
// delivery lock, on the delivering thread: where a process may log what it
// received, since the callback itself must not write anything that can block.
// nullptr for none.
void Proc_SetDeliveryTrace(ProcCallback trace);
// Closes (1) or opens (0) the delivery gate under the delivery lock. 0, or -1 when not started.
int Proc_HoldDelivery(int hold);
void Proc_CloseGate();

// Waits for a code or an added handle; ms 0 = no limit. Opens delivery. 0.
// The first thread to wait receives the codes itself for the length of its
// wait (the callback then runs on it); the draining thread takes the mailslot
// back a few milliseconds after the wait ends. Proc_StopMailslot must not run
// while another thread waits here.
int Proc_Wait(uint32_t ms);
int Proc_WaitTicks(uint32_t ticks);  // ticks of 10 ms
int Proc_AddHandle(platform::WaitHandle handle);
int Proc_RemoveHandle(platform::WaitHandle handle);
void Proc_EnableMessages();

uint32_t Proc_LastCode();
void Proc_ClearLastCode();

// Sends a code to a process (to itself: delivered in the calling thread). 0 / -1.
int Proc_Send(uint32_t pid, uint32_t code);

// The own mailslot name of a process for a platform family:
// "qn_%u.slt" (NT family) or "process\%X" (9x family).
const char* Proc_MailslotNameFor(uint32_t pid, int platformId);
// "\\.\mailslot\" joined to name, in a buffer valid until the next call.
const char* Proc_MailslotPath(const char* name);
// Opens another mailslot of the suite for writing, or nullptr with errno set.
MailslotHandle Proc_OpenMailslot(const char* name);
// Writes n bytes as one message: n, or -1 with errno set.
int Proc_WriteMailslot(platform::MailslotWriter* handle, const void* data, uint32_t n);
