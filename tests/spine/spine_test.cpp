// tamux_sc end to end through the server stand-in: start-up, the record's
// running state, the command loop's order, stop, and the command-line cases
// that end quietly with status 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chandev.h"
#include "devconfig.h"
#include "platform/error.h"
#include "runtime/chanrec.h"
#include "runtime/lock.h"
#include "runtime/module.h"
#include "runtime/proc.h"
#include "testenv.h"
#include "tools/server_standin/standin.h"
#include "tools/siminst/siminst_client.h"

namespace {

// Device 1 reaches the simulated instrument over a VISA socket; its module
// has no configured channel, so the instrument set-up starts no scan and
// does not wait for readings, and the start-up takes milliseconds.
std::string Description(uint16_t port) {
  return "errors 4\n"
         "device type=TAMUX print=\"Unit one\" number=1 dir=DEV1 ai=A1 interval=1000 link=visa "
         "visa=\"TCPIP::127.0.0.1::" + std::to_string(port) + "::SOCKET\"\n"
         "device type=TAMUX print=\"Unit two\" number=2 dir=DEV2\n"
         "device type=OTHER number=3\n"
         "module code=A1 channels=4\n";
}

// Makes the shared-memory prefix unique beyond the process id, which the
// system reuses: objects another test left behind under a reused prefix
// would otherwise make the database refuse to start.
void UniquePrefix(const testenv::Isolated& env) {
  std::string tag = env.dir().substr(env.dir().rfind('-') + 1);
  ::setenv("KANDOR_SHM_PREFIX", (env.prefix() + tag + ".").c_str(), 1);
}

class Scanner : public ::testing::Test {
 protected:
  void SetUp() override {
    UniquePrefix(env_);
    siminst::Options opt;
    opt.tcp = true;
    ASSERT_TRUE(sim_.Start(opt)) << sim_.Error();
    standin::Description d;
    std::string error;
    ASSERT_TRUE(standin::ParseDescription(Description(sim_.tcpPort()), d, error)) << error;
    db_ = standin::Database::Create(d, error);
    ASSERT_TRUE(db_) << error;
    configDir_ = env_.dir() + "/config";
    ASSERT_TRUE(standin::MakeConfigDirs(d, configDir_));
    ::setenv("KND_CURRENT_CONFIG", configDir_.c_str(), 1);
    // The requests it receives and serves are traced on its console.
    for (const auto& dev : d.devices) ASSERT_TRUE(standin::TraceScannerRequests(dev.dirName));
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
  siminst::Simulator sim_;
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
  // A request's trace comes before its work: the last one's read is waited
  // for, so that the stop does not overtake it.
  auto reads = [this] {
    std::vector<std::string> log = sim_.Log();
    return std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("R?", 0) == 0; });
  };
  EXPECT_TRUE(standin::WaitUntil([&] { return reads() >= 5; }, 20000)) << ::testing::PrintToString(sim_.Log());
  Stop(*child);
  EXPECT_EQ(r->running, 0);
  EXPECT_EQ(r->ownerPid, 0);
  EXPECT_FALSE(std::filesystem::exists(slot));
  // The instrument was set up (an empty scan list: no INIT), read once at
  // the start and once per scan, reconfiguration and initialise values, and
  // told to stop at the end.
  std::vector<std::string> log = sim_.Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "ABORT");
  EXPECT_EQ(log.back(), "ABORT");
  EXPECT_EQ(std::count(log.begin(), log.end(), "INIT"), 0);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("R?", 0) == 0; }), 5)
      << ::testing::PrintToString(log);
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
  std::filesystem::remove_all(configDir_ + "/DEV2");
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
      {"device type=TAMUX number=1 link=usb\n", "line 1: link must be gpib, serial or visa"},
      {"device type=TAMUX number=1 visa=\"${KANDOR_TEST_UNSET_VARIABLE}\"\n",
       "line 1: variable 'KANDOR_TEST_UNSET_VARIABLE' is not set"},
      {"device type=TAMUX number=1 visa=\"${SIMINST\"\n", "line 1: unterminated ${"},
      {"module code=A1 channels=2\nchannel module=A1 index=2\n", "channel A1:2 lies beyond the module's 2 channels"},
      {"module code=A1 channels=2\nchannel module=A1 index=1\nchannel module=a1 index=1\n",
       "channel A1:1 given twice"},
      {"channel module=B1 index=0\n", "channel B1:0 names module B1 without a module line"},
      {"channel index=0\n", "line 1: channel needs module and index"},
      {"channel module=A1 index=0 func=VOLTS\n", "line 1: func 'VOLTS' is not a function of this family"},
      {"channel module=A1 index=0 range=20\n",
       "line 1: range '20' is not one of \"AUTO\" \".1\" \"1\" \"10\" \"100\" \"300\""},
      {"channel module=A1 index=0 hialarm=1,5\n", "line 1: hialarm must be a finite number"},
      {"channel module=A1 index=0 hialarm=inf\n", "line 1: hialarm must be a finite number"},
      {"channel module=A1 index=0 ref=A1\n",
       "line 1: ref must be a module code, ':' and a channel number from 1, e.g. A1:1"},
      {"channel module=A1 index=0 delay=soon\n", "line 1: delay must be AUTO or a number of ms from 0 to 60000"},
      {"channel module=A1 index=0 delay=65500\n", "line 1: delay must be AUTO or a number of ms from 0 to 60000"},
      {"channel module=A1 index=0 rtd=10000\n", "line 1: rtd must be a number from 0 to 2100"},
      {"channel module=A1 index=0 rtd=48\n", "line 1: rtd must be an R0 from 49 to 2100 ohms (or 0 for 100)"},
      {"channel module=A1 index=0 rjt=FIX rjtvalue=100\n",
       "line 1: rjtvalue must be a fixed reference temperature from -20 to 80"},
      {"channel module=A1 index=0 rjt=FIX rjtvalue=-20.5\n",
       "line 1: rjtvalue must be a fixed reference temperature from -20 to 80"},
      {"channel module=A1 index=0 type=dx\n", "line 1: type must be ai, ao or ci"},
      {"module code=A1 channels=1\nchannel module=A1 index=0 type=do alarm=2\n",
       "line 2: alarm must be a number from 0 to 1"},
      {"errors 2 format=odd\n", "line 1: errors takes format=new, format=old or format=old-nocount after its number"},
      {"errors 2\nerror index=2 kind=2 name=X\n", "error record 2 lies beyond the table's 2 records"},
      {"channel module=A1 index=0 range=.1 func=\"TEMP RTD\"\n",
       "line 1: range does not apply to func 'TEMP RTD'"},
  };
  for (const Case& c : cases) {
    standin::Description d;
    std::string error;
    EXPECT_FALSE(standin::ParseDescription(c.text, d, error)) << c.text;
    EXPECT_EQ(error, c.message) << c.text;
  }
}

