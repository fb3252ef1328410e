// SCPI configuration of the channels and of the scan, and the per-kind
// handler tables.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "chandev.h"
#include "comm.h"
#include "platform/error.h"
#include "runtime/debug.h"
#include "scpi.h"

int Scan_HandlerNoop(DeviceConfig*, uint16_t, ChannelRecord*) { return 0; }
int Scan_HandlerNoop(DeviceConfig*, uint16_t, ChannelRecord*, uint32_t[], float[]) { return 0; }
int Scan_HandlerFail(DeviceConfig*, uint16_t, ChannelRecord*) { return -1; }

const ConfigureHandlerFn ConfigureHandler[DEVICE_KINDS] = {
    Scpi_ConfigScan, Scan_HandlerNoop, Scan_HandlerNoop, Scan_HandlerNoop, Scan_HandlerFail,
};
const ReadHandlerFn ReadHandler[DEVICE_KINDS] = {
    Scpi_ReadScan, Scan_HandlerNoop, Scan_HandlerNoop, Scan_HandlerNoop, Scan_HandlerNoop,
};
const uint16_t ChannelLimits[DEVICE_KINDS] = {10000, 0, 0, 0, 0};

namespace {

constexpr size_t COMMAND_SIZE = 100;   // one channel command
constexpr size_t NAME_SIZE = 16;       // function name
constexpr size_t SCAN_COMMAND_SIZE = 200;
constexpr unsigned TC_PAUSE_MS = 100;  // before the thermocouple commands
constexpr int ERROR_READS = 21;        // the error queue's 20 entries and its overflow mark
constexpr size_t ERROR_REPLY_SIZE = 256;
// The instrument's trigger timer counts at most 359999 s.
constexpr uint32_t TRIGGER_TIMER_MAX_S = 359999u;
// Error number of a set-up the instrument refused when it gives none: its
// "data out of range".
constexpr int REFUSED_SETUP = 222;

int g_settleRounds = 10;
unsigned g_settleMs = 1000;
bool (*g_running)() = nullptr;

// Sends one command text; 0 / -1 as Comm_Write.
int Send(const char* text) { return Comm_Write(text, static_cast<int>(std::strlen(text))); }

// Records (by index) refused at the last set-up; the read marks them bad.
std::vector<uint8_t> g_refused;
size_t g_refusedCount = 0;  // how many are marked in g_refused

// Reads the instrument's error queue with "SYST:ERR?" until it answers 0,
// at most ERROR_READS times, and prints every error it holds to the debug
// log. Returns the number of errors read (ERROR_READS when the queue did not
// empty) with the first one's number in *first, or -1 when the link fails or
// a reply is no error entry (error 13).
int ReadErrors(int* first) {
  int count = 0;
  for (int i = 0; i < ERROR_READS; ++i) {
    char reply[ERROR_REPLY_SIZE] = {};
    if (Send("SYST:ERR?") < 0 || Comm_Read(reply, sizeof reply) < 0) return -1;
    size_t n = std::strlen(reply);
    while (n > 0 && (reply[n - 1] == '\r' || reply[n - 1] == '\n')) reply[--n] = 0;
    const char* p = reply;
    while (*p == ' ') ++p;
    if (*p == '+') ++p;
    int code = 0;
    auto r = std::from_chars(p, reply + n, code);
    if (r.ec != std::errc() || (r.ptr != reply + n && *r.ptr != ',')) {
      Debug_Print("Bad reply to SYST:ERR? %s\r\n", reply);
      platform::SetLastError(platform::ERR_INVALID_DATA);
      return -1;
    }
    if (code == 0) return count;
    Debug_Print("Instrument error %s\r\n", reply);
    if (count++ == 0) *first = code;
  }
  Debug_Print("Error queue not emptied\r\n");
  return count;
}

// Fails the set-up after the instrument refused a scan-level command: the
// error number is the instrument's (221 for -221), so the report names it.
int Refused(int code) {
  const int n = std::abs(code) & 0xFFF;
  platform::SetLastError(static_cast<uint32_t>(n != 0 ? n : REFUSED_SETUP));
  return -1;
}

// Reads the error queue after scan-level commands: 0 when it was empty, -1
// (link failure, or the instrument's error number) otherwise.
int CheckScanCommands() {
  int first = 0;
  const int n = ReadErrors(&first);
  if (n < 0) return -1;
  if (n > 0) {
    Debug_Print("Scan set-up refused by the instrument\r\n");
    return Refused(first);
  }
  return 0;
}

// The scan list of the configured channels: sorted, each number once, runs of
// consecutive numbers as ranges, e.g. "ROUT:SCAN (@101:104,107,201:203)".
std::string ScanListCommand(std::vector<int> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string out = "ROUT:SCAN (@";
  for (size_t i = 0; i < ids.size();) {
    size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
    if (j > i) out += ':' + std::to_string(ids[j]);
    i = j + 1;
  }
  return out + ")";
}

// printf into a fixed buffer and send it. A text that does not fit is refused
// rather than sent cut short.
template <size_t N, typename... Args>
int SendF(char (&buf)[N], const char* format, Args... args) {
  const int n = std::snprintf(buf, N, format, args...);
  if (n < 0 || static_cast<size_t>(n) >= N) {
    errno = EINVAL;
    return -1;
  }
  return Send(buf);
}

// "%f" of a number in the C locale whatever the process locale.
struct Fixed6 {
  char text[48];
  explicit Fixed6(double v) {
    auto r = std::to_chars(text, text + sizeof text - 1, v, std::chars_format::fixed, 6);
    *(r.ec == std::errc() ? r.ptr : text) = 0;
  }
};

// The text of a coded field, or nullptr when the stored code has no entry.
const char* CommandText(ChanDevField field, unsigned func, const ChanDevSpecific& d) {
  const ChanDevValueList list = ChanDev_Values(field, func);
  const uint32_t code = d.Get(field);
  return list.Has(code) ? list[code].command : nullptr;
}

// The texts one channel's commands are built from, checked before anything is sent.
struct ChannelTexts {
  char name[NAME_SIZE] = {};
  const char* second = "";      // second parameter of CONF
  const char* range = nullptr;  // range text, ranged functions
  const char* res = nullptr;
  const char* dci = nullptr;
  const char* ocomp = nullptr;
  const char* nplc = nullptr;
  const char* frqLim = nullptr;
  const char* unit = nullptr;
  const char* check = nullptr;
  const char* rjt = nullptr;
  const char* edge = nullptr;
};

// Fills the texts of function f; false when a field the function sends holds
// a code outside its list (a corrupt record: the channel is refused).
bool BuildTexts(unsigned f, const ChanDevSpecific& d, ChannelTexts* t) {
  if (f >= FUNC_COUNT) return false;
  const ChanDevFuncInfo& info = CHANDEV_FUNCS[f];
  if (f == FUNC_RTD || f == FUNC_FRTD) {
    const char* rtd = CommandText(CDF_RTD_TYPE, f, d);
    if (rtd == nullptr) return false;
    std::snprintf(t->name, sizeof t->name, info.command, rtd);
  } else {
    std::snprintf(t->name, sizeof t->name, "%s", info.command);
  }
  auto need = [&](ChanDevField field, const char** out) {
    if (!ChanDev_Applies(field, f)) return true;
    *out = CommandText(field, f, d);
    return *out != nullptr;
  };
  if (!need(CDF_RANGE, &t->range) || !need(CDF_DCI_REST, &t->dci) || !need(CDF_OFFSET_COMP, &t->ocomp) ||
      !need(CDF_NPLC, &t->nplc) || !need(CDF_FRQ_LIM, &t->frqLim) || !need(CDF_TH_UNIT, &t->unit) ||
      !need(CDF_TH_CHECK, &t->check) || !need(CDF_RJT_TYPE, &t->rjt) || !need(CDF_EDGE_CNTT, &t->edge))
    return false;
  if (ChanDev_SendsRes(f) && !need(CDF_RES, &t->res)) return false;
  if (ChanDev_IsThermocouple(f) && d.RJT_TYPE() == RJT_FIXED && !std::isfinite(d.RjtFixed())) return false;
  if (info.param != nullptr)
    t->second = info.param;
  else if (t->range != nullptr)
    t->second = t->range;
  else if (f >= FUNC_TC_B && f <= FUNC_FRTD)
    t->second = ",1";
  return true;
}

}  // namespace

