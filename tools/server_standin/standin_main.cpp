// kandor-standin: the server stand-in as a command. What each subcommand
// does, its options and items are in kHelp below (kandor-standin --help).
//
// "run", "hold" and "serve" stop in order on SIGINT, SIGTERM and SIGHUP: the
// scanner of a run is told to stop (code 31, then SIGTERM, then SIGKILL), and
// every shared object, socket, file and registry value the command made is
// removed; the exit status is then 128 + the signal number.
#include <algorithm>
#include <charconv>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/mailslot.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/settings.h"
#include "platform/shm.h"
#include "runtime/chanrec.h"
#include "runtime/lock.h"
#include "runtime/proc.h"
#include "runtime/shm.h"
#include "runtime/timestamp.h"
#include "tools/server_standin/standin.h"
#include "tools/server_standin/standin_receivers.h"
#include "tools/server_standin/standin_serve.h"
#include "tools/server_standin/standin_stop.h"
#include "tools/server_standin/standin_trace.h"
#include "tools/siminst/siminst_client.h"

namespace {

// UsageError prints one of these lines for a wrong call of one subcommand, or all of them when no
// subcommand is known; Help always lists them together.
constexpr char kRunUsage[] = "kandor-standin run [--siminst[=vxi11]] [--verbose] DESCRIPTION PROGRAM NUMBER [ITEM...]";
constexpr char kHoldUsage[] = "kandor-standin hold DESCRIPTION";
constexpr char kServeUsage[] = "kandor-standin serve [--9x] [--faults FILE] DESCRIPTION";
constexpr char kSendUsage[] = "kandor-standin send PID CODE|raw:HEX...";
constexpr char kPeekUsage[] = "kandor-standin peek BLOCK OFFSET LENGTH";
constexpr char kPokeUsage[] = "kandor-standin poke BLOCK OFFSET HEX";

constexpr char kIntro[] =
    "kandor-standin: the server stand-in. It plays the supervisory suite's server, which is not part of\n"
    "this project: it builds the shared channel database from a description, starts a scanner, sends it\n"
    "notification codes, shows what the scanner publishes and what the suite's peers receive, and\n"
    "removes every object it made.\n";

// The help blocks share a shape that SubcommandHelp relies on: the first line is the synopsis
// without the program name, so "usage: kandor-standin " can be put in front, and the last line
// ends with its own newline.
constexpr char kRunHelp[] =
    "run [--siminst[=vxi11]] [--verbose] DESCRIPTION PROGRAM NUMBER [ITEM...]\n"
    "    Builds the database of DESCRIPTION, starts PROGRAM NUMBER (e.g. build/bin/tamux_sc 1; the\n"
    "    program's file name gives the device family), works through the ITEMs one by one (default:\n"
    "    300 300 300 302 303 304 31), shows the device record, values and status words after each\n"
    "    scan, what the alarm processor, the derived-value process and the loggers receive (\"peer|\")\n"
    "    and the scanner's own console lines (\"scanner|\"), then stops the scanner and removes\n"
    "    everything. Exit status 0 when the scanner came up, served every request and stopped with\n"
    "    status 0; 1 otherwise; 2 for a usage error; 128 + N when signal N stopped the run.\n"
    "    --siminst        start the simulated instrument first (raw SCPI on a TCP port of 127.0.0.1),\n"
    "                     with SIMINST_PORT set to its port and SIMINST_VISA to its VISA resource,\n"
    "                     for visa=\"${SIMINST_VISA}\" in the description\n"
    "    --siminst=vxi11  the same, speaking VXI-11 as well when a portmapper answers (as root one\n"
    "                     is started when none runs, and stopped at the end)\n"
    "    --verbose        show the scanner's debug log as well (commands, replies, conversions)\n"
    "    The run follows the scanner through its debug log, which it switches on for the device in\n"
    "    the registry store (DEVDIR_Debug, DEVDIR_DebugType, DEVDIR_DebugFile) and puts back at the end.\n"
    "    The scanner's configuration directory is $KND_CURRENT_CONFIG, else a temporary one under\n"
    "    $KANDOR_RUN_DIR; the stand-in writes the device's files into it (\"config\", \"saveconfig\",\n"
    "    one channel file per kind) as the configuration tool does.\n"
    "  ITEMs:\n"
    "    N                       send notification code N: 300 scan, 302 reconfigure, 303 reset\n"
    "                            counters, 304 initialise values, 31 stop, any other number as it is\n"
    "    chan:CODE:N:KEY=VALUE   channel N (from 1) of module CODE gets KEY=VALUE of a channel line\n"
    "                            in its channel file, e.g. chan:A1:3:range=1 (seen at the next 302)\n"
    "    touch:FILE              a file of the device's directory gets a new write time\n"
    "    interval:MS             the scan interval in \"config\"\n"
    "  with --siminst also:\n"
    "    set:CHANNEL=VALUE       the simulated reading of an instrument channel (e.g. set:103=4.5)\n"
    "    clear:CHANNEL           back to the channel's default reading\n"
    "    silence:on|off          the instrument stops / resumes answering\n"
    "    sweep                   the instrument takes one scan of its list now\n"
    "    power                   the instrument loses its state (power cycle)\n"
    "    sleep:MS                a pause\n"
    "    Instrument and file items before the first code take effect before the scanner starts.\n";

constexpr char kHoldHelp[] =
    "hold DESCRIPTION\n"
    "    Builds the database, prints \"ready\", the names of its blocks and \"end\", shows every code\n"
    "    that reaches the mailslot of a device's preset owner (device pid=), and keeps the database\n"
    "    until standard input closes; then removes it.\n";

constexpr char kServeHelp[] =
    "serve [--9x] [--faults FILE] DESCRIPTION\n"
    "    Builds the database and answers the requests of the suite's programs on the server's pipe\n"
    "    ($KANDOR_RUN_DIR/pipe/kandor) until standard input closes; prints one line per connection,\n"
    "    request and reply.\n"
    "    --9x           answer on the mailslots of the 9x platform family (\"brixar\", \"brixaa\")\n"
    "    --faults FILE  a fault script: one rule \"LETTERS ACTION [ARG]\" per line, used once each\n"
    "                   (ACTION: reply TEXT, empty, close, silent, oversize, fill N, size N, stall N)\n";

constexpr char kSendHelp[] =
    "send PID ITEM...\n"
    "    Sends each ITEM to the mailslot of process PID, in order: a decimal code, or raw:HEX for a\n"
    "    message of exactly those bytes. Exit status 1 when one was not sent.\n";

constexpr char kPeekHelp[] =
    "peek BLOCK OFFSET LENGTH\n"
    "    Prints LENGTH bytes of the shared block BLOCK (e.g. qn_device) from byte OFFSET in hex.\n";

constexpr char kPokeHelp[] =
    "poke BLOCK OFFSET HEX\n"
    "    Writes the bytes HEX into BLOCK from byte OFFSET, under the block's lock.\n";

// Kept apart from the subcommand blocks because run, hold and serve all read a DESCRIPTION;
// SubcommandHelp appends it for those three.
constexpr char kDescriptionHelp[] =
    "DESCRIPTION: a text file, one item per line, '#' starts a comment, fields key=value (values may\n"
    "be in double quotes, ${NAME} is the environment variable NAME). Line kinds: errors, error,\n"
    "device, processor, logger, module, channel; tools/server_standin/demo.db is an example and\n"
    "README.md (\"Running against a real instrument\") lists the device keys: type print number dir\n"
    "ai di ao do ci diag interval link visa port speed parity flow board address pid autoenable save\n"
    "savebytag saverate xml.\n";

constexpr char kEnvironmentHelp[] =
    "Objects are made under $KANDOR_SHM_PREFIX (shared memory, default \"kandor.\") and\n"
    "$KANDOR_RUN_DIR (sockets, default /run/kandor); registry values under $KANDOR_REGISTRY_DIR.\n"
    "kandor-standin --help, -h or help [SUBCOMMAND] prints this; SUBCOMMAND --help its part.\n";

bool IsHelp(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

int Help() {
  // The format takes fifteen strings: the intro, six usage lines, six subcommand blocks and the
  // two closing blocks. A new subcommand needs another %s in both groups and its arguments in the
  // same order.
  std::printf("%s\nusage: %s\n       %s\n       %s\n       %s\n       %s\n       %s\n\n%s\n%s\n%s\n%s\n%s\n%s\n%s\n%s",
              kIntro, kRunUsage, kHoldUsage, kServeUsage, kSendUsage, kPeekUsage, kPokeUsage, kRunHelp, kHoldHelp,
              kServeHelp, kSendHelp, kPeekHelp, kPokeHelp, kDescriptionHelp, kEnvironmentHelp);
  return 0;
}

// The help of one subcommand; false when there is none of that name.
bool SubcommandHelp(const std::string& cmd) {
  // A new subcommand has to be entered here as well as in main's list of known names; main takes a
  // null text, reported as false, for an unknown name after "help".
  const char* text = cmd == "run"     ? kRunHelp
                     : cmd == "hold"  ? kHoldHelp
                     : cmd == "serve" ? kServeHelp
                     : cmd == "send"  ? kSendHelp
                     : cmd == "peek"  ? kPeekHelp
                     : cmd == "poke"  ? kPokeHelp
                                      : nullptr;
  if (text == nullptr) return false;
  // The extra newline leaves an empty line before the description's help, which only the
  // subcommands that read a description get.
  std::printf("usage: kandor-standin %s%s", text, cmd == "run" || cmd == "hold" || cmd == "serve" ? "\n" : "");
  if (cmd == "run" || cmd == "hold" || cmd == "serve") std::printf("%s", kDescriptionHelp);
  return true;
}

// A usage error: what was wrong and the usage line, on standard error; 2.
int UsageError(const std::string& why, const char* usage = nullptr) {
  // Callers return the result straight away, so a usage error always ends the command with 2,
  // apart from 1 for work that failed.
  std::fprintf(stderr, "kandor-standin: %s\n", why.c_str());
  if (usage != nullptr) {
    std::fprintf(stderr, "usage: %s\n", usage);
  } else {
    // Without a usage line the subcommand itself was missing or unknown, so all of them are
    // listed. The comparison is of pointers, not text: it finds the first entry, which gets
    // "usage:" while the others are indented under it.
    for (const char* u : {kRunUsage, kHoldUsage, kServeUsage, kSendUsage, kPeekUsage, kPokeUsage})
      std::fprintf(stderr, "%s %s\n", u == kRunUsage ? "usage:" : "      ", u);
  }
  std::fprintf(stderr, "(kandor-standin --help tells more)\n");
  return 2;
}

// The exit status of a command that a stop signal ended.
int Stopped() { return 128 + standin::StopSignal(); }

// Accepts plain decimal digits and nothing else: no sign, blank or 0x. "12a" fails because the
// parse stops before the end, 4294967296 because it does not fit. After a failure `out` may hold a
// partial result such as the 12 of "12a", so use it only on true.
bool ParseU32(const std::string& text, uint32_t& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && p == text.data() + text.size();
}

// Two digits make one byte, so "0aff" gives 0a and ff, and an odd number of digits is refused.
// Empty text is accepted as no bytes at all. On failure `out` may hold the bytes read so far.
bool ParseHex(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    uint8_t b;
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
    // The end pointer has to be checked too: for "1g" from_chars succeeds with the single digit 1
    // and stops early.
    if (ec != std::errc() || p != text.data() + i + 2) return false;
    out.push_back(b);
  }
  return true;
}

// For the fixed-size character fields of the shared records: one that fills its whole array has no
// terminating zero, so the length is bounded by the array's size.
std::string Field(const char* text, size_t n) { return std::string(text, strnlen(text, n)); }

// A time stamp as a person reads it beside its seconds: the time stamps the
// scanner takes from the clock count the local calendar time (so they read
// as UTC), a module's configuration time counts real UTC seconds (a file's
// write time), shown in the computer's zone.
std::string LocalTime(int32_t seconds, bool calendar) {
  std::time_t t = seconds;
  std::tm tm{};
  // Zero seconds stand for a time that was never set and give empty text, as does a failed
  // conversion. Callers can therefore append the result without a test; the leading blank is part
  // of the format.
  if (seconds == 0 || (calendar ? ::gmtime_r(&t, &tm) : ::localtime_r(&t, &tm)) == nullptr) return "";
  // The text takes 22 characters and a terminating zero; 32-bit seconds keep the year at four
  // digits, so the buffer is large enough.
  char text[32];
  std::strftime(text, sizeof text, " (%Y-%m-%d %H:%M:%S)", &tm);
  return text;
}

// The record lies in the shared database and the scanner writes to it while it runs, so each call
// shows the state of that moment. Run calls it after every step worth comparing.
void ShowRecord(const DeviceRecord& r) {
  uint32_t interval;
  // The scan interval is the first four bytes of the raw configuration area; copying them avoids
  // reading the area through a pointer of another type.
  std::memcpy(&interval, r.config, sizeof interval);
  std::printf(
      "  device %u \"%s\" (%s, dir %s): running=%u started=%u busy=%u ownerPid=%d nextScanTime=%d.%03d%s "
      "scanDurationMs=%u scanInterval=%u\n",
      r.number, Field(r.printName, sizeof r.printName).c_str(), Field(r.typeName, sizeof r.typeName).c_str(),
      Field(r.dirName, sizeof r.dirName).c_str(), r.running, r.started, r.busy, r.ownerPid, r.nextScanTime.seconds,
      r.nextScanTime.ms, LocalTime(r.nextScanTime.seconds, true).c_str(), r.scanDurationMs, interval);
  // Flushed so that the line appears in step with the run even when standard output is a pipe or a
  // file and therefore fully buffered.
  std::fflush(stdout);
}

// True when some channel record of the module has a tag.
bool ShowsTags(const standin::Database& db, const std::string& code) {
  // Goes by the description's channel lines, not by the shared records, so it also answers for
  // channels whose record the block does not hold.
  for (const auto& c : db.description().channels)
    if (c.moduleCode == code) return true;
  return false;
}

// The device's modules as the server reads them: header, status words and
// values of the first channels.
void ShowModules(const standin::Database& db, const DeviceRecord& r) {
  // The order is that of the record's moduleCodes array: index k picks both the code and the name
  // printed for its kind.
  static const char* kinds[5] = {"ai", "di", "ao", "do", "ci"};
  for (int k = 0; k < 5; ++k) {
    // An empty code means that the device has no module of this kind.
    if (r.moduleCodes[k][0] == '\0') continue;
    // A code is at most two characters and may fill its field without a terminating zero, hence
    // the bounded length.
    std::string code(r.moduleCodes[k], strnlen(r.moduleCodes[k], 2));
    ModuleHeader* h = db.Header(code);
    if (h == nullptr) continue;
    std::printf("  module %s (%s): channels=%u lastError=%d scanDurationMs=%u configTime=%d.%03d%s\n", code.c_str(),
                kinds[k], h->channelCount, h->lastError, h->scanDurationMs, h->configTime.seconds, h->configTime.ms,
                LocalTime(h->configTime.seconds, false).c_str());
    const uint32_t* status = db.Status(code);
    const float* values = db.Values(code);
    const auto* records = reinterpret_cast<const ChannelRecord*>(db.ChannelRecords(code));
    // A "_conf" block may hold fewer records than the header counts.
    SharedBlock* conf = db.Block("qn_" + code + "_conf");
    // The number of whole records in the block, zero when there is no such block. Channels beyond
    // it count as untagged and their record is never touched.
    const unsigned held = conf ? Shm_UserLength(conf) / CHANNEL_RECORD_SIZE : 0;
    // The configured channels (those with a tag), else the first four.
    unsigned shown = 0;
    // The limit of 12 counts the lines printed, not the channels looked at, so a tagged channel
    // far down the list is still found as long as fewer than 12 came before it.
    for (unsigned i = 0; i < h->channelCount && shown < 12; ++i) {
      std::string tag = records && i < held ? Chan_GetTag(&records[i]) : "";
      // An untagged channel is shown only among the first four, and only when the description
      // names no channel of this module. With tags on channels 3 and 20 just those two appear;
      // with no channel lines at all, channels 1 to 4 do.
      if (tag.empty() && (i >= 4 || ShowsTags(db, code))) continue;
      std::printf("    channel %u%s%s: value=%g status=0x%04x %s\n", i + 1, tag.empty() ? "" : " ", tag.c_str(),
                  static_cast<double>(values[i]), status[i], standin::DescribeStatus(status[i]).c_str());
      ++shown;
    }
  }
  // The error record and the system-error channel are looked up by the device's print name, not by
  // its number.
  std::string name = Field(r.printName, sizeof r.printName);
  std::printf("  %s\n  %s\n", db.DescribeErrorRecord(name).c_str(), db.DescribeSyserChannel(name).c_str());
  std::fflush(stdout);
}

// Null means that the reason is already on standard error, so callers just return 1. Otherwise the
// caller owns the database and has to keep it for as long as a scanner or peer uses the blocks.
std::unique_ptr<standin::Database> MakeDatabase(const std::string& path) {
  standin::Description d;
  std::string error;
  if (!standin::LoadDescription(path, d, error)) {
    std::fprintf(stderr, "kandor-standin: %s: %s\n", path.c_str(), error.c_str());
    return nullptr;
  }
  auto db = standin::Database::Create(d, error);
  if (!db) std::fprintf(stderr, "kandor-standin: %s\n", error.c_str());
  return db;
}

// Only a label for the run's output. Any number can be sent, so a code without a name here is
// normal and shown as "other".
const char* CodeName(uint32_t code) {
  switch (code) {
    case NOTIFY_STOP: return "stop";
    case NOTIFY_SCAN: return "scan";
    case NOTIFY_RECONFIGURE: return "reconfigure";
    case NOTIFY_RESET_COUNTERS: return "reset counters";
    case NOTIFY_INIT_VALUES: return "initialise values";
    default: return "other";
  }
}

// What the peers received and the run has not shown yet.
struct PeerLines {
  std::mutex mu;
  std::vector<std::string> lines;

