// Scan latency from end to end, beside the instrument's own round trip, on
// one link to the simulated instrument: a scanner process (tamux_sc) with its
// database from the server stand-in scans on code 300 and signals the
// module's waiters; this process is the waiter. Each iteration, alternated:
//   - one sweep of the instrument (not timed), then code 300 until this
//     process's mailslot has the module's signal (the scan);
//   - one sweep (not timed), then the same hops without the scanner: a code
//     to a relay process (this program run with --relay) that sends the same
//     "R? 350" on a connection of its own, reads the reply and signals this
//     process's mailslot (the floor: what the wake-ups alone cost);
//   - one sweep (not timed), then a plain "R? 350" on a TCP connection of its
//     own to the same simulator until the whole reply is in (the round trip);
//   - a code to the relay that it answers at once, without the instrument
//     (two wake-ups of one process by another: half of it is what a wake-up
//     costs here).
// At 6 records (channels 101-106), 120 and 600 records (the 36 voltage
// channels of the simulated cards, 101-120 and 201-216, in turn, so that
// several records share one instrument channel). The reported time is the
// scan's. Counters: the means (scan_us, relay_us, round_trip_us), medians and
// 90th percentiles, `ratio` (scan over round trip), `relay_ratio` (the relay
// over the round trip: what a process that does nothing but these hops costs
// on this machine), `over_relay` (scan over relay: what the scanner's own work
// adds; `over_relay_p50` the same from the medians), `added_us` (scan minus
// round trip; its growth between sizes is the cost per record) and
// `wakeup_us` (one wake-up of a process by another).
// With TAMUX_BENCH_CPU set to a processor number, the scanner and the relay
// both run on that processor only. Everything the benchmark makes (shared
// memory, sockets, files) is removed at its end.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

constexpr uint8_t kPing = 33;  // to the relay: answer at once

