// Faults a plant produces around a running scanner: the instrument switched
// off and on again, a second scanner for the same device, stop signals, a
// peer that hangs holding a module lock, a flood of codes while the
// instrument is unreachable, and a scanner killed while it publishes.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "platform/process.h"
#include "runtime/lock.h"
#include "runtime/module.h"
#include "runtime/shm.h"

namespace {

using e2e::ScannerRun;
using Clock = std::chrono::steady_clock;

constexpr char kTwoChannels[] =
    "module code=A1 channels=2\n"
    "channel module=A1 index=0 tag=PT101 id=101 func=VOLT:DC range=10\n"
    "channel module=A1 index=1 tag=PT102 id=102 func=VOLT:DC range=10\n";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

bool Has(const std::vector<std::string>& log, const std::string& line) {
  return std::find(log.begin(), log.end(), line) != log.end();
}

class Faults : public ScannerRun {
 protected:
  // The instrument with its trigger timer running, as in a plant.
  void StartScanningSimulator() {
    siminst::Options opt;
    opt.tcp = true;
    opt.timer = true;
    ASSERT_TRUE(sim_.Start(opt)) << sim_.Error();
  }
  // The scanner up on an instrument without a timer, its first scan of 1.5 V
  // on channel 101 published.
  void StartScanning() {
    ASSERT_NO_FATAL_FAILURE(StartSimulator());
    ASSERT_NO_FATAL_FAILURE(MakeDatabase(kTwoChannels));
    ASSERT_TRUE(sim_.SetValue(101, 1.5));
    ASSERT_NO_FATAL_FAILURE(StartScanner());
    ASSERT_TRUE(Scan([&] { return Value(0) == 1.5f && !Status_IsBad(Status(0)); })) << child_->Output();
  }
  SharedBlock* Module() { return db_->Block("qn_A1"); }
  // The status words and values of the module, as bytes.
  std::string ModuleBytes() {
    const uint32_t* s = db_->Status("A1");
    const float* v = db_->Values("A1");
    return std::string(reinterpret_cast<const char*>(s), 8) + std::string(reinterpret_cast<const char*>(v), 8);
  }
};

// What a peer of the module sees at one signal of it.
struct Publication {
  double at;  // s since the test's clock started
  float ramp, step;
  uint32_t rampStatus, stepStatus;
  int16_t lastError;
};

// The instrument is switched off and on three times while it scans by its
// timer and the server asks for a scan every half second. Channel 101 reads
// the time, so every publication tells the age of its reading; channel 102
// steps to a new value at each power cycle. Each power cycle makes the values
// bad with a code, the scanner sets the instrument up again and the new value
// is published; no reading older than the scan period allows (two intervals
// and the margin, plus the interval the reading may have waited in the
// instrument and the request period) is ever published as good.
TEST_F(Faults, PowerCycleNeverPublishesStaleReadingsAsGood) {
  ASSERT_NO_FATAL_FAILURE(StartScanningSimulator());
  ASSERT_NO_FATAL_FAILURE(MakeDatabase(kTwoChannels));
  const Clock::time_point t0 = Clock::now();
  auto seconds = [t0] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  std::mutex simLock;  // the control client is used by two threads
  auto sim = [&](const std::function<bool()>& f) {
    std::lock_guard<std::mutex> hold(simLock);
    return f();
  };
  ASSERT_TRUE(sim([&] { return sim_.SetValue(101, seconds()) && sim_.SetValue(102, 2.5); }));
  std::atomic<bool> done{false};
  std::thread ramp([&] {
    while (!done) {
      sim([&] { return sim_.SetValue(101, seconds()); });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the ramp's pace
    }
  });
  ASSERT_NO_FATAL_FAILURE(StartScanner());

  // Every signal of the module, read under its lock.
  std::mutex pubLock;
  std::vector<Publication> pubs;
  auto slot = StandinReceiver::Bind(Proc_MailslotNameFor(platform::ProcessId(), Reg_GetPlatformId()));
  ASSERT_TRUE(slot);
  SharedBlock* block = Module();
  std::thread monitor([&] {
    while (!done) {
      Lock_RegisterNotify(block, NOTIFY_CHANGED);
      uint32_t code = 0;
      if (!slot->NextCode(&code, 200)) continue;
      Lock_Acquire(block);
      Publication p{seconds(), Value(0), Value(1), Status(0), Status(1), Header()->lastError};
      Lock_Release(block);
      std::lock_guard<std::mutex> hold(pubLock);
      pubs.push_back(p);
    }
  });
  const uint32_t scanner = pid();
  std::thread server([&] {
    while (!done) {
      standin::SendCode(scanner, NOTIFY_SCAN);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the server's scan period
    }
  });
  // The first publication at or after `from` that satisfies `ok`, waited for.
  auto waitFor = [&](double from, const std::function<bool(const Publication&)>& ok, int timeoutMs, double* at) {
    return standin::WaitUntil(
        [&] {
          std::lock_guard<std::mutex> hold(pubLock);
          for (const Publication& p : pubs)
            if (p.at >= from && ok(p)) {
              *at = p.at;
              return true;
            }
          return false;
        },
        timeoutMs);
  };

  double at = 0;
  ASSERT_TRUE(waitFor(0, [](const Publication& p) { return p.step == 2.5f && !Status_IsBad(p.stepStatus); }, 10000,
                      &at))
      << child_->Output();
  for (int cycle = 1; cycle <= 3; ++cycle) {
    const float next = 2.5f + 2.0f * static_cast<float>(cycle);
    const double power = seconds();
    ASSERT_TRUE(sim([&] { return sim_.PowerCycle() && sim_.SetValue(102, next); }));
    double bad = 0;
    ASSERT_TRUE(waitFor(power, [](const Publication& p) { return Status_IsBad(p.stepStatus) && p.lastError != 0; },
                        10000, &bad))
        << "cycle " << cycle << "\n" << child_->Output();
    EXPECT_LT(bad - power, 4.5) << "cycle " << cycle;
    double good = 0;
    ASSERT_TRUE(waitFor(bad, [&](const Publication& p) { return p.step == next && !Status_IsBad(p.stepStatus); },
                        40000, &good))
        << "cycle " << cycle << "\n" << child_->Output();
  }
  // Enough publications for the age check: the three set-ups take most of the
  // run, so keep watching the scans that follow until more than 20 were seen.
  EXPECT_TRUE(standin::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> hold(pubLock);
        return pubs.size() > 20u;
      },
      30000));
  done = true;
  server.join();
  monitor.join();
  ramp.join();
  StopScanner();

  EXPECT_GE(Count(child_->Output(), "CAN'T SCAN DEVICE -1460"), 3u) << child_->Output();
  // 1 s interval: two of them and the 0.5 s margin, one more for a reading
  // fetched just before the next trigger, the request period, and 1 s of slack.
  constexpr double kMaxAge = 2 * 1.0 + 0.5 + 1.0 + 0.5 + 1.0;
  std::lock_guard<std::mutex> hold(pubLock);
  // At least the publications waited for above: the first good one, and a
  // bad and a good one per cycle.
  ASSERT_GE(pubs.size(), 7u);
  for (const Publication& p : pubs) {
    if (Status_IsBad(p.rampStatus)) continue;
    EXPECT_LT(p.at - p.ramp, kMaxAge) << "a reading from " << p.ramp << " s published as good at " << p.at << " s";
  }
}

