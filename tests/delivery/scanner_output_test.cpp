// tamux_sc when its surroundings are not as it expects: a standard error that
// nobody reads or whose reader has gone, a run directory too long for its
// mailslot, an inherited time zone. It serves, stops cleanly, or ends with a
// clear failure; it never freezes or dies silently.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/e2e_support.h"
#include "platform/error.h"
#include "runtime/lock.h"
#include "runtime/timestamp.h"
#include "spawn.h"

namespace {

constexpr char kOneChannel[] =
    "module code=A1 channels=2\n"
    "channel module=A1 index=0 tag=PT101 id=101 func=VOLT:DC range=10\n";
// No configured channel: the start-up does not wait for readings.
constexpr char kNoChannel[] = "module code=A1 channels=2\n";

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ScannerOutput : public e2e::ScannerRun {
 protected:
  // Starts tamux_sc 1 with the given standard error and settings.
  void Spawn(int stderrFd, const std::map<std::string, std::string>& env = {}) {
    scanner_ = std::make_unique<delivery::Spawned>(std::vector<std::string>{testenv::BinPath("tamux_sc"), "1"}, -1,
                                                   stderrFd, env);
    ASSERT_GT(scanner_->pid(), 0);
  }
  uint32_t scannerPid() const { return static_cast<uint32_t>(scanner_->pid()); }

  // A sweep with a new reading and a scan request: true once it is published.
  bool ScanValue(float v) {
    return sim_.SetValue(101, v) && sim_.ScanNow(1) && standin::SendCode(scannerPid(), NOTIFY_SCAN) == 0 &&
           standin::WaitUntil([&] { return Value(0) == v && !Status_IsBad(Status(0)); }, 20000);
  }

  // Code 31: the scanner ends with status 0 and its record is no longer running.
  void StopCleanly() {
    ASSERT_EQ(standin::SendCode(scannerPid(), NOTIFY_STOP), 0);
    int status = -1;
    ASSERT_TRUE(scanner_->Wait(30000, &status)) << "no exit after 31";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(record_->running, 0);
    EXPECT_EQ(record_->ownerPid, 0);
    std::string slot = env_.dir() + "/run/mailslot/qn_" + std::to_string(scannerPid()) + ".slt";
    EXPECT_FALSE(std::filesystem::exists(slot)) << "the mailslot socket was left behind";
  }

  // Takes and releases the device table's lock from a thread of this process,
  // within a deadline. A lock held for good leaves the thread behind.
  bool DeviceTableCanBeLocked() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    SharedBlock* table = db_->Block("qn_device");
    std::thread([table, done] {
      if (Lock_Acquire(table) == 0) Lock_Release(table);
      *done = true;
    }).detach();
    return standin::WaitUntil([done] { return done->load(); }, 15000);
  }

  std::unique_ptr<delivery::Spawned> scanner_;
};

