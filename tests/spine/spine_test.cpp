// tamux_sc end to end through the server stand-in: start-up, the record's
// running state, the command loop's order, stop, and the command-line cases
// that end quietly with status 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"
#include "runtime/lock.h"
#include "runtime/module.h"
#include "runtime/proc.h"
#include "testenv.h"
#include "tools/server_standin/standin.h"

namespace {

constexpr char kDescription[] =
    "errors 4\n"
    "device type=TAMUX print=\"Unit one\" number=1 dir=DEV1 ai=A1\n"
    "device type=TAMUX print=\"Unit two\" number=2 dir=DEV2\n"
    "device type=OTHER number=3\n"
    "module code=A1 channels=4\n";

class Scanner : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::Description d;
    std::string error;
    ASSERT_TRUE(standin::ParseDescription(kDescription, d, error)) << error;
    db_ = standin::Database::Create(d, error);
    ASSERT_TRUE(db_) << error;
    configDir_ = env_.dir() + "/config";
    ASSERT_TRUE(standin::MakeConfigDirs(d, configDir_));
    ::setenv("KND_CURRENT_CONFIG", configDir_.c_str(), 1);
  }

  // Starts the scanner under `program` (argv[0] is the path itself).
  std::unique_ptr<standin::Child> Start(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return standin::Child::Spawn(program, argv);
  }

  // A link to the built scanner under another file name, in the test's directory.
  std::string LinkAs(const std::string& name) {
    std::string path = env_.dir() + "/" + name;
    std::filesystem::create_symlink(testenv::BinPath("tamux_sc"), path);
    return path;
  }

  // Waits until the device record shows a scanner whose initialisation has
  // ended: its tail writes the next scan time and clears busy.
  bool WaitUp(DeviceRecord* r) {
    return standin::WaitUntil(
        [r] { return r->running == 1 && r->started == 1 && r->busy == 0 && r->nextScanTime.seconds != 0; }, 20000);
  }

  std::vector<uint8_t> DeviceTableBytes() {
    SharedBlock* b = db_->Block("qn_device");
    auto* p = reinterpret_cast<uint8_t*>(b);
    return std::vector<uint8_t>(p, p + Shm_MappedLength(b));
  }

  void Stop(standin::Child& child) {
    ASSERT_EQ(standin::SendCode(static_cast<uint32_t>(child.pid()), NOTIFY_STOP), 0);
    int status = -1;
    ASSERT_TRUE(child.Wait(20000, &status)) << child.Output();
    EXPECT_EQ(status, 0) << child.Output();
  }

  testenv::Isolated env_;
  std::unique_ptr<standin::Database> db_;
  std::string configDir_;
};

