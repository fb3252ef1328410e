// A scanner under test: the simulated instrument on raw TCP, a stand-in
// database whose device reaches it over a VISA socket, the alarm processor's
// receiver, and tamux_sc started for device 1.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "runtime/chanrec.h"
#include "runtime/module.h"
#include "runtime/proc.h"
#include "testenv.h"
#include "tools/server_standin/standin.h"
#include "tools/server_standin/standin_receivers.h"
#include "tools/siminst/siminst_client.h"

namespace e2e {

// Runs knd-reg with the arguments (output dropped); its exit status.
inline int KndReg(const std::string& args) {
  std::string command = "'" + testenv::BinPath("knd-reg") + "' " + args + " >/dev/null";
  return std::system(command.c_str());
}

// The device line of device 1 (family TAMUX, directory DEV1, module A1) on
// the simulator's port, with any further fields; the rest of the description
// follows it.
inline std::string Device(uint16_t port, const std::string& more = "") {
  return "device type=TAMUX print=\"Test unit\" number=1 dir=DEV1 ai=A1 interval=1000 link=visa "
         "visa=\"TCPIP::127.0.0.1::" + std::to_string(port) + "::SOCKET\"" + more + "\n";
}

// Makes the shared-memory prefix unique beyond the process id, which the
// system reuses: objects another test left behind under a reused prefix
// would otherwise make the database refuse to start.
inline void UniquePrefix(const testenv::Isolated& env) {
  std::string tag = env.dir().substr(env.dir().rfind('-') + 1);
  ::setenv("KANDOR_SHM_PREFIX", (env.prefix() + tag + ".").c_str(), 1);
}

class ScannerRun : public ::testing::Test {
 protected:
  ScannerRun() { UniquePrefix(env_); }

  // Starts the simulator with its trigger timer off: readings exist only
  // after Sweep(), so each scan reads exactly what the test set.
  void StartSimulator() {
    siminst::Options opt;
    opt.tcp = true;
    opt.timer = false;
    ASSERT_TRUE(sim_.Start(opt)) << sim_.Error();
  }

  // Builds the database from `rest` after the device line (with the fields
  // `device`), binds "xalarms".
  void MakeDatabase(const std::string& rest, const std::string& device = "") {
    standin::Description d;
    std::string error;
    ASSERT_TRUE(standin::ParseDescription(Device(sim_.tcpPort(), device) + rest, d, error)) << error;
    db_ = standin::Database::Create(d, error);
    ASSERT_TRUE(db_) << error;
    std::string config = env_.dir() + "/config";
    ASSERT_TRUE(standin::MakeConfigDirs(d, config));
    ::setenv("KND_CURRENT_CONFIG", config.c_str(), 1);
    ASSERT_TRUE(standin::TraceScannerRequests("DEV1"));  // "serving 300" on the scanner's console
    alarms_ = StandinReceiver::BindAlarms();
    ASSERT_TRUE(alarms_);
    record_ = db_->Device(1);
    ASSERT_NE(record_, nullptr);
  }

  // Starts tamux_sc 1 and waits for the end of its initialisation (the
  // instrument set-up lets readings settle for 10 s when channels are set up).
  void StartScanner() {
    child_ = standin::StartScanner(testenv::BinPath("tamux_sc"), 1);
    ASSERT_TRUE(child_);
    ASSERT_TRUE(WaitUp()) << child_->Output();
  }

  bool WaitUp(int timeoutMs = 40000) {
    DeviceRecord* r = record_;
    return standin::WaitUntil(
        [r] { return r->running == 1 && r->started == 1 && r->busy == 0 && r->nextScanTime.seconds != 0; },
        timeoutMs);
  }

  // The device's configuration directory, as the stand-in wrote it.
  std::string DeviceDir() const { return env_.dir() + "/config/DEV1"; }

  // The bytes of a file of the device's directory.
  std::vector<uint8_t> FileBytes(const std::string& name) const {
    std::ifstream in(DeviceDir() + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  // Changes the records of a channel file as the configuration tool would:
  // the whole file anew, by temporary file and rename.
  void EditChannelFile(const std::function<void(ChannelRecord*)>& edit, const std::string& kind = "ai") {
    std::vector<uint8_t> bytes = FileBytes(kind);
    ASSERT_GE(bytes.size(), 8u);
    std::vector<ChannelRecord> records((bytes.size() - 8) / sizeof(ChannelRecord));
    std::memcpy(records.data(), bytes.data() + 8, records.size() * sizeof(ChannelRecord));
    edit(records.data());
    std::memcpy(bytes.data() + 8, records.data(), records.size() * sizeof(ChannelRecord));
    ASSERT_TRUE(platform::WriteWholeFile(DeviceDir() + "/" + kind, bytes));
  }

  uint32_t pid() const { return static_cast<uint32_t>(child_->pid()); }
  uint32_t Status(int i) const { return db_->Status("A1")[i]; }
  float Value(int i) const { return db_->Values("A1")[i]; }
  ModuleHeader* Header() const { return db_->Header("A1"); }

  // Sends a scan request; true once the scanner has started to serve it.
  bool RequestScan(int timeoutMs = 10000) {
    if (standin::SendCode(pid(), NOTIFY_SCAN) != 0) return false;
    return child_->WaitForOutput("serving 300", timeoutMs, ++scans_);
  }

  // One sweep of the instrument, then a scan request; returns once the scan
  // has been served and `done` holds.
  bool Scan(const std::function<bool()>& done, int timeoutMs = 10000) {
    return sim_.ScanNow(1) && RequestScan(timeoutMs) && standin::WaitUntil(done, timeoutMs);
  }

  // The same while the scanner's debug log is off, so that it traces no
  // request: only `done` shows the scan.
  bool ScanUntraced(const std::function<bool()>& done, int timeoutMs = 10000) {
    return sim_.ScanNow(1) && standin::SendCode(pid(), NOTIFY_SCAN) == 0 && standin::WaitUntil(done, timeoutMs);
  }

  // The next alarm message, or a message that says none came.
  AlarmMessage NextAlarm(int timeoutMs = 10000) {
    AlarmMessage m{};
    if (!alarms_->NextAlarm(&m, timeoutMs)) m.alarmBits = 0xFFFFFFFFu;
    return m;
  }

  // Drops what the start-up sent to the alarm processor.
  void DrainAlarms() {
    std::vector<uint8_t> bytes;
    while (alarms_->NextRaw(bytes, 300)) {
    }
  }

  // Sends 31 and expects the process to end with status 0.
  void StopScanner() {
    ASSERT_EQ(standin::SendCode(pid(), NOTIFY_STOP), 0);
    int status = -1;
    ASSERT_TRUE(child_->Wait(30000, &status)) << child_->Output();
    EXPECT_EQ(status, 0) << child_->Output();
  }

  testenv::Isolated env_;
  siminst::Simulator sim_;
  std::unique_ptr<standin::Database> db_;
  std::unique_ptr<StandinReceiver> alarms_;
  std::unique_ptr<standin::Child> child_;
  DeviceRecord* record_ = nullptr;
  int scans_ = 0;
};

}  // namespace e2e