// A device line's link settings become the DeviceConfig of its "config"
// file, and a channel line one ChannelRecord of its module's channel file;
// the database leaves the record's configuration and "_conf" zero.
TEST(Standin, DeviceConfigAndChannelRecordsAreBuiltFromTheDescription) {
  testenv::Isolated env;
  UniquePrefix(env);
  ::setenv("KANDOR_TEST_PORT", "5025", 1);
  standin::Description d;
  std::string error;
  ASSERT_TRUE(standin::ParseDescription(
      "device type=TAMUX number=1 ai=A1 interval=1500 link=visa visa=\"TCPIP::127.0.0.1::${KANDOR_TEST_PORT}::SOCKET\"\n"
      "device type=TAMUX number=2 link=serial port=COM3 speed=19200 parity=1 flow=2\n"
      "device type=TAMUX number=3\n"
      "module code=A1 channels=3\n"
      "channel module=A1 index=1 tag=TT101LONGTAGXYZ desc=\"Oven temperature\" units=degC id=102 "
      "func=\"TEMP TC K\" rjt=EXT ref=a1:1 nplc=10 delay=250 hiwarn=150 hialarm=200 hidb=195 hiprio=150 "
      "hitext=\"Oven too hot\" loalarm=-5.5 lodelay=3 erralarm=7 relative=1\n"
      "channel module=A1 index=2 enable=0 id=103 gain=2 rjt=\"EXT (low)\" func=\"TEMP RTD\" rtdtype=91\n",
      d, error))
      << error;
  auto db = standin::Database::Create(d, error);
  ASSERT_TRUE(db) << error;
  auto zero = [](const uint8_t* p, size_t n) { return std::all_of(p, p + n, [](uint8_t b) { return b == 0; }); };
  EXPECT_TRUE(zero(db->Device(1)->config, 704));
  EXPECT_TRUE(zero(db->ChannelRecords("A1"), 3 * 216));

  // The files: "config" is AutoEnable and the configuration, the channel file
  // a time stamp and the records.
  const std::string dir = env.dir() + "/dev1";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(standin::WriteDeviceFiles(d, d.devices[0], dir));
  auto file = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  const std::vector<uint8_t> configFile = file(dir + "/config");
  const std::vector<uint8_t> channelFile = file(dir + "/ai");
  ASSERT_EQ(configFile.size(), 705u);
  EXPECT_EQ(configFile[0], 1);
  EXPECT_TRUE(std::equal(configFile.begin() + 1, configFile.end(), standin::DeviceConfigBytes(d.devices[0]).begin()));
  ASSERT_EQ(channelFile.size(), 8u + 3 * 216);
  EXPECT_TRUE(std::equal(channelFile.begin() + 8, channelFile.end(), standin::ChannelRecordBytes(d, "A1").begin()));
  EXPECT_EQ(file(dir + "/saveconfig"), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0}));
  db->LoadAsScanner();

  DeviceConfig config;
  std::memcpy(&config, db->Device(1)->config, sizeof config);
  EXPECT_EQ(config.scanInterval, 1500u);
  EXPECT_EQ(config.advanDevSpecific.commType, COMM_VISA);
  EXPECT_STREQ(config.advanDevSpecific.visaAddress, "TCPIP::127.0.0.1::5025::SOCKET");
  std::memcpy(&config, db->Device(2)->config, sizeof config);
  EXPECT_EQ(config.advanDevSpecific.commType, COMM_RS232);
  EXPECT_EQ(std::string(config.advanDevSpecific.port, 4), "COM3");
  EXPECT_EQ(config.advanDevSpecific.speed, 19200);
  EXPECT_EQ(config.advanDevSpecific.parity, PARITY_EVEN);
  EXPECT_EQ(config.advanDevSpecific.flow, FLOW_RTSCTS);
  const uint8_t* raw = db->Device(3)->config;
  EXPECT_TRUE(std::all_of(raw, raw + 704, [](uint8_t b) { return b == 0; })) << "no link keys: config untouched";

  const auto* records = reinterpret_cast<const ChannelRecord*>(db->ChannelRecords("A1"));
  const uint8_t* first = db->ChannelRecords("A1");
  EXPECT_TRUE(std::all_of(first, first + 216, [](uint8_t b) { return b == 0; })) << "index 0 not described";
  const ChannelRecord& tc = records[1];
  EXPECT_STREQ(Chan_GetTag(&tc), "TT101LONGTAGXYZ");
  EXPECT_STREQ(Chan_GetDescription(&tc), "Oven temperature");
  EXPECT_STREQ(Chan_GetUnits(&tc), "degC");
  EXPECT_EQ(tc.Type, TYPE_AI);
  const uint32_t want = AnalogFlags::Enable | AnalogFlags::HighWarningEnable | AnalogFlags::HighAlarmEnable |
                        AnalogFlags::HighAlarmDeadbandEnable | AnalogFlags::LowAlarmEnable |
                        AnalogFlags::ErrorAlarmEnable | AnalogFlags::ReferenceEnable;
  EXPECT_EQ(tc.flags, want);
  EXPECT_EQ(tc.analog.HighWarningLimit, 150.0f);
  EXPECT_EQ(tc.analog.HighAlarmLimit, 200.0f);
  EXPECT_EQ(tc.analog.HighAlarmDeadband, 195.0f);
  EXPECT_EQ(tc.analog.HighAlarmPriority, 150);
  EXPECT_STREQ(tc.analog.HighAlarmText, "Oven too hot");
  EXPECT_EQ(tc.analog.LowAlarmLimit, -5.5f);
  EXPECT_EQ(tc.analog.LowAlarmDelay, 3);
  EXPECT_EQ(tc.analog.ErrorAlarmPriority, 7);
  EXPECT_EQ(tc.analog.Gain, 1.0f);
  ChanDevSpecific dev = ChanDev_Get(&tc);
  EXPECT_EQ(dev.ID, 102);
  EXPECT_EQ(dev.FUNC(), FUNC_TC_K);
  EXPECT_EQ(dev.RJT_TYPE(), RJT_EXTERNAL_SOFT);
  EXPECT_TRUE(ChanDev_IsSoftwareTc(dev));
  EXPECT_EQ(std::string(dev.RjtModule(), 2), "A1");
  EXPECT_EQ(dev.RjtChannel(), 1);
  EXPECT_EQ(dev.NPLC(), 4u);  // "10"
  EXPECT_EQ(dev.DEL_AUTO(), 1u);
  EXPECT_EQ(dev.DEL_MS, 250);

  const ChannelRecord& rtd = records[2];
  EXPECT_EQ(rtd.flags, AnalogFlags::ScalingEnable);
  EXPECT_EQ(rtd.analog.Gain, 2.0f);
  dev = ChanDev_Get(&rtd);
  EXPECT_EQ(dev.FUNC(), FUNC_RTD);
  EXPECT_EQ(dev.RTD_TYPE(), 1u);
  EXPECT_EQ(dev.RJT_TYPE(), RJT_EXTERNAL_CARD);
}

