// Scanner process state shared by the scanner's components: the current
// device, the running flag, the request flags and the pending-scan count.
#pragma once
#include <atomic>
#include <cstdint>

#include "devconfig.h"
#include "runtime/chanrec.h"
#include "runtime/shm.h"
#include "runtime/timestamp.h"

// One process-wide instance, g_scan. The pending count and the three request
// flags are set by Scan_OnNotify on the mailslot's reader thread and read and
// cleared by the main thread only while delivery is held. The running flag is
// also read without the hold between the steps of long operations.
struct ScanState {
  DeviceRecord* device = nullptr;     // this process's record in "qn_device"
  int deviceIndex = -1;               // its position in the table
  std::atomic<int> running{1};        // 1 from program start; code 31 clears it
  uint32_t pendingScans = 0;
  bool reconfigure = false;
  bool initValues = false;
  bool resetCounters = false;
  // Save settings and the save due time (set by Scan_Init).
  int saveOutputs = 0;
  int saveByTag = 0;
  uint32_t saveRate = 0;              // ms
  Timestamp saveDue{};
  // The device configuration as read from the device directory.
  DeviceConfig config{};
};
extern ScanState g_scan;

// The callback given to the mailslot: records one notification code.
void Scan_OnNotify(uint32_t code);
// The line for a code the scanner acts on; runs after its delivery, outside the delivery lock.
void Scan_TraceNotify(uint32_t code);

// True while the running flag is set.
inline bool Scan_IsRunning() { return g_scan.running.load() != 0; }

// Start-up, requests and exit (device initialisation and requests).
int Scan_Init();
int Scan_InitialiseDevice(int code);
int Scan_Reconfigure();
int Scan_InitialiseValues();
int Scan_ResetCounters();
int Scan_SetNextScanTime();
void Scan_SaveOutputValues();
int Scan_SetValuesBad(int code);
int Scan_CaptureInitialValues(int count, const ChannelRecord* records, float* initial, const float* values,
                              const uint32_t* status, int kind);
void Scan_RotateSyserText();
int Scan_OpenComms(DeviceRecord* device);
int Scan_CloseComms();
int Scan_SetBusy();
[[noreturn]] void Scan_Exit(int code);

// The command loop: serves requests until the running flag is cleared.
void Scan_CommandLoop();
// Reports a failed request of the loop (the notification code it served).
void Scan_ReportFailure(uint32_t request, int error);
// Sets pending scans to 0 under the delivery hold (requests that arrived
// meanwhile are dropped).
void Scan_ClearPendingScans();

// One scan of the device (scan cycle component). 0, or -1 with errno set.
int Scan_Device(int initial);

// Builds and publishes the diagnostics channels when the device table carries
// a diagnostics code for this device (at start-up and at each reconfiguration).
void Scan_StartDiagnostics();
// The part of a scan after a kind's read, with the kind's module lock held:
// inside one alarm batch every scanned channel is judged (the foreign bits
// merged), the words and values are published and lastError is cleared.
struct ScanKind;
void Scan_EvaluateKind(ScanKind& s, int kind, int initial);
