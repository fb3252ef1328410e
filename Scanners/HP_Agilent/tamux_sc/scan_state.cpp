// Scanner process state, the notification callback, the command loop and the
// process exit.
#include "scan_state.h"

#include <algorithm>
#include <cerrno>

#include "platform/error.h"
#include "platform/process.h"
#include "runtime/diag.h"
#include "runtime/debug.h"
#include "runtime/lock.h"
#include "runtime/proc.h"
#include "runtime/syser.h"
#include "runtime/xml.h"

ScanState g_scan;

namespace {

// The device's number for log lines, 0 before the device is known.
unsigned DeviceNumber() { return g_scan.device ? g_scan.device->number : 0u; }

const char* RequestName(uint32_t request) {
  switch (request) {
    case NOTIFY_SCAN: return "scan";
    case NOTIFY_RECONFIGURE: return "reconfigure";
    case NOTIFY_RESET_COUNTERS: return "reset counters";
    case NOTIFY_INIT_VALUES: return "initialise values";
    default: return "?";
  }
}

// The line that shows which request the loop serves now.
void NoteServing(uint32_t request) {
  Debug_Print("tamux_sc %u: serving %u (%s)\r\n", DeviceNumber(), request, RequestName(request));
}

}  // namespace

// Records one code; runs on the mailslot reader under the delivery lock, so
// it only sets what the command loop reads: no output, no waiting.
void Scan_OnNotify(uint32_t code) {
  switch (code) {
    case NOTIFY_SCAN: ++g_scan.pendingScans; break;
    case NOTIFY_RECONFIGURE: g_scan.reconfigure = true; break;
    case NOTIFY_RESET_COUNTERS: g_scan.resetCounters = true; break;
    case NOTIFY_INIT_VALUES: g_scan.initValues = true; break;
    case NOTIFY_STOP: g_scan.running = 0; break;
    default: break;  // only wakes the loop
  }
}

void Scan_TraceNotify(uint32_t code) {
  if (code == NOTIFY_STOP || (code >= NOTIFY_SCAN && code <= NOTIFY_INIT_VALUES && code != 301))
    Debug_Print("tamux_sc %u: received %u\r\n", DeviceNumber(), code);
}

void Scan_StartDiagnostics() {
  char (*codes)[2] = Shm_DeviceDiagCodes();
  const int index = g_scan.deviceIndex;
  if (codes == nullptr || g_scan.device == nullptr || index < 0 || index >= Shm_DeviceCount() ||
      codes[index][0] == '\0')
    return;
  Diag_Init(g_scan.device, codes[index]);
}

void Scan_ClearPendingScans() {
  bool held = Proc_HoldDelivery(1) == 0;
  g_scan.pendingScans = 0;
  if (held) Proc_HoldDelivery(0);
}

// Sets the device's busy byte under the device table's lock: the requests of
// the command loop are busy until they set the next scan time.
int Scan_SetBusy() {
  SharedBlock* table = Shm_DeviceBlock();
  bool locked = Lock_Acquire(table) == 0;
  if (g_scan.device) g_scan.device->busy = 1;
  if (locked) Lock_Release(table);
  return 0;
}

// Marks values bad with the code, closes the link, clears the record's
// running byte and owner, stops the mailslot and exits with the error number.
void Scan_Exit(int code) {
  Scan_SetValuesBad(code);
  Scan_CloseComms();
  int error = errno;
  if (g_scan.device) {
    g_scan.device->running = 0;
    // No stale owner is left for the value writers to notify (only our own).
    if (g_scan.device->ownerPid == static_cast<int32_t>(platform::ProcessId())) g_scan.device->ownerPid = 0;
  }
  g_scan.running = 0;  // a stop signal from now on finds the process stopping
  Proc_StopMailslot();
  // The working buffer of Scan_Init is freed with the process.
  Diag_Close();
  int status = platform::ExitStatusFor(static_cast<uint32_t>(error));
  if (error != 0)
    platform::ConsoleLine("tamux_sc %u: exit with %s (status %d)", DeviceNumber(),
                          platform::DescribeError(static_cast<uint32_t>(error)).c_str(), status);
  else platform::ConsoleLine("tamux_sc %u: stopped", DeviceNumber());
  platform::ExitProcess(status);
}

