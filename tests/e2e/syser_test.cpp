// The scanner's system errors end to end: its record in "qn_errors", read as
// the server would (a raw dump from kandor-standin peek, decoded with
// python3), and its channel in the SYSER processor's module, judged into an
// alarm at the alarm processor, while the simulated instrument goes silent
// and comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "runtime/chanrec.h"
#include "runtime/lock.h"
#include "runtime/syser.h"

namespace {

using e2e::ScannerRun;

const char* const kRest = R"(errors 4
processor name=ALARM print="Alarm" module=AL enabled=1
processor name=SYSER print="System errors" module=SY eval=0
module code=AL channels=1
module code=SY channels=2
channel module=SY index=0 type=do tag=SYS1 desc="Other unit"
channel module=SY index=1 type=do tag=SYS2 desc="Test unit" alarm=1 alarmprio=40 hightext=ERROR lowtext=OK
module code=A1 channels=2
channel module=A1 index=0 tag=PT101 id=101 func=VOLT:DC range=10
)";

// Record `index` of the 386-byte records as "kind|name|message", decoded by
// python3 from the stand-in's dump of the whole table.
std::string DumpRecord(SharedBlock* table, int index) {
  const uint32_t length = Shm_UserLength(table);
  std::string command = "'" + testenv::BinPath("kandor-standin") + "' peek qn_errors 128 " + std::to_string(length) +
                        " | python3 -c '"
                        "import struct,sys\n"
                        "b=bytes.fromhex(sys.stdin.read().strip())\n"
                        "n=(len(b)-4)//443\n"
                        "at=4+57*n+386*" + std::to_string(index) + "\n"
                        "kind,name,message=struct.unpack_from(\"<B130s255s\",b,at)\n"
                        "cut=lambda t: t.split(b\"\\0\")[0].decode()\n"
                        "print(\"%d|%s|%s\" % (kind,cut(name),cut(message)))\n'";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (::pclose(p) != 0) return "dump failed: " + out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class SyserRun : public ScannerRun {
 protected:
  SharedBlock* Table() { return db_->Block("qn_errors"); }
  const SyserRecord* Record(int i) {
    return reinterpret_cast<const SyserRecord*>(reinterpret_cast<uint8_t*>(Table()) + 132 + 57 * 4 + 386 * i);
  }
  std::string Message(int i) { return std::string(Record(i)->message, ::strnlen(Record(i)->message, 255)); }
  uint32_t SyserStatus() { return db_->Status("SY")[1]; }
  // Pending signals of waiter slot s of the error table (32-bit table).
  uint16_t Pending(int s) {
    auto* base = reinterpret_cast<uint8_t*>(Table());
    WaiterSlot32 slot;
    std::memcpy(&slot, base + Lock_Header(Table())->waiterOffset + 60 + 8 * (s - 1), sizeof slot);
    return slot.pending;
  }
};

TEST_F(SyserRun, ErrorRecordAndChannelFollowTheInstrument) {
  StartSimulator();
  ASSERT_NO_FATAL_FAILURE(MakeDatabase(kRest));
  ASSERT_TRUE(sim_.SetValue(101, 1.25));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  EXPECT_EQ(DumpRecord(Table(), 0), "2|Test unit|");
  ASSERT_TRUE(Scan([&] { return Value(0) == 1.25f; })) << child_->Output();
  DrainAlarms();
  // A waiter of the table: this process's slot counts the signals.
  ASSERT_GE(Lock_ClaimSlot(Table(), 3), 0);

  ASSERT_TRUE(sim_.Silence(true));
  ASSERT_TRUE(RequestScan());
  ASSERT_TRUE(standin::WaitUntil([&] { return Message(0).rfind("CAN'T SCAN DEVICE -", 0) == 0; }, 20000))
      << child_->Output();
  ASSERT_TRUE(standin::WaitUntil([&] { return (SyserStatus() & 1u) != 0; }, 10000));
  EXPECT_GE(Pending(3), 1);
  AlarmMessage m = NextAlarm();
  EXPECT_EQ(m.alarmBits & ALARM_BITS_KIND, static_cast<uint32_t>(ALARM_RAISED));
  EXPECT_EQ(std::string(m.moduleCode, 2), "SY");
  EXPECT_EQ(m.channel, 2);
  EXPECT_EQ(m.value, 1.0f);
  const ChannelRecord* rec = reinterpret_cast<const ChannelRecord*>(db_->ChannelRecords("SY")) + 1;
  EXPECT_EQ(std::string(rec->digital.HighStateText, 19), "CAN'T SCAN DEVICE -");
  // The console line may still be on its way through the output pipe.
  EXPECT_TRUE(child_->WaitForOutput("SYSER Test unit: CAN'T SCAN DEVICE -", 10000)) << child_->Output();

  // The retries of the initialisation report one text: shown and signalled
  // once, then further attempts (each starts with an ABORT) write and signal
  // nothing.
  ASSERT_TRUE(standin::WaitUntil([&] { return Message(0).rfind("CAN'T INITIALISE DEVICE -", 0) == 0; }, 30000))
      << child_->Output();
  const std::string shown = Message(0);
  const uint16_t signals = Pending(3);
  ASSERT_TRUE(sim_.ClearLog());
  ASSERT_TRUE(standin::WaitUntil(
      [&] {
        auto log = sim_.Log();
        return std::count(log.begin(), log.end(), "ABORT") >= 2;
      },
      30000))
      << child_->Output();
  EXPECT_EQ(Message(0), shown);
  EXPECT_EQ(Pending(3), signals);
  EXPECT_EQ(standin::CountOf(child_->Output(), "SYSER Test unit: CAN'T INITIALISE DEVICE -"), 1) << child_->Output();

  ASSERT_TRUE(sim_.Silence(false));
  ASSERT_TRUE(standin::WaitUntil([&] { return Message(0).empty(); }, 40000)) << child_->Output();
  ASSERT_TRUE(standin::WaitUntil([&] { return (SyserStatus() & 1u) == 0; }, 10000));
  m = NextAlarm();
  EXPECT_EQ(m.alarmBits & ALARM_BITS_KIND, static_cast<uint32_t>(ALARM_ENDED));
  EXPECT_EQ(m.channel, 2);
  EXPECT_EQ(m.value, 0.0f);
  EXPECT_EQ(DumpRecord(Table(), 0), "2|Test unit|");
  ASSERT_TRUE(WaitUp()) << child_->Output();
  StopScanner();
  // The record stays, with the message as last written.
  EXPECT_EQ(DumpRecord(Table(), 0), "2|Test unit|");
}

// A table whose records all belong to other processes: the scanner's failure
// is traced on standard error and no block of the table or of the SYSER
// module changes.
TEST_F(SyserRun, FullTableLeavesEveryBlockUnchanged) {
  StartSimulator();
  std::string rest = kRest;
  rest.replace(0, rest.find('\n'), "errors 1\nerror index=0 kind=2 name=\"Other unit\" message=\"DOWN\"");
  ASSERT_NO_FATAL_FAILURE(MakeDatabase(rest));
  const char* names[] = {"qn_errors", "qn_SY", "qn_SY_conf", "qn_SY_event"};
  std::vector<std::vector<uint8_t>> before;
  for (const char* name : names) {
    auto* b = reinterpret_cast<uint8_t*>(db_->Block(name));
    before.emplace_back(b, b + Shm_MappedLength(db_->Block(name)));
  }
  sim_.Stop();  // nothing answers: the initialisation fails
  child_ = standin::StartScanner(testenv::BinPath("tamux_sc"), 1);
  ASSERT_TRUE(child_);
  ASSERT_TRUE(child_->WaitForOutput("SYSER Test unit: CAN'T INITIALISE DEVICE -", 15000)) << child_->Output();
  StopScanner();
  for (size_t i = 0; i < std::size(names); ++i) {
    auto* b = reinterpret_cast<uint8_t*>(db_->Block(names[i]));
    EXPECT_EQ(std::vector<uint8_t>(b, b + Shm_MappedLength(db_->Block(names[i]))), before[i]) << names[i];
  }
}

}  // namespace