// The stand-in removes every shared-memory and mutex object it made.
TEST(Standin, LeavesNoObjectsBehind) {
  testenv::Isolated env;
  UniquePrefix(env);
  const std::string prefix = std::getenv("KANDOR_SHM_PREFIX");
  auto objects = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm"))
      if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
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
    // The objects in the way are named, with how to remove them.
    const std::string prefix = std::getenv("KANDOR_SHM_PREFIX");
    EXPECT_EQ(error.find("block qn_device exists already (/dev/shm/" + prefix +
                         "qn_device); a database under KANDOR_SHM_PREFIX=" + prefix + " is in use"),
              0u)
        << error;
    EXPECT_NE(error.find("remove them with rm -f '/dev/shm/"), std::string::npos) << error;
    EXPECT_NE(db->Device(1), nullptr);
  }
  EXPECT_EQ(objects(), 0);
}

// The command drives a whole run: it starts the simulated instrument, fills
// its address into the description, works through codes and instrument
// items, and reports success only when the scanner stopped with status 0.
TEST(StandinCommand, RunWithTheSimulatedInstrument) {
  testenv::Isolated env;
  UniquePrefix(env);
  const std::string desc = env.dir() + "/one.db";
  {
    std::ofstream out(desc);
    out << "device type=TAMUX print=\"Unit one\" number=1 dir=DEV1 ai=A1 interval=1000 link=visa "
           "visa=\"${SIMINST_VISA}\"\nmodule code=A1 channels=2\n";
  }
  auto run = [&](const std::vector<std::string>& items) {
    std::vector<std::string> argv = {testenv::BinPath("kandor-standin"), "run", "--siminst", "--verbose", desc,
                                     testenv::BinPath("tamux_sc"), "1"};
    argv.insert(argv.end(), items.begin(), items.end());
    return standin::Child::Spawn(argv[0], argv);
  };
  auto child = run({"set:101=1.5", "300", "clear:101", "sleep:10", "302", "303", "304", "31"});
  ASSERT_TRUE(child);
  int status = -1;
  ASSERT_TRUE(child->Wait(60000, &status));
  EXPECT_EQ(status, 0) << child->Output();
  std::string out = child->Output();
  EXPECT_NE(out.find("at TCPIP::127.0.0.1::"), std::string::npos) << out;
  EXPECT_NE(out.find("stand-in: all as expected"), std::string::npos) << out;
  EXPECT_NE(out.find("scanner| tamux_sc 1: serving 304"), std::string::npos) << out;

  // An item that is neither a code nor an instrument item is refused first.
  child = run({"300", "bogus:1"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->Wait(20000, &status));
  EXPECT_EQ(status, 2) << child->Output();
  EXPECT_EQ(child->Output().find("started"), std::string::npos) << child->Output();
}

TEST(ExitStatus, FailuresNeverExitWithZero) {
  struct Case {
    uint32_t error;
    int status;
  } cases[] = {{0, 0}, {2, 2}, {256, 1}, {512, 1}, {1465, 1465 & 0xFF}, {8001, 8001 & 0xFF}};
  for (const Case& c : cases) EXPECT_EQ(platform::ExitStatusFor(c.error), c.status) << c.error;
}

// Messages give a failure's cause in words beside its number: the codes the
// layer sets read as what they mean here, an unknown one as its number only.
TEST(ErrorText, CausesInWordsBesideTheNumber) {
  EXPECT_EQ(platform::DescribeError(5), "error 5 (access denied)");
  EXPECT_EQ(platform::DescribeError(2), "error 2 (not found)");
  EXPECT_EQ(platform::DescribeError(126), "error 126 (library not found or not loadable)");
  EXPECT_EQ(platform::DescribeError(1460), "error 1460 (time-out)");
  EXPECT_EQ(platform::DescribeError(424242), "error 424242");
  for (int e : {ENOENT, ENOTDIR, EACCES, EPERM, EROFS, EBADF, ENOMEM, EINVAL, EPIPE, ECONNRESET, EEXIST, EMSGSIZE,
                ETIMEDOUT, EAGAIN, EHOSTUNREACH, EBUSY, ENOSPC, EIO, ENXIO, ENODEV})
    EXPECT_STRNE(platform::ErrorText(platform::ErrorFromErrno(e)), "") << "errno " << e;
}

}  // namespace