  // Shows the lines that arrived; waits `settleMs` first so that messages
  // sent just before a module's signal are read by the monitor.
  void Show(int settleMs) {
    // The wait comes before the lock is taken; the callback needs the same lock to add the very
    // lines being waited for. With 0 just the lines already there are shown.
    if (settleMs > 0) standin::SleepUnlessStopped(settleMs);
    std::lock_guard<std::mutex> hold(mu);
    for (const std::string& line : lines) std::printf("    peer| %s\n", line.c_str());
    lines.clear();
    std::fflush(stdout);
  }
};

// A portmapper the run started for VXI-11, stopped again at its end.
struct PortmapperOfTheRun {
  // Stays -1 when a portmapper was already answering or none could be started, and then the
  // destructor leaves everything alone. Only one started by this run is ever stopped.
  pid_t pid = -1;
  ~PortmapperOfTheRun() {
    if (pid > 0) {
      siminst::StopPortmapper(pid);
      std::printf("stand-in: the portmapper it started (process %d) is stopped\n", static_cast<int>(pid));
    }
  }
};

// The simulated instrument of a run, started before the description is read.
std::unique_ptr<siminst::Simulator> StartSimulator(bool vxi11, PortmapperOfTheRun& portmapper) {
  // Returns null after printing the reason. On success the two SIMINST variables are set in this
  // process's environment, which is why this has to happen before the description, with its
  // ${NAME} values, is loaded.
  auto sim = std::make_unique<siminst::Simulator>();
  siminst::Options opt;
  opt.tcp = true;
  if (vxi11) {
    // A portmapper that already answers is used as it is; starting one is the second choice.
    opt.vxi11 = siminst::PortmapperUp();
    // The process id goes straight into the caller's object, so the portmapper is stopped at the
    // end even if the simulator then fails to start.
    if (!opt.vxi11 && (portmapper.pid = siminst::StartPortmapper()) > 0) {
      opt.vxi11 = true;
      std::printf("stand-in: started a portmapper (rpcbind, process %d) for VXI-11; it is stopped at the end\n",
                  static_cast<int>(portmapper.pid));
    }
    // Not an error: the run goes on over the plain socket, and the VISA resource below is chosen
    // to match.
    if (!opt.vxi11) std::printf("stand-in: no portmapper answers; the instrument speaks raw SCPI only\n");
  }
  if (!sim->Start(opt)) {
    std::fprintf(stderr, "kandor-standin: the simulated instrument did not start: %s\n", sim->Error().c_str());
    return nullptr;
  }
  std::string port = std::to_string(sim->tcpPort());
  std::string visa = opt.vxi11 ? "TCPIP::127.0.0.1::INSTR" : "TCPIP::127.0.0.1::" + port + "::SOCKET";
  ::setenv("SIMINST_PORT", port.c_str(), 1);
  ::setenv("SIMINST_VISA", visa.c_str(), 1);
  std::printf("stand-in: simulated instrument (process %d) at %s\n", static_cast<int>(sim->pid()), visa.c_str());
  return sim;
}

// One instrument item of a run, parsed.
struct SimItem {
  // The kind decides which other fields count: `channel` for set and clear, `value` as the reading
  // for set and as milliseconds for sleep, `on` for silence.
  enum Kind { kSet, kClear, kSilence, kSweep, kPower, kSleep } kind;
  int channel = 0;
  double value = 0;
  bool on = false;
};

// Parses an instrument item; false when the text is not one.
bool ParseSimItem(const std::string& item, SimItem* out) {
  // The whole text has to be a number. The finite test refuses "inf" and "nan", which strtod
  // accepts, and values such as 1e999 that overflow to infinity.
  auto number = [](const std::string& text, double* v) {
    char* end = nullptr;
    *v = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && std::isfinite(*v);
  };
  double channel = 0;
  if (item.rfind("set:", 0) == 0) {
    // In "set:103=4.5" the equals sign is at index 7, so the channel is the three characters from
    // index 4 and the value starts at index 8.
    size_t eq = item.find('=');
    out->kind = SimItem::kSet;
    if (eq == std::string::npos || !number(item.substr(4, eq - 4), &channel) || !number(item.substr(eq + 1), &out->value))
      return false;
  } else if (item.rfind("clear:", 0) == 0) {
    out->kind = SimItem::kClear;
    if (!number(item.substr(6), &channel)) return false;
  } else if (item == "silence:on" || item == "silence:off") {
    out->kind = SimItem::kSilence;
    out->on = item == "silence:on";
  } else if (item == "sweep") {
    out->kind = SimItem::kSweep;
  } else if (item == "power") {
    out->kind = SimItem::kPower;
  } else if (item.rfind("sleep:", 0) == 0) {
    out->kind = SimItem::kSleep;
    // A pause may last from 0 to 600000 ms, which is ten minutes; the upper limit also keeps the
    // later conversion to int in range.
    if (!number(item.substr(6), &out->value) || out->value < 0 || out->value > 600000) return false;
  } else {
    return false;
  }
  // Channels are whole numbers from 1 to 99999. The range is tested before the conversion to int,
  // and comparing with the converted number refuses 103.5. Items without a channel arrive here
  // with 0, which is why a failed test matters for set and clear only.
  if (channel < 1 || channel > 99999 || channel != static_cast<int>(channel)) {
    if (out->kind == SimItem::kSet || out->kind == SimItem::kClear) return false;
  }
  out->channel = static_cast<int>(channel);
  return true;
}

// Carries out an instrument item; false when it failed.
bool DoSimItem(siminst::Simulator& sim, const SimItem& it) {
  // Prints what is about to change before doing it, so the line precedes any effect on the
  // scanner. On false the caller takes the reason from the simulator's Error().
  switch (it.kind) {
    case SimItem::kSet:
      std::printf("stand-in: instrument channel %d reads %g from now on\n", it.channel, it.value);
      return sim.SetValue(it.channel, it.value);
    case SimItem::kClear:
      std::printf("stand-in: instrument channel %d back to its default reading\n", it.channel);
      return sim.ClearValue(it.channel);
    case SimItem::kSilence:
      std::printf("stand-in: the instrument %s\n", it.on ? "stops answering" : "answers again");
      return sim.Silence(it.on);
    case SimItem::kSweep: return sim.ScanNow(1);
    case SimItem::kPower:
      std::printf("stand-in: the instrument is power-cycled\n");
      return sim.PowerCycle();
    case SimItem::kSleep:
      // A pause cut short by a stop signal still counts as done; otherwise the run would report a
      // failed item when it was merely interrupted.
      return standin::SleepUnlessStopped(static_cast<int>(it.value)) || standin::StopRequested();
  }
  return false;
}

// The command line of "run".
struct RunOptions {
  // vxi11 is never set without withSim, so code that needs the simulator tests withSim alone.
  bool withSim = false, vxi11 = false, verbose = false;
  std::string description, program;
  // ParseRun lets only 1 to 65535 through, which is what makes the later casts to uint16_t
  // lossless.
  uint32_t number = 0;
  std::vector<std::string> items;
};

// Parses the arguments of "run": 0 to go on, else the exit status.
int ParseRun(int argc, char** argv, RunOptions& o) {
  // Starts behind the program name and "run". Options are taken only in front of DESCRIPTION;
  // after it, anything beginning with dashes is read as a positional argument or an item.
  int at = 2;
  for (; at < argc && std::strncmp(argv[at], "--", 2) == 0; ++at) {
    const std::string a = argv[at];
    // A bare "--" ends the options, so a description whose name begins with two dashes can still
    // be given.
    if (a == "--") {
      ++at;
      break;
    }
    if (a == "--siminst") {
      o.withSim = true;
    } else if (a == "--siminst=vxi11") {
      o.withSim = o.vxi11 = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--help") {
      SubcommandHelp("run");
      // -1 means that help was printed and nothing is to be run. Run turns it into exit status 0,
      // which 0 itself could not say here because it means go on.
      return -1;
    } else {
      return UsageError("run: unknown option " + a, kRunUsage);
    }
  }
  // A single dash does not match the loop's "--" prefix, so -h is looked for separately, in the
  // place where DESCRIPTION would be.
  if (at < argc && std::strcmp(argv[at], "-h") == 0) {
    SubcommandHelp("run");
    return -1;
  }
  if (argc < at + 3) return UsageError("run needs DESCRIPTION, PROGRAM and NUMBER", kRunUsage);
  o.description = argv[at];
  o.program = argv[at + 1];
  if (!ParseU32(argv[at + 2], o.number) || o.number == 0 || o.number > 65535)
    return UsageError(std::string("bad device number ") + argv[at + 2] + " (1 to 65535)", kRunUsage);
  o.items.assign(argv + at + 3, argv + argc);
  // The default covers each request the run can follow and ends with 31, so the scanner's own
  // orderly stop is exercised too.
  if (o.items.empty()) o.items = {"300", "300", "300", "302", "303", "304", "31"};
  // All items are checked before anything is created, so a mistyped last item does not cost a
  // whole run. The parsed forms are thrown away; Run parses each item again when its turn comes.
  for (const std::string& item : o.items) {
    uint32_t c;
    SimItem it;
    // Instrument items pass only with --siminst. Run relies on this: an item that is neither a
    // code nor a file item implies that the simulator exists.
    if (!ParseU32(item, c) && !standin::IsFileItem(item) && !(o.withSim && ParseSimItem(item, &it)))
      return UsageError("item " + item + " is not a code" +
                            (o.withSim ? " or an instrument item" : " (instrument items need --siminst)"),
                        kRunUsage);
  }
  // Checked here, before the database and the simulator are made, so that a wrong path is reported
  // without starting anything.
  if (!platform::CheckFileAccess(o.program, false, false, true)) {
    // A path that exists but cannot be executed is reported as access denied; otherwise the error
    // of looking it up says why.
    std::fprintf(stderr, "kandor-standin: cannot run %s: %s\n", o.program.c_str(),
                 platform::DescribeError(platform::StatPath(o.program) == 0 ? platform::ERR_ACCESS_DENIED
                                                                           : platform::StatPath(o.program))
                     .c_str());
    return 1;
  }
  return 0;
}

// Stops the scanner of a run however the run ends: code 31 (unless it was
// sent already), then SIGTERM, then SIGKILL, each after a bounded wait. A
// scanner that had to be killed leaves its mailslot socket; it is removed
// here. The scanner's exit status, or -1 when it had to be killed.
int StopScanner(standin::Child& child, bool stopSent, int graceMs) {
  // Kept because the name of the mailslot socket is built from the process id, which is needed
  // after the process has gone.
  const uint32_t pid = static_cast<uint32_t>(child.pid());
  int status = -1;
  bool sent = stopSent;
  // Nothing is sent to a scanner that has already ended; the wait below then only collects its
  // exit status.
  if (!stopSent && child.Running()) {
    std::printf("stand-in: send 31 (stop)\n");
    std::fflush(stdout);
    // A scanner without its mailslot yet takes the signal the same way.
    sent = standin::SendCode(pid, NOTIFY_STOP) == 0;
  }
  // The grace period is spent only when the code got through. A scanner that never received 31
  // cannot be about to stop because of it, so SIGTERM follows at once.
  if (child.Wait(sent ? graceMs : 0, &status)) return status;
  if (sent) std::printf("stand-in: the scanner did not stop within %d ms; SIGTERM\n", graceMs);
  else std::printf("stand-in: the scanner has no mailslot to take 31; SIGTERM\n");
  child.Kill(SIGTERM);
  // At most five seconds, less when the caller gave less. A normal end with 20000 ms takes up to
  // 20 + 5 + 5 s in all, an interrupted one with 1500 ms up to 1.5 + 1.5 + 5 s.
  if (child.Wait(std::min(graceMs, 5000), &status)) return status;
  std::printf("stand-in: the scanner did not stop on SIGTERM; SIGKILL\n");
  child.Kill(SIGKILL);
  child.Wait(5000, &status);
  const std::string slot = Proc_MailslotNameFor(pid, Reg_GetPlatformId());
  if (platform::RemoveDeadMailslot(slot))
    std::printf("stand-in: removed the killed scanner's mailslot %s\n", platform::MailslotSocketPath(slot).c_str());
  // Returned whatever the last wait stored in `status`; Run takes a negative result as "was
  // killed" and counts the run as failed.
  return -1;
}

// Waits for the scanner to serve request `code` for the `count`th time and
// for the device to be idle again. On a 302 that sets the instrument up again,
// says so before the scanner's settle wait.
bool WaitServed(standin::ScannerTrace& trace, const DeviceRecord& record, uint32_t code, int count) {
  // The count keeps an older trace line from passing for the new one: the third 300 is served only
  // when "serving 300" has appeared three times.
  if (!trace.WaitFor("serving " + std::to_string(code), 15000, count)) return false;
  // Half a second is enough to tell a short request from one that keeps the device busy. The
  // message explains the long silence that follows, and is left out when a stop signal ended the
  // wait.
  if (!standin::WaitUntil([&] { return record.busy == 0; }, 500) && code == NOTIFY_RECONFIGURE && !standin::StopRequested()) {
    std::printf("stand-in: the scanner sets the changed channels up; after INIT it waits up to 10 s for the "
                "readings to settle\n");
    std::fflush(stdout);
  }
  // The result is not passed on: true from this method says that the scanner took the request up,
  // not that the device became idle in time.
  standin::WaitUntil([&] { return record.busy == 0; }, 15000);
  return true;
}

int Run(int argc, char** argv) {
  RunOptions o;
  // ParseRun has already printed its message or the help; a negative value is the help case and
  // ends with 0.
  if (int rc = ParseRun(argc, argv, o); rc != 0) return rc < 0 ? 0 : rc;
  Time_SetProcessTimeZone();

  // Declared before the simulator so that it is destroyed after it: the instrument may be
  // registered with this portmapper until it has stopped.
  PortmapperOfTheRun portmapper;
  std::unique_ptr<siminst::Simulator> sim;
  // Has to come before MakeDatabase, because the description may refer to the variables that
  // StartSimulator sets.
  if (o.withSim && !(sim = StartSimulator(o.vxi11, portmapper))) return 1;
  if (standin::StopRequested()) return Stopped();
  auto db = MakeDatabase(o.description);
  if (!db) return 1;
  DeviceRecord* record = db->Device(static_cast<uint16_t>(o.number));
  if (record == nullptr) {
    std::fprintf(stderr, "kandor-standin: the description has no device %u\n", o.number);
    return 1;
  }
  std::printf("stand-in: database with %zu blocks made\n", db->blockNames().size());
  // The scanners change into $KND_CURRENT_CONFIG/<dirName>: without a
  // configuration directory of its own the run makes a temporary one.
  std::string tempConfig;
  // A directory named in the environment is used where it is. Only when there is none does the run
  // make one, with its process id in the name so that runs side by side do not share it.
  if (std::getenv("KND_CURRENT_CONFIG") == nullptr) {
    std::string base = platform::RunDir() + "/standin-config-" + std::to_string(platform::ProcessId());
    if (!standin::MakeConfigDirs(db->description(), base)) {
      const std::string run = platform::RunDir();
      // Only picks the explanation: if the run directory itself is fine the cause lies elsewhere,
      // otherwise the message names the variable to set.
      const bool usable = platform::StatPath(run) == 0 && platform::CheckFileAccess(run, true, true, true);
      std::fprintf(stderr, "kandor-standin: cannot make the configuration directory %s: %s\n", base.c_str(),
                   usable ? "see its parent's permissions"
                          : ("$KANDOR_RUN_DIR (" + run +
                             ") is missing or not writable by this user; set KANDOR_RUN_DIR to a directory of one's "
                             "own, or see \"Directories and their owners\" in README.md")
                                .c_str());
      std::error_code ec;
      // Removes whatever was made before the failure; the RemoveDir object that does this for
      // later exits does not exist yet.
      std::filesystem::remove_all(base, ec);
      return 1;
    }
    ::setenv("KND_CURRENT_CONFIG", base.c_str(), 1);
    // Marks the directory as the run's own. While this is empty, the directory belongs to the user
    // and must not be deleted.
    tempConfig = base;
  }
  // Covers every return from here on. An empty path removes nothing, and the error code form of
  // remove_all keeps the destructor from throwing. The trace and the scanner are declared later,
  // so they are gone before the directory is.
  struct RemoveDir {
    std::string path;
    ~RemoveDir() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  } removeConfig{tempConfig};
  std::printf("stand-in: configuration directory %s\n", std::getenv("KND_CURRENT_CONFIG"));
  // The device's files as the configuration tool wrote them; the file items change them.
  standin::Description files = db->description();
  const std::string dirName = Field(record->dirName, sizeof record->dirName);
  const std::string deviceDir = std::string(std::getenv("KND_CURRENT_CONFIG")) + "/" + dirName;
  // In a directory from the environment only the files of the device under test are written,
  // leaving those of the description's other devices as they are. A temporary directory was
  // already handled by MakeConfigDirs.
  if (tempConfig.empty()) {
    for (const auto& dev : files.devices)
      if (dev.number == o.number && !standin::WriteDeviceFiles(files, dev, deviceDir)) {
        std::fprintf(stderr, "kandor-standin: cannot write the files of device %u into %s\n", o.number,
                     deviceDir.c_str());
        return 1;
      }
  }
  ShowRecord(*record);

  // What the peers receive, shown as it arrives.
  std::vector<uint32_t> loggerPids;
  // A logger that is inactive or has no process id has no mailslot to watch.
  for (const auto& l : db->description().loggers)
    if (l.active && l.pid != 0) loggerPids.push_back(static_cast<uint32_t>(l.pid));
  // Their lines are kept and shown between the run's own, after each step.
  auto peerLines = std::make_shared<PeerLines>();
  // The callback holds its own reference to the lines, so they stay valid for as long as the
  // monitor can call it.
  auto monitor = StandinMonitor::Start(
      [peerLines](const std::string& line) {
        std::lock_guard<std::mutex> hold(peerLines->mu);
        peerLines->lines.push_back(line);
      },
      loggerPids);
  // Not fatal: the run goes on, but says which receiver will stay silent so that missing peer
  // lines are not taken for the scanner's doing.
  for (const auto& [name, why] : monitor->unbound())
    std::printf("stand-in: the mailslot %s cannot be watched (%s): what it receives is not shown\n",
                platform::MailslotSocketPath(name).c_str(), platform::DescribeError(why).c_str());
  // The end of each scan: a one-shot notification of the analog-input module
  // to this process's own mailslot.
  std::string aiCode = Field(record->moduleCodes[KIND_AI], 2);
  // Null when the device has no analog-input module. Scans are then sent and followed through the
  // trace, but no signal at their end is expected.
  SharedBlock* aiBlock = aiCode.empty() ? nullptr : db->Block("qn_" + aiCode);
  auto ownSlot = StandinReceiver::Bind(Proc_MailslotNameFor(platform::ProcessId(), Reg_GetPlatformId()));

  // Leading instrument items set the scene before the scanner starts.
  std::vector<std::string> items = o.items;
  size_t first = 0;
  // Stops at the first item that is a number. For "set:103=4.5 300 31" one item is done here and
  // 300 and 31 remain for the main loop. Unlike there, a failure here ends the run, since the
  // scanner would start from the wrong scene.
  for (uint32_t code; first < items.size() && !ParseU32(items[first], code); ++first) {
    std::string why;
    if (standin::IsFileItem(items[first])) {
      if (!standin::DoFileItem(files, static_cast<uint16_t>(o.number), deviceDir, items[first], why)) {
        std::printf("stand-in: item %s failed: %s\n", items[first].c_str(), why.c_str());
        return 1;
      }
      continue;
    }
    SimItem it;
    if (!ParseSimItem(items[first], &it) || !DoSimItem(*sim, it)) {
      std::printf("stand-in: item %s failed: %s\n", items[first].c_str(), sim->Error().c_str());
      return 1;
    }
  }
  // Takes the items just done out of the list so that the main loop does not repeat them. If there
  // was no code at all, nothing remains and the scanner is only started and stopped.
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(first));
  if (standin::StopRequested()) return Stopped();

