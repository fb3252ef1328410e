// System-error reporting against an error table and a SYSER processor made
// by the server stand-in. Each reporting process is a child of the test (its
// own pid and caches); the test reads the table, the SYSER module and what
// the alarm processor receives.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/chanrec.h"
#include "runtime/lock.h"
#include "runtime/shm.h"
#include "runtime/syser.h"
#include "testenv.h"
#include "tools/server_standin/standin.h"
#include "tools/server_standin/standin_receivers.h"

namespace {

constexpr int kWait = 5000;

// The SYSER module SY (self-evaluating): an analog record that carries the
// device's name (never to be written), the device's DO channel with an alarm
// on state High, and another unit's channel that is on already.
const std::string kSyser = R"(processor name=ALARM print="Alarm" module=AL enabled=1
processor name=SYSER print="System errors" module=SY eval=0
module code=AL channels=1
module code=SY channels=4
channel module=SY index=0 type=ai tag=SYS0 desc="Test unit"
channel module=SY index=1 type=do tag=SYS1 desc="test UNIT" alarm=1 alarmprio=9
channel module=SY index=2 type=do tag=SYS2 desc="Other unit" state=1 hightext="OTHER UNIT DOWN"
)";

uint8_t* Base(SharedBlock* b) { return reinterpret_cast<uint8_t*>(b); }

class Syser : public ::testing::Test {
 protected:
  void Make(const std::string& text) {
    standin::Description d;
    std::string error;
    ASSERT_TRUE(standin::ParseDescription(text, d, error)) << error;
    db_ = standin::Database::Create(d, error);
    ASSERT_TRUE(db_) << error;
    alarms_ = StandinReceiver::BindAlarms();
    ASSERT_TRUE(alarms_);
  }

  std::vector<uint8_t> Snapshot(const std::string& name) {
    SharedBlock* b = db_->Block(name);
    return std::vector<uint8_t>(Base(b), Base(b) + Shm_MappedLength(b));
  }
  std::vector<std::vector<uint8_t>> SnapshotAll() {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& name : db_->blockNames()) out.push_back(Snapshot(name));
    return out;
  }

  static int InChild(const std::function<int()>& fn) { return testenv::InChild(fn); }

  // Record i of the 386-byte records (after the N older ones).
  const SyserRecord* Record(int i) {
    SharedBlock* b = db_->Block("qn_errors");
    int32_t n = db_->description().errorRecords;
    return reinterpret_cast<const SyserRecord*>(Base(b) + 132 + 57 * n + 386 * i);
  }
  const ChannelRecord* Channel(int j) {
    return reinterpret_cast<const ChannelRecord*>(db_->ChannelRecords("SY")) + j;
  }
  static std::string Text(const char* field, size_t width) { return std::string(field, ::strnlen(field, width)); }

  // The pending signals of waiter slot s of a block (32-bit table).
  uint16_t Pending(const std::string& block, int s) {
    SharedBlock* b = db_->Block(block);
    WaiterSlot32 slot;
    std::memcpy(&slot, Base(b) + Lock_Header(b)->waiterOffset + 60 + 8 * (s - 1), sizeof slot);
    return slot.pending;
  }

  testenv::Isolated env_;
  std::unique_ptr<standin::Database> db_;
  std::unique_ptr<StandinReceiver> alarms_;
};

// Registering takes the first free record; registering again with the same
// kind and name (in another case) finds the same record and empties it
// (without a SYSER processor: no channel gives it a text back).
TEST_F(Syser, RegisteringTwiceFindsTheSameRecord) {
  ASSERT_NO_FATAL_FAILURE(Make("errors 3\nerror index=0 kind=2 name=Someone message=\"DOWN\"\n"));
  ASSERT_EQ(InChild([] {
              Syser_Register(2, "Test unit");
              Syser_SetError("CAN'T SCAN DEVICE -%04d", 5);
              return 0;
            }),
            0);
  EXPECT_EQ(Record(1)->kind, 2);
  EXPECT_EQ(Text(Record(1)->name, 130), "Test unit");
  EXPECT_EQ(Text(Record(1)->message, 255), "CAN'T SCAN DEVICE -0005");
  ASSERT_EQ(InChild([] {
              Syser_Register(2, "TEST UNIT");
              return 0;
            }),
            0);
  EXPECT_EQ(Text(Record(1)->name, 130), "TEST UNIT");
  EXPECT_EQ(Text(Record(1)->message, 255), "");
  EXPECT_EQ(Text(Record(0)->message, 255), "DOWN");  // another process's record stays
  EXPECT_EQ(Text(Record(2)->name, 130), "");
}

