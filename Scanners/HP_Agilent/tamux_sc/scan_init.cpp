// Device initialisation and the requests of the command loop.
//
// The configuration files, data modules, saved values and the instrument
// link are built by later components. Until then those steps are visible
// no-ops: each prints once to standard error what it does not do yet. What
// stands on the shared database alone is real: the busy byte, the retry loop
// of the initialisation, pending scans and the next scan time.
#include <cerrno>
#include <cstdio>

#include "platform/error.h"
#include "runtime/lock.h"
#include "runtime/proc.h"
#include "runtime/syser.h"
#include "scan_state.h"

namespace {

// Prints a note the first time a step that is not built yet is reached.
void NotYet(bool& shown, const char* what) {
  if (shown) return;
  shown = true;
  std::fprintf(stderr, "%s\n", what);
}

// Sets or clears the device's busy byte under the device table's lock.
void SetBusyByte(uint8_t value) {
  SharedBlock* table = Shm_DeviceBlock();
  bool locked = Lock_Acquire(table) == 0;
  if (g_scan.device) g_scan.device->busy = value;
  if (locked) Lock_Release(table);
}

// Runs the configure handler of each located kind, stopping at the first
// failure or when the running flag is cleared. 0 / -1.
int ConfigureKinds() {
  static bool shown = false;
  NotYet(shown, "Scan_InitialiseDevice: no data kinds are located yet; nothing is configured");
  return 0;
}

// The start hook of the device family: prints "Started" to the debug log.
int Scan_OnStart(DeviceRecord* device) {
  (void)device;
  return 0;
}

// The hook after configuration: nothing more in this family.
int Scan_OnConfigured() { return 1; }

}  // namespace

int Scan_Init() {
  static bool shown = false;
  NotYet(shown, "Scan_Init: configuration files, data modules and saved values are not read yet");
  if (Scan_OnStart(g_scan.device) == -1) {
    Syser_SetError("CAN'T LOAD PATH DESCS -%04d", errno & 0xFFF);
    Scan_Exit(errno);
  }
  return 0;
}

// Brings the device into service: marks values bad, opens the link,
// configures every kind and scans once, retrying about once a second while
// the process runs. Returns 1 once it works or the running flag is cleared.
int Scan_InitialiseDevice(int code) {
  SetBusyByte(1);
  while (Scan_IsRunning()) {
    Scan_SetValuesBad(code);
    int result = Scan_OpenComms(g_scan.device);
    if (result == 0) {
      if (!Scan_IsRunning()) break;
      result = ConfigureKinds();
      if (result != -1 && Scan_IsRunning()) result = Scan_Device(1);
      if (result != -1) break;
    }
    // TODO: an XML failure (last error 1465) reports xml_GetErrorText() once
    // the XML wrapper exists.
    Syser_SetError("CAN'T INITIALISE DEVICE -%04d", errno & 0xFFF);
    Proc_Wait(1000);
  }
  Scan_OnConfigured();
  Scan_SetNextScanTime();
  Syser_ClearError();
  return 1;
}

int Scan_Reconfigure() {
  static bool shown = false;
  SetBusyByte(1);
  NotYet(shown, "Scan_Reconfigure: configuration files are not read yet; one scan is run");
  Scan_OnConfigured();
  if (Scan_Device(1) == -1) return -1;
  Scan_SetNextScanTime();
  return 0;
}

int Scan_InitialiseValues() {
  static bool shown = false;
  SetBusyByte(1);
  NotYet(shown, "Scan_InitialiseValues: initial values are not captured yet; one scan is run");
  if (Scan_Device(0) == -1) return -1;
  Scan_SetNextScanTime();
  return 0;
}

int Scan_ResetCounters() {
  static bool shown = false;
  // This family has no counter-input module located, so nothing is reset.
  NotYet(shown, "Scan_ResetCounters: no counter-input kind is located; nothing to reset");
  return 0;
}

// Ends a request: pending scans 0, the next scan time on the interval's grid
// and busy 0, under the device table's lock.
int Scan_SetNextScanTime() {
  SharedBlock* table = Shm_DeviceBlock();
  bool locked = Lock_Acquire(table) == 0;
  Scan_ClearPendingScans();
  if (g_scan.device) {
    Timestamp now;
    Time_Now(&now);
    g_scan.device->nextScanTime = *Time_NextAlignedInDay(&now, g_scan.config.scanInterval);
    g_scan.device->busy = 0;
  }
  if (locked) Lock_Release(table);
  return 0;
}

void Scan_SaveOutputValues() {
  static bool shown = false;
  NotYet(shown, "Scan_SaveOutputValues: saved-value files are not written yet");
}

// Sets the error number to the code; the data modules are marked bad once
// they are located.
int Scan_SetValuesBad(int code) {
  static bool shown = false;
  NotYet(shown, "Scan_SetValuesBad: no data modules are located yet");
  if (g_scan.device) g_scan.device->scanDurationMs = 0;
  platform::SetLastError(static_cast<uint32_t>(code));
  return 0;
}

int Scan_OpenComms(DeviceRecord* device) {
  static bool shown = false;
  (void)device;
  NotYet(shown, "Scan_OpenComms: the instrument link is not opened yet");
  return 0;
}

int Scan_CloseComms() {
  static bool shown = false;
  NotYet(shown, "Scan_CloseComms: no instrument link to close");
  return 0;
}
