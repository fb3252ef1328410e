// The scan path allocates nothing: tamux_sc runs with an allocation counter
// loaded into it (liballoc_counter.so through LD_PRELOAD; in a sanitizer
// build after the sanitizer's runtime, whose allocation hook it uses),
// against the simulated instrument, and a few hundred scans, each from the
// scan request to the module's signal and back to the wait for the next,
// leave the count where it was: with steady readings, and with readings that
// raise and end limits every scan while the alarm processor, the
// derived-value process and a logger subscribe, their mailslots missing or
// there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

#include "e2e/e2e_support.h"
#include "runtime/lock.h"
#include "runtime/module.h"
#include "runtime/proc.h"

namespace {

constexpr uint32_t kLoggerPid = 4000000;  // a logger that is no process of this machine

// Codes that reach this process: the module's signal (32).
std::atomic<int> g_signals{0};

void OnCode(uint32_t code) {
  if (code == NOTIFY_CHANGED) ++g_signals;
}

// The counts the interposed allocator keeps in the file it maps.
struct Counts {
  uint64_t allocations;
  uint64_t bytes;
};

#if defined(__SANITIZE_ADDRESS__)
// The file a mapped library of this process was loaded from ("" when none):
// the sanitizer's runtime must come first in the scanner's preload list.
std::string LoadedLibrary(const std::string& stem) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    if (path.find("/" + stem) != std::string::npos) return path;
  }
  return "";
}
#endif

struct Case {
  const char* name;
  int channels;
  bool limits;  // the channels on 101-106 cross their limits every other scan
  bool peers;   // "xalarms", "derived" and the logger's mailslot are bound
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Instrument channel of module channel i: the 36 voltage channels of the
// simulated cards in turn (101-120, 201-216), so that several channels share
// one instrument channel and the records are not in channel order.
int InstrumentChannel(int i, int channels) {
  const int n = channels <= 20 ? i : i % 36;
  return n < 20 ? 101 + n : 201 + (n - 20);
}

bool Toggled(int id) { return id >= 101 && id <= 106; }

class ScanAllocations : public ::testing::TestWithParam<Case> {
 protected:
  ScanAllocations() { e2e::UniquePrefix(env_); }

  void SetUp() override {
    g_signals = 0;
    Proc_StartMailslot(OnCode);
    ASSERT_EQ(Proc_IsStarted(), 1);
    siminst::Options opt;
    opt.tcp = true;
    opt.timer = false;
    ASSERT_TRUE(sim_.Start(opt)) << sim_.Error();
  }

  void TearDown() override {
    if (child_) {
      standin::SendCode(static_cast<uint32_t>(child_->pid()), NOTIFY_STOP);
      int status = -1;
      EXPECT_TRUE(child_->Wait(30000, &status)) << child_->Output();
      EXPECT_EQ(status, 0) << child_->Output();
    }
    if (counts_ != nullptr) ::munmap(counts_, sizeof(Counts));
    Proc_StopMailslot();
  }

  // The database: the device with its module, the alarm processor, the
  // derived-value process and one logger, all subscribed to every channel.
  void MakeDatabase(const Case& c) {
    std::string text = e2e::Device(sim_.tcpPort()) +
                       "processor name=ALARM module=AL enabled=1\n"
                       "processor name=DERIVED module=DV enabled=1\n"
                       "module code=AL channels=4\n"
                       "module code=DV channels=4\n"
                       "logger type=TREND name=trend active=1 pid=" + std::to_string(kLoggerPid) + "\n"
                       "module code=A1 subscribe=1 channels=" + std::to_string(c.channels) + "\n";
    for (int i = 0; i < c.channels; ++i) {
      const int id = InstrumentChannel(i, c.channels);
      text += "channel module=A1 index=" + std::to_string(i) + " id=" + std::to_string(id) + " func=VOLT:DC range=10";
      if (c.limits && Toggled(id)) text += " sigchange=0.5 hievent=4.5 hiwarn=4 hialarm=5 hiprio=200";
      text += "\n";
    }
    standin::Description d;
    std::string error;
    ASSERT_TRUE(standin::ParseDescription(text, d, error)) << error;
    db_ = standin::Database::Create(d, error);
    ASSERT_TRUE(db_) << error;
    const std::string config = env_.dir() + "/config";
    ASSERT_TRUE(standin::MakeConfigDirs(d, config));
    ::setenv("KND_CURRENT_CONFIG", config.c_str(), 1);
    block_ = db_->Block("qn_A1");
    ASSERT_NE(block_, nullptr);
    if (c.peers) {
      alarms_ = StandinReceiver::BindAlarms();
      derived_ = StandinReceiver::BindDerived();
      logger_ = StandinReceiver::BindLogger(kLoggerPid);
      ASSERT_TRUE(alarms_ && derived_ && logger_);
    }
  }