  // The run follows the requests by the scanner's traces in its debug log.
  std::string error;
  std::error_code ec;
  platform::MakeDirs(platform::RunDir(), 0770);
  // The log's path has to be absolute because the scanner changes its working directory; a
  // relative one would lead it to another place. The directory is made first so that it can be
  // resolved.
  const std::filesystem::path runDir = std::filesystem::weakly_canonical(platform::RunDir(), ec);
  // Started before the scanner so that the debug log is already switched on when the scanner
  // begins, and destroyed after it on every way out.
  auto trace = standin::ScannerTrace::Start(
      dirName, (runDir / ("standin-" + std::to_string(platform::ProcessId()) + "-" + dirName + ".log")).string(),
      o.verbose, error);
  if (!trace) {
    std::fprintf(stderr, "kandor-standin: %s\n", error.c_str());
    return 1;
  }
  auto child = standin::StartScanner(o.program, static_cast<uint16_t>(o.number), "    scanner| ");
  if (!child) {
    std::fprintf(stderr, "kandor-standin: cannot start the scanner %s: %s\n", o.program.c_str(),
                 platform::DescribeError(platform::ErrorFromErrno(errno)).c_str());
    return 1;
  }
  std::printf("stand-in: started %s %u as process %d\n", o.program.c_str(), o.number, child->pid());
  std::printf("stand-in: waiting for the scanner to come up: it sets the instrument up, and after INIT waits up to "
              "10 s for the first readings to settle\n");
  std::fflush(stdout);
  // Up once the initialisation's tail has written the next scan time and
  // cleared busy.
  int status = -1;
  bool ended = false;
  // Waiting ends for two opposite reasons, the scanner being up or having exited, so `ended` has
  // to be looked at before the result is believed. The exit is tested first on each poll, which
  // avoids waiting 40 s for a process that has gone.
  bool ok = standin::WaitUntil(
      [&] {
        ended = !child->Running();
        return ended ||
               (record->running == 1 && record->started == 1 && record->busy == 0 && record->nextScanTime.seconds != 0);
      },
      40000);
  bool stopSent = false;
  if (ended) {
    child->Wait(1000, &status);
    std::printf("stand-in: the scanner exited with status %d before it came up\n", status);
    // WaitUntil returned true here because of the exit, so the success is taken back.
    ok = false;
  } else if (!ok && !standin::StopRequested()) {
    // The run does not give up: the items are still sent to the living scanner, whose output may
    // show what holds it up. From here on `ok` can only be cleared, so the final status is 1
    // anyway.
    std::printf("stand-in: the scanner did not come up within 40 s\n");
  }
  if (ok) {
    std::printf("stand-in: the scanner is running:\n");
    ShowRecord(*record);
    ShowModules(*db, *record);
    peerLines->Show(250);
    // Programs that want to reach the scanner find its mailslot through this process id, so a
    // wrong one fails the run even though the scanner works.
    if (record->ownerPid != child->pid()) {
      std::printf("stand-in: ownerPid %d is not the scanner's process id\n", record->ownerPid);
      ok = false;
    }
  }

