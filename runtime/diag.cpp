// Diagnostics channels: the groups' channel records, their counters, and the
// publishing of the counters as states and values through the value writers.
#include "runtime/diag.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dynlib.h"
#include "runtime/chanrec.h"
#include "runtime/lock.h"
#include "runtime/module.h"
#include "runtime/path.h"
#include "runtime/plugin_ex.h"
#include "runtime/shm.h"
#include "runtime/timestamp.h"
#include "runtime/writers.h"

const DiagCounterRow DiagCounterTable[DIAG_ROWS] = {
    {"ST", "STATUS", "ENABLED", "DISABLED"},
    {"RS", "RESET COUNTS", "RESET", "NORESET"},
    {"RB", "RECEIVE BYTES", "BYTES", ""},
    {"RP", "RECEIVE PACKETS", "PACKETS", ""},
    {"RT", "RECEIVE TIMEOUTS", "TIMEOUTS", ""},
    {"RE", "RECEIVE COMM ERRORS", "ERRORS", ""},
    {"RC", "RECEIVE CRC ERRORS", "ERRORS", ""},
    {"TB", "TRANSMIT BYTES", "BYTES", ""},
    {"TP", "TRANSMIT PACKETS", "PACKETS", ""},
    {"TE", "TRANSMIT ERRORS", "ERRORS", ""},
};

namespace {

constexpr int kStatusRow = 1;
constexpr int kResetRow = 2;
constexpr int kTagMax = 15;
constexpr int kPortMax = 19;
constexpr int kTypeNameSize = sizeof(DeviceRecord{}.typeName);

// The diagnostics of this process. The lock admits one publisher at a time
// and guards every change of the counters and of the state itself.
struct DiagnosticsState {
  char code[3] = {};
  SharedBlock* valuesBlock = nullptr;
  SharedBlock* confBlock = nullptr;
  int groups = 0;
  std::vector<uint32_t> counters;  // row r of group g at 10 x g + r - 1
  std::vector<uint32_t> states;    // published words of rows 1 and 2 (bit 0)
  std::vector<float> values;       // published values of every row
  std::string port;                // from the family plug-in, empty when none
  bool started = false;
  bool publishAll = false;
  std::mutex lock;
};
DiagnosticsState g_diag;

// The family plug-in's port text for the device, loaded only by absolute path
// from the suite's binary directory: the first five characters of the type
// name and "_ex.so". Empty without a library or its export.
std::string PortText(DeviceRecord* device) {
  std::string family(device->typeName, strnlen(device->typeName, std::min(kTypeNameSize, 5)));
  if (family.empty() || family[0] == '.' || family.find_first_of("/\\") != std::string::npos) return "";
  const char* bin = Path_GetDirectory("KND_BIN");
  if (bin == nullptr || bin[0] != '/') return "";
  std::string path = bin;
  if (path.back() != '/') path += '/';
  auto plugin = platform::DynamicLibrary::OpenAbsolute(path + family + "_ex.so");
  if (!plugin) return "";
  auto* getPort = plugin->Bind<Ex_Get_Config_Port_fn>("Ex_Get_Config_Port");
  if (getPort == nullptr) return "";
  char port[kPortMax + 1] = {};
  getPort(device, kPortMax + 1, port);
  port[kPortMax] = '\0';
  return port;
}

// How many whole groups the module really has room for: the header's count,
// bounded by the status and value words of the values block and by the
// records of the "_conf" block.
int CountGroups(SharedBlock* values, SharedBlock* conf, const ModuleHeader& header) {
  const uint32_t valuesLength = Shm_UserLength(values);
  if (valuesLength < sizeof(ModuleHeader)) return 0;
  uint64_t channels = header.channelCount;
  channels = std::min<uint64_t>(channels, (valuesLength - sizeof(ModuleHeader)) / 8);
  channels = std::min<uint64_t>(channels, Shm_UserLength(conf) / CHANNEL_RECORD_SIZE);
  return static_cast<int>(channels / DIAG_ROWS);
}

// The status word of channel c (1-based) in the values block.
uint32_t ModuleStatus(SharedBlock* values, int c) {
  uint32_t w;
  std::memcpy(&w, reinterpret_cast<uint8_t*>(values) + MODULE_STATUS_OFFSET + 4 * static_cast<size_t>(c - 1), 4);
  return w;
}

// One text of a group's pattern: the name (at most `width` characters), the
// device number and the group as the pattern for them asks, then `last`.
std::string GroupText(const char* name, int width, int number, int group, const char* last) {
  char text[96];
  width = std::max(width, 0);
  if (number != 0 && group != 0) std::snprintf(text, sizeof text, "%.*s_%d_%03d_%s", width, name, number, group, last);
  else if (group == 0 && number != 0) std::snprintf(text, sizeof text, "%.*s_%d_%s", width, name, number, last);
  else if (number == 0 && group != 0) std::snprintf(text, sizeof text, "%.*s_%03d_%s", width, name, group, last);
  else std::snprintf(text, sizeof text, "%.*s_%s", width, name, last);
  return text;
}

// The name's width in the pattern for this number and group.
int NameWidth(int number, int group) {
  if (number != 0 && group != 0) return 5;
  if (group == 0 && number != 0) return 9;
  if (number == 0 && group != 0) return 8;
  return 12;
}

// Publishes with the diagnostics lock held.
void PublishLocked() {
  DiagnosticsState& d = g_diag;
  if (!d.started) return;
  bool changed = false;
  bool confLocked = Lock_Acquire(d.confBlock) == 0;
  for (int g = 0; g < d.groups; ++g) {
    const size_t at = static_cast<size_t>(g) * DIAG_ROWS;
    // Another process switched the reset on: the group starts again from
    // zero, its status off with it in this same publish. (Judged before the
    // reset, the status would stay on over zeroed counters, and a process
    // that publishes only with a count would never show it off.)
    if (confLocked && (ModuleStatus(d.valuesBlock, g * DIAG_ROWS + kResetRow) & 1u) != 0) {
      std::fill_n(d.counters.begin() + static_cast<std::ptrdiff_t>(at), DIAG_ROWS, 0u);
      d.states[at + kResetRow - 1] &= ~1u;
      changed = true;
    }
    const uint32_t on = d.counters[at + kStatusRow - 1] != 0 ? 1u : 0u;
    if ((d.states[at + kStatusRow - 1] & 1u) != on) {
      d.states[at + kStatusRow - 1] = (d.states[at + kStatusRow - 1] & ~1u) | on;
      changed = true;
    }
    for (int r = 0; r < DIAG_ROWS; ++r) {
      const float v = static_cast<float>(d.counters[at + r]);
      if (d.values[at + r] != v) {
        d.values[at + r] = v;
        changed = true;
      }
    }
  }
  if (confLocked) Lock_Release(d.confBlock);
  const int last = d.groups * DIAG_ROWS;
  if (d.publishAll) {
    Db_WriteStatesAlways(d.code, 1, last, d.states.data());
    Db_WriteValuesAlways(d.code, 1, last, d.values.data());
    d.publishAll = false;
  } else if (changed) {
    Db_WriteStates(d.code, 1, last, d.states.data());
    Db_WriteValues(d.code, 1, last, d.values.data());
  }
}

// Releases what Diag_Init allocated; the port text goes with it.
void ReleaseState() {
  DiagnosticsState& d = g_diag;
  d.started = false;
  d.groups = 0;
  d.valuesBlock = d.confBlock = nullptr;
  std::vector<uint32_t>().swap(d.counters);
  std::vector<uint32_t>().swap(d.states);
  std::vector<float>().swap(d.values);
  d.port.clear();
}

}  // namespace

