// Scan latency from end to end, beside the instrument's own round trip, on
// one link to the simulated instrument: a scanner process (tamux_sc) with its
// database from the server stand-in scans on code 300 and signals the
// module's waiters; this process is the waiter. Each iteration, alternated:
//   - one sweep of the instrument (not timed), then code 300 until this
//     process's mailslot has the module's signal (the scan);
//   - one sweep (not timed), then a plain "R? 350" on a TCP connection of its
//     own to the same simulator until the whole reply is in (the round trip).
// At 6 records (channels 101-106), 120 and 600 records (the 36 voltage
// channels of the simulated cards, 101-120 and 201-216, in turn, so that
// several records share one instrument channel). The reported time is the
// scan's; the counters give both means, their ratio and what the scanner
// adds to the round trip.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench_env.h"
#include "platform/mailslot.h"
#include "platform/process.h"
#include "runtime/lock.h"
#include "runtime/proc.h"
#include "runtime/shm.h"
#include "tools/server_standin/standin.h"
#include "tools/siminst/siminst_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// The instrument channel of record i: the first n channels of slot 1 for a
// small module, else every voltage channel of both cards in turn.
int ChannelId(int i, int records) {
  constexpr int kVoltageChannels = 36;  // 101-120 and 201-216
  const int k = records <= 20 ? i : i % kVoltageChannels;
  return k < 20 ? 101 + k : 201 + (k - 20);
}

// This process's own mailslot as a plain datagram socket that the waiter
// reads itself, so that no thread of the measuring side lies between the
// scanner's signal and the clock.
int OwnMailslot() {
  static const int fd = [] {
    const std::string path = platform::MailslotSocketPath(
        Proc_MailslotPath(Proc_MailslotNameFor(platform::ProcessId(), Reg_GetPlatformId())));
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::unlink(path.c_str());
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    return s;
  }();
  return fd;
}

// One scanner on its own simulator and database, up and initialised.
struct Rig {
  siminst::Simulator sim;
  std::unique_ptr<standin::Database> db;
  std::unique_ptr<standin::Child> scanner;
  int waiter = -1;  // this process's mailslot, read directly: the waiter's signals
  siminst::ScpiTcp raw;
  SharedBlock* block = nullptr;
  std::string error;

  bool Start(int records) {
    const std::string dir = bench::OwnDirectory() + "/rig" + std::to_string(records);
    ::setenv("KANDOR_SHM_PREFIX", ("bench" + std::to_string(::getpid()) + "_" + std::to_string(records) + ".").c_str(),
             1);
    siminst::Options opt;
    opt.tcp = true;
    opt.timer = false;  // readings only from the sweeps this benchmark asks for
    if (!sim.Start(opt)) return Fail("simulator: " + sim.Error());
    std::string text = "device type=TAMUX print=\"Bench\" number=1 dir=DEV1 ai=A1 interval=1000 link=visa "
                       "visa=\"TCPIP::127.0.0.1::" + std::to_string(sim.tcpPort()) + "::SOCKET\"\n" +
                       "module code=A1 channels=" + std::to_string(records) + "\n";
    for (int i = 0; i < records; ++i)
      text += "channel module=A1 index=" + std::to_string(i) + " id=" + std::to_string(ChannelId(i, records)) +
              " func=VOLT:DC range=10\n";
    standin::Description d;
    if (!standin::ParseDescription(text, d, error)) return Fail("description: " + error);
    db = standin::Database::Create(d, error);
    if (!db) return Fail("database: " + error);
    if (!standin::MakeConfigDirs(d, dir + "/config")) return Fail("no configuration directory");
    ::setenv("KND_CURRENT_CONFIG", (dir + "/config").c_str(), 1);
    waiter = OwnMailslot();
    if (waiter < 0) return Fail("no mailslot");
    scanner = standin::StartScanner(std::string(TAMUX_BENCH_BIN_DIR) + "/tamux_sc", 1);
    if (!scanner) return Fail("no scanner");
    DeviceRecord* r = db->Device(1);
    if (!standin::WaitUntil(
            [r] { return r->running == 1 && r->started == 1 && r->busy == 0 && r->nextScanTime.seconds != 0; },
            60000))
      return Fail("the scanner did not come up:\n" + scanner->Output());
    block = db->Block("qn_A1");
    if (!raw.Connect(sim.tcpPort())) return Fail("no second connection to the simulator");
    return true;
  }

  bool Fail(const std::string& why) {
    error = why;
    return false;
  }

  // Code 300 until the module's waiters are signalled; seconds, or < 0.
  double Scan() {
    if (!sim.ScanNow(1)) return -1;
    uint8_t code[8];
    while (::recv(waiter, code, sizeof code, MSG_DONTWAIT) > 0) {
    }
    Lock_RegisterNotify(block, NOTIFY_CHANGED);
    const Clock::time_point t0 = Clock::now();
    if (standin::SendCode(static_cast<uint32_t>(scanner->pid()), NOTIFY_SCAN) != 0) return -1;
    pollfd p{waiter, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1 || ::recv(waiter, code, sizeof code, 0) != 4 || code[0] != NOTIFY_CHANGED) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }

  // "R? 350" over the raw connection until the reply's line is in; seconds, or < 0.
  double RoundTrip() {
    if (!sim.ScanNow(1)) return -1;
    const Clock::time_point t0 = Clock::now();
    std::string reply = raw.Query("R? 350", 5000);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return reply.size() > 2 && reply[0] == '#' ? s : -1;
  }

  ~Rig() {
    if (scanner) {
      standin::SendCode(static_cast<uint32_t>(scanner->pid()), NOTIFY_STOP);
      int status = 0;
      scanner->Wait(20000, &status);
    }
  }
};

std::map<int, std::unique_ptr<Rig>>& Rigs() {
  static std::map<int, std::unique_ptr<Rig>> rigs;
  return rigs;
}

void BM_ScanLatency(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  auto& rig = Rigs()[records];
  if (!rig) {
    rig = std::make_unique<Rig>();
    if (!rig->Start(records)) {
      state.SkipWithError(rig->error.c_str());
      return;
    }
  }
  double scans = 0, trips = 0;
  for (auto _ : state) {
    const double scan = rig->Scan();
    const double trip = rig->RoundTrip();
    if (scan < 0 || trip < 0) {
      state.SkipWithError("a scan or a round trip failed");
      return;
    }
    state.SetIterationTime(scan);
    scans += scan;
    trips += trip;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["scan_us"] = 1e6 * scans / n;
  state.counters["round_trip_us"] = 1e6 * trips / n;
  state.counters["ratio"] = scans / trips;
  state.counters["added_us"] = 1e6 * (scans - trips) / n;  // its growth between sizes: the cost per record
}
BENCHMARK(BM_ScanLatency)->Arg(6)->Arg(120)->Arg(600)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  Rigs().clear();  // stop the scanners and remove what the stand-in made
  benchmark::Shutdown();
  return 0;
}