  // How often each code has been served, indexed by the code itself; only the codes from 300 to
  // 304 that are followed below are used. WaitServed needs the count to tell a new trace line from
  // earlier ones.
  int served[400] = {};
  for (const std::string& item : items) {
    if (ended || standin::StopRequested()) break;
    uint32_t code;
    if (standin::IsFileItem(item)) {
      std::string why;
      if (standin::DoFileItem(files, static_cast<uint16_t>(o.number), deviceDir, item, why)) {
        std::printf("stand-in: %s written into %s\n", item.c_str(), deviceDir.c_str());
      } else {
        std::printf("stand-in: item %s failed: %s\n", item.c_str(), why.c_str());
        // A failed item marks the run as failed but does not end it; the items after it are still
        // worked through.
        ok = false;
      }
      continue;
    }
    if (!ParseU32(item, code)) {
      SimItem it;
      if (!ParseSimItem(item, &it) || !DoSimItem(*sim, it)) {
        std::printf("stand-in: item %s failed: %s\n", item.c_str(), sim->Error().c_str());
        ok = false;
      }
      continue;
    }
    std::printf("stand-in: send %u (%s)\n", code, CodeName(code));
    std::fflush(stdout);
    // Registered before the code is sent, since a quick scan could otherwise signal its end before
    // anyone had asked to be told. It is one-shot, so each 300 registers anew, and other codes do
    // not register at all.
    bool watchScan = code == NOTIFY_SCAN && aiBlock != nullptr && ownSlot != nullptr &&
                     Lock_RegisterNotify(aiBlock, NOTIFY_CHANGED) == 0;
    // A request that reaches a scanner while it initialises its device is
    // discarded when the initialisation ends, as a server expects.
    const bool busyAtSend = record->busy != 0;
    // Emptied so that the log read after the request holds only what this reconfiguration sent to
    // the instrument.
    if (code == NOTIFY_RECONFIGURE && sim) sim->ClearLog();
    if (standin::SendCode(static_cast<uint32_t>(child->pid()), code) != 0) {
      std::printf("stand-in: the send failed (%s)\n", platform::DescribeError(platform::GetLastError()).c_str());
      ok = false;
      continue;
    }
    if (code == NOTIFY_STOP) {
      // Tells StopScanner not to send a second 31. Items after a 31 are dropped, as there is no
      // scanner left to take them.
      stopSent = true;
      break;
    }
    // Only these four requests are followed in the trace. Any other number, 301 included, is sent
    // and not waited for.
    if (code >= 300 && code <= 304 && code != 301) {
      // The counter goes up first because WaitServed wants the number of this request, not of
      // those before it.
      if (!WaitServed(*trace, *record, code, ++served[code])) {
        if (standin::StopRequested()) break;
        // Unserved is acceptable only if the device was busy when the code was sent and became
        // idle afterwards; any other unserved request fails the run.
        if (busyAtSend && standin::WaitUntil([&] { return record->busy == 0; }, 40000)) {
          std::printf("stand-in: %u was discarded: the scanner was initialising the device\n", code);
          // A discarded request leaves no trace line. Without taking the count back, the next
          // request with this code would wait for one line too many.
          --served[code];
        } else {
          std::printf("stand-in: %u was not served\n", code);
          ok = false;
        }
      }
      if (code == NOTIFY_RECONFIGURE && sim) {
        int setups = 0;
        for (const std::string& line : sim->Log()) {
          // Only the configuration, sensing and routing commands are set-up; queries and readings
          // in the log are passed over.
          if (line.rfind("CONF:", 0) != 0 && line.rfind("SENS:", 0) != 0 && line.rfind("ROUT:", 0) != 0) continue;
          std::printf("stand-in: set-up sent to the instrument: %s\n", line.c_str());
          ++setups;
        }
        if (setups == 0) std::printf("stand-in: no set-up sent to the instrument\n");
        ShowRecord(*record);
        ShowModules(*db, *record);
      }
    }
    if (watchScan) {
      uint32_t signal = 0;
      bool signalled = false;
      // Waits in slices of 100 ms, up to 15 s in all, so that a stop signal is noticed quickly.
      // Any code that arrives in the run's own mailslot counts as the scan's signal.
      for (int waited = 0; !signalled && waited < 15000 && !standin::StopRequested(); waited += 100)
        signalled = ownSlot->NextCode(&signal, 100);
      if (signalled) {
        ShowRecord(*record);
        ShowModules(*db, *record);
        peerLines->Show(250);
      } else if (!standin::StopRequested()) {
        std::printf("stand-in: the scan did not signal its module\n");
        ok = false;
      }
    } else {
      peerLines->Show(250);
    }
  }
  // Read once, so that the grace period, the output and the exit status below all agree even if a
  // signal arrives in between.
  const bool interrupted = standin::StopRequested();
  if (!ended) {
    // After a signal somebody is waiting for the command to end, so the scanner gets 1.5 s instead
    // of 20 s. If it exited before coming up, its status was already collected above.
    status = StopScanner(*child, stopSent, interrupted ? 1500 : 20000);
    if (status < 0) ok = false;
  }
  if (status >= 0) std::printf("stand-in: the scanner exited with status %d\n", status);
  else std::printf("stand-in: the scanner was killed\n");
  ShowRecord(*record);
  if (!interrupted) ShowModules(*db, *record);
  // A clean end needs both: exit status 0 and a record that the scanner itself marked as no longer
  // running.
  if (status != 0 || record->running != 0) ok = false;
  // Withdraws a registration whose scan never signalled, so that the block does not keep an entry
  // for this process.
  if (aiBlock != nullptr) Lock_UnregisterNotify(aiBlock);
  peerLines->Show(interrupted ? 0 : 250);
  // The monitor ends only after the last lines were shown; nothing received later would be
  // printed.
  monitor.reset();
  if (interrupted) {
    std::printf("stand-in: stopped by a signal; removing %zu blocks\n", db->blockNames().size());
    return Stopped();
  }
  std::printf("stand-in: %s; removing %zu blocks\n", ok ? "all as expected" : "NOT as expected",
              db->blockNames().size());
  return ok ? 0 : 1;
}