void Scpi_SetSettleWait(int rounds, unsigned ms, bool (*running)()) {
  g_settleRounds = rounds;
  g_settleMs = ms;
  g_running = running;
}

namespace {

// Configures one channel from its settings, in the instrument's order.
// *refused is set when the record's settings are corrupt and nothing was sent.
int ConfigChannel(ChannelRecord* record, bool* refused) {
  *refused = false;
  ChanDevSpecific d = ChanDev_Get(record);
  const int id = d.ID;
  unsigned f = d.FUNC();

  // A software-compensated thermocouple is measured as DC volts on 0.1 V with
  // 10 M ohm input; the shared record shows the settings it runs with.
  if (ChanDev_IsSoftwareTc(d)) {
    d.Set(CDF_RANGE, 1);
    d.Set(CDF_DCI_REST, 0);
    ChanDev_Put(record, d);
    f = FUNC_VOLT_DC;
  }

  ChannelTexts t;
  if (!BuildTexts(f, d, &t)) {
    Debug_Print("Bad settings for channel %d\r\n", id);
    *refused = true;
    errno = EINVAL;
    return -1;
  }

  char cmd[COMMAND_SIZE];
  // Configure command.
  if (f <= FUNC_CURR_AC) {
    if (SendF(cmd, "CONF:%s %s,DEF,(@%d)", t.name, t.second, id) < 0) return -1;
  } else if (t.second[0] != 0) {
    if (SendF(cmd, "CONF:%s %s,(@%d)", t.name, t.second, id) < 0) return -1;
  } else {
    if (SendF(cmd, "CONF:%s (@%d)", t.name, id) < 0) return -1;
  }

  // Sensor command.
  int rc = 0;
  switch (f) {
    case FUNC_FREQ:
    case FUNC_PER: rc = SendF(cmd, "SENS:FREQ:RANG:LOW %s,(@%d)", t.frqLim, id); break;
    case FUNC_VOLT_AC:
    case FUNC_CURR_AC: rc = SendF(cmd, "SENS:%s:BAND %s,(@%d)", t.name, t.frqLim, id); break;
    case FUNC_TOT_READ:
    case FUNC_TOT_RRES: rc = SendF(cmd, "SENS:%s:SLOP %s,(@%d)", "TOT", t.edge, id); break;
    case FUNC_VOLT_DC:
    case FUNC_RES:
    case FUNC_FRES:
    case FUNC_CURR_DC: rc = SendF(cmd, "SENS:%s:NPLC %s,(@%d)", t.name, t.nplc, id); break;
    default:
      if (f >= FUNC_TC_B && f <= FUNC_FRTD) rc = SendF(cmd, "SENS:TEMP:NPLC %s,(@%d)", t.nplc, id);
      break;
  }
  if (rc < 0) return -1;

  // The function's one extra command.
  char extra[COMMAND_SIZE];
  switch (f) {
    case FUNC_VOLT_DC: rc = SendF(extra, "INP:IMP:AUTO %s,(@%d)", t.dci, id); break;
    case FUNC_RES: rc = SendF(extra, "SENS:RES:OCOM %s,(@%d)", t.ocomp, id); break;
    case FUNC_FRES: rc = SendF(extra, "SENS:FRES:OCOM %s,(@%d)", t.ocomp, id); break;
    case FUNC_FREQ: rc = SendF(extra, "SENS:FREQ:APER %s,(@%d)", t.res, id); break;
    case FUNC_PER: rc = SendF(extra, "SENS:PER:APER %s,(@%d)", t.res, id); break;
    case FUNC_RTD: rc = SendF(extra, "SENS:TEMP:TRAN:RTD:RES %d,(@%d)", static_cast<int>(ChanDev_RtdOhms(d)), id); break;
    case FUNC_FRTD:
      rc = SendF(extra, "SENS:TEMP:TRAN:FRTD:RES %d,(@%d)", static_cast<int>(ChanDev_RtdOhms(d)), id);
      break;
    default: break;
  }
  if (rc < 0) return -1;

  // Temperature commands.
  if (f >= FUNC_TC_B) {
    if (f <= FUNC_FRTD && SendF(cmd, "UNIT:TEMP %s,(@%d)", t.unit, id) < 0) return -1;
    if (ChanDev_IsThermocouple(f)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(TC_PAUSE_MS));
      if (SendF(cmd, "SENS:TEMP:TRAN:TC:CHECK %s,(@%d)", t.check, id) < 0) return -1;
      if (d.RJT_TYPE() == RJT_EXTERNAL_CARD && SendF(cmd, ":ROUT:SCAN (@%d)", id - id % 100 + 1) < 0) return -1;
      if (SendF(cmd, "SENS:TEMP:TRAN:TC:RJUN:TYPE %s,(@%d)", t.rjt, id) < 0) return -1;
      if (d.RJT_TYPE() == RJT_FIXED &&
          SendF(cmd, "SENS:TEMP:TRAN:TC:RJUN %s,(@%d)", Fixed6(d.RjtFixed()).text, id) < 0)
        return -1;
    }
    if (f >= FUNC_DIG_BYTE) return 0;  // no delay for the digital byte and the totalizers
  }

