// Device initialisation and the requests of the command loop: the device
// configuration, save settings and channel files read from the device's
// configuration directory, saved and initial values, the instrument link,
// the configuration of the instrument and the scans that end each request.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "comm.h"
#include "platform/error.h"
#include "platform/file_replace.h"
#include "runtime/chanread.h"
#include "runtime/debug.h"
#include "runtime/devcfg.h"
#include "runtime/lock.h"
#include "runtime/path.h"
#include "runtime/proc.h"
#include "runtime/save.h"
#include "runtime/syser.h"
#include "runtime/xml.h"
#include "scan_kinds.h"
#include "scan_report.h"
#include "scan_savereport.h"
#include "scan_state.h"
#include "scpi.h"

namespace {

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

// The device's directory name, which names its saved-value files.
std::string DirName() {
  const DeviceRecord* d = g_scan.device;
  return d ? std::string(d->dirName, strnlen(d->dirName, sizeof d->dirName)) : std::string();
}

// Reports a failed read of the configuration: the XML text when the reader
// failed on XML (the text is file data, never a format), else the message
// with the number.
void ReportReadFailure(int error, int shown) {
  if (error == static_cast<int>(platform::ERR_XML)) Syser_SetError("%s", xml_GetErrorText());
  else Syser_SetError("CAN'T READ CONFIGURATION -%04d", shown);
}

// Reads the device configuration into the buffer and the device record.
int ReadDeviceConfig() {
  DeviceConfig config{};
  if (Cfg_ReadConfig(&config, sizeof config) != 0) return -1;
  g_scan.config = config;
  std::memcpy(g_scan.device->config, &g_scan.config, sizeof g_scan.config);
  return 0;
}

// The save settings; saving is off when they cannot be read. With saving on
// the first save falls due one period from now.
void ReadSaveSettings() {
  uint8_t outputs = 0, byTag = 0;
  int32_t rate = 0;
  if (Cfg_ReadSaveConfig(&outputs, &byTag, &rate) != 0) outputs = 0;
  g_scan.saveOutputs = outputs;
  g_scan.saveByTag = byTag;
  g_scan.saveRate = rate > 0 ? static_cast<uint32_t>(rate) : 0;
  if (g_scan.saveOutputs) {
    Timestamp now;
    Time_Now(&now);
    g_scan.saveDue = *Time_NextOnGrid(&now, &now, g_scan.saveRate);
  }
}

// Removes what killed writers left behind (platform::RemoveStaleTemporaries)
// where this device's files are replaced whole: the saved-value directory, the
// device's configuration directory (the current directory), the configuration
// root and the schemas beside the device directories. Temporaries of writers
// that still run are left alone.
void RemoveStaleTemporaries() {
  if (const char* saved = Path_GetDirectory("KND_SAVED_VALUES")) platform::RemoveStaleTemporaries(saved);
  if (const char* config = Path_GetDirectory("KND_CURRENT_CONFIG")) {
    const std::string root = config;
    platform::RemoveStaleTemporaries(root);
    platform::RemoveStaleTemporaries(root + "/SCHEMA");
  }
  platform::RemoveStaleTemporaries(".");
}

}  // namespace

// The kinds are located first, so that a failure to read the configuration
// marks the values bad with its code (at exit) instead of leaving status
// words of zero that would pass for good readings.
int Scan_Init() {
  RemoveStaleTemporaries();
  if (Kinds_Locate(g_scan.device) == -1) {
    Syser_SetError("CAN'T GET MEMORY -%04d", errno & 0xFFF);
    return -1;
  }
  if (ReadDeviceConfig() != 0) {
    int error = errno;
    ReportReadFailure(error, error);
    platform::SetLastError(static_cast<uint32_t>(error));
    return -1;
  }
  ReadSaveSettings();
  if (Scan_OnStart(g_scan.device) == -1) {
    Syser_SetError("CAN'T LOAD PATH DESCS -%04d", errno & 0xFFF);
    Scan_Exit(errno);
  }
  const std::string dir = DirName();
  for (int k = 0; k < DEVICE_KINDS; ++k) {
    const ScanKind& s = g_kinds[k];
    if (!s.located || s.confBlock == nullptr) continue;
    if (Chan_ReloadIfChanged(k, s.header) == -1) {
      int error = errno;
      ReportReadFailure(error, error);
      platform::SetLastError(static_cast<uint32_t>(error));
      return -1;
    }
    if (Kinds_IsOutput(k) && g_scan.saveOutputs) Kinds_RestoreOutputs(k, dir.c_str(), g_scan.saveByTag);
    if (k == KIND_AI || k == KIND_CI) Kinds_LoadInitialValues(k, dir.c_str());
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
    const bool opened = result == 0;
    if (result == 0) {
      if (!Scan_IsRunning()) break;
      result = Kinds_Configure(&g_scan.config);
      if (result != -1 && Scan_IsRunning()) result = Scan_Device(1);
      if (result != -1) break;
    }
    int error = errno;
    Scan_ReportInitFailure(opened, static_cast<uint32_t>(error));
    if (error == static_cast<int>(platform::ERR_XML)) Syser_SetError("%s", xml_GetErrorText());
    else Syser_SetError("CAN'T INITIALISE DEVICE -%04d", error & 0xFFF);
    // The next attempt marks the values bad with this failure's code, so that
    // the modules' lastError tells why they are bad (also at start-up, when
    // the first code is 0).
    if (error != 0) code = error;
    PauseBeforeRetry();
  }
  Scan_ReportInitialised();
  Scan_OnConfigured();
  Scan_SetNextScanTime();
  Syser_ClearError();
  return 1;
}