  // Starts the scanner with the counter loaded and waits for its set-up.
  void StartCountedScanner() {
    const std::string file = env_.dir() + "/alloc-counts";
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    void* p = ::mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(p, MAP_FAILED);
    counts_ = static_cast<Counts*>(p);
    std::string preload = TAMUX_ALLOC_COUNTER;
#if defined(__SANITIZE_ADDRESS__)
    const std::string asan = LoadedLibrary("libasan.so");
    ASSERT_FALSE(asan.empty()) << "no sanitizer runtime in this process";
    preload = asan + ":" + preload;
#endif
    ::setenv("TAMUX_ALLOC_COUNTS", file.c_str(), 1);
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    child_ = standin::StartScanner(testenv::BinPath("tamux_sc"), 1);
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("TAMUX_ALLOC_COUNTS");
    ASSERT_TRUE(child_);
    DeviceRecord* r = db_->Device(1);
    ASSERT_TRUE(standin::WaitUntil(
        [r] { return r->running == 1 && r->started == 1 && r->busy == 0 && r->nextScanTime.seconds != 0; }, 60000))
        << child_->Output();
  }

  // Readings for scan n: the toggled channels high (above every limit) on
  // odd scans, low on even ones.
  bool SetReadings(const Case& c, int n) {
    if (!c.limits) return true;
    for (int id = 101; id <= 106; ++id)
      if (!sim_.SetValue(id, n % 2 == 1 ? 6.0 : 1.0)) return false;
    return true;
  }

  // One sweep and one scan request; true once the module's waiters were
  // signalled and, with limits, channel 0 stands in alarm on odd scans only.
  bool ScanOnce(const Case& c, int n) {
    if (!SetReadings(c, n) || !sim_.ScanNow(1)) return false;
    const int before = g_signals.load();
    if (Lock_RegisterNotify(block_, NOTIFY_CHANGED) != 0) return false;
    if (standin::SendCode(static_cast<uint32_t>(child_->pid()), NOTIFY_SCAN) != 0) return false;
    if (!standin::WaitUntil([before] { return g_signals.load() > before; }, 20000)) return false;
    if (!c.limits) return true;
    const bool alarm = (db_->Status("A1")[0] & STATUS_ALARM) != 0;
    return alarm == (n % 2 == 1);
  }

  uint64_t Allocations() const { return __atomic_load_n(&counts_->allocations, __ATOMIC_RELAXED); }
  uint64_t Bytes() const { return __atomic_load_n(&counts_->bytes, __ATOMIC_RELAXED); }

  testenv::Isolated env_;
  siminst::Simulator sim_;
  std::unique_ptr<standin::Database> db_;
  std::unique_ptr<standin::Child> child_;
  std::unique_ptr<StandinReceiver> alarms_, derived_, logger_;
  SharedBlock* block_ = nullptr;
  Counts* counts_ = nullptr;
};

TEST_P(ScanAllocations, AFewHundredScansAllocateNothing) {
  const Case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(MakeDatabase(c));
  ASSERT_NO_FATAL_FAILURE(StartCountedScanner());
  // The first scans may make what lives for the process (the writers to the
  // peers' mailslots); a raise and an end of every limit come before the count.
  int n = 0;
  for (; n < 4; ++n) ASSERT_TRUE(ScanOnce(c, n)) << "scan " << n << "\n" << child_->Output();
  const uint64_t allocations = Allocations();
  const uint64_t bytes = Bytes();
  ASSERT_GT(allocations, 0u) << "the counter is not loaded into the scanner";
  constexpr int kScans = 300;
  for (; n < 4 + kScans; ++n) ASSERT_TRUE(ScanOnce(c, n)) << "scan " << n << "\n" << child_->Output();
  EXPECT_EQ(Allocations() - allocations, 0u) << (Bytes() - bytes) << " bytes in " << kScans << " scans";
  if (c.peers) {
    AlarmMessage m{};
    EXPECT_TRUE(alarms_->NextAlarm(&m, 1000)) << "no alarm message reached the alarm processor";
    uint32_t notice = 0;
    EXPECT_TRUE(logger_->NextCode(&notice, 1000)) << "no notice reached the logger";
    std::string code;
    EXPECT_TRUE(derived_->NextText(&code, 1000)) << "no notice reached the derived-value process";
  }
}

INSTANTIATE_TEST_SUITE_P(Scans, ScanAllocations,
                         ::testing::Values(Case{"SixChannelsSteadyReadings", 6, false, false},
                                           Case{"HundredTwentyChannelsLimitsPeersMissing", 120, true, false},
                                           Case{"HundredTwentyChannelsLimitsPeersThere", 120, true, true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