TEST_F(Scanner, RunsServesRequestsAndStops) {
  DeviceRecord* r = db_->Device(1);
  auto child = Start(testenv::BinPath("tamux_sc"), {"1"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(WaitUp(r)) << child->Output();
  EXPECT_EQ(r->ownerPid, child->pid());
  std::string slot = env_.dir() + "/run/mailslot/qn_" + std::to_string(child->pid()) + ".slt";
  EXPECT_TRUE(std::filesystem::exists(slot));
  int scans = 0;
  for (uint32_t code : {300u, 300u, 302u, 303u, 304u}) {
    ASSERT_EQ(standin::SendCode(static_cast<uint32_t>(child->pid()), code), 0);
    int want = code == 300 ? ++scans : 1;
    EXPECT_TRUE(child->WaitForOutput("serving " + std::to_string(code), 20000, want)) << child->Output();
  }
  Stop(*child);
  EXPECT_EQ(r->running, 0);
  EXPECT_EQ(r->ownerPid, 0);
  EXPECT_FALSE(std::filesystem::exists(slot));
  // The other devices were never touched.
  EXPECT_EQ(db_->Device(2)->running, 0);
  EXPECT_EQ(db_->Device(2)->ownerPid, 0);
}

// While the scanner's main thread waits for the device table's lock inside a
// reconfiguration, more requests arrive. Afterwards the loop serves them by
// its order, and the scan requests are dropped by the reconfiguration's end.
TEST_F(Scanner, RequestsThatArriveTogetherAreServedInTheLoopsOrder) {
  DeviceRecord* r = db_->Device(1);
  auto child = Start(testenv::BinPath("tamux_sc"), {"1"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(WaitUp(r)) << child->Output();
  uint32_t pid = static_cast<uint32_t>(child->pid());
  SharedBlock* table = db_->Block("qn_device");
  ASSERT_EQ(Lock_Acquire(table), 0);
  ASSERT_EQ(standin::SendCode(pid, NOTIFY_RECONFIGURE), 0);
  ASSERT_TRUE(child->WaitForOutput("serving 302", 20000));
  for (uint32_t code : {300u, 303u, 304u, 300u}) ASSERT_EQ(standin::SendCode(pid, code), 0);
  EXPECT_TRUE(child->WaitForOutput("received 300", 20000, 2));
  EXPECT_TRUE(child->WaitForOutput("received 303", 20000));
  EXPECT_TRUE(child->WaitForOutput("received 304", 20000));
  EXPECT_EQ(r->busy, 0) << "the reconfiguration set busy before it could have the lock";
  ASSERT_EQ(Lock_Release(table), 0);
  ASSERT_TRUE(child->WaitForOutput("serving 303", 20000)) << child->Output();
  Stop(*child);
  std::string out = child->Output();
  size_t reconf = out.find("serving 302"), init = out.find("serving 304"), reset = out.find("serving 303");
  ASSERT_NE(init, std::string::npos);
  EXPECT_LT(reconf, init);
  EXPECT_LT(init, reset);
  EXPECT_EQ(standin::CountOf(out, "serving 300"), 0) << out;
  EXPECT_EQ(r->busy, 0);
}

TEST_F(Scanner, BadCommandLinesEndQuietlyAndChangeNothing) {
  std::vector<uint8_t> before = DeviceTableBytes();
  struct Case {
    std::string program;
    std::vector<std::string> args;
  } cases[] = {
      {testenv::BinPath("tamux_sc"), {}},
      {testenv::BinPath("tamux_sc"), {"1", "2"}},
      {testenv::BinPath("tamux_sc"), {"abc"}},
      {testenv::BinPath("tamux_sc"), {"1x"}},
      {testenv::BinPath("tamux_sc"), {"-1"}},
      {testenv::BinPath("tamux_sc"), {"0"}},
      {testenv::BinPath("tamux_sc"), {"65536"}},
      {testenv::BinPath("tamux_sc"), {"99999999999999999999999"}},
      {testenv::BinPath("tamux_sc"), {"7"}},           // no such device
      {testenv::BinPath("tamux_sc"), {"3"}},           // another family's number
      {LinkAs("tamuxsc"), {"1"}},                      // no underscore
      {LinkAs("tamuy_sc"), {"1"}},                     // no device of that family
  };
  for (const Case& c : cases) {
    std::string what = c.program + (c.args.empty() ? "" : " " + c.args[0]);
    auto child = Start(c.program, c.args);
    ASSERT_TRUE(child) << what;
    int status = -1;
    ASSERT_TRUE(child->Wait(20000, &status)) << what;
    EXPECT_EQ(status, 0) << what << "\n" << child->Output();
    EXPECT_EQ(child->Output().find("running as process"), std::string::npos) << what;
    EXPECT_EQ(DeviceTableBytes(), before) << what;
  }
}

// A stop that arrives while the start-up initialisation is still under way
// ends the retries; the process saves, stops and exits with 0.
TEST_F(Scanner, StopDuringInitialisationExitsCleanly) {
  DeviceRecord* r = db_->Device(1);
  SharedBlock* table = db_->Block("qn_device");
  ASSERT_EQ(Lock_Acquire(table), 0);  // the initialisation waits for this lock
  auto child = Start(testenv::BinPath("tamux_sc"), {"1"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(standin::WaitUntil([r] { return r->started == 1; }, 20000)) << child->Output();
  ASSERT_EQ(standin::SendCode(static_cast<uint32_t>(child->pid()), NOTIFY_STOP), 0);
  ASSERT_TRUE(child->WaitForOutput("received 31", 20000));
  ASSERT_EQ(Lock_Release(table), 0);
  int status = -1;
  ASSERT_TRUE(child->Wait(20000, &status)) << child->Output();
  EXPECT_EQ(status, 0) << child->Output();
  EXPECT_EQ(r->running, 0);
  EXPECT_EQ(r->ownerPid, 0);
  EXPECT_EQ(child->Output().find("serving"), std::string::npos);
}

// Steps that fail after the device is known report a SYSER text and exit
// with the error number; the record is left as it was.
TEST_F(Scanner, MissingConfigurationDirectoryIsReported) {
  std::vector<uint8_t> before = DeviceTableBytes();
  std::filesystem::remove(configDir_ + "/DEV2");
  auto child = Start(testenv::BinPath("tamux_sc"), {"2"});
  ASSERT_TRUE(child);
  int status = -1;
  ASSERT_TRUE(child->Wait(20000, &status));
  EXPECT_EQ(status, 2) << child->Output();
  EXPECT_NE(child->Output().find("SYSER: CAN'T ACCESS CONFIG DIR -0002"), std::string::npos) << child->Output();
  EXPECT_EQ(DeviceTableBytes(), before);

  // A directory name that leads out of the configuration directory.
  std::strcpy(db_->Device(2)->dirName, "..");
  before = DeviceTableBytes();
  child = Start(testenv::BinPath("tamux_sc"), {"2"});
  ASSERT_TRUE(child->Wait(20000, &status));
  EXPECT_EQ(status, 3) << child->Output();
  EXPECT_NE(child->Output().find("CAN'T ACCESS CONFIG DIR -0003"), std::string::npos) << child->Output();
  EXPECT_EQ(DeviceTableBytes(), before);
}

// The family is the name up to its last underscore; only its first five
// characters are compared. The number is taken modulo 65536.
TEST_F(Scanner, FamilyFromANameWithTwoUnderscoresAndANumberAbove65535) {
  DeviceRecord* r = db_->Device(1);
  auto child = Start(LinkAs("tamux_x_sc"), {"65537"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(WaitUp(r)) << child->Output();
  EXPECT_EQ(r->ownerPid, child->pid());
  Stop(*child);
  EXPECT_EQ(r->running, 0);
}

TEST(Standin, BadDescriptionsAreRefusedWithTheirLine) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"device type=TAMUX number=1 colour=red\n", "line 1: unknown key 'colour'"},
      {"\ndevice type=TAMUXTOOLONG number=1\n", "line 2: type longer than 8 characters"},
      {"device type=TAMUX number=65536\n", "line 1: number must be a number from 1 to 65535"},
      {"device type=TAMUX number=1x\n", "line 1: number must be a number from 1 to 65535"},
      {"device type=TAMUX number=1 ai=A\n", "line 1: ai must be a two-character module code"},
      {"device type=TAMUX number=1 ai=A1\n", "device 1 names module A1 without a module line"},
      {"module code=A1\nmodule code=a1\n", "module A1 given twice"},
      {"device type=\"TAMUX number=1\n", "line 1: unterminated quote"},
      {"gadget x=1\n", "line 1: unknown item 'gadget'"},
      {"device number=1\n", "line 1: device needs type and number"},
  };
  for (const Case& c : cases) {
    standin::Description d;
    std::string error;
    EXPECT_FALSE(standin::ParseDescription(c.text, d, error)) << c.text;
    EXPECT_EQ(error, c.message) << c.text;
  }
}

// The stand-in removes every shared-memory and mutex object it made.
TEST(Standin, LeavesNoObjectsBehind) {
  testenv::Isolated env;
  auto objects = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm"))
      if (e.path().filename().string().rfind(env.prefix(), 0) == 0) ++n;
    return n;
  };
  standin::Description d;
  std::string error;
  ASSERT_TRUE(standin::ParseDescription("errors 2\ndevice type=TAMUX number=1 ai=A1 diag=D1\n"
                                        "processor name=ALARM module=AL\nlogger type=hist name=L\n"
                                        "module code=A1 channels=16 ext=1\nmodule code=D1 channels=10\n"
                                        "module code=AL channels=8\n",
                                        d, error))
      << error;
  {
    auto db = standin::Database::Create(d, error);
    ASSERT_TRUE(db) << error;
    EXPECT_EQ(db->blockNames().size(), 13u);
    ASSERT_EQ(Lock_Acquire(db->Block("qn_A1")), 0);  // makes sure the mutex objects exist and work
    ASSERT_EQ(Lock_Release(db->Block("qn_A1")), 0);
    ModuleHeader* h = db->Header("A1");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::string(h->moduleCode, 2), "A1");
    EXPECT_EQ(h->valueBytes, 8);
    EXPECT_EQ(h->channelCount, 16);
    EXPECT_EQ(Shm_UserLength(db->Block("qn_A1")), 20u + 16u * (8 + 264));
    EXPECT_EQ(Shm_UserLength(db->Block("qn_A1_conf")), 16u * 216);
    EXPECT_EQ(Shm_UserLength(db->Block("qn_A1_event")), 2u * 2);  // derived row and one logger row
    std::vector<uint8_t> record(216, 0x5A);
    EXPECT_TRUE(db->WriteChannelRecords("A1", 15, record));
    EXPECT_FALSE(db->WriteChannelRecords("A1", 16, record));
    EXPECT_EQ(db->ChannelRecords("A1")[15 * 216 + 7], 0x5A);
    uint8_t interval[4] = {0xE8, 0x03, 0, 0};
    EXPECT_TRUE(db->SetDeviceConfig(1, 0, interval));
    EXPECT_FALSE(db->SetDeviceConfig(1, 702, interval));
    EXPECT_EQ(db->Device(1)->config[1], 0x03);
    EXPECT_GE(objects(), 13);
    // A second database under the same prefix is refused and leaves the first intact.
    EXPECT_FALSE(standin::Database::Create(d, error));
    EXPECT_EQ(error, "block qn_device exists already");
    EXPECT_NE(db->Device(1), nullptr);
  }
  EXPECT_EQ(objects(), 0);
}

TEST(ExitStatus, FailuresNeverExitWithZero) {
  struct Case {
    uint32_t error;
    int status;
  } cases[] = {{0, 0}, {2, 2}, {256, 1}, {512, 1}, {1465, 1465 & 0xFF}, {8001, 8001 & 0xFF}};
  for (const Case& c : cases) EXPECT_EQ(platform::ExitStatusFor(c.error), c.status) << c.error;
}

}  // namespace