  // Channel delay: the command carries 1 for automatic (stored 0).
  if (SendF(cmd, "ROUT:CHAN:DEL:AUTO %d,(@%d)", d.DEL_AUTO() == 0 ? 1 : 0, id) < 0) return -1;
  if (d.DEL_AUTO() == 1 && SendF(cmd, "ROUT:CHAN:DEL %s,(@%d)", Fixed6(d.DEL_MS / 1000.0).text, id) < 0)
    return -1;
  return 0;
}

// Configures one channel and reads the error queue after its commands. 0;
// -1 with *refused set when its settings are corrupt or the instrument
// refused any of its commands (each error in the debug log, then "Bad
// settings for channel %d"); -1 alone when the link failed.
int ConfigAndCheck(ChannelRecord* record, bool* refused) {
  if (ConfigChannel(record, refused) < 0) return -1;
  int first = 0;
  const int n = ReadErrors(&first);
  if (n < 0) return -1;
  if (n == 0) return 0;
  Debug_Print("Bad settings for channel %d\r\n", ChanDev_Get(record).ID);
  *refused = true;
  platform::SetLastError(platform::ERR_INVALID_DATA);
  return -1;
}

bool Configured(const ChannelRecord& rec) {
  return (rec.flags & AnalogFlags::Enable) != 0 && ChanDev_Get(&rec).ID != 0;
}