// Setting an error fills the record, signals the table's waiters, shows the
// text on the DO channel (never on the analog record of the same name) and
// switches it on, which the self-evaluating module judges into an alarm. The
// same text again writes and signals nothing; the error number is kept.
TEST_F(Syser, SetErrorShowsTheTextOnTheRecordAndTheChannel) {
  ASSERT_NO_FATAL_FAILURE(Make("errors 2\n" + kSyser));
  ASSERT_GE(Lock_ClaimSlot(db_->Block("qn_errors"), 3), 0);
  const ChannelRecord analogBefore = *Channel(0);
  ASSERT_EQ(InChild([] {
              Syser_Register(2, "Test unit");
              errno = 1234;
              Syser_SetError("CAN'T SCAN DEVICE -%04d", 31);
              return errno == 1234 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(Text(Record(0)->message, 255), "CAN'T SCAN DEVICE -0031");
  EXPECT_EQ(Pending("qn_errors", 3), 1);
  EXPECT_EQ(Text(Channel(1)->digital.HighStateText, 32), "CAN'T SCAN DEVICE -0031");
  EXPECT_EQ(Text(Channel(1)->digital.AlarmText, 32), "CAN'T SCAN DEVICE -0031");
  EXPECT_EQ(std::memcmp(Channel(0), &analogBefore, sizeof analogBefore), 0);
  EXPECT_EQ(db_->Status("SY")[1] & 1u, 1u);
  EXPECT_NE(db_->Header("SY")->configTime.seconds, 0);
  AlarmMessage m{};
  ASSERT_TRUE(alarms_->NextAlarm(&m, kWait));
  EXPECT_EQ(m.alarmBits & ALARM_BITS_KIND, static_cast<uint32_t>(ALARM_RAISED));
  EXPECT_EQ(m.channel, 2);
  EXPECT_EQ(m.value, 1.0f);

  // The next process finds the channel on: its record shows the text, and
  // the same text (in another case) writes and signals nothing.
  ASSERT_EQ(InChild([this] {
              Syser_Register(2, "Test unit");
              Syser_SetError("CAN'T SCAN DEVICE -%04d", 31);
              auto before = SnapshotAll();
              Syser_SetError("can't scan device -%04d", 31);
              return SnapshotAll() == before ? 0 : 1;
            }),
            0);
  EXPECT_EQ(Text(Record(0)->message, 255), "CAN'T SCAN DEVICE -0031");
  EXPECT_TRUE(alarms_->Quiet(200));
}

// Long texts: the record keeps 80 characters, the channel's texts 32 without
// a terminator; a text passed as an argument is never read as a format. An
// empty text clears the error and switches the channel off, its texts stay.
TEST_F(Syser, LongTextsAndClearing) {
  ASSERT_NO_FATAL_FAILURE(Make("errors 1\n" + kSyser));
  const std::string text = "100% of " + std::string(120, 'x');
  ASSERT_EQ(InChild([&] {
              Syser_Register(2, "Test unit");
              Syser_SetError("%s", text.c_str());
              return 0;
            }),
            0);
  EXPECT_EQ(Text(Record(0)->message, 255), text.substr(0, 80));
  EXPECT_EQ(std::string(Channel(1)->digital.HighStateText, 32), text.substr(0, 32));
  EXPECT_EQ(std::string(Channel(1)->digital.AlarmText, 32), text.substr(0, 32));
  EXPECT_EQ(Channel(1)->digital.AlarmPriority, 9);  // the fields around the texts stay
  AlarmMessage m{};
  ASSERT_TRUE(alarms_->NextAlarm(&m, kWait));

  ASSERT_EQ(InChild([&] {
              Syser_Register(2, "Test unit");
              Syser_SetError("%s", "CAN'T GET MEMORY -0008");
              Syser_SetError("%s", "");
              return 0;
            }),
            0);
  EXPECT_EQ(Text(Record(0)->message, 255), "");
  EXPECT_EQ(db_->Status("SY")[1] & 1u, 0u);
  EXPECT_EQ(Text(Channel(1)->digital.HighStateText, 32), "CAN'T GET MEMORY -0008");
}

// Clearing an empty message does nothing, not even a channel write.
TEST_F(Syser, ClearingNothingWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(Make("errors 1\n" + kSyser));
  ASSERT_EQ(InChild([this] {
              Syser_Register(2, "Test unit");
              auto before = SnapshotAll();
              Syser_ClearError();
              return SnapshotAll() == before ? 0 : 1;
            }),
            0);
  EXPECT_TRUE(alarms_->Quiet(200));
}

// A channel that is on at registration gives the record its high-state text.
TEST_F(Syser, ChannelOnAtRegistrationShowsItsText) {
  ASSERT_NO_FATAL_FAILURE(Make("errors 1\n" + kSyser));
  ASSERT_EQ(InChild([] {
              Syser_Register(2, "Other unit");
              return 0;
            }),
            0);
  EXPECT_EQ(Text(Record(0)->message, 255), "OTHER UNIT DOWN");
}

// A table whose every record belongs to another process: nothing is written
// anywhere, neither the table nor the SYSER module.
TEST_F(Syser, FullTableLeavesEveryBlockUnchanged) {
  ASSERT_NO_FATAL_FAILURE(
      Make("errors 2\nerror index=0 kind=2 name=Someone\nerror index=1 kind=4 name=\"Test unit\"\n" + kSyser));
  const auto before = SnapshotAll();
  ASSERT_EQ(InChild([] {
              Syser_Register(2, "Test unit");
              Syser_SetError("CAN'T SCAN DEVICE -%04d", 31);
              Syser_ClearError();
              return 0;
            }),
            0);
  EXPECT_EQ(SnapshotAll(), before);
  EXPECT_TRUE(alarms_->Quiet(200));
}

// The older format, with and without the count in the user length: the last
// free record that lies wholly inside the user data is taken, the name cut
// to 24 and the message to 30 characters, and the last byte of each is never
// written; the channel is the one described by the process's own name.
TEST_F(Syser, OlderFormatTables) {
  struct Case {
    const char* format;
    int taken;  // the record registration takes
  } cases[] = {{"format=old", 1}, {"format=old-nocount", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    testenv::Isolated env;
    ASSERT_NO_FATAL_FAILURE(Make(std::string("errors 2 ") + c.format + "\n" + kSyser +
                                 "channel module=SY index=3 type=do desc=\"A scanner with a long name\"\n"));
    SharedBlock* table = db_->Block("qn_errors");
    uint8_t* records = Base(table) + 132;
    // Marks in the bytes that must stay: the last byte of name and message.
    for (int i = 0; i < 2; ++i) records[57 * i + 25] = records[57 * i + 56] = 0xEE;
    const std::vector<uint8_t> other(records + 57 * (1 - c.taken), records + 57 * (2 - c.taken));
    ASSERT_EQ(InChild([] {
                Syser_Register(2, "A scanner with a long name");
                Syser_SetError("CAN'T INITIALISE DEVICE -%04d and more text", 1460);
                return 0;
              }),
              0);
    const auto* r = reinterpret_cast<const SyserRecordOld*>(records + 57 * c.taken);
    EXPECT_EQ(r->kind, 2);
    EXPECT_EQ(std::string(r->name, 24), "A scanner with a long na");
    EXPECT_EQ(std::string(r->message, 30), "CAN'T INITIALISE DEVICE -1460 ");
    EXPECT_EQ(static_cast<uint8_t>(r->name[24]), 0xEE);
    EXPECT_EQ(static_cast<uint8_t>(r->message[30]), 0xEE);
    EXPECT_EQ(std::vector<uint8_t>(records + 57 * (1 - c.taken), records + 57 * (2 - c.taken)), other);
    EXPECT_EQ(db_->Status("SY")[3] & 1u, 1u);
    EXPECT_EQ(Text(Channel(3)->digital.HighStateText, 32), "CAN'T INITIALISE DEVICE -1460 an");
    AlarmMessage m{};
    EXPECT_FALSE(alarms_->NextAlarm(&m, 300));  // no alarm configured on that channel
    alarms_.reset();
    db_.reset();
  }
}

}  // namespace
