// The scan cycle through the simulated instrument, in this process: the
// stand-in builds the database, the test opens the link to the simulator,
// configures the instrument, locates the kinds and scans. Values, status
// words, alarms, logger and derived notices, waiters and durations are
// checked as the suite's other processes would see them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "chandev.h"
#include "comm.h"
#include "platform/error.h"
#include "runtime/alarm.h"
#include "runtime/lock.h"
#include "runtime/module.h"
#include "runtime/proc.h"
#include "scan_kinds.h"
#include "scan_state.h"
#include "scpi.h"
#include "testenv.h"
#include "tools/server_standin/standin.h"
#include "tools/server_standin/standin_receivers.h"
#include "tools/siminst/siminst_client.h"

namespace {

constexpr int kWait = 10000;
constexpr int32_t kLoggerPid = 2300001;
constexpr uint32_t kSentinel = 7;

using AF = AnalogFlags;

bool AlwaysRunning() { return true; }

// Runs fn in a child process and returns its pid once it has exited (its
// exit status in *status).
pid_t InChild(int (*fn)(SharedBlock*), SharedBlock* block, int* status) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn(block));
  waitpid(pid, status, 0);
  return pid;
}

// A process that asks to be told (code 305) at the module's next signal.
int RegisterForSignal(SharedBlock* block) { return Lock_RegisterNotify(block, 305) == 0 ? 0 : 1; }
// A process that takes and lets go of the module's lock.
int TakeLock(SharedBlock* block) {
  alarm(5);  // a lock left held would hang here
  return Lock_Acquire(block) == 0 && Lock_Release(block) == 0 ? 0 : 1;
}

ChannelRecord VoltsChannel(uint16_t id, uint32_t flags) {
  ChannelRecord r;
  std::memset(&r, 0, sizeof r);
  r.Type = TYPE_AI;
  r.flags = flags;
  ChanDevSpecific d{};
  d.ID = id;
  ChanDev_Put(&r, d);
  return r;
}

class ScanCycle : public ::testing::Test {
 protected:
  void Build(const std::string& text) {
    standin::Description d;
    std::string error;
    ASSERT_TRUE(standin::ParseDescription(text, d, error)) << error;
    db_ = standin::Database::Create(d, error);
    ASSERT_NE(db_, nullptr) << error;
    g_scan.device = Db_FindDevice("TAMUX", 1);
    ASSERT_NE(g_scan.device, nullptr);
    g_scan.running = 1;
  }

  void WriteRecords(const std::string& code, const std::vector<ChannelRecord>& records) {
    std::vector<uint8_t> bytes(records.size() * sizeof(ChannelRecord));
    std::memcpy(bytes.data(), records.data(), bytes.size());
    ASSERT_TRUE(db_->WriteChannelRecords(code, 0, bytes));
  }

  // Starts the simulator and opens the link over VISA's raw socket form.
  void OpenLink() {
    siminst::Options opt;
    opt.tcp = true;
    opt.timer = false;  // scans happen only when the test says so
    ASSERT_TRUE(sim_.Start(opt)) << sim_.Error();
    DeviceConfig config{};
    config.scanInterval = 1000;
    config.advanDevSpecific.commType = COMM_VISA;
    std::snprintf(config.advanDevSpecific.visaAddress, ADV_VISA_SIZE, "TCPIP::127.0.0.1::%u::SOCKET",
                  static_cast<unsigned>(sim_.tcpPort()));
    std::memcpy(g_scan.device->config, &config, sizeof config);
    g_scan.config = config;
    ASSERT_EQ(Comm_Open(&config.advanDevSpecific), 0);
    Scpi_SetSettleWait(0, 0, AlwaysRunning);
  }

  // Runs the configure handlers and waits until the instrument has taken the
  // set-up (its control socket is served apart from the SCPI link).
  void Configure() {
    ASSERT_EQ(Kinds_Configure(&g_scan.config), 0);
    ASSERT_TRUE(standin::WaitUntil([&] { return sim_.State()["initiated"] == "1"; }, kWait));
  }

  void TearDown() override {
    Comm_Close();
    Kinds_Release();
    g_scan.device = nullptr;
  }