// A second scanner for a device that a living scanner serves ends at once
// with 0 and touches neither the record nor the instrument; the first goes on
// with fresh readings. A record that names a living process which is not a
// scanner (a reused process id) does not stop a scanner from starting.
TEST_F(Faults, SecondScannerLeavesAServedDeviceAlone) {
  ASSERT_NO_FATAL_FAILURE(StartSimulator());
  ASSERT_NO_FATAL_FAILURE(MakeDatabase(kTwoChannels));
  record_->running = 1;
  record_->ownerPid = static_cast<int32_t>(platform::ProcessId());  // alive, but no scanner
  ASSERT_TRUE(sim_.SetValue(101, 1.5));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  ASSERT_EQ(record_->ownerPid, child_->pid());
  ASSERT_TRUE(Scan([&] { return Value(0) == 1.5f && !Status_IsBad(Status(0)); })) << child_->Output();

  ASSERT_TRUE(sim_.ClearLog());
  DeviceRecord before;
  std::memcpy(&before, record_, sizeof before);
  const std::string module = ModuleBytes();
  auto second = standin::StartScanner(testenv::BinPath("tamux_sc"), 1);
  ASSERT_TRUE(second);
  int status = -1;
  ASSERT_TRUE(second->Wait(5000, &status)) << second->Output();
  EXPECT_EQ(status, 0) << second->Output();
  EXPECT_EQ(std::memcmp(&before, record_, sizeof before), 0);
  EXPECT_EQ(ModuleBytes(), module);
  EXPECT_TRUE(sim_.Log().empty()) << ::testing::PrintToString(sim_.Log());

  ASSERT_TRUE(sim_.SetValue(101, 2.75));
  ASSERT_TRUE(Scan([&] { return Value(0) == 2.75f && !Status_IsBad(Status(0)); })) << child_->Output();
  EXPECT_EQ(record_->running, 1);
  StopScanner();
}