void Scan_ReportFailure(uint32_t request, int error) {
  int shown = error & 0xFFF;
  switch (request) {
    case NOTIFY_RECONFIGURE:
      // An XML failure shows the reader's text, which is file data.
      if (error == static_cast<int>(platform::ERR_XML)) Syser_SetError("%s", xml_GetErrorText());
      else Syser_SetError("CAN'T RECONFIGURE DEVICE -%04d", shown);
      break;
    case NOTIFY_INIT_VALUES: Syser_SetError("CAN'T INITIALISE VALUES - %04d", shown); break;
    case NOTIFY_RESET_COUNTERS: Syser_SetError("CAN'T RESET COUNTERS -%04d", shown); break;
    default: Syser_SetError("CAN'T SCAN DEVICE -%04d", shown); break;
  }
}

namespace {

// The save timer of the loop: saves when the due time has passed or lies
// more than one period ahead, else waits. Returns after a save without waiting.
void ServeSaveTimer() {
  Timestamp now;
  Time_Now(&now);
  int32_t rate = static_cast<int32_t>(std::min<uint32_t>(g_scan.saveRate, 0x3FFFFFFF));
  int32_t d = Time_DiffMs(&now, &g_scan.saveDue);
  if (rate > 0 && d >= -rate && d <= 0) {
    Proc_WaitTicks(0);
    return;
  }
  Scan_SaveOutputValues();
  if (rate == 0) {
    // A save rate of 0 would save without pause; save once per wake-up instead.
    g_scan.saveDue = now;
    Proc_WaitTicks(0);
    return;
  }
  if (d < -rate || d > 2 * rate) {
    g_scan.saveDue = now;
    Time_AddMs(&g_scan.saveDue, rate);
  } else {
    while (Time_Compare(&g_scan.saveDue, &now) <= 0) Time_AddMs(&g_scan.saveDue, rate);
  }
}

}  // namespace

// One request per pass, in the order: reconfigure, initialise values, reset
// counters, a pending scan, a due save; else wait for the next code. The flags
// are read and cleared only while delivery is held.
void Scan_CommandLoop() {
  while (Scan_IsRunning()) {
    Proc_HoldDelivery(1);
    // A stop that arrived since the loop's test has already set the notify
    // event, which the wait below resets: look again under the hold.
    if (!Scan_IsRunning()) {
      Proc_HoldDelivery(0);
      break;
    }
    uint32_t request;
    if (g_scan.reconfigure) {
      g_scan.reconfigure = false;
      request = NOTIFY_RECONFIGURE;
    } else if (g_scan.initValues) {
      g_scan.initValues = false;
      request = NOTIFY_INIT_VALUES;
    } else if (g_scan.resetCounters) {
      g_scan.resetCounters = false;
      request = NOTIFY_RESET_COUNTERS;
    } else if (g_scan.pendingScans > 0) {
      --g_scan.pendingScans;
      request = NOTIFY_SCAN;
    } else {
      if (!g_scan.saveOutputs) Proc_WaitTicks(0);
      else ServeSaveTimer();
      continue;
    }
    Proc_HoldDelivery(0);
    NoteServing(request);
    int result;
    switch (request) {
      case NOTIFY_RECONFIGURE: result = Scan_Reconfigure(); break;
      case NOTIFY_INIT_VALUES: result = Scan_InitialiseValues(); break;
      case NOTIFY_RESET_COUNTERS: result = Scan_ResetCounters(); break;
      default: result = Scan_Device(0); break;
    }
    if (result != -1) continue;
    int error = errno;
    if (!Scan_IsRunning()) break;
    Scan_ReportFailure(request, error);
    Scan_InitialiseDevice(error);
  }
}
