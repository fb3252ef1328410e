// tamux_sc: one scanner process per configured device. The supervising
// server starts it with the device number as its only argument; the device
// family is the program's own file name up to its last underscore.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/mailslot.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "runtime/lock.h"
#include "runtime/debug.h"
#include "runtime/path.h"
#include "runtime/proc.h"
#include "runtime/shm.h"
#include "runtime/syser.h"
#include "runtime/timestamp.h"
#include "scan_predecessor.h"
#include "scan_state.h"

namespace {

// Leaves before the device is known: exit code 0 and no SYSER text.
[[noreturn]] void QuitSilently(const char* why) {
  std::fprintf(stderr, "tamux_sc: %s\n", why);
  Proc_StopMailslot();
  platform::ExitProcess(0);
}

// The family: the program's file name (after the last '/' or '\') up to its
// last underscore. Empty when the name has no underscore.
std::string FamilyFromProgram(const char* path) {
  std::string p = path ? path : "";
  size_t slash = p.find_last_of("/\\");
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  size_t underscore = name.rfind('_');
  if (underscore == std::string::npos) return "";
  return name.substr(0, underscore);
}

// The argument as a whole decimal number; false for anything else.
bool ParseNumber(const char* text, unsigned long long& out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  out = std::strtoull(text, &end, 10);
  return errno == 0 && *end == '\0';
}

// Step 3 failed: a scanner without its mailslot could never be asked to scan
// or to stop, so it ends with the error as its status. The usual cause is a
// run directory so long that the socket path does not fit its address: a
// process id has at most 7 digits, so "/mailslot/qn_<pid>.slt" takes up to 24
// characters after KANDOR_RUN_DIR.
[[noreturn]] void QuitWithoutMailslot(int error) {
  constexpr size_t kSlotNameRoom = sizeof "/mailslot/qn_4194304.slt" - 1;
  std::string path = platform::MailslotSocketPath(
      Proc_MailslotPath(Proc_MailslotNameFor(platform::ProcessId(), Reg_GetPlatformId())));
  size_t limit = platform::MailslotPathLimit();
  const std::string cause = platform::DescribeError(static_cast<uint32_t>(error));
  if (path.size() > limit)
    platform::ConsoleLine("tamux_sc: cannot create the mailslot %s (%s): the path has %zu characters, "
                          "a socket path at most %zu; KANDOR_RUN_DIR may have at most %zu characters",
                          path.c_str(), cause.c_str(), path.size(), limit, limit - kSlotNameRoom);
  else
    platform::ConsoleLine("tamux_sc: cannot create the mailslot %s (%s)%s", path.c_str(), cause.c_str(),
                          error == static_cast<int>(platform::ERR_ACCESS_DENIED) ||
                                  error == static_cast<int>(platform::ERR_FILE_NOT_FOUND) ||
                                  error == static_cast<int>(platform::ERR_PATH_NOT_FOUND)
                              ? ": the run directory (KANDOR_RUN_DIR) must exist or be creatable, and be writable "
                                "by this user"
                              : "");
  platform::ExitProcess(platform::ExitStatusFor(static_cast<uint32_t>(error)));
}

// Copies a fixed text field that may fill its width without a terminator.
std::string Field(const char* text, size_t n) { return std::string(text, strnlen(text, n)); }

// Steps 9 and 10: into the configuration directory, then into the device's
// own directory below it. Either failure is reported and ends the process.
// The path is copied whole (no 260-character limit here). The device's
// directory must be one name below it: a dirName with a path separator or
// "." / ".." is refused as not found (error 3).
void EnterConfigDirectory(const DeviceRecord& device) {
  const char* dir = Path_GetDirectory("KND_CURRENT_CONFIG");
  if (dir == nullptr) {
    int error = errno;
    Syser_SetError("CAN'T GET CONFIG DIR -%04d", error & 0xFFF);
    platform::ConsoleLine("tamux_sc %u: no configuration directory (KND_CURRENT_CONFIG): %s", device.number,
                          platform::DescribeError(static_cast<uint32_t>(error)).c_str());
    Scan_Exit(error);
  }
  std::string configDir = dir;
  std::string dirName = Field(device.dirName, sizeof device.dirName);
  bool plainName = dirName.find_first_of("/\\") == std::string::npos && dirName != "." && dirName != "..";
  if (!plainName) platform::SetLastError(platform::ERR_PATH_NOT_FOUND);
  const bool intoConfig = plainName && platform::ChangeDirectory(configDir);
  if (!intoConfig || !platform::ChangeDirectory(dirName)) {
    int error = errno;
    Syser_SetError("CAN'T ACCESS CONFIG DIR -%04d", error & 0xFFF);
    const std::string cause = platform::DescribeError(static_cast<uint32_t>(error));
    if (!plainName)
      platform::ConsoleLine("tamux_sc %u: the device's directory name \"%s\" is not one name below %s: %s",
                            device.number, dirName.c_str(), configDir.c_str(), cause.c_str());
    else if (!intoConfig)
      platform::ConsoleLine("tamux_sc %u: cannot enter the configuration directory %s (KND_CURRENT_CONFIG): %s",
                            device.number, configDir.c_str(), cause.c_str());
    else
      platform::ConsoleLine("tamux_sc %u: cannot enter the device's directory %s/%s: %s", device.number,
                            configDir.c_str(), dirName.c_str(), cause.c_str());
    Scan_Exit(error);
  }
}

// SIGTERM, SIGINT and SIGHUP take the stop path of code 31: the running flag
// is cleared (also before the mailslot exists) and the code is delivered as
// if it had arrived, which wakes any wait. A process already stopping is left
// to finish.
void OnStopSignal(int signal) {
  std::fprintf(stderr, "tamux_sc: signal %d (%s): stopping\n", signal, platform::SignalName(signal));
  if (g_scan.running.exchange(0) == 0) return;
  Proc_Deliver(NOTIFY_STOP);
}

// True when the record names another living process that is this device's
// scanner: the same program name and the same device number, so that a
// process id the system has given to something else does not count.
bool OwnedByLiveScanner(const DeviceRecord& device, const char* program, uint32_t number) {
  if (device.running == 0 || device.ownerPid <= 0) return false;
  const uint32_t owner = static_cast<uint32_t>(device.ownerPid);
  if (owner == platform::ProcessId()) return false;
  std::vector<std::string> args = platform::ProcessArguments(owner);
  unsigned long long value = 0;
  if (args.size() != 2 || !ParseNumber(args[1].c_str(), value) || (value & 0xFFFF) != number) return false;
  auto base = [](const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
  };
  return base(args[0]) == base(program);
}

}  // namespace

