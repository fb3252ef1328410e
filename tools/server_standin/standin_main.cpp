// kandor-standin: the server stand-in as a command.
//
//   kandor-standin run [--siminst[=vxi11]] DESCRIPTION PROGRAM NUMBER [ITEM...]
//       builds the database, starts PROGRAM NUMBER (the program's path is its
//       argv[0], so its family is found), works through the items one by one
//       (default 300 300 300 302 303 304 31), shows what the scanner publishes
//       after each scan and what the alarm processor, the derived-value
//       process and the loggers with a pid receive, and removes every object
//       at the end. An ITEM is a notification code, or, with --siminst:
//         set:CHANNEL=VALUE   the simulated reading of an instrument channel
//         clear:CHANNEL       back to the channel's default reading
//         silence:on|off      the instrument stops / resumes answering
//         sweep               the instrument takes one scan of its list now
//         power               the instrument loses its state (power cycle)
//         sleep:MS            a pause
//       and, with or without --siminst, changes of the device's files (the
//       scanner sees them at the next 302):
//         chan:CODE:N:KEY=VALUE  channel N (from 1) of module CODE gets the
//                                setting of a channel line, e.g. chan:A1:3:range=1
//         touch:FILE          a file of the device's directory gets a new write time
//         interval:MS         the scan interval in "config"
//       Instrument items before the first code take effect before the scanner
//       starts. --siminst starts the simulated instrument (raw SCPI on a TCP port of
//       127.0.0.1, with =vxi11 also VXI-11 when the portmapper answers) before
//       the description is read, with SIMINST_PORT set to its TCP port and
//       SIMINST_VISA to the VISA resource that reaches it, for use as
//       visa="${SIMINST_VISA}" in the description.
//       Exit status 0 when the scanner came up, served every request and
//       stopped with status 0.
//       The stand-in writes the device's files ("config", "saveconfig", the
//       channel files) into its directory; after each 302 it shows the
//       set-up commands the instrument received.
//   kandor-standin hold DESCRIPTION
//       builds the database, prints "ready", keeps it until standard input
//       closes, then removes it.
//   kandor-standin serve [--9x] [--faults FILE] DESCRIPTION
//       builds the database and answers the server's requests from it
//       (see standin_serve.cpp) until standard input closes.
//   kandor-standin send PID ITEM...
//       sends each ITEM to the mailslot of process PID in order: a decimal
//       code, or raw:HEX for a message of exactly those bytes.
//   kandor-standin peek BLOCK OFFSET LENGTH
//       prints LENGTH bytes of BLOCK from OFFSET in hex.
//   kandor-standin poke BLOCK OFFSET HEX
//       writes the bytes HEX into BLOCK from OFFSET, under the block's lock.
//
// "run" also shows the device's error record and SYSER channel with its
// modules; "hold" shows every code that reaches the mailslot of a device's
// preset owner (device pid=).
//
// Objects are made under $KANDOR_SHM_PREFIX and $KANDOR_RUN_DIR. "run" uses
// $KND_CURRENT_CONFIG as the scanners' configuration directory, or makes a
// temporary one with a directory per device under $KANDOR_RUN_DIR.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/process.h"
#include "platform/settings.h"
#include "runtime/chanrec.h"
#include "runtime/lock.h"
#include "runtime/proc.h"
#include "runtime/shm.h"
#include "tools/server_standin/standin.h"
#include "tools/server_standin/standin_receivers.h"
#include "tools/server_standin/standin_serve.h"
#include "tools/siminst/siminst_client.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: kandor-standin run [--siminst[=vxi11]] DESCRIPTION PROGRAM NUMBER [ITEM...]\n"
               "       kandor-standin hold DESCRIPTION\n"
               "       kandor-standin serve [--9x] [--faults FILE] DESCRIPTION\n"
               "       kandor-standin send PID CODE|raw:HEX...\n"
               "       kandor-standin peek BLOCK OFFSET LENGTH\n"
               "       kandor-standin poke BLOCK OFFSET HEX\n");
  return 2;
}

bool ParseU32(const std::string& text, uint32_t& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

bool ParseHex(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    uint8_t b;
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
    if (ec != std::errc() || p != text.data() + i + 2) return false;
    out.push_back(b);
  }
  return true;
}

