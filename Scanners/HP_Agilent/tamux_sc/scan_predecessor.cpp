// The mailslot socket of a scanner that died without closing it.
#include "scan_predecessor.h"

#include <string>

#include "platform/error.h"
#include "platform/mailslot.h"
#include "platform/process.h"
#include "runtime/proc.h"
#include "runtime/shm.h"

// The record keeps the owner's process id until the owner exits in order, so
// a record that still names a process that is gone names a scanner that was
// killed (or crashed) and left its socket. The process id alone tells whose
// socket it is (the name holds it); that the process is gone and that the
// socket refuses a connection tell that nobody can receive there any more.
void Scan_RemoveDeadPredecessorMailslot(const DeviceRecord& device) {
  if (device.ownerPid <= 0) return;
  platform::KeepLastError keep;
  const uint32_t owner = static_cast<uint32_t>(device.ownerPid);
  if (owner == platform::ProcessId() || platform::ProcessAlive(owner)) return;
  const std::string name = Proc_MailslotNameFor(owner, Reg_GetPlatformId());
  const std::string path = platform::MailslotSocketPath(name);
  if (platform::RemoveDeadMailslot(name))
    platform::ConsoleLine("tamux_sc %u: removed %s, the mailslot of the device's previous scanner (process %u, "
                          "which ended without closing it)",
                          device.number, path.c_str(), owner);
}