// SIGTERM, SIGINT and SIGHUP end the scanner as code 31 does: values bad,
// the record not running, "ABORT" sent to the instrument, exit status 0.
class StopSignal : public Faults, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, TakesTheStopPathOfCode31) {
  ASSERT_NO_FATAL_FAILURE(StartScanning());
  ASSERT_TRUE(sim_.ClearLog());
  child_->Kill(GetParam());
  int status = -1;
  ASSERT_TRUE(child_->Wait(10000, &status)) << child_->Output();
  EXPECT_EQ(status, 0) << child_->Output();
  EXPECT_EQ(record_->running, 0);
  EXPECT_EQ(record_->ownerPid, 0);
  EXPECT_TRUE(Status_IsBad(Status(0)));
  EXPECT_TRUE(Status_IsBad(Status(1)));
  EXPECT_TRUE(Has(sim_.Log(), "ABORT")) << ::testing::PrintToString(sim_.Log());
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// A peer that holds the module's lock and is stopped does not keep the
// scanner from its stop: code 31 ends it within a second, and the module the
// scanner could not lock is left as it was.
TEST_F(Faults, StopIsServedWhileAStoppedPeerHoldsTheModuleLock) {
  ASSERT_NO_FATAL_FAILURE(StartScanning());

  auto peer = standin::Child::Spawn(testenv::BinPath("tamux_lock_peer"), {"tamux_lock_peer", "hold", "qn_A1"});
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->WaitForOutput("held", 10000)) << peer->Output();
  peer->Kill(SIGSTOP);
  const std::string module = ModuleBytes();
  // A scan reads the instrument and then waits for the lock.
  ASSERT_TRUE(sim_.ClearLog());
  ASSERT_TRUE(sim_.ScanNow(1));
  ASSERT_TRUE(RequestScan());
  ASSERT_TRUE(standin::WaitUntil(
      [&] {
        std::vector<std::string> log = sim_.Log();
        return std::any_of(log.begin(), log.end(), [](const std::string& l) { return l.rfind("R?", 0) == 0; });
      },
      10000));
  const Clock::time_point stop = Clock::now();
  ASSERT_EQ(standin::SendCode(pid(), NOTIFY_STOP), 0);
  int status = -1;
  ASSERT_TRUE(child_->Wait(1000, &status)) << child_->Output();
  EXPECT_LT(Clock::now() - stop, std::chrono::seconds(1));
  EXPECT_EQ(status, 0) << child_->Output();
  EXPECT_EQ(record_->running, 0);
  EXPECT_EQ(ModuleBytes(), module) << "the scanner wrote a module it did not hold";
  peer->Kill(SIGKILL);
}

