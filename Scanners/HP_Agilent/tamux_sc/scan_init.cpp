// Device initialisation and the requests of the command loop.
//
// The configuration files, saved values and initial values are built by
// later components. Until then those steps are visible no-ops: each prints
// once to standard error what it does not do yet, and the device
// configuration is the one the server left in the device record. The data
// modules, the instrument link, the configuration of the instrument and the
// scans are real.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "comm.h"
#include "platform/error.h"
#include "runtime/debug.h"
#include "runtime/lock.h"
#include "runtime/proc.h"
#include "runtime/syser.h"
#include "scan_kinds.h"
#include "scan_state.h"
#include "scpi.h"

namespace {

// Prints a note the first time a step that is not built yet is reached.
void NotYet(bool& shown, const char* what) {
  if (shown) return;
  shown = true;
  std::fprintf(stderr, "%s\n", what);
}

// The start hook of the device family: prints "Started" to the debug log.
int Scan_OnStart(DeviceRecord* device) {
  (void)device;
  Debug_Print("Started\r\n");
  return 0;
}

// The instrument set-up waits for its first readings only while the process runs.
bool SettleWhileRunning() { return Scan_IsRunning(); }

// The pause between two initialisation attempts: a full second, however many
// codes arrive meanwhile (each would otherwise start the next attempt at
// once); a stop ends it at once.
void PauseBeforeRetry() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(1);
  for (Clock::time_point now; Scan_IsRunning() && (now = Clock::now()) < end;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    Proc_Wait(static_cast<uint32_t>(std::max<long long>(left, 1)));
  }
}

// The hook after configuration: nothing more in this family.
int Scan_OnConfigured() { return 1; }

}  // namespace

int Scan_Init() {
  static bool shown = false;
  NotYet(shown,
         "Scan_Init: configuration files, save settings and saved values are not read yet; "
         "the device configuration is taken from the device record");
  std::memcpy(&g_scan.config, g_scan.device->config, sizeof g_scan.config);
  g_scan.saveOutputs = 0;
  if (Scan_OnStart(g_scan.device) == -1) {
    Syser_SetError("CAN'T LOAD PATH DESCS -%04d", errno & 0xFFF);
    Scan_Exit(errno);
  }
  if (Kinds_Locate(g_scan.device) == -1) {
    Syser_SetError("CAN'T GET MEMORY -%04d", errno & 0xFFF);
    return -1;
  }
  Scpi_SetSettleWait(10, 1000, SettleWhileRunning);
  Kinds_TakeNames();
  return 0;
}

// Brings the device into service: marks values bad, opens the link,
// configures every kind and scans once, retrying about once a second while
// the process runs. Returns 1 once it works or the running flag is cleared.
int Scan_InitialiseDevice(int code) {
  Scan_SetBusy();
  while (Scan_IsRunning()) {
    Scan_SetValuesBad(code);
    int result = Scan_OpenComms(g_scan.device);
    if (result == 0) {
      if (!Scan_IsRunning()) break;
      result = Kinds_Configure(&g_scan.config);
      if (result != -1 && Scan_IsRunning()) result = Scan_Device(1);
      if (result != -1) break;
    }
    // TODO: an XML failure (last error 1465) reports xml_GetErrorText() once
    // the XML wrapper exists.
    int error = errno;
    Syser_SetError("CAN'T INITIALISE DEVICE -%04d", error & 0xFFF);
    // The next attempt marks the values bad with this failure's code, so that
    // the modules' lastError tells why they are bad (also at start-up, when
    // the first code is 0).
    if (error != 0) code = error;
    PauseBeforeRetry();
  }
  Scan_OnConfigured();
  Scan_SetNextScanTime();
  Syser_ClearError();
  return 1;
}

int Scan_Reconfigure() {
  static bool shown = false;
  Scan_SetBusy();
  NotYet(shown, "Scan_Reconfigure: configuration files are not read yet; one scan is run");
  Scan_StartDiagnostics();
  Scan_OnConfigured();
  if (Scan_Device(1) == -1) return -1;
  Scan_SetNextScanTime();
  return 0;
}

int Scan_InitialiseValues() {
  static bool shown = false;
  Scan_SetBusy();
  NotYet(shown, "Scan_InitialiseValues: initial values are not captured yet; one scan is run");
  if (Scan_Device(0) == -1) return -1;
  Scan_SetNextScanTime();
  return 0;
}

// Resets the counters of the counter-input kind (this family's reset action
// does nothing), then scans once. Nothing to do without a located ci kind.
int Scan_ResetCounters() {
  if (!g_kinds[KIND_CI].located) return 0;
  Scan_SetBusy();
  if (Scan_Device(0) == -1) return -1;
  Scan_SetNextScanTime();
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

// Marks every value of the device bad with the code; the error number is the code.
int Scan_SetValuesBad(int code) { return Kinds_SetValuesBad(code); }

// Opens the instrument link with the communication settings in the device
// record's configuration.
int Scan_OpenComms(DeviceRecord* device) {
  DeviceConfig config;
  std::memcpy(&config, device->config, sizeof config);
  return Comm_Open(&config.advanDevSpecific);
}

// Closes the instrument link ("ABORT" goes first when one is open).
int Scan_CloseComms() {
  Comm_Close();
  return 0;
}