int Hold(int argc, char** argv) {
  if (argc != 3) return UsageError("hold needs exactly one DESCRIPTION", kHoldUsage);
  auto db = MakeDatabase(argv[2]);
  if (!db) return 1;
  // The preset owners' mailslots: what writers send them is shown as it comes.
  std::vector<uint32_t> owners;
  // Zero or less means that the description presets no owner. Without any owner there is no
  // mailslot to watch and no monitor is started.
  for (const auto& dev : db->description().devices)
    if (dev.ownerPid > 0) owners.push_back(static_cast<uint32_t>(dev.ownerPid));
  // Keeps the list from "ready" to "end" in one piece: a program reading this output must not find
  // a peer line among the block names.
  auto outputLock = std::make_shared<std::mutex>();
  std::unique_ptr<StandinMonitor> monitor;
  if (!owners.empty()) {
    monitor = StandinMonitor::Start(
        [outputLock](const std::string& line) {
          std::lock_guard<std::mutex> hold(*outputLock);
          std::printf("peer| %s\n", line.c_str());
          std::fflush(stdout);
        },
        {}, false, false, owners);
  }
  {
    std::lock_guard<std::mutex> hold(*outputLock);
    std::printf("ready\n");
    for (const auto& name : db->blockNames()) std::printf("%s\n", name.c_str());
    std::printf("end\n");
    std::fflush(stdout);
  }
  std::string line;
  // What is typed is ignored; only the end of the input counts. A caller can hold the database by
  // keeping a pipe open and release it by closing the pipe or by exiting.
  while (std::getline(std::cin, line)) {
  }
  return standin::StopRequested() ? Stopped() : 0;
}