// While the instrument refuses connections, a flood of codes does not cut the
// pause between initialisation attempts short: 2000 codes in 2 s cause at
// most 3 attempts, and code 31 still ends the retries at once.
TEST_F(Faults, FloodOfCodesDoesNotSpeedUpRetries) {
  ASSERT_NO_FATAL_FAILURE(StartSimulator());
  ASSERT_NO_FATAL_FAILURE(MakeDatabase(kTwoChannels));
  sim_.Stop();  // nothing listens on its port any more
  child_ = standin::StartScanner(testenv::BinPath("tamux_sc"), 1);
  ASSERT_TRUE(child_);
  const std::string failed = "CAN'T INITIALISE DEVICE -";
  ASSERT_TRUE(child_->WaitForOutput(failed, 10000)) << child_->Output();
  const size_t before = Count(child_->Output(), failed);
  const Clock::time_point start = Clock::now();
  const uint32_t codes[] = {NOTIFY_SCAN, NOTIFY_CHANGED, NOTIFY_INIT_VALUES, 999};
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(standin::SendCode(pid(), codes[i % 4]), 0);
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * (i + 1)));  // 2000 in 2 s
  }
  const size_t attempts = Count(child_->Output(), failed) - before;
  EXPECT_LE(attempts, 3u) << child_->Output();
  const Clock::time_point stop = Clock::now();
  ASSERT_EQ(standin::SendCode(pid(), NOTIFY_STOP), 0);
  int status = -1;
  ASSERT_TRUE(child_->Wait(5000, &status)) << child_->Output();
  EXPECT_LT(Clock::now() - stop, std::chrono::seconds(2));
  EXPECT_EQ(status, 0);
}

// A scanner killed while it publishes (held there by the test hook) leaves
// new status words beside old values and its module lock abandoned. A new
// scanner starts although the record still names the dead owner, and marks
// the module bad (lastError 735) before it publishes anything.
TEST_F(Faults, KilledWhilePublishingTheNextScannerMarksTheModuleBadFirst) {
  ASSERT_NO_FATAL_FAILURE(StartScanningSimulator());  // readings for the first publication
  ASSERT_NO_FATAL_FAILURE(MakeDatabase(kTwoChannels));
  ASSERT_TRUE(sim_.SetValue(101, 7.5));
  const float old = Value(0);
  ::setenv("KANDOR_TEST_HOLD", "publish", 1);
  child_ = standin::StartScanner(testenv::BinPath("tamux_sc"), 1);
  ::unsetenv("KANDOR_TEST_HOLD");
  ASSERT_TRUE(child_);
  ASSERT_TRUE(child_->WaitForOutput("held at publish", 40000)) << child_->Output();
  child_->Kill(SIGKILL);
  int status = -1;
  ASSERT_TRUE(child_->Wait(5000, &status));
  const int32_t dead = child_->pid();
  ASSERT_FALSE(Status_IsBad(Status(0))) << "the words were published";
  ASSERT_EQ(Value(0), old) << "the values were not";
  ASSERT_EQ(record_->ownerPid, dead);
  ASSERT_EQ(record_->running, 1);

  // Every state of the module from now on, as a reader without the lock sees it.
  struct State {
    uint32_t status;
    float value;
    int16_t lastError;
    bool operator==(const State&) const = default;
  };
  std::vector<State> states{{Status(0), Value(0), Header()->lastError}};
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      State s{Status(0), Value(0), Header()->lastError};
      if (!(s == states.back())) states.push_back(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the watch's sampling rate
    }
  });
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  ASSERT_TRUE(Scan([&] { return Value(0) == 7.5f && !Status_IsBad(Status(0)); })) << child_->Output();
  done = true;
  watch.join();
  // The first change of the status word marks it bad with 735, before the
  // new reading appears.
  auto changed = std::find_if(states.begin(), states.end(),
                              [&](const State& s) { return s.status != states.front().status; });
  auto fresh = std::find_if(states.begin(), states.end(), [](const State& s) { return s.value == 7.5f; });
  ASSERT_NE(changed, states.end());
  EXPECT_TRUE(Status_IsBad(changed->status)) << standin::DescribeStatus(changed->status);
  EXPECT_EQ(changed->lastError, 735);
  EXPECT_LT(changed - states.begin(), fresh - states.begin());
  EXPECT_EQ(record_->ownerPid, child_->pid());
  StopScanner();
}

}  // namespace