std::string Field(const char* text, size_t n) { return std::string(text, strnlen(text, n)); }

void ShowRecord(const DeviceRecord& r) {
  uint32_t interval;
  std::memcpy(&interval, r.config, sizeof interval);
  std::printf(
      "  device %u \"%s\" (%s, dir %s): running=%u started=%u busy=%u ownerPid=%d nextScanTime=%d.%03d "
      "scanDurationMs=%u scanInterval=%u\n",
      r.number, Field(r.printName, sizeof r.printName).c_str(), Field(r.typeName, sizeof r.typeName).c_str(),
      Field(r.dirName, sizeof r.dirName).c_str(), r.running, r.started, r.busy, r.ownerPid, r.nextScanTime.seconds,
      r.nextScanTime.ms, r.scanDurationMs, interval);
  std::fflush(stdout);
}

// True when some channel record of the module has a tag.
bool ShowsTags(const standin::Database& db, const std::string& code) {
  for (const auto& c : db.description().channels)
    if (c.moduleCode == code) return true;
  return false;
}

// The device's modules as the server reads them: header, status words and
// values of the first channels.
void ShowModules(const standin::Database& db, const DeviceRecord& r) {
  static const char* kinds[5] = {"ai", "di", "ao", "do", "ci"};
  for (int k = 0; k < 5; ++k) {
    if (r.moduleCodes[k][0] == '\0') continue;
    std::string code(r.moduleCodes[k], strnlen(r.moduleCodes[k], 2));
    ModuleHeader* h = db.Header(code);
    if (h == nullptr) continue;
    std::printf("  module %s (%s): channels=%u lastError=%d scanDurationMs=%u configTime=%d.%03d\n", code.c_str(),
                kinds[k], h->channelCount, h->lastError, h->scanDurationMs, h->configTime.seconds, h->configTime.ms);
    const uint32_t* status = db.Status(code);
    const float* values = db.Values(code);
    const auto* records = reinterpret_cast<const ChannelRecord*>(db.ChannelRecords(code));
    // A "_conf" block may hold fewer records than the header counts.
    SharedBlock* conf = db.Block("qn_" + code + "_conf");
    const unsigned held = conf ? Shm_UserLength(conf) / CHANNEL_RECORD_SIZE : 0;
    // The configured channels (those with a tag), else the first four.
    unsigned shown = 0;
    for (unsigned i = 0; i < h->channelCount && shown < 12; ++i) {
      std::string tag = records && i < held ? Chan_GetTag(&records[i]) : "";
      if (tag.empty() && (i >= 4 || ShowsTags(db, code))) continue;
      std::printf("    channel %u%s%s: value=%g status=0x%04x %s\n", i + 1, tag.empty() ? "" : " ", tag.c_str(),
                  static_cast<double>(values[i]), status[i], standin::DescribeStatus(status[i]).c_str());
      ++shown;
    }
  }
  std::string name = Field(r.printName, sizeof r.printName);
  std::printf("  %s\n  %s\n", db.DescribeErrorRecord(name).c_str(), db.DescribeSyserChannel(name).c_str());
  std::fflush(stdout);
}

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
    if (settleMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    std::lock_guard<std::mutex> hold(mu);
    for (const std::string& line : lines) std::printf("    peer| %s\n", line.c_str());
    lines.clear();
    std::fflush(stdout);
  }
};

// The simulated instrument of a run, started before the description is read.
std::unique_ptr<siminst::Simulator> StartSimulator(bool vxi11) {
  auto sim = std::make_unique<siminst::Simulator>();
  siminst::Options opt;
  opt.tcp = true;
  opt.vxi11 = vxi11 && siminst::EnsurePortmapper();
  if (vxi11 && !opt.vxi11) std::printf("stand-in: no portmapper answers; the instrument speaks raw SCPI only\n");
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
  enum Kind { kSet, kClear, kSilence, kSweep, kPower, kSleep } kind;
  int channel = 0;
  double value = 0;
  bool on = false;
};