  testenv::Isolated env_;
  std::unique_ptr<standin::Database> db_;
  siminst::Simulator sim_;
};

constexpr const char* kAnalogDb = R"(
device type=TAMUX print="Scan unit" number=1 dir=DEV1 ai=A1
processor name=ALARM print="Alarms" module=AL enabled=1
processor name=DERIVED print="Derived" module=DV enabled=1
logger type=hist name=LOG1 active=1 pid=2300001
module code=A1 channels=8 ext=1
module code=AL channels=8
module code=DV channels=8
)";

// Values and words published, alarms raised and ended as the simulated
// value crosses the limits, loggers and the derived process told, waiters
// signalled, durations written.
TEST_F(ScanCycle, ScansThroughTheSimulator) {
  Build(kAnalogDb);
  ChannelRecord alarmed = VoltsChannel(101, AF::Enable | AF::HighAlarmEnable | AF::LowAlarmEnable |
                                                AF::EventEnable | AF::SigChangeEnable);
  alarmed.analog.HighAlarmLimit = 5;
  alarmed.analog.LowAlarmLimit = -5;
  alarmed.analog.HighEventLimit = 4;
  alarmed.analog.LowEventLimit = -4;
  alarmed.analog.SigChangeValue = 0.5f;
  alarmed.analog.HighAlarmPriority = 200;
  ChannelRecord scaled = VoltsChannel(102, AF::Enable | AF::ScalingEnable);
  scaled.analog.Gain = 2;
  scaled.analog.Offset = 1;
  std::vector<ChannelRecord> records = {alarmed, scaled};
  for (int i = 2; i < 8; ++i) records.push_back(VoltsChannel(0, 0));
  WriteRecords("A1", records);
  uint8_t* events = reinterpret_cast<uint8_t*>(db_->Block("qn_A1_event")) + BLOCK_DATA_OFFSET;
  events[0] = 0x80;  // the derived process watches channel 1
  events[1] = 0x80;  // the logger subscribes to channel 1

  auto alarms = StandinReceiver::BindAlarms();
  auto derived = StandinReceiver::BindDerived();
  auto logger = StandinReceiver::BindLogger(kLoggerPid);
  ASSERT_TRUE(alarms && derived && logger);
  OpenLink();

  ASSERT_EQ(Kinds_Locate(g_scan.device), 0);
  Kinds_TakeNames();
  ASSERT_TRUE(g_kinds[KIND_AI].located);
  EXPECT_EQ(g_kinds[KIND_AI].count, 8);
  EXPECT_FALSE(g_kinds[KIND_DI].located);
  ASSERT_EQ(Kinds_SetValuesBad(42), 0);
  ModuleHeader* h = db_->Header("A1");
  uint32_t* status = db_->Status("A1");
  float* values = db_->Values("A1");
  EXPECT_EQ(h->lastError, 42);
  EXPECT_EQ(status[0], STATUS_BAD);
  uint16_t quality = 0;
  std::memcpy(&quality, Db_GetExtRecordArea(db_->Block("qn_A1")), 2);
  EXPECT_EQ(quality, EXT_QUALITY_BAD);

  Configure();
  EXPECT_EQ(sim_.State()["scan_list"], "101,102");

  // A waiter in another process, to be told at the next signal.
  int childStatus = -1;
  pid_t waiter = InChild(RegisterForSignal, db_->Block("qn_A1"), &childStatus);
  ASSERT_EQ(childStatus, 0);
  auto waiterSlot = StandinReceiver::BindLogger(static_cast<uint32_t>(waiter));
  ASSERT_NE(waiterSlot, nullptr);

  h->scanDurationMs = 123456;
  g_scan.device->scanDurationMs = 123456;
  ASSERT_TRUE(sim_.SetValue(101, 1.0));
  ASSERT_TRUE(sim_.SetValue(102, 3.0));
  ASSERT_TRUE(sim_.ScanNow(1));
  ASSERT_EQ(Scan_Device(1), 0);
  EXPECT_EQ(values[0], 1.0f);
  EXPECT_EQ(values[1], 7.0f);  // 3 * 2 + 1
  EXPECT_EQ(status[0], STATUS_ANALOG);
  EXPECT_EQ(status[1], STATUS_ANALOG);
  EXPECT_EQ(status[2], STATUS_ANALOG | STATUS_BAD);  // disabled
  EXPECT_EQ(h->lastError, 0);
  EXPECT_LT(h->scanDurationMs, 100000u);
  EXPECT_EQ(g_scan.device->scanDurationMs, h->scanDurationMs);
  uint32_t code = 0;
  ASSERT_TRUE(waiterSlot->NextCode(&code, kWait));
  EXPECT_EQ(code, 305u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(status[i], g_kinds[KIND_AI].newStatus[i]) << i;

  // Above the high limit: the alarm is raised, the event counted with the
  // significant change, the derived process told.
  ASSERT_TRUE(sim_.SetValue(101, 7.0));
  ASSERT_TRUE(sim_.ScanNow(1));
  ASSERT_EQ(Scan_Device(0), 0);
  EXPECT_EQ(status[0], STATUS_ANALOG | STATUS_ALARM | STATUS_ALARM_HIGH | STATUS_ALARM_DUE | STATUS_ALARM_LATCH |
                           STATUS_EVENT | STATUS_EVENT_HIGH | STATUS_CHANGED);
  AlarmMessage m;
  ASSERT_TRUE(alarms->NextAlarm(&m, kWait));
  EXPECT_EQ(Standin_DescribeAlarm(m).substr(0, 58), "ALARM_RAISED A1 ch 1 analog high prio 200 delay 0 value 7 ");
  EXPECT_STREQ(m.computer, g_scanComputer);
  ASSERT_TRUE(logger->NextCode(&code, kWait));
  EXPECT_EQ(code, 0x80030D41u);
  std::string text;
  ASSERT_TRUE(derived->NextText(&text, kWait));
  EXPECT_EQ(text, "A1");

  // Back inside: the alarm ends, the event clears.
  ASSERT_TRUE(sim_.SetValue(101, 0.0));
  ASSERT_TRUE(sim_.ScanNow(1));
  ASSERT_EQ(Scan_Device(0), 0);
  EXPECT_EQ(status[0], STATUS_ANALOG | STATUS_ALARM_HIGH | STATUS_ALARM_LATCH | STATUS_EVENT_HIGH | STATUS_CHANGED);
  ASSERT_TRUE(alarms->NextAlarm(&m, kWait));
  EXPECT_EQ(m.alarmBits, ALARM_ENDED | ALARM_BITS_ANALOG | ALARM_BITS_HIGH);
  EXPECT_EQ(m.value, 0.0f);
  ASSERT_TRUE(logger->NextCode(&code, kWait));
  EXPECT_EQ(code, 0x80030D3Fu);

  // Bits of other processes in the published word survive a scan; an empty
  // reply counts as data: values kept, header refreshed.
  status[1] |= 0x1000 | 0x0100;
  h->lastError = 5;
  ASSERT_EQ(Scan_Device(0), 0);
  EXPECT_EQ(status[1], STATUS_ANALOG | 0x1000u | 0x0100u);
  EXPECT_EQ(g_kinds[KIND_AI].newStatus[1], status[1]);
  EXPECT_EQ(values[1], 7.0f);
  EXPECT_EQ(h->lastError, 0);
  EXPECT_EQ(g_outputChanged[TYPE_AI], 1);
  Proc_Send(kLoggerPid, kSentinel);
  ASSERT_TRUE(logger->NextCode(&code, kWait));
  EXPECT_EQ(code, kSentinel);  // nothing changed, nothing counted
}

// A failing read: -1, nothing of the kind published, header untouched, the
// lock free for others.
TEST_F(ScanCycle, ReadFailurePublishesNothing) {
  Build(kAnalogDb);
  WriteRecords("A1", {VoltsChannel(101, AF::Enable)});
  OpenLink();
  ASSERT_EQ(Kinds_Locate(g_scan.device), 0);
  Configure();
  ModuleHeader* h = db_->Header("A1");
  uint32_t* status = db_->Status("A1");
  float* values = db_->Values("A1");
  status[0] = STATUS_ANALOG | STATUS_BAD;
  values[0] = -3.0f;
  h->lastError = 77;
  h->scanDurationMs = 4321;
  g_scan.device->scanDurationMs = 999;
  ASSERT_TRUE(sim_.SetValue(101, 2.0));
  ASSERT_TRUE(sim_.ScanNow(1));
  ASSERT_TRUE(sim_.MalformNextReply(siminst::Malform::kNoHash));
  EXPECT_EQ(Scan_Device(0), -1);
  EXPECT_EQ(status[0], STATUS_ANALOG | STATUS_BAD);
  EXPECT_EQ(values[0], -3.0f);
  EXPECT_EQ(h->lastError, 77);
  EXPECT_EQ(h->scanDurationMs, 4321u);
  EXPECT_EQ(g_scan.device->scanDurationMs, 999u);
  int childStatus = -1;
  InChild(TakeLock, db_->Block("qn_A1"), &childStatus);
  EXPECT_EQ(childStatus, 0);
}

constexpr const char* kOtherKindsDb = R"(
device type=TAMUX print="Other kinds" number=1 dir=DEV2 di=D1 ao=O1 do=P1 ci=C1
module code=D1 channels=8
module code=O1 channels=8
module code=P1 channels=8
module code=C1 channels=8
)";

