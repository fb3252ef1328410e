// Event-log reports of failing and recovered saves and restores.
#include "scan_savereport.h"

#include <cerrno>
#include <string>

#include "platform/error.h"
#include "runtime/eventlog.h"
#include "runtime/module.h"
#include "runtime/save.h"

namespace {

// The code last reported for each kind, set and step: 0 while it works.
uint32_t g_reported[DEVICE_KINDS][2][2] = {};
// The file the failure named, for the report that it works again.
std::string g_file[DEVICE_KINDS][2][2];

const char* SetName(SavedSet set) { return set == SavedSet::Outputs ? "Output values" : "Initial values"; }

}  // namespace

void SaveReport_Result(const char* dirName, int kind, SavedSet set, SavedStep step, int result) {
  const int e = errno;
  if (kind < 0 || kind >= DEVICE_KINDS) return;
  const int si = set == SavedSet::Outputs ? 0 : 1, st = step == SavedStep::Save ? 0 : 1;
  uint32_t& reported = g_reported[kind][si][st];
  std::string& file = g_file[kind][si][st];
  uint32_t code = result == -1 ? static_cast<uint32_t>(e) : 0;
  if (step == SavedStep::Restore && code == platform::ERR_FILE_NOT_FOUND) code = 0;  // nothing saved yet
  if (code == reported) {
    errno = e;
    return;
  }
  const std::string device = dirName ? dirName : "";
  const std::string what = std::string(SetName(set)) + " of device " + device + ", kind " + Db_KindName(kind);
  std::string text;
  if (code != 0) {
    file = Save_FailedFile();
    const std::string where = file.empty() ? std::string() : (step == SavedStep::Save ? " to " : " from ") + file;
    text = what + (step == SavedStep::Save ? ", not saved" : ", not restored") + where + ": " +
           platform::DescribeError(code);
    Event_Report(".", EVENTLOG_ERROR_TYPE, text.c_str());
  } else {
    text = what + (step == SavedStep::Save ? ", saved again" : ", restored again") +
           (file.empty() ? std::string() : (step == SavedStep::Save ? " to " : " from ") + file);
    Event_Report(".", EVENTLOG_INFORMATION_TYPE, text.c_str());
  }
  reported = code;
  errno = e;
}