// Reads the configuration again and reloads the channel files that changed;
// only the kinds whose file changed are configured again. The link stays
// open as it is, even when the file names other link settings, and the save
// settings are not read again. A read failure ends the process.
int Scan_Reconfigure() {
  Scan_SetBusy();
  if (ReadDeviceConfig() != 0) {
    int error = errno;
    ReportReadFailure(error, error & 0xFFF);
    Scan_Exit(error);
  }
  Scan_StartDiagnostics();
  int sum = 0;
  for (int k = 0; k < DEVICE_KINDS && Scan_IsRunning(); ++k) {
    ScanKind& s = g_kinds[k];
    if (!s.located || s.confBlock == nullptr) continue;
    int reloaded = Chan_ReloadIfChanged(k, s.header);
    if (reloaded == -1) {
      int error = errno;
      ReportReadFailure(error, error & 0xFFF);
      Scan_Exit(error);
    }
    if (reloaded == 0) continue;
    if (k == KIND_AI || k == KIND_CI) Kinds_ZeroNotRelative(k);
    sum += Kinds_ConfigureKind(k, &g_scan.config);
  }
  if (sum != 0) return -1;
  Scan_OnConfigured();
  if (Scan_Device(1) == -1) return -1;
  Scan_SetNextScanTime();
  return 0;
}

// Takes the current readings of the relative channels as their initial
// values, then scans once.
int Scan_InitialiseValues() {
  Scan_SetBusy();
  for (int k : {KIND_AI, KIND_CI}) {
    ScanKind& s = g_kinds[k];
    if (!s.located) continue;
    Scan_CaptureInitialValues(s.count, s.records, s.initialValues, s.newValues, s.newStatus, k);
  }
  if (Scan_Device(0) == -1) return -1;
  Scan_SetNextScanTime();
  return 0;
}

// A relative channel's value is held relative to its initial value, so
// initial + value is its absolute reading, which becomes the new initial
// value; every other channel's is 0. All are saved when any changed.
int Scan_CaptureInitialValues(int count, const ChannelRecord* records, float* initial, const float* values,
                              const uint32_t* status, int kind) {
  if (count <= 0 || records == nullptr || initial == nullptr || values == nullptr || status == nullptr) return 0;
  bool changed = false;
  for (int i = 0; i < count; ++i) {
    const bool good = !Status_IsBad(status[i]) && (status[i] & STATUS_ANALOG) != 0;
    float next = good && (records[i].flags & AnalogFlags::ReferenceEnable) != 0 ? Val_Add(initial[i], values[i]) : 0.0f;
    if (std::memcmp(&next, &initial[i], sizeof next) != 0) changed = true;
    initial[i] = next;
  }
  if (changed) {
    std::vector<int32_t> words(static_cast<size_t>(count));
    std::memcpy(words.data(), initial, 4 * words.size());
    const std::string dir = DirName();
    int rc = Save_WriteValues(dir.c_str(), kind, words.data(), records, count);
    if (rc == -1)
      Debug_Print("initial values of %s not saved in KND_SAVED_VALUES (%s)\r\n", dir.c_str(),
                  platform::DescribeError(static_cast<uint32_t>(errno)).c_str());
    SaveReport_Result(dir.c_str(), kind, SavedSet::InitialValues, SavedStep::Save, rc);
  }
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

// Writes the output values of ao and do to their saved-value files; a save
// that fails is tried again at the next one, and reported once.
void Scan_SaveOutputValues() {
  const std::string dir = DirName();
  for (int k : {KIND_AO, KIND_DO}) {
    if (g_scan.device == nullptr || g_scan.device->moduleCodes[k][0] == 0) continue;
    int rc = Kinds_SaveOutputs(k, dir.c_str());
    if (rc == -1)
      Debug_Print("output values of %s not saved in KND_SAVED_VALUES (%s)\r\n", dir.c_str(),
                  platform::DescribeError(static_cast<uint32_t>(errno)).c_str());
    if (rc != 0) SaveReport_Result(dir.c_str(), k, SavedSet::Outputs, SavedStep::Save, rc);
  }
}

// This family keeps no table of SYSER texts to rotate through.
void Scan_RotateSyserText() {}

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