int Send(int argc, char** argv) {
  uint32_t pid;
  if (argc < 4) return UsageError("send needs PID and at least one ITEM", kSendUsage);
  if (!ParseU32(argv[2], pid) || pid == 0) return UsageError(std::string("bad process id ") + argv[2], kSendUsage);
  // The first pass only checks, so one malformed item means that nothing is sent rather than half
  // of the list.
  for (int i = 3; i < argc; ++i) {
    std::string item = argv[i];
    std::vector<uint8_t> bytes;
    uint32_t code;
    if (item.rfind("raw:", 0) == 0 ? !ParseHex(item.substr(4), bytes) : !ParseU32(item, code))
      return UsageError("item " + item + " is neither a decimal code nor raw:HEX", kSendUsage);
  }
  int failures = 0;
  for (int i = 3; i < argc; ++i) {
    std::string item = argv[i];
    int r;
    if (item.rfind("raw:", 0) == 0) {
      std::vector<uint8_t> bytes;
      // The results of parsing are not tested again in this pass, since every item was accepted in
      // the first one.
      ParseHex(item.substr(4), bytes);
      r = standin::SendRaw(pid, bytes);
    } else {
      uint32_t code = 0;
      ParseU32(item, code);
      r = standin::SendCode(pid, code);
    }
    if (r != 0) {
      const std::string slot = Proc_MailslotNameFor(pid, Reg_GetPlatformId());
      std::fprintf(stderr, "kandor-standin: %s not sent to the mailslot %s: %s\n", item.c_str(),
                   platform::MailslotSocketPath(slot).c_str(), platform::DescribeError(platform::GetLastError()).c_str());
      // A failure does not stop the rest: each remaining item is still tried, and the exit status
      // tells whether any was missed.
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

// Opens a block for peek and poke; null with a message naming it.
SharedBlock* OpenBlock(const char* name) {
  SharedBlock* block = Shm_Open(name);
  if (block == nullptr) {
    // The runtime gives 0 for a block that is missing or none of a database's.
    const int error = errno;
    std::fprintf(stderr, "kandor-standin: cannot open the block %s (%s): %s\n", name,
                 platform::SharedMapping::FilePath(name).c_str(),
                 error == 0 ? "no such block under KANDOR_SHM_PREFIX, or not a block of the database"
                            : platform::DescribeError(static_cast<uint32_t>(error)).c_str());
  }
  return block;
}

int Peek(int argc, char** argv) {
  uint32_t offset, length;
  if (argc != 5) return UsageError("peek needs BLOCK, OFFSET and LENGTH", kPeekUsage);
  if (!ParseU32(argv[3], offset) || !ParseU32(argv[4], length))
    return UsageError("OFFSET and LENGTH are decimal numbers", kPeekUsage);
  SharedBlock* block = OpenBlock(argv[2]);
  if (block == nullptr) return 1;
  size_t mapped = Shm_MappedLength(block);
  // Added in 64 bits: offset 4294967295 with length 2 would wrap round to 1 in 32 bits and pass. A
  // range that ends exactly at the block's end is allowed.
  if (static_cast<uint64_t>(offset) + length > mapped) {
    std::fprintf(stderr, "kandor-standin: %s has only %zu bytes\n", argv[2], mapped);
    return 1;
  }
  // OFFSET counts from the very start of the mapped block, so its header is included, not just the
  // user part. Poke counts the same way, and an offset can be carried from one to the other.
  const auto* bytes = reinterpret_cast<const uint8_t*>(block) + offset;
  for (uint32_t i = 0; i < length; ++i) std::printf("%02x", bytes[i]);
  std::printf("\n");
  return 0;
}

int Poke(int argc, char** argv) {
  uint32_t offset;
  std::vector<uint8_t> bytes;
  if (argc != 5) return UsageError("poke needs BLOCK, OFFSET and HEX", kPokeUsage);
  if (!ParseU32(argv[3], offset) || !ParseHex(argv[4], bytes))
    return UsageError("OFFSET is a decimal number, HEX pairs of hex digits", kPokeUsage);
  SharedBlock* block = OpenBlock(argv[2]);
  if (block == nullptr) return 1;
  size_t mapped = Shm_MappedLength(block);
  // The whole range is checked before the first byte is written, so a value that is too long
  // leaves the block unchanged.
  if (static_cast<uint64_t>(offset) + bytes.size() > mapped) {
    std::fprintf(stderr, "kandor-standin: %s has only %zu bytes\n", argv[2], mapped);
    return 1;
  }
  bool locked = Lock_Acquire(block) == 0;
  std::memcpy(reinterpret_cast<uint8_t*>(block) + offset, bytes.data(), bytes.size());
  // Released only when it was acquired above; releasing it otherwise could take the lock from
  // another holder.
  if (locked) Lock_Release(block);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::PrepareProcess();
  if (argc < 2) return UsageError("a subcommand is needed");
  std::string cmd = argv[1];
  if (IsHelp(argv[1])) return Help();
  if (cmd == "help") {
    if (argc == 2) return Help();
    // "help" with an unknown name is a usage error with status 2, and the message lists every
    // subcommand.
    return SubcommandHelp(argv[2]) ? 0 : UsageError(std::string("no subcommand ") + argv[2]);
  }
  const bool known = cmd == "run" || cmd == "hold" || cmd == "serve" || cmd == "send" || cmd == "peek" || cmd == "poke";
  if (!known) return UsageError("unknown subcommand " + cmd);
  // "run" is left out because ParseRun looks for help itself, also behind other options as in "run
  // --verbose --help".
  if (argc >= 3 && IsHelp(argv[2]) && cmd != "run") return SubcommandHelp(cmd) ? 0 : 2;
  // The long-lived subcommands stop in order on a signal; "hold" and "serve"
  // end when their standard input closes, which a stop makes it do.
  if (cmd == "run" || cmd == "hold" || cmd == "serve") {
    // Done before the subcommand makes its first object, so that a signal cannot end the process
    // with blocks or sockets left behind. The other three subcommands are short and keep the usual
    // effect of these signals.
    if (!standin::CatchStopSignals(cmd != "run")) {
      std::fprintf(stderr, "kandor-standin: cannot catch the stop signals: %s\n",
                   platform::DescribeError(platform::GetLastError()).c_str());
      return 1;
    }
  }
  if (cmd == "run" || cmd == "hold" || cmd == "serve") {
    // The subcommands are functions so that their local objects, and with them everything they
    // made, are destroyed on return, before the next step may end the process.
    const int rc = cmd == "run" ? Run(argc, argv) : cmd == "hold" ? Hold(argc, argv) : standin::Serve(argc, argv);
    // Everything is removed by now: a stop by signal ends by that signal.
    standin::EndByStopSignal();
    // Reached when no stop signal ended the command.
    return rc;
  }
  if (cmd == "send") return Send(argc, argv);
  if (cmd == "peek") return Peek(argc, argv);
  // The name was checked against the known ones above, so only "poke" is left.
  return Poke(argc, argv);
}
