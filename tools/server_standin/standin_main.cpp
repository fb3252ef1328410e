// kandor-standin: the server stand-in as a command.
//
//   kandor-standin run DESCRIPTION PROGRAM NUMBER [CODE...]
//       builds the database, starts PROGRAM NUMBER (the program's path is its
//       argv[0], so its family is found), sends the codes one by one (default
//       300 300 300 302 303 304 31), shows what the scanner publishes and
//       removes every object at the end. Exit status 0 when the scanner ran,
//       served every request and stopped with status 0.
//   kandor-standin hold DESCRIPTION
//       builds the database, prints "ready", keeps it until standard input
//       closes, then removes it.
//   kandor-standin send PID ITEM...
//       sends each ITEM to the mailslot of process PID in order: a decimal
//       code, or raw:HEX for a message of exactly those bytes.
//   kandor-standin peek BLOCK OFFSET LENGTH
//       prints LENGTH bytes of BLOCK from OFFSET in hex.
//
// Objects are made under $KANDOR_SHM_PREFIX and $KANDOR_RUN_DIR. "run" uses
// $KND_CURRENT_CONFIG as the scanners' configuration directory, or makes a
// temporary one with a directory per device under $KANDOR_RUN_DIR.
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/settings.h"
#include "runtime/proc.h"
#include "runtime/shm.h"
#include "tools/server_standin/standin.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: kandor-standin run DESCRIPTION PROGRAM NUMBER [CODE...]\n"
               "       kandor-standin hold DESCRIPTION\n"
               "       kandor-standin send PID CODE|raw:HEX...\n"
               "       kandor-standin peek BLOCK OFFSET LENGTH\n");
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
  std::printf("  device %u \"%s\" (%s, dir %s): running=%u started=%u busy=%u ownerPid=%d nextScanTime=%d.%03d\n",
              r.number, Field(r.printName, sizeof r.printName).c_str(), Field(r.typeName, sizeof r.typeName).c_str(),
              Field(r.dirName, sizeof r.dirName).c_str(), r.running, r.started, r.busy, r.ownerPid,
              r.nextScanTime.seconds, r.nextScanTime.ms);
  std::fflush(stdout);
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
    std::printf("  module %s (%s): channels=%u lastError=%d scanDurationMs=%u\n", code.c_str(), kinds[k],
                h->channelCount, h->lastError, h->scanDurationMs);
    const uint32_t* status = db.Status(code);
    const float* values = db.Values(code);
    for (unsigned i = 0; i < h->channelCount && i < 4; ++i)
      std::printf("    channel %u: status=0x%04x value=%g\n", i + 1, status[i], static_cast<double>(values[i]));
  }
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

int Run(int argc, char** argv) {
  if (argc < 5) return Usage();
  uint32_t number;
  if (!ParseU32(argv[4], number) || number == 0 || number > 65535) {
    std::fprintf(stderr, "kandor-standin: bad device number %s\n", argv[4]);
    return 2;
  }
  std::vector<uint32_t> codes;
  for (int i = 5; i < argc; ++i) {
    uint32_t c;
    if (!ParseU32(argv[i], c)) return Usage();
    codes.push_back(c);
  }
  if (codes.empty()) codes = {300, 300, 300, 302, 303, 304, 31};

  auto db = MakeDatabase(argv[2]);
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
  ShowRecord(*record);

  std::string program = argv[3];
  auto child = standin::StartScanner(program, static_cast<uint16_t>(number), "    scanner| ");
  if (!child) {
    std::perror("kandor-standin: cannot start the scanner");
    return 1;
  }
  std::printf("stand-in: started %s %u as process %d\n", program.c_str(), number, child->pid());
  std::fflush(stdout);
  // Up once the initialisation's tail has written the next scan time and cleared busy.
  bool ok = standin::WaitUntil(
      [&] { return record->running == 1 && record->started == 1 && record->busy == 0 && record->nextScanTime.seconds != 0; },
      10000);
  if (!ok) {
    std::printf("stand-in: the scanner did not come up\n");
    return 1;
  }
  std::printf("stand-in: the scanner is running:\n");
  ShowRecord(*record);
  ShowModules(*db, *record);
  if (record->ownerPid != child->pid()) {
    std::printf("stand-in: ownerPid %d is not the scanner's process id\n", record->ownerPid);
    ok = false;
  }

  int served[400] = {};
  bool stopped = false;
  for (uint32_t code : codes) {
    std::printf("stand-in: send %u (%s)\n", code, CodeName(code));
    std::fflush(stdout);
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
      if (!child->WaitForOutput(line, 5000, ++served[code])) {
        std::printf("stand-in: %u was not served\n", code);
        ok = false;
      }
      standin::WaitUntil([&] { return record->busy == 0; }, 5000);
    }
  }
  if (!stopped) {
    std::printf("stand-in: send 31 (stop)\n");
    standin::SendCode(static_cast<uint32_t>(child->pid()), NOTIFY_STOP);
  }
  int status = -1;
  if (!child->Wait(10000, &status)) {
    std::printf("stand-in: the scanner did not exit; killing it\n");
    child->Kill(9);
    child->Wait(5000, &status);
    ok = false;
  }
  std::printf("stand-in: the scanner exited with status %d\n", status);
  ShowRecord(*record);
  ShowModules(*db, *record);
  if (status != 0 || record->running != 0) ok = false;
  std::printf("stand-in: %s; removing %zu blocks\n", ok ? "all as expected" : "NOT as expected",
              db->blockNames().size());
  return ok ? 0 : 1;
}

int Hold(int argc, char** argv) {
  if (argc != 3) return Usage();
  auto db = MakeDatabase(argv[2]);
  if (!db) return 1;
  std::printf("ready\n");
  for (const auto& name : db->blockNames()) std::printf("%s\n", name.c_str());
  std::printf("end\n");
  std::fflush(stdout);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  if (cmd == "run") return Run(argc, argv);
  if (cmd == "hold") return Hold(argc, argv);
  if (cmd == "send") return Send(argc, argv);
  if (cmd == "peek") return Peek(argc, argv);
  return Usage();
}
