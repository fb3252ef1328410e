// The value writers against blocks made by the server stand-in: the writer
// runs in a child process (fresh module cache, its own pid), the test reads
// the blocks byte for byte and receives what the peers receive.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/error.h"
#include "runtime/alarm.h"
#include "runtime/lock.h"
#include "runtime/module.h"
#include "runtime/proc.h"
#include "runtime/writers.h"
#include "testenv.h"
#include "tools/server_standin/standin.h"
#include "tools/server_standin/standin_receivers.h"

namespace {

constexpr int kWait = 5000;
constexpr uint32_t kOwner = 424250;  // the device's owner: a mailslot the test binds
constexpr uint32_t kLogger = 424251;  // the logger that counts the events of B1

// D1/O1: a device's digital and analog outputs (mode 0, owner kOwner); D2 a
// device without owner; M1 a self-evaluating processor module with extended
// records; AL the alarm processor's module; B1 a module whose events a logger
// counts.
const char* const kDescription = R"(errors 2
logger type=hist name=LOG1 active=1 pid=424251
device type=TAMUX print="Out unit" number=1 dir=DEV1 do=D1 ao=O1 pid=424250
device type=TAMUX print="Other unit" number=2 dir=DEV2 do=D2
processor name=ALARM print="Alarm" module=AL enabled=1
processor name=CALC print="Calculations" module=M1 eval=0 ext=1
processor name=OUTS print="Outputs" module=P1 eval=-1 ext=1
processor name=BATCH print="Batch" module=B1 eval=0
module code=D1 channels=8
module code=D2 channels=8
module code=O1 channels=4
module code=M1 channels=8 ext=1
module code=AL channels=1
module code=P1 channels=2
module code=B1 channels=8 subscribe=1
channel module=D1 index=0 type=do tag=DO1
channel module=D1 index=1 type=di tag=DI1
channel module=D2 index=0 type=do tag=DO1
channel module=O1 index=0 type=ao tag=AO1
channel module=M1 index=0 type=do tag=MDO1 alarm=1 alarmprio=7
channel module=M1 index=1 type=ao tag=MAO2
channel module=M1 index=2 type=ao tag=MAO3
channel module=P1 index=1 type=ao tag=PAO2
)";

uint8_t* Base(SharedBlock* b) { return reinterpret_cast<uint8_t*>(b); }

class Writers : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::Description d;
    std::string error;
    ASSERT_TRUE(standin::ParseDescription(kDescription, d, error)) << error;
    db_ = standin::Database::Create(d, error);
    ASSERT_TRUE(db_) << error;
    db_->LoadAsScanner();
  }

  // The whole mapping of a block.
  std::vector<uint8_t> Snapshot(const std::string& name) {
    SharedBlock* b = db_->Block(name);
    return std::vector<uint8_t>(Base(b), Base(b) + Shm_MappedLength(b));
  }

  static int InChild(const std::function<int()>& fn) { return testenv::InChild(fn); }

  uint32_t Status(const char* code, int channel) { return db_->Status(code)[channel - 1]; }
  float Value(const char* code, int channel) { return db_->Values(code)[channel - 1]; }

  testenv::Isolated env_;
  std::unique_ptr<standin::Database> db_;
};

uint32_t ReadCode(StandinReceiver& rx, int timeoutMs) {
  uint32_t code = 0;
  return rx.NextCode(&code, timeoutMs) ? code : UINT32_MAX;
}

// The byte positions in which two snapshots differ.
std::vector<size_t> Differences(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<size_t> out;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] != b[i]) out.push_back(i);
  return out;
}