void Diag_BuildGroup(const char* name, int number, int group, ChannelRecord records[DIAG_ROWS]) {
  if (records == nullptr || group < 0) return;
  if (name == nullptr) name = "";
  const int width = NameWidth(number, group);
  // A tag the pattern makes too long gives up characters of the name only.
  int tagWidth = width;
  const int tagLength = static_cast<int>(GroupText(name, width, number, group, DiagCounterTable[0].code).size());
  if (tagLength > kTagMax) tagWidth = width - (tagLength - kTagMax);
  for (int r = 0; r < DIAG_ROWS; ++r) {
    const DiagCounterRow& row = DiagCounterTable[r];
    ChannelRecord& rec = records[r];
    std::memset(&rec, 0, sizeof rec);
    Chan_SetTag(&rec, GroupText(name, tagWidth, number, group, row.code).c_str());
    Chan_SetDescription(&rec, GroupText(name, width, number, group, row.description).c_str());
    if (r + 1 == kStatusRow || r + 1 == kResetRow) {
      rec.Type = TYPE_DO;
      rec.flags = DigitalFlags::Enable;
      std::string high = row.firstText, low = row.secondText;
      if (r + 1 == kStatusRow && group == 0 && !g_diag.port.empty()) {
        high += " " + g_diag.port;
        low += " " + g_diag.port;
      }
      std::snprintf(rec.digital.HighStateText, sizeof rec.digital.HighStateText, "%s", high.c_str());
      std::snprintf(rec.digital.LowStateText, sizeof rec.digital.LowStateText, "%s", low.c_str());
    } else {
      rec.Type = TYPE_AO;
      rec.flags = AnalogFlags::Enable;
      Chan_SetUnits(&rec, row.firstText);
    }
  }
}

