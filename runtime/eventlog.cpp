// Event-log reporter over the platform's event log, or the 9x log file.
#include "runtime/eventlog.h"

#include <cerrno>
#include <cstdio>
#include <span>
#include <string>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/eventlog.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "runtime/path.h"
#include "runtime/reg.h"
#include "runtime/shm.h"

namespace {

// How long a report waits for another process's hold on the 9x log file.
constexpr int kLogFileWaitMs = 2000;

bool IsThisComputer(const char* server) {
  if (server == nullptr || server[0] == '\0' || std::string(server) == ".") return true;
  std::string name = server;
  while (!name.empty() && (name[0] == '\\' || name[0] == '/')) name.erase(0, 1);
  return name == "." || platform::IsLocalComputer(name);
}

platform::EventType TypeOf(uint16_t type) {
  if (type == EVENTLOG_ERROR_TYPE) return platform::EventType::Error;
  if (type == EVENTLOG_WARNING_TYPE) return platform::EventType::Warning;
  return platform::EventType::Information;
}

// Appends "HH:MM:SS MM/DD/YY text" to the 9x log file, no line end added.
void ReportToFile(const char* server, const char* text) {
  const char* dir = Path_GetServerDirectory(server, "KND_");
  if (dir == nullptr) return;
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += std::string(Reg_GetProductName()) + ".log";
  platform::CivilTime t = platform::LocalNow();
  char prefix[40];
  std::snprintf(prefix, sizeof prefix, "%02d:%02d:%02d %02d/%02d/%02d ", t.hour, t.minute, t.second, t.month, t.day,
                t.year % 100);
  std::string line = std::string(prefix) + text;
  platform::AppendLocked(path, std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()),
                         kLogFileWaitMs);
}

}  // namespace

// The error number and the last error are left as the caller had them, so
// that a report in a failure path does not change what the failure returns.
void Event_Report(const char* server, uint16_t type, const char* text) {
  const uint32_t last = platform::GetLastError();
  const int e = errno;
  if (text == nullptr) text = "";
  if (Reg_GetPlatformId() == 1) {
    ReportToFile(server, text);
  } else if (IsThisComputer(server)) {
    platform::EventLogWrite(Reg_GetProductName(), TypeOf(type), EVENT_ID_CONFIG, text);
  }
  platform::SetLastError(last);
  errno = e;
}