// A device's module is stored into, not judged: bit 0 of the DO channel's word
// and nothing else; the DI channel in the range is left alone; the owner
// hears 305 after every write, also one that changed nothing; a device
// without owner (pid 0) hears nothing.
TEST_F(Writers, DeviceModuleStoresTheStateAndTellsItsOwner) {
  auto owner = StandinReceiver::BindLogger(kOwner);
  auto nobody = StandinReceiver::BindLogger(0);
  ASSERT_TRUE(owner && nobody);
  const std::vector<uint8_t> before = Snapshot("qn_D1");

  ASSERT_EQ(InChild([] {
              const uint32_t states[2] = {0xFFFFFFFFu, 1};
              if (Db_WriteStates("D2", 1, 1, states) != 0) return 1;
              return Db_WriteStates("D1", 1, 2, states) == 0 ? 0 : 2;
            }),
            0);
  const std::vector<uint8_t> after = Snapshot("qn_D1");
  ASSERT_EQ(Differences(before, after), std::vector<size_t>{MODULE_STATUS_OFFSET});
  EXPECT_EQ(Status("D1", 1), 1u);
  EXPECT_EQ(Status("D1", 2), 0u);  // DI: its entry is not used
  EXPECT_EQ(ReadCode(*owner, kWait), NOTIFY_VALUES_WRITTEN);
  EXPECT_TRUE(nobody->Quiet(200));

  ASSERT_EQ(InChild([] {
              const uint32_t states[1] = {1};
              return Db_WriteStates("D1", 1, 1, states) == 0 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(Snapshot("qn_D1"), after);
  EXPECT_EQ(ReadCode(*owner, kWait), NOTIFY_VALUES_WRITTEN);
}

// A self-evaluating module judges the DO channel: state 1 raises the alarm of
// state High with the state as value 1.0, state 0 ends it with 0.0, both with
// the writer's names; each write lowers the update count it raised.
TEST_F(Writers, SelfEvaluatingModuleRaisesAndEndsTheDigitalAlarm) {
  auto alarms = StandinReceiver::BindAlarms();
  ASSERT_TRUE(alarms);
  struct Step {
    uint32_t state;
    AlarmKind kind;
    float value;
    uint32_t set, clear;  // bits of the channel's word afterwards
  } steps[] = {
      {1, ALARM_RAISED, 1.0f, 1u | STATUS_ALARM | STATUS_ALARM_HIGH | STATUS_ALARM_DUE, STATUS_BAD | STATUS_ANALOG},
      {0, ALARM_ENDED, 0.0f, 0, 1u | STATUS_ALARM | STATUS_ALARM_DUE | STATUS_BAD},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.state);
    ASSERT_EQ(InChild([&] { return Db_WriteStatesAs("M1", 1, 1, &s.state, "pc-7", "operator") == 0 ? 0 : 1; }), 0);
    AlarmMessage m{};
    ASSERT_TRUE(alarms->NextAlarm(&m, kWait));
    EXPECT_EQ(m.alarmBits & ALARM_BITS_KIND, static_cast<uint32_t>(s.kind));
    EXPECT_EQ(m.value, s.value);
    EXPECT_EQ(m.channel, 1);
    EXPECT_EQ(std::string(m.moduleCode, 2), "M1");
    EXPECT_STREQ(m.computer, "pc-7");
    EXPECT_STREQ(m.user, "operator");
    EXPECT_EQ(Status("M1", 1) & s.set, s.set);
    EXPECT_EQ(Status("M1", 1) & s.clear, 0u);
    EXPECT_EQ(Lock_Header(db_->Block("qn_M1"))->updateCount, 0);
  }
  EXPECT_TRUE(alarms->Quiet(200));
}

// The analog writer stores the value, a NaN too, and fills the extended
// record (quality 4, the value at byte 8), read back here from a raw dump of
// the block decoded with python3's struct.
TEST_F(Writers, AnalogValuesReachTheExtendedRecords) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ASSERT_EQ(InChild([nan] {
              const float values[2] = {2.5f, nan};
              return Db_WriteValues("M1", 2, 3, values) == 0 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(Value("M1", 2), 2.5f);
  EXPECT_TRUE(std::isnan(Value("M1", 3)));

  const uint32_t length = Shm_UserLength(db_->Block("qn_M1"));
  std::string command = "'" + testenv::BinPath("kandor-standin") + "' peek qn_M1 128 " + std::to_string(length) +
                        " | python3 -c '"
                        "import struct,sys,math\n"
                        "b=bytes.fromhex(sys.stdin.read().strip())\n"
                        "n=struct.unpack_from(\"<H\",b,4)[0]\n"
                        "for c in (1,2,3):\n"
                        "  at=20+8*n+264*(c-1)\n"
                        "  q=struct.unpack_from(\"<H\",b,at)[0]\n"
                        "  v=struct.unpack_from(\"<f\",b,at+8)[0]\n"
                        "  print(c,q,\"nan\" if math.isnan(v) else v)\n'";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ASSERT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(out, "1 0 0.0\n2 4 2.5\n3 4 nan\n");
}

// A module whose processor asks for extended records but whose block has no
// room for them gets the value alone: no byte beyond the values changes.
TEST_F(Writers, ExtendedRecordsOnlyWhereTheBlockHasRoom) {
  const std::vector<uint8_t> before = Snapshot("qn_P1");
  ASSERT_EQ(InChild([] {
              const float v[1] = {-3.0f};
              return Db_WriteValues("P1", 2, 2, v) == 0 ? 0 : 1;
            }),
            0);
  const size_t value = MODULE_STATUS_OFFSET + 4 * 2 + 4;
  std::vector<size_t> want;
  for (size_t i = value; i < value + 4; ++i)
    if (before[i] != Snapshot("qn_P1")[i]) want.push_back(i);
  EXPECT_EQ(Differences(before, Snapshot("qn_P1")), want);
  EXPECT_EQ(Value("P1", 2), -3.0f);
}

// Refused calls: -1, the blocks unchanged byte for byte (lock header
// included: no lock left held), the owner told nothing.
TEST_F(Writers, RefusalsWriteNothingAndHoldNoLock) {
  auto owner = StandinReceiver::BindLogger(kOwner);
  ASSERT_TRUE(owner);
  struct Case {
    const char* name;
    std::function<void()> setup;  // in this process, before the snapshot
    std::function<int()> call;
    uint32_t error;
  };
  const uint32_t one[2] = {1, 1};
  const float v[2] = {1.0f, 2.0f};
  Case cases[] = {
      {"first 0", [] {}, [&] { return Db_WriteStates("D1", 0, 1, one); }, platform::ERR_BAD_SLOT},
      {"last beyond the count", [] {}, [&] { return Db_WriteStates("D1", 8, 9, one); }, platform::ERR_BAD_SLOT},
      {"values, first 0", [] {}, [&] { return Db_WriteValues("O1", 0, 1, v); }, platform::ERR_BAD_SLOT},
      {"no such module", [] {}, [&] { return Db_WriteValues("ZZ", 1, 1, v); }, 0},
      {"4 value bytes", [&] { db_->Header("O1")->valueBytes = 4; }, [&] { return Db_WriteValues("O1", 1, 1, v); },
       platform::ERR_BAD_SLOT},
      {"counter, 4 value bytes", [&] { db_->Header("O1")->valueBytes = 4; },
       [&] { return Db_WriteCounterValues("O1", 1, 1, v); }, platform::ERR_BAD_SLOT},
      {"read, 4 value bytes", [&] { db_->Header("O1")->valueBytes = 4; },
       [&] {
         float out[1];
         return Db_ReadValues("O1", 1, 1, out);
       },
       platform::ERR_BAD_SLOT},
      {"counter, first above last", [] {}, [&] { return Db_WriteCounterValues("O1", 2, 1, v); },
       platform::ERR_BAD_SLOT},
      {"header overstates its channels", [&] { db_->Header("D1")->channelCount = 9; },
       [&] { return Db_WriteStates("D1", 1, 1, one); }, platform::ERR_BAD_SLOT},
      {"analog header overstates its channels", [&] { db_->Header("O1")->channelCount = 5; },
       [&] { return Db_WriteValuesAlways("O1", 1, 1, v); }, platform::ERR_BAD_SLOT},
      {"a batch is open", [] {},
       [&] {
         if (Alarm_BeginBatch(Db_GetModuleHeader("AL")) != 0) return 5;
         int rc = Db_WriteStatesAlways("M1", 1, 1, one);
         int e = errno;
         if (Alarm_BatchOpen() != 1 || Alarm_EndBatch() != 0) return 6;
         errno = e;
         return rc;
       },
       platform::ERR_BUSY},
  };
  const char* blocks[] = {"qn_D1", "qn_D1_conf", "qn_O1", "qn_O1_conf", "qn_M1", "qn_M1_conf", "qn_M1_event"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    std::vector<std::vector<uint8_t>> before;
    for (const char* b : blocks) before.push_back(Snapshot(b));
    EXPECT_EQ(InChild([&] {
                int rc = c.call();
                if (rc != -1) return 1;
                return errno == static_cast<int>(c.error) ? 0 : 2;
              }),
              0);
    for (size_t i = 0; i < std::size(blocks); ++i) EXPECT_EQ(Snapshot(blocks[i]), before[i]) << blocks[i];
    db_->Header("D1")->channelCount = 8;
    db_->Header("O1")->channelCount = 4;
    db_->Header("O1")->valueBytes = 8;
  }
  EXPECT_TRUE(owner->Quiet(200));
}

// A self-evaluating write while another module's batch is open is refused
// (170) and changes nothing, so that the open batch loses nothing: its event
// count reaches the logger at its own end, and the write succeeds after it.
// Replacing the open batch instead (what Alarm_BeginBatch does with a batch
// still open) drops that count without a notice, and the batch's owner can no
// longer end it: the logger never hears of the event.
TEST_F(Writers, AWriteInsideAnOpenBatchIsRefusedSoThatTheBatchLosesNothing) {
  auto logger = StandinReceiver::BindLogger(kLogger);
  ASSERT_TRUE(logger);
  const std::vector<uint8_t> m1 = Snapshot("qn_M1");
  const uint32_t sentinel = 777;
  ASSERT_EQ(InChild([&] {
              const uint32_t one = 1;
              if (Alarm_BeginBatch(Db_GetModuleHeader("B1")) != 0) return 1;
              if (Alarm_CountEventRaised(0) != 0) return 2;
              if (Db_WriteStatesAlways("M1", 1, 1, &one) != -1 || errno != static_cast<int>(platform::ERR_BUSY))
                return 3;
              if (Alarm_EndBatch() != 0) return 4;
              Proc_Send(kLogger, sentinel);
              // The same event, with the open batch replaced by a write's own.
              if (Alarm_BeginBatch(Db_GetModuleHeader("B1")) != 0) return 5;
              if (Alarm_CountEventRaised(0) != 0) return 6;
              if (Alarm_BeginBatch(Db_GetModuleHeader("M1")) != 0 || Alarm_EndBatch() != 0) return 7;
              if (Alarm_EndBatch() != -1) return 8;
              Proc_Send(kLogger, sentinel);
              return 0;
            }),
            0);
  EXPECT_EQ(Snapshot("qn_M1"), m1);
  EXPECT_EQ(ReadCode(*logger, kWait), 200001u);  // +1 event
  EXPECT_EQ(ReadCode(*logger, kWait), sentinel);
  EXPECT_EQ(ReadCode(*logger, kWait), sentinel) << "the replaced batch's event was never told";
  ASSERT_EQ(InChild([] {
              const uint32_t one = 1;
              return Db_WriteStatesAlways("M1", 1, 1, &one);
            }),
            0);
  EXPECT_EQ(Status("M1", 1) & 1u, 1u);
}

// The counter writer stores into a device's module without telling its
// owner; Db_ReadValues reads the range back.
TEST_F(Writers, CounterWriterStoresWithoutNotice) {
  auto owner = StandinReceiver::BindLogger(kOwner);
  ASSERT_TRUE(owner);
  ASSERT_EQ(InChild([] {
              const float v[1] = {41.0f};
              if (Db_WriteCounterValues("O1", 1, 1, v) != 0) return 1;
              float out[2] = {};
              if (Db_ReadValues("O1", 1, 2, out) != 0) return 2;
              return out[0] == 41.0f && out[1] == 0.0f ? 0 : 3;
            }),
            0);
  EXPECT_EQ(Value("O1", 1), 41.0f);
  EXPECT_EQ(Status("O1", 1), 0u);
  EXPECT_TRUE(owner->Quiet(200));
}

// A write to a self-evaluating module wakes another process blocked in
// Lock_WaitSlot; with notify-others on the writer's own slot is left alone,
// without it the writer's slot counts the signal too.
TEST_F(Writers, WritesWakeWaitersInOtherProcesses) {
  struct Case {
    bool others;
    uint16_t ownPending;
  } cases[] = {{false, 1}, {true, 0}};
  SharedBlock* block = db_->Block("qn_M1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.others);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    std::fflush(nullptr);
    pid_t waiter = fork();
    if (waiter == 0) {
      ::close(ready[0]);
      Proc_StartMailslot([](uint32_t) {});
      SharedBlock* b = Db_GetDataBlock("M1");
      if (b == nullptr || Lock_ClaimSlot(b, 1) < 0) _exit(1);
      char x = 'r';
      if (::write(ready[1], &x, 1) != 1) _exit(2);
      _exit(Lock_WaitSlot(b, 1) == 0 ? 0 : 3);
    }
    ::close(ready[1]);
    char x;
    ASSERT_EQ(::read(ready[0], &x, 1), 1);
    ::close(ready[0]);

    ASSERT_EQ(InChild([&] {
                SharedBlock* b = Db_GetDataBlock("M1");
                if (b == nullptr || Lock_ClaimSlot(b, 2) < 0) return 1;
                Db_SetStatesNotifyOthers(c.others ? 1 : 0);
                const uint32_t state = 1;
                if (Db_WriteStatesAlways("M1", 1, 1, &state) != 0) return 2;
                // The writer's own slot: the 32-bit table after the 16-bit one.
                WaiterSlot32 slot;
                std::memcpy(&slot, Base(b) + Lock_Header(b)->waiterOffset + 60 + 8, sizeof slot);
                return slot.pending == c.ownPending ? 0 : 3;
              }),
              0);
    bool woke = standin::WaitUntil(
        [&] {
          int status = 0;
          return ::waitpid(waiter, &status, WNOHANG) == waiter && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        },
        kWait);
    if (!woke) {
      ::kill(waiter, SIGKILL);
      ::waitpid(waiter, nullptr, 0);
    }
    EXPECT_TRUE(woke);
    Lock_ClaimSlot(block, 0);  // every slot free again for the next case
  }
}

TEST(Bits, MostSignificantBitFirst) {
  struct Case {
    int n;
    size_t byte;
    uint8_t mask;
  } cases[] = {{0, 0, 0x80}, {7, 0, 0x01}, {9, 1, 0x40}, {15, 1, 0x01}, {16, 2, 0x80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    uint8_t map[3] = {};
    Bits_Set(map, c.n);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(map[i], i == c.byte ? c.mask : 0);
    EXPECT_EQ(Bits_Test(map, c.n), 1);
    EXPECT_EQ(Bits_Test(map, c.n + 1), 0);
    std::memset(map, 0xFF, sizeof map);
    Bits_Clear(map, c.n);
    EXPECT_EQ(map[c.byte], static_cast<uint8_t>(~c.mask));
    EXPECT_EQ(Bits_Test(map, c.n), 0);
  }
  // Negative bit numbers do nothing.
  uint8_t map[2] = {0x00, 0xFF};
  Bits_Set(map, -1);
  Bits_Clear(map + 1, -8);
  EXPECT_EQ(map[0], 0x00);
  EXPECT_EQ(map[1], 0xFF);
  EXPECT_EQ(Bits_Test(map + 1, -1), 0);
}

}  // namespace

namespace {

// The stand-in command holding a database shows what reaches a device's
// preset owner; poke writes bytes that peek reads back.
TEST(StandinCommand, HoldShowsTheOwnersCodesAndPokeWrites) {
  testenv::Isolated env;
  const std::string desc = env.dir() + "/db.txt";
  FILE* f = std::fopen(desc.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("device type=TAMUX print=\"Out unit\" number=1 dir=DEV1 do=D1 pid=424260\n"
             "module code=D1 channels=8\n"
             "channel module=D1 index=0 type=do tag=DO1 state=1\n",
             f);
  std::fclose(f);
  const std::string standin = testenv::BinPath("kandor-standin");
  auto holder = standin::Child::Spawn(standin, {"kandor-standin", "hold", desc});
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->WaitForOutput("end\n", 10000)) << holder->Output();

  auto run = [&](const std::vector<std::string>& argv) {
    auto c = standin::Child::Spawn(standin, argv);
    int status = -1;
    if (!c || !c->Wait(10000, &status)) return std::string("did not run");
    return std::to_string(status) + ":" + c->Output();
  };
  EXPECT_EQ(run({"kandor-standin", "peek", "qn_D1", "148", "4"}), "0:01000000\n");  // the preset state
  EXPECT_EQ(run({"kandor-standin", "poke", "qn_D1", "152", "a1b2"}), "0:");
  EXPECT_EQ(run({"kandor-standin", "peek", "qn_D1", "152", "2"}), "0:a1b2\n");
  EXPECT_EQ(run({"kandor-standin", "poke", "qn_D1", "99999", "00"}).substr(0, 2), "1:");

  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    const uint32_t state = 0;
    _exit(Db_WriteStates("D1", 1, 1, &state) == 0 ? 0 : 1);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(holder->WaitForOutput("peer| owner 424260: code 305 (values written)", kWait)) << holder->Output();
  holder->WriteInput("", true);
  ASSERT_TRUE(holder->Wait(10000, &status));
  EXPECT_EQ(status, 0);
}

}  // namespace