// The file items of "kandor-standin run": a channel's setting rewritten in its
// channel file, a file touched (same bytes, new write time), the scan
// interval in "config"; bad items change nothing.
TEST(Standin, FileItemsRewriteTheDeviceFiles) {
  testenv::Isolated env;
  standin::Description d;
  std::string error;
  ASSERT_TRUE(standin::ParseDescription("device type=TAMUX number=1 dir=DEV1 ai=A1 interval=1000\n"
                                        "module code=A1 channels=2\n"
                                        "channel module=A1 index=1 id=102 func=VOLT:DC range=10\n",
                                        d, error))
      << error;
  const std::string dir = env.dir() + "/DEV1";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(standin::WriteDeviceFiles(d, d.devices[0], dir));
  auto file = [&](const char* name) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  };

  ASSERT_TRUE(standin::DoFileItem(d, 1, dir, "chan:a1:2:range=1", error)) << error;
  std::vector<uint8_t> ai = file("ai");
  ASSERT_EQ(ai.size(), 8u + 2 * 216);
  std::vector<uint8_t> want = standin::ChannelRecordBytes(d, "A1");
  EXPECT_TRUE(std::equal(ai.begin() + 8, ai.end(), want.begin()));
  standin::Description fresh;
  ASSERT_TRUE(standin::ParseDescription("module code=A1 channels=2\n"
                                        "channel module=A1 index=1 id=102 func=VOLT:DC range=1\n",
                                        fresh, error));
  EXPECT_TRUE(std::equal(ai.begin() + 8, ai.end(), standin::ChannelRecordBytes(fresh, "A1").begin()));

  const auto before = std::filesystem::last_write_time(dir + "/ai");
  ASSERT_TRUE(standin::WaitUntil(
      [&] {
        return standin::DoFileItem(d, 1, dir, "touch:ai", error) &&
               std::filesystem::last_write_time(dir + "/ai") != before;
      },
      5000));
  EXPECT_EQ(file("ai"), ai);

  ASSERT_TRUE(standin::DoFileItem(d, 1, dir, "interval:2500", error)) << error;
  std::vector<uint8_t> config = file("config");
  ASSERT_EQ(config.size(), 705u);
  uint32_t interval;
  std::memcpy(&interval, config.data() + 1, 4);
  EXPECT_EQ(interval, 2500u);

  for (const char* bad : {"chan:A1:3:range=1", "chan:B1:1:range=1", "chan:A1:2:nosuch=1", "touch:../x",
                          "touch:missing", "interval:-1"}) {
    EXPECT_FALSE(standin::DoFileItem(d, 1, dir, bad, error)) << bad;
  }
  EXPECT_EQ(file("ai"), ai);
  EXPECT_EQ(file("config"), config);
}