int main(int argc, char** argv) {
  // SIGPIPE and SIGXFSZ ignored and a standard error that never blocks.
  platform::PrepareProcess();
  // Stop signals go to a thread of their own; before any other thread starts.
  platform::RouteStopSignals(OnStopSignal);
  // Lock waits give up when the process is told to stop.
  Lock_SetWaitCheck(Scan_IsRunning);
  // 1. Real-time priority; a refusal ends the process.
  if (!platform::RaisePriority()) platform::ExitProcess(0);
  // 2. On the 9x family the process would register as a service process;
  // there is no such registration here.
  // 3. The mailslot; without it no request, not even the stop, could arrive.
  if (Proc_StartMailslot(Scan_OnNotify) == nullptr && errno != 0) QuitWithoutMailslot(errno);
  Proc_SetDeliveryTrace(Scan_TraceNotify);
  // 4. to 6. Family and device number.
  std::string family = FamilyFromProgram(argc > 0 ? argv[0] : nullptr);
  if (family.empty()) QuitSilently("the program name has no '_' before the device type");
  if (argc != 2) QuitSilently("usage: <family>_sc <device number>");
  unsigned long long value = 0;
  if (!ParseNumber(argv[1], value)) QuitSilently("the device number is not a decimal number");
  uint32_t number = static_cast<uint32_t>(value & 0xFFFF);
  if (number == 0) QuitSilently("device number 0");
  // 7. The device record.
  DeviceRecord* device = Db_FindDevice(family.c_str(), number);
  if (device == nullptr) QuitSilently("no such device in the device table");
  // A device that another living scanner serves is left to it: neither the
  // record nor the instrument is touched.
  if (OwnedByLiveScanner(*device, argv[0], number)) QuitSilently("the device is served by another scanner");
  // A predecessor that was killed left its mailslot socket behind.
  Scan_RemoveDeadPredecessorMailslot(*device);
  g_scan.device = device;
  g_scan.deviceIndex = static_cast<int>(device - Shm_DeviceRecords());
  // 8. The debug log, named after the device's directory.
  std::string dirName = Field(device->dirName, sizeof device->dirName);
  Debug_Open(dirName.c_str());
  // 9., 10. Into the configuration directory.
  EnterConfigDirectory(*device);
  // 11. Diagnostics.
  Scan_StartDiagnostics();
  // 12. Running, with the owner.
  device->running = 1;
  device->ownerPid = static_cast<int32_t>(platform::ProcessId());
  std::fprintf(stderr, "tamux_sc %u: running as process %d (%s)\n", device->number, device->ownerPid,
               Field(device->printName, sizeof device->printName).c_str());
  // 13. SYSER registration.
  Syser_Register(2, Field(device->printName, sizeof device->printName).c_str());
  // 14. The process time zone.
  Time_SetProcessTimeZone();
  // 15. Configuration, modules, saved and initial values.
  if (Scan_Init() == -1) Scan_Exit(errno);
  // 16., 17. Started; bring the device into service.
  device->started = 1;
  Scan_InitialiseDevice(0);
  // 18. Serve requests until stopped.
  Scan_CommandLoop();
  Scan_SaveOutputValues();
  Scan_Exit(0);
}