// Its standard error is a FIFO that is full and that nobody reads. A
// reconfiguration with scan requests behind it (each one a trace line), scans,
// the device table's lock free for others meanwhile, and the stop.
TEST_F(ScannerOutput, ServesAndStopsWhileNobodyReadsItsStandardError) {
  StartSimulator();
  ASSERT_NO_FATAL_FAILURE(MakeDatabase(kOneChannel));
  std::string fifo = env_.dir() + "/stderr.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int holder = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // a reader that never reads
  ASSERT_GE(holder, 0);
  char block[4096] = {};
  while (::write(holder, block, sizeof block) > 0) {
  }
  int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  Spawn(writer);
  ::close(writer);
  ASSERT_TRUE(WaitUp()) << "the scanner did not come up";
  // The reconfiguration ends under the device table's lock, while the
  // requests that came meanwhile have their lines to write.
  ASSERT_TRUE(sim_.SetValue(101, 1.0) && sim_.ScanNow(1));
  record_->nextScanTime = Timestamp{};
  ASSERT_EQ(standin::SendCode(scannerPid(), NOTIFY_RECONFIGURE), 0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(standin::SendCode(scannerPid(), NOTIFY_SCAN), 0);
  ASSERT_TRUE(WaitUp()) << "the reconfiguration did not end";
  EXPECT_TRUE(DeviceTableCanBeLocked());
  for (float v : {1.5f, 2.5f, 3.5f}) ASSERT_TRUE(ScanValue(v)) << v;
  EXPECT_TRUE(DeviceTableCanBeLocked());
  StopCleanly();
  ::close(holder);
}

// Its standard error is a pipe whose reader has gone (every write fails with
// a broken pipe), or it has no standard error at all: it serves and stops.
TEST_F(ScannerOutput, ServesAndStopsWhenItsStandardErrorReaderHasGoneOrItHasNone) {
  StartSimulator();
  ASSERT_NO_FATAL_FAILURE(MakeDatabase(kOneChannel));
  for (bool none : {false, true}) {
    SCOPED_TRACE(none ? "no standard error" : "a pipe without a reader");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    Spawn(none ? -2 : fds[1]);
    ::close(fds[1]);
    ASSERT_TRUE(WaitUp()) << "the scanner did not come up";
    EXPECT_EQ(record_->ownerPid, scanner_->pid());
    // Descriptor 2 was not left for a socket or shared-memory object to take.
    std::error_code ec;
    std::string fd2 = std::filesystem::read_symlink("/proc/" + std::to_string(scannerPid()) + "/fd/2", ec).string();
    if (none) {
      EXPECT_EQ(fd2, "/dev/null");
    }
    ASSERT_TRUE(ScanValue(none ? 4.5f : 4.25f));
    StopCleanly();
    record_->nextScanTime = Timestamp{};
  }
}

// KANDOR_RUN_DIR of 100 characters: no mailslot path fits a socket address.
// The scanner says so and ends with a failure status, leaving nothing behind.
TEST_F(ScannerOutput, ARunDirectoryTooLongForItsMailslotEndsTheScanner) {
  StartSimulator();
  ASSERT_NO_FATAL_FAILURE(MakeDatabase(kNoChannel));
  std::string runDir = env_.dir() + "/run-";
  runDir.append(100 - runDir.size(), 'x');
  ASSERT_EQ(runDir.size(), 100u);
  ASSERT_TRUE(std::filesystem::create_directories(runDir));
  SharedBlock* table = db_->Block("qn_device");
  const auto* tableBytes = reinterpret_cast<const uint8_t*>(table);
  std::vector<uint8_t> before(tableBytes, tableBytes + Shm_MappedLength(table));
  std::string errPath = env_.dir() + "/scanner.err";
  int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(errFd, 0);
  Spawn(errFd, {{"KANDOR_RUN_DIR", runDir}});
  ::close(errFd);
  int status = -1;
  ASSERT_TRUE(scanner_->Wait(20000, &status)) << "a scanner without a mailslot kept running";
  EXPECT_EQ(status, platform::ERR_INVALID_PARAMETER);
  std::string text = FileText(errPath);
  EXPECT_NE(text.find("cannot create the mailslot " + runDir + "/mailslot/qn_"), std::string::npos) << text;
  EXPECT_NE(text.find(".slt (error 87 (invalid parameter)): the path has "), std::string::npos) << text;
  EXPECT_NE(text.find("KANDOR_RUN_DIR may have at most 83 characters"), std::string::npos) << text;
  EXPECT_TRUE(std::filesystem::is_empty(runDir));
  EXPECT_EQ(std::vector<uint8_t>(tableBytes, tableBytes + Shm_MappedLength(table)), before);
}

// The scanner stamps in the computer's zone whatever TZ it inherited, so it
// and this process stamp the same moment alike; KANDOR_TIME_ZONE names
// another zone on purpose.
TEST_F(ScannerOutput, StampsInTheComputersZoneWhateverTzItInherited) {
  StartSimulator();
  ASSERT_NO_FATAL_FAILURE(MakeDatabase(kNoChannel));
  ASSERT_EQ(Time_SetProcessTimeZone(), 0);
  Timestamp now;
  const int32_t computerOffset = Time_Now(&now)->seconds - static_cast<int32_t>(std::time(nullptr));
  struct Case {
    std::map<std::string, std::string> env;
    int32_t offset;  // local stamp minus UTC seconds
  } cases[] = {
      {{{"TZ", "Asia/Tokyo"}}, computerOffset},
      {{{"TZ", "America/New_York"}, {"KANDOR_TIME_ZONE", "JST-9"}}, 9 * 3600},
  };
  for (const Case& c : cases) {
    std::string what = ::testing::PrintToString(c.env);
    record_->nextScanTime = Timestamp{};
    Spawn(-1, c.env);
    ASSERT_TRUE(WaitUp()) << what;
    // The next scan time lies within an interval (1 s) of the scanner's now.
    int32_t offset = record_->nextScanTime.seconds - static_cast<int32_t>(std::time(nullptr));
    EXPECT_NEAR(offset, c.offset, 30) << what;
    StopCleanly();
  }
}

}  // namespace