// Kinds with no channels of this family: each is locked, read without data,
// its header refreshed and its waiters woken; a stop request skips the scan.
TEST_F(ScanCycle, OtherKindsAreRefreshed) {
  Build(kOtherKindsDb);
  ASSERT_EQ(Kinds_Locate(g_scan.device), 0);
  const char* codes[] = {"D1", "O1", "P1", "C1"};
  for (const char* c : codes) {
    db_->Header(c)->lastError = 99;
    db_->Header(c)->scanDurationMs = 123456;
  }
  for (int k = KIND_DI; k <= KIND_CI; ++k) {
    EXPECT_TRUE(g_kinds[k].located);
    EXPECT_EQ(g_kinds[k].count, 0);
  }
  int childStatus = -1;
  pid_t waiter = InChild(RegisterForSignal, db_->Block("qn_O1"), &childStatus);
  ASSERT_EQ(childStatus, 0);
  auto slot = StandinReceiver::BindLogger(static_cast<uint32_t>(waiter));
  ASSERT_NE(slot, nullptr);
  g_scan.device->scanDurationMs = 123456;

  ASSERT_EQ(Scan_Device(0), 0);
  for (const char* c : codes) {
    EXPECT_EQ(db_->Header(c)->lastError, 0) << c;
    EXPECT_LT(db_->Header(c)->scanDurationMs, 100000u) << c;
  }
  EXPECT_LT(g_scan.device->scanDurationMs, 100000u);
  uint32_t code = 0;
  ASSERT_TRUE(slot->NextCode(&code, kWait));
  EXPECT_EQ(code, 305u);

  // Marking values bad reaches every channel of these modules, though none is scanned.
  ASSERT_EQ(Kinds_SetValuesBad(21), 0);
  for (const char* c : codes) {
    EXPECT_EQ(db_->Header(c)->lastError, 21) << c;
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(Status_IsBad(db_->Status(c)[i])) << c << i;
  }

  g_scan.running = 0;
  db_->Header("D1")->lastError = 99;
  EXPECT_EQ(Scan_Device(0), 0);
  EXPECT_EQ(g_scan.device->scanDurationMs, 0u);
  EXPECT_EQ(db_->Header("D1")->lastError, 99);
}

// A module whose header overstates its channels is scanned only as far as
// its blocks reach.
TEST_F(ScanCycle, CountBoundedByBlockSizes) {
  Build(kAnalogDb);
  db_->Header("A1")->channelCount = 60000;  // the blocks hold 8
  ASSERT_EQ(Kinds_Locate(g_scan.device), 0);
  EXPECT_EQ(g_kinds[KIND_AI].count, 0);  // values would start beyond the block
  db_->Header("A1")->channelCount = 8;
  ASSERT_EQ(Kinds_Locate(g_scan.device), 0);
  EXPECT_EQ(g_kinds[KIND_AI].count, 8);
}

}  // namespace