// A thermocouple with its reference junction on the card (channel s01).
bool NeedsCardReference(const ChanDevSpecific& d) {
  return ChanDev_IsThermocouple(d.FUNC()) && d.RJT_TYPE() == RJT_EXTERNAL_CARD && !ChanDev_IsSoftwareTc(d);
}

// A channel that can be a card's reference junction: channel 1 of its card,
// a thermistor or an RTD.
bool IsCardReference(const ChanDevSpecific& d) {
  return d.ID % 100 == 1 && d.FUNC() >= FUNC_THER_2252 && d.FUNC() <= FUNC_FRTD;
}

}  // namespace

int Scpi_ConfigChannel(ChannelRecord* record) {
  bool refused;
  return ConfigAndCheck(record, &refused);
}

void Scpi_MarkRefused(uint16_t count, uint32_t status[]) {
  if (g_refusedCount == 0) return;
  const size_t n = std::min<size_t>(count, g_refused.size());
  for (size_t i = 0; i < n; ++i)
    if (g_refused[i]) status[i] |= STATUS_BAD;
}

// Configures every enabled channel (the reference channels of cards with an
// external reference junction first), the trigger, the reading format and
// the scan list of the channels the instrument took, starts the scan and
// lets the first readings accumulate. The error queue is read after each
// channel and after the scan-level commands.
int Scpi_ConfigScan(DeviceConfig* config, uint16_t count, ChannelRecord* records) {
  Scpi_IndexChannels(count, records);
  g_refused.assign(count, 0);
  g_refusedCount = 0;
  Scpi_ExpectReadings(false, 0);
  if (Send("ABORT") < 0) return -1;
  // The trigger timer runs in whole seconds of the interval, the remainder
  // dropped (1500 ms gives 1 s, 800 ms gives 0 s); the reading clock keeps
  // the interval itself.
  const uint32_t timerSeconds = config->scanInterval / 1000;
  if (timerSeconds > TRIGGER_TIMER_MAX_S) {
    Debug_Print("Scan interval %u ms is beyond the trigger timer's 359999 s\r\n",
                static_cast<unsigned>(config->scanInterval));
    return Refused(REFUSED_SETUP);
  }
  // Errors an earlier user left must not be taken for this set-up's.
  int first = 0;
  if (ReadErrors(&first) < 0) return -1;

  // Cards whose thermocouples take the reference on the card, and those
  // whose reference channel the instrument took.
  bool wantsReference[100] = {};
  bool hasReference[100] = {};
  for (uint16_t i = 0; i < count; ++i) {
    const ChanDevSpecific d = ChanDev_Get(&records[i]);
    if (Configured(records[i]) && NeedsCardReference(d)) wantsReference[d.ID / 100 % 100] = true;
  }
  std::vector<int> scanned;
  std::vector<uint8_t> done(count, 0);
  // One channel: -1 only for a failed link; a refused channel is left out.
  auto configure = [&](uint16_t i) -> int {
    done[i] = 1;
    ChannelRecord* rec = &records[i];
    const ChanDevSpecific d = ChanDev_Get(rec);
    if (NeedsCardReference(d) && !hasReference[d.ID / 100 % 100]) {
      Debug_Print("No thermistor or RTD on channel %d as reference junction of channel %d\r\n",
                  d.ID - d.ID % 100 + 1, d.ID);
      Debug_Print("Bad settings for channel %d\r\n", d.ID);
      g_refused[i] = 1;
      ++g_refusedCount;
      return 0;
    }
    bool refused;
    if (ConfigAndCheck(rec, &refused) < 0) {
      if (!refused) return -1;
      g_refused[i] = 1;
      ++g_refusedCount;
      return 0;
    }
    if (IsCardReference(d)) hasReference[d.ID / 100 % 100] = true;
    scanned.push_back(d.ID);
    return 0;
  };
  for (uint16_t i = 0; i < count; ++i) {
    const ChanDevSpecific d = ChanDev_Get(&records[i]);
    if (Configured(records[i]) && IsCardReference(d) && wantsReference[d.ID / 100 % 100] && configure(i) < 0)
      return -1;
  }
  for (uint16_t i = 0; i < count; ++i)
    if (!done[i] && Configured(records[i]) && configure(i) < 0) return -1;

  char cmd[SCAN_COMMAND_SIZE];
  const char* fixed[] = {"TRIG:SOUR TIM",    "TRIG:COUNT INF",   nullptr,
                         "FORM:READ:ALAR 0", "FORM:READ:CHAN 1", "FORM:READ:TIME 0",
                         "FORM:READ:UNIT 0", "*CLS",             "*ESE 1",
                         "*SRE 48",          "ROUT:SCAN (@)"};
  for (const char* c : fixed) {
    if (c == nullptr) {
      if (SendF(cmd, "TRIG:TIM %s", Fixed6(static_cast<float>(timerSeconds)).text) < 0) return -1;
      continue;
    }
    // "*CLS" would erase the errors of the commands before it: read them first.
    if (std::strcmp(c, "*CLS") == 0 && CheckScanCommands() < 0) return -1;
    if (Send(c) < 0) return -1;
  }
  // With no channel the scan list stays empty and the instrument idle.
  if (scanned.empty()) return CheckScanCommands();
  const std::string list = ScanListCommand(scanned);
  if (Send(list.c_str()) < 0 || Send("INIT") < 0) return -1;
  if (CheckScanCommands() < 0) return -1;
  Scpi_ExpectReadings(true, config->scanInterval);

  for (int k = 0; k < g_settleRounds && (g_running == nullptr || g_running()); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(g_settleMs));
  return 0;
}