void Diag_Init(DeviceRecord* device, const char code[2]) {
  if (device == nullptr || code == nullptr || code[0] == '\0') return;
  DiagnosticsState& d = g_diag;
  std::lock_guard<std::mutex> hold(d.lock);
  ReleaseState();
  d.publishAll = true;
  d.code[0] = code[0];
  d.code[1] = code[1];
  // The type name within its bytes, upper-cased on a copy: the shared record
  // is never written.
  char name[kTypeNameSize + 1] = {};
  std::memcpy(name, device->typeName, kTypeNameSize);
  Db_UpperCase(name, kTypeNameSize);
  d.port = PortText(device);

  SharedBlock* values = Db_GetDataBlock(d.code);
  SharedBlock* conf = Db_GetConfBlock(d.code);
  if (values == nullptr || conf == nullptr) return ReleaseState();
  ModuleHeader header;
  std::memcpy(&header, reinterpret_cast<uint8_t*>(values) + MODULE_HEADER_OFFSET, sizeof header);
  const int groups = header.valueBytes == 8 ? CountGroups(values, conf, header) : 0;
  if (groups < 1) return ReleaseState();
  const size_t n = static_cast<size_t>(groups) * DIAG_ROWS;
  d.counters.assign(n, 0u);
  d.states.assign(n, 0u);
  d.values.assign(n, 0.0f);
  d.groups = groups;
  d.valuesBlock = values;
  d.confBlock = conf;

  if (Lock_Acquire(conf) != 0) return ReleaseState();
  d.counters[kStatusRow - 1] = device->running;
  uint8_t* records = reinterpret_cast<uint8_t*>(conf) + BLOCK_DATA_OFFSET;
  for (int g = 0; g < groups; ++g) {
    ChannelRecord built[DIAG_ROWS];
    Diag_BuildGroup(name, device->number, g, built);
    std::memcpy(records + static_cast<size_t>(g) * DIAG_ROWS * CHANNEL_RECORD_SIZE, built, sizeof built);
  }
  Timestamp now;
  Time_Now(&now);
  std::memcpy(reinterpret_cast<uint8_t*>(values) + MODULE_HEADER_OFFSET + offsetof(ModuleHeader, configTime), &now,
              sizeof now);
  Lock_Notify(conf, 0);
  Lock_Release(conf);

  d.started = true;
  PublishLocked();
}

void Diag_Publish() {
  std::lock_guard<std::mutex> hold(g_diag.lock);
  PublishLocked();
}

void Diag_AddCount(int group, int amount, int row) {
  DiagnosticsState& d = g_diag;
  std::lock_guard<std::mutex> hold(d.lock);
  if (!d.started || group < 0 || group >= d.groups || row < 1 || row > DIAG_ROWS) return;
  const uint32_t add = static_cast<uint32_t>(amount);
  const size_t at = static_cast<size_t>(group) * DIAG_ROWS;
  d.counters[at + kStatusRow - 1] = 1;
  d.counters[at + row - 1] += add;
  if (group != 0) d.counters[row - 1] += add;
  PublishLocked();
}

void Diag_AddReceiveBytes(int group, int amount) { Diag_AddCount(group, amount, 3); }
void Diag_AddReceivePackets(int group, int amount) { Diag_AddCount(group, amount, 4); }
void Diag_AddReceiveTimeouts(int group, int amount) { Diag_AddCount(group, amount, 5); }
void Diag_AddReceiveCommErrors(int group, int amount) { Diag_AddCount(group, amount, 6); }
void Diag_AddReceiveCrcErrors(int group, int amount) { Diag_AddCount(group, amount, 7); }
void Diag_AddTransmitBytes(int group, int amount) { Diag_AddCount(group, amount, 8); }
void Diag_AddTransmitPackets(int group, int amount) { Diag_AddCount(group, amount, 9); }
void Diag_AddTransmitErrors(int group, int amount) { Diag_AddCount(group, amount, 10); }

void Diag_Close() {
  DiagnosticsState& d = g_diag;
  std::lock_guard<std::mutex> hold(d.lock);
  if (!d.started) return;
  for (int g = 0; g < d.groups; ++g) d.counters[static_cast<size_t>(g) * DIAG_ROWS + kStatusRow - 1] = 0;
  PublishLocked();
  ReleaseState();
}