// Parses an instrument item; false when the text is not one.
bool ParseSimItem(const std::string& item, SimItem* out) {
  auto number = [](const std::string& text, double* v) {
    char* end = nullptr;
    *v = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && std::isfinite(*v);
  };
  double channel = 0;
  if (item.rfind("set:", 0) == 0) {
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
    if (!number(item.substr(6), &out->value) || out->value < 0 || out->value > 600000) return false;
  } else {
    return false;
  }
  if (channel < 1 || channel > 99999 || channel != static_cast<int>(channel)) {
    if (out->kind == SimItem::kSet || out->kind == SimItem::kClear) return false;
  }
  out->channel = static_cast<int>(channel);
  return true;
}

// Carries out an instrument item; false when it failed.
bool DoSimItem(siminst::Simulator& sim, const SimItem& it) {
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
    case SimItem::kSleep: std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(it.value))); return true;
  }
  return false;
}

int Run(int argc, char** argv) {
  int at = 2;
  bool withSim = false, vxi11 = false;
  if (at < argc && std::strncmp(argv[at], "--siminst", 9) == 0) {
    withSim = true;
    if (std::strcmp(argv[at], "--siminst=vxi11") == 0) vxi11 = true;
    else if (std::strcmp(argv[at], "--siminst") != 0) return Usage();
    ++at;
  }
  if (argc < at + 3) return Usage();
  const char* descPath = argv[at];
  std::string program = argv[at + 1];
  uint32_t number;
  if (!ParseU32(argv[at + 2], number) || number == 0 || number > 65535) {
    std::fprintf(stderr, "kandor-standin: bad device number %s\n", argv[at + 2]);
    return 2;
  }
  std::vector<std::string> items(argv + at + 3, argv + argc);
  if (items.empty()) items = {"300", "300", "300", "302", "303", "304", "31"};
  for (const std::string& item : items) {
    uint32_t c;
    SimItem it;
    if (!ParseU32(item, c) && !standin::IsFileItem(item) && !(withSim && ParseSimItem(item, &it))) {
      std::fprintf(stderr, "kandor-standin: item %s is not a code%s\n", item.c_str(),
                   withSim ? " or an instrument item" : " (instrument items need --siminst)");
      return 2;
    }
  }

  std::unique_ptr<siminst::Simulator> sim;
  if (withSim && !(sim = StartSimulator(vxi11))) return 1;
  auto db = MakeDatabase(descPath);
  if (!db) return 1;
  DeviceRecord* record = db->Device(static_cast<uint16_t>(number));
  if (record == nullptr) {
    std::fprintf(stderr, "kandor-standin: the description has no device %u\n", number);
    return 1;
  }
  std::printf("stand-in: database with %zu blocks made\n", db->blockNames().size());
  // The scanners change into $KND_CURRENT_CONFIG/<dirName>: without a
  // configuration directory of its own the run makes a temporary one.
  std::string tempConfig;
  if (std::getenv("KND_CURRENT_CONFIG") == nullptr) {
    std::string base = platform::RunDir() + "/standin-config";
    if (!standin::MakeConfigDirs(db->description(), base)) {
      std::fprintf(stderr, "kandor-standin: cannot make %s\n", base.c_str());
      return 1;
    }
    ::setenv("KND_CURRENT_CONFIG", base.c_str(), 1);
    tempConfig = base;
  }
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
  const std::string deviceDir =
      std::string(std::getenv("KND_CURRENT_CONFIG")) + "/" + Field(record->dirName, sizeof record->dirName);
  if (tempConfig.empty()) {
    for (const auto& dev : files.devices)
      if (dev.number == number && !standin::WriteDeviceFiles(files, dev, deviceDir)) {
        std::fprintf(stderr, "kandor-standin: cannot write the files of device %u into %s\n", number, deviceDir.c_str());
        return 1;
      }
  }
  ShowRecord(*record);

  // What the peers receive, shown as it arrives.
  std::vector<uint32_t> loggerPids;
  for (const auto& l : db->description().loggers)
    if (l.active && l.pid != 0) loggerPids.push_back(static_cast<uint32_t>(l.pid));
  // Their lines are kept and shown between the run's own, after each step.
  auto peerLines = std::make_shared<PeerLines>();
  auto monitor = StandinMonitor::Start(
      [peerLines](const std::string& line) {
        std::lock_guard<std::mutex> hold(peerLines->mu);
        peerLines->lines.push_back(line);
      },
      loggerPids);
  // The end of each scan: a one-shot notification of the analog-input module
  // to this process's own mailslot.
  std::string aiCode = Field(record->moduleCodes[KIND_AI], 2);
  SharedBlock* aiBlock = aiCode.empty() ? nullptr : db->Block("qn_" + aiCode);
  auto ownSlot = StandinReceiver::Bind(Proc_MailslotNameFor(platform::ProcessId(), Reg_GetPlatformId()));

  // Leading instrument items set the scene before the scanner starts.
  size_t first = 0;
  for (uint32_t code; first < items.size() && !ParseU32(items[first], code); ++first) {
    std::string why;
    if (standin::IsFileItem(items[first])) {
      if (!standin::DoFileItem(files, static_cast<uint16_t>(number), deviceDir, items[first], why)) {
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
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(first));

  // The run follows the requests by the scanner's traces on its console.
  if (!standin::TraceScannerRequests(Field(record->dirName, sizeof record->dirName)))
    std::printf("stand-in: cannot switch on the scanner's debug log (error %d)\n", errno);
  auto child = standin::StartScanner(program, static_cast<uint16_t>(number), "    scanner| ");
  if (!child) {
    std::perror("kandor-standin: cannot start the scanner");
    return 1;
  }
  std::printf("stand-in: started %s %u as process %d\n", program.c_str(), number, child->pid());
  std::fflush(stdout);
  // Up once the initialisation's tail has written the next scan time and
  // cleared busy; the instrument set-up lets the first readings settle for
  // up to 10 s.
  bool ok = standin::WaitUntil(
      [&] { return record->running == 1 && record->started == 1 && record->busy == 0 && record->nextScanTime.seconds != 0; },
      40000);
  if (!ok) {
    std::printf("stand-in: the scanner did not come up\n");
    return 1;
  }
  std::printf("stand-in: the scanner is running:\n");
  ShowRecord(*record);
  ShowModules(*db, *record);
  peerLines->Show(250);
  if (record->ownerPid != child->pid()) {
    std::printf("stand-in: ownerPid %d is not the scanner's process id\n", record->ownerPid);
    ok = false;
  }

  int served[400] = {};
  bool stopped = false;
  for (const std::string& item : items) {
    uint32_t code;
    if (standin::IsFileItem(item)) {
      std::string why;
      if (standin::DoFileItem(files, static_cast<uint16_t>(number), deviceDir, item, why)) {
        std::printf("stand-in: %s written into %s\n", item.c_str(), deviceDir.c_str());
      } else {
        std::printf("stand-in: item %s failed: %s\n", item.c_str(), why.c_str());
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
    bool watchScan = code == NOTIFY_SCAN && aiBlock != nullptr && ownSlot != nullptr &&
                     Lock_RegisterNotify(aiBlock, NOTIFY_CHANGED) == 0;
    // A request that reaches a scanner while it initialises its device is
    // discarded when the initialisation ends, as a server expects.
    const bool busyAtSend = record->busy != 0;
    if (code == NOTIFY_RECONFIGURE && sim) sim->ClearLog();
    if (standin::SendCode(static_cast<uint32_t>(child->pid()), code) != 0) {
      std::printf("stand-in: the send failed (error %d)\n", errno);
      ok = false;
      continue;
    }
    if (code == NOTIFY_STOP) {
      stopped = true;
      break;
    }
    if (code >= 300 && code <= 304 && code != 301) {
      std::string line = "serving " + std::to_string(code);
      if (!child->WaitForOutput(line, 15000, ++served[code])) {
        if (busyAtSend && standin::WaitUntil([&] { return record->busy == 0; }, 40000)) {
          std::printf("stand-in: %u was discarded: the scanner was initialising the device\n", code);
          --served[code];
        } else {
          std::printf("stand-in: %u was not served\n", code);
          ok = false;
        }
      }
      standin::WaitUntil([&] { return record->busy == 0; }, 15000);
      if (code == NOTIFY_RECONFIGURE && sim) {
        int setups = 0;
        for (const std::string& line : sim->Log()) {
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
      if (ownSlot->NextCode(&signal, 15000)) {
        ShowRecord(*record);
        ShowModules(*db, *record);
        peerLines->Show(250);
      } else {
        std::printf("stand-in: the scan did not signal its module\n");
        ok = false;
      }
    } else {
      peerLines->Show(250);
    }
  }
  if (!stopped) {
    std::printf("stand-in: send 31 (stop)\n");
    standin::SendCode(static_cast<uint32_t>(child->pid()), NOTIFY_STOP);
  }
  int status = -1;
  if (!child->Wait(20000, &status)) {
    std::printf("stand-in: the scanner did not exit; killing it\n");
    child->Kill(9);
    child->Wait(5000, &status);
    ok = false;
  }
  std::printf("stand-in: the scanner exited with status %d\n", status);
  ShowRecord(*record);
  ShowModules(*db, *record);
  if (status != 0 || record->running != 0) ok = false;
  if (aiBlock != nullptr) Lock_UnregisterNotify(aiBlock);
  peerLines->Show(250);
  monitor.reset();
  std::printf("stand-in: %s; removing %zu blocks\n", ok ? "all as expected" : "NOT as expected",
              db->blockNames().size());
  return ok ? 0 : 1;
}

int Hold(int argc, char** argv) {
  if (argc != 3) return Usage();
  auto db = MakeDatabase(argv[2]);
  if (!db) return 1;
  // The preset owners' mailslots: what writers send them is shown as it comes.
  std::vector<uint32_t> owners;
  for (const auto& dev : db->description().devices)
    if (dev.ownerPid > 0) owners.push_back(static_cast<uint32_t>(dev.ownerPid));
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
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int Send(int argc, char** argv) {
  uint32_t pid;
  if (argc < 4 || !ParseU32(argv[2], pid)) return Usage();
  int failures = 0;
  for (int i = 3; i < argc; ++i) {
    std::string item = argv[i];
    int r;
    if (item.rfind("raw:", 0) == 0) {
      std::vector<uint8_t> bytes;
      if (!ParseHex(item.substr(4), bytes)) return Usage();
      r = standin::SendRaw(pid, bytes);
    } else {
      uint32_t code;
      if (!ParseU32(item, code)) return Usage();
      r = standin::SendCode(pid, code);
    }
    if (r != 0) {
      std::fprintf(stderr, "kandor-standin: %s not sent (error %d)\n", item.c_str(), errno);
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

int Peek(int argc, char** argv) {
  uint32_t offset, length;
  if (argc != 5 || !ParseU32(argv[3], offset) || !ParseU32(argv[4], length)) return Usage();
  SharedBlock* block = Shm_Open(argv[2]);
  if (block == nullptr) {
    std::fprintf(stderr, "kandor-standin: cannot open %s (error %d)\n", argv[2], errno);
    return 1;
  }
  size_t mapped = Shm_MappedLength(block);
  if (static_cast<uint64_t>(offset) + length > mapped) {
    std::fprintf(stderr, "kandor-standin: %s has only %zu bytes\n", argv[2], mapped);
    return 1;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(block) + offset;
  for (uint32_t i = 0; i < length; ++i) std::printf("%02x", bytes[i]);
  std::printf("\n");
  return 0;
}

int Poke(int argc, char** argv) {
  uint32_t offset;
  std::vector<uint8_t> bytes;
  if (argc != 5 || !ParseU32(argv[3], offset) || !ParseHex(argv[4], bytes)) return Usage();
  SharedBlock* block = Shm_Open(argv[2]);
  if (block == nullptr) {
    std::fprintf(stderr, "kandor-standin: cannot open %s (error %d)\n", argv[2], errno);
    return 1;
  }
  size_t mapped = Shm_MappedLength(block);
  if (static_cast<uint64_t>(offset) + bytes.size() > mapped) {
    std::fprintf(stderr, "kandor-standin: %s has only %zu bytes\n", argv[2], mapped);
    return 1;
  }
  bool locked = Lock_Acquire(block) == 0;
  std::memcpy(reinterpret_cast<uint8_t*>(block) + offset, bytes.data(), bytes.size());
  if (locked) Lock_Release(block);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::PrepareProcess();
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  if (cmd == "run") return Run(argc, argv);
  if (cmd == "hold") return Hold(argc, argv);
  if (cmd == "serve") return standin::Serve(argc, argv);
  if (cmd == "send") return Send(argc, argv);
  if (cmd == "peek") return Peek(argc, argv);
  if (cmd == "poke") return Poke(argc, argv);
  return Usage();
}