// Puts a process on the processor TAMUX_BENCH_CPU names, when it is set.
void Pin(pid_t pid) {
  const char* cpu = std::getenv("TAMUX_BENCH_CPU");
  if (cpu == nullptr || *cpu == '\0') return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(std::atoi(cpu), &set);
  if (::sched_setaffinity(pid, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

// The instrument channel of record i: the first n channels of slot 1 for a
// small module, else every voltage channel of both cards in turn.
int ChannelId(int i, int records) {
  constexpr int kVoltageChannels = 36;  // 101-120 and 201-216
  const int k = records <= 20 ? i : i % kVoltageChannels;
  return k < 20 ? 101 + k : 201 + (k - 20);
}

// The relay: the hops of a scan with nothing of the scanner in between. It
// takes a code on its datagram socket, empties the instrument connection (as
// the scanner's link does before each command), sends "R? 350", reads up to
// the line feed and sends code 32 to the waiter's socket; code 33 it answers
// with 32 at once; code 31 ends it. It runs at the priority the scanner asks
// for.
int RelayMain(int port, const char* inPath, const char* outPath) {
  platform::RaisePriority();
  sockaddr_un in{}, out{};
  in.sun_family = out.sun_family = AF_UNIX;
  std::snprintf(in.sun_path, sizeof in.sun_path, "%s", inPath);
  std::snprintf(out.sun_path, sizeof out.sun_path, "%s", outPath);
  int rx = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int tx = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::unlink(inPath);
  if (rx < 0 || tx < 0 || ::bind(rx, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      ::connect(tx, reinterpret_cast<sockaddr*>(&out), sizeof out) != 0)
    return 1;
  int link = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (link < 0 || (::connect(link, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS))
    return 1;
  pollfd w{link, POLLOUT, 0};
  ::poll(&w, 1, 5000);
  int one = 1;
  ::setsockopt(link, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buf[65536];
  for (;;) {
    uint8_t code[4];
    if (::recv(rx, code, sizeof code, 0) != 4 || code[0] == NOTIFY_STOP) return 0;
    const uint8_t changed[4] = {NOTIFY_CHANGED, 0, 0, 0};
    if (code[0] == kPing) {
      ::send(tx, changed, sizeof changed, MSG_NOSIGNAL);
      continue;
    }
    while (::recv(link, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    static const char command[] = "R? 350\r\n";
    if (::send(link, command, sizeof command - 1, MSG_NOSIGNAL) != sizeof command - 1) return 1;
    for (;;) {
      ssize_t n = ::recv(link, buf, sizeof buf, 0);
      if (n > 0 && std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr) break;
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return 1;
      pollfd p{link, POLLIN, 0};
      ::poll(&p, 1, 5000);
    }
    ::send(tx, changed, sizeof changed, MSG_NOSIGNAL);
  }
}

std::string OwnMailslotPath() {
  return platform::MailslotSocketPath(
      Proc_MailslotPath(Proc_MailslotNameFor(platform::ProcessId(), Reg_GetPlatformId())));
}

// This process's own mailslot as a plain datagram socket that the waiter
// reads itself, so that no thread of the measuring side lies between the
// scanner's signal and the clock.
int OwnMailslot() {
  static const int fd = [] {
    const std::string path = OwnMailslotPath();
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
  pid_t relay = -1;
  int relayTx = -1;  // to the relay's socket
  SharedBlock* block = nullptr;
  std::string prefix;  // of this rig's shared memory
  std::string error;

  bool Start(int records) {
    const std::string dir = bench::OwnDirectory() + "/rig" + std::to_string(records);
    prefix = "bench" + std::to_string(::getpid()) + "_" + std::to_string(records) + ".";
    ::setenv("KANDOR_SHM_PREFIX", prefix.c_str(), 1);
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
    Pin(scanner->pid());
    DeviceRecord* r = db->Device(1);
    if (!standin::WaitUntil(
            [r] { return r->running == 1 && r->started == 1 && r->busy == 0 && r->nextScanTime.seconds != 0; },
            60000))
      return Fail("the scanner did not come up:\n" + scanner->Output());
    block = db->Block("qn_A1");
    if (!raw.Connect(sim.tcpPort())) return Fail("no second connection to the simulator");
    return StartRelay(dir + "/relay.sock");
  }

  bool StartRelay(const std::string& path) {
    const std::string port = std::to_string(sim.tcpPort());
    const std::string out = OwnMailslotPath();
    relay = ::fork();
    if (relay == 0) {
      ::execl("/proc/self/exe", "bench_scan_latency", "--relay", port.c_str(), path.c_str(), out.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (relay < 0) return Fail("no relay");
    Pin(relay);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    relayTx = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool up = standin::WaitUntil(
        [&] { return ::connect(relayTx, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0; }, 10000);
    return up ? true : Fail("the relay did not come up");
  }

  // The relay's hops: a code to the relay until it signals back; seconds, or < 0.
  double Relay() {
    if (!sim.ScanNow(1)) return -1;
    uint8_t code[8];
    while (::recv(waiter, code, sizeof code, MSG_DONTWAIT) > 0) {
    }
    const uint8_t scan[4] = {0x2C, 0x01, 0, 0};  // 300
    const Clock::time_point t0 = Clock::now();
    if (::send(relayTx, scan, sizeof scan, MSG_NOSIGNAL) != sizeof scan) return -1;
    pollfd p{waiter, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1 || ::recv(waiter, code, sizeof code, 0) != 4 || code[0] != NOTIFY_CHANGED) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }

  // A code to the relay that it answers at once; seconds, or < 0.
  double Ping() {
    uint8_t code[8];
    while (::recv(waiter, code, sizeof code, MSG_DONTWAIT) > 0) {
    }
    const uint8_t ping[4] = {kPing, 0, 0, 0};
    const Clock::time_point t0 = Clock::now();
    if (::send(relayTx, ping, sizeof ping, MSG_NOSIGNAL) != sizeof ping) return -1;
    pollfd p{waiter, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1 || ::recv(waiter, code, sizeof code, 0) != 4 || code[0] != NOTIFY_CHANGED) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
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

  // Stops the relay and the scanner, then removes the database under this
  // rig's prefix and whatever else was made under it.
  ~Rig() {
    if (!prefix.empty()) ::setenv("KANDOR_SHM_PREFIX", prefix.c_str(), 1);
    if (relay > 0) {
      const uint8_t stop[4] = {NOTIFY_STOP, 0, 0, 0};
      ::send(relayTx, stop, sizeof stop, MSG_NOSIGNAL);
      int status = 0;
      if (!standin::WaitUntil([&] { return ::waitpid(relay, &status, WNOHANG) == relay; }, 5000)) {
        ::kill(relay, SIGKILL);
        ::waitpid(relay, &status, 0);
      }
    }
    if (relayTx >= 0) ::close(relayTx);
    if (scanner) {
      standin::SendCode(static_cast<uint32_t>(scanner->pid()), NOTIFY_STOP);
      int status = 0;
      scanner->Wait(20000, &status);
    }
    db.reset();
    if (prefix.empty()) return;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec))
      if (entry.path().filename().string().rfind(prefix, 0) == 0) std::filesystem::remove(entry.path(), ec);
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
  double scans = 0, trips = 0, relays = 0, pings = 0;
  std::vector<double> scanTimes, tripTimes, relayTimes;
  for (auto _ : state) {
    const double scan = rig->Scan();
    const double relay = rig->Relay();
    const double trip = rig->RoundTrip();
    const double ping = rig->Ping();
    if (scan < 0 || trip < 0 || relay < 0 || ping < 0) {
      state.SkipWithError("a scan, a relayed round trip or a round trip failed");
      return;
    }
    state.SetIterationTime(scan);
    scans += scan;
    trips += trip;
    scanTimes.push_back(scan);
    tripTimes.push_back(trip);
    relays += relay;
    relayTimes.push_back(relay);
    pings += ping;
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  auto p90 = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() * 9 / 10, v.end());
    return v[v.size() * 9 / 10];
  };
  const double scanMedian = median(scanTimes);
  const double relayMedian = median(relayTimes);
  state.counters["scan_p50_us"] = 1e6 * scanMedian;
  state.counters["trip_p50_us"] = 1e6 * median(tripTimes);
  state.counters["over_relay_p50"] = scanMedian / relayMedian;  // the same from the medians
  state.counters["scan_p90_us"] = 1e6 * p90(scanTimes);
  state.counters["trip_p90_us"] = 1e6 * p90(tripTimes);
  state.counters["relay_us"] = 1e6 * relays / static_cast<double>(state.iterations());
  state.counters["relay_p50_us"] = 1e6 * relayMedian;
  state.counters["relay_ratio"] = relays / trips;   // the floor of the ratio on this machine
  state.counters["over_relay"] = scans / relays;    // what the scanner itself adds
  const double n = static_cast<double>(state.iterations());
  state.counters["scan_us"] = 1e6 * scans / n;
  state.counters["round_trip_us"] = 1e6 * trips / n;
  state.counters["ratio"] = scans / trips;
  state.counters["added_us"] = 1e6 * (scans - trips) / n;  // its growth between sizes: the cost per record
  state.counters["wakeup_us"] = 1e6 * pings / (2 * n);     // a ping is two wake-ups
}
BENCHMARK(BM_ScanLatency)->Arg(6)->Arg(120)->Arg(600)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--relay") == 0) return RelayMain(std::atoi(argv[2]), argv[3], argv[4]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  Rigs().clear();  // stop the scanners and remove what the stand-in made
  benchmark::Shutdown();
  return 0;
}
