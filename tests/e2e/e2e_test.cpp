// tamux_sc end to end: real scans of the simulated instrument through the
// scanner process, published into the stand-in's database, with the alarm
// processor's messages, the device record's fields, the stop, and the loss
// and return of the instrument.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "chandev.h"
#include "e2e_support.h"
#include "runtime/alarm.h"
#include "runtime/chanrec.h"
#include "runtime/timestamp.h"

namespace {

using e2e::ScannerRun;

// A reference junction (RTD, degrees C) on 101, a type K thermocouple on 102
// compensated in software against it, DC volts with a warning at 4 and an
// alarm at 5 (held down to 4.8) on 103, and a fourth channel left
// unconfigured.
constexpr char kModule[] =
    "processor name=ALARM module=AL enabled=1\n"
    "processor name=DERIVED module=DV enabled=1\n"
    "module code=A1 channels=4\n"
    "module code=AL channels=4\n"
    "module code=DV channels=4\n"
    "channel module=A1 index=0 tag=TJ100 id=101 func=\"TEMP RTD\" rtdtype=85 unit=C\n"
    "channel module=A1 index=1 tag=TT101 id=102 func=\"TEMP TC K\" rjt=EXT ref=A1:1 nplc=1\n"
    "channel module=A1 index=2 tag=PT102 id=103 func=VOLT:DC range=10 nplc=1 hiwarn=4 hialarm=5 hidb=4.8 "
    "hiprio=200 hitext=\"Supply high\"\n";

uint32_t Kind(const AlarmMessage& m) { return m.alarmBits & ALARM_BITS_KIND; }

// Readings as the instrument gives them, the device record and module while
// the scanner runs, the alarm processor's messages as a value crosses its
// limits, and the state left after code 31.
TEST_F(ScannerRun, ScansPublishValuesStatusWordsAndAlarms) {
  StartSimulator();
  ASSERT_NO_FATAL_FAILURE(MakeDatabase(kModule));
  // 25 C at the reference junction and 3.096 mV of a type K couple: 100 C.
  ASSERT_TRUE(sim_.SetValue(101, 25.0));
  ASSERT_TRUE(sim_.SetValue(102, 0.003096));
  ASSERT_TRUE(sim_.SetValue(103, 2.5));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  EXPECT_EQ(record_->ownerPid, child_->pid());
  EXPECT_EQ(record_->running, 1);
  EXPECT_EQ(record_->started, 1);
  // The next scan time lies on the interval's grid of whole seconds.
  EXPECT_EQ(record_->nextScanTime.ms, 0);

  // The instrument was set up: the thermocouple as DC volts on 0.1 V, one
  // contiguous scan list, started; the shared record shows what it runs with.
  std::vector<std::string> log = sim_.Log();
  auto has = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) != log.end(); };
  EXPECT_TRUE(has("CONF:VOLT:DC .1,DEF,(@102)")) << ::testing::PrintToString(log);
  EXPECT_TRUE(has("INP:IMP:AUTO OFF,(@102)"));
  EXPECT_TRUE(has("ROUT:SCAN (@101:103)"));
  EXPECT_TRUE(has("INIT"));
  EXPECT_EQ(sim_.State()["scan_list"], "101,102,103");
  const auto* records = reinterpret_cast<const ChannelRecord*>(db_->ChannelRecords("A1"));
  EXPECT_EQ(ChanDev_Get(&records[1]).RANGE(), 1u);
  EXPECT_EQ(ChanDev_Get(&records[1]).DCI_REST(), 0u);
  DrainAlarms();

  // A scan with readings, each reply delayed so that the duration shows.
  ASSERT_TRUE(sim_.SlowReplies(40));
  ASSERT_TRUE(Scan([&] { return Value(2) == 2.5f && !Status_IsBad(Status(2)); })) << child_->Output();
  EXPECT_EQ(Value(0), 25.0f);
  EXPECT_NEAR(Value(1), 100.0f, 0.05f);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Status(i), STATUS_ANALOG) << i << " " << standin::DescribeStatus(Status(i));
  EXPECT_TRUE(Status_IsBad(Status(3))) << "an unconfigured channel is disabled";
  EXPECT_EQ(Header()->lastError, 0);
  EXPECT_GE(Header()->scanDurationMs, 40u);
  EXPECT_LT(Header()->scanDurationMs, 5000u);
  EXPECT_EQ(record_->scanDurationMs, Header()->scanDurationMs);
  EXPECT_EQ(record_->busy, 0);
  ASSERT_TRUE(sim_.SlowReplies(0));
  EXPECT_TRUE(alarms_->Quiet(200)) << "nothing changed state";

  // 4.5 V: a high warning. 5.6 V: the high alarm. 4.9 V: held by the
  // deadband level, no message. 2.5 V: both end.
  ASSERT_TRUE(sim_.SetValue(103, 4.5));
  ASSERT_TRUE(Scan([&] { return Value(2) == 4.5f; }));
  AlarmMessage m = NextAlarm();
  EXPECT_EQ(Kind(m), WARNING_RAISED);
  EXPECT_EQ(std::string(m.moduleCode, 2), "A1");
  EXPECT_EQ(m.channel, 3);
  EXPECT_NE(m.alarmBits & ALARM_BITS_HIGH, 0u);
  EXPECT_EQ(m.value, 4.5f);
  EXPECT_EQ(Status(2) & (STATUS_WARNING | STATUS_WARNING_HIGH | STATUS_ALARM), STATUS_WARNING | STATUS_WARNING_HIGH);

  ASSERT_TRUE(sim_.SetValue(103, 5.6));
  ASSERT_TRUE(Scan([&] { return Value(2) == 5.6f; }));
  m = NextAlarm();
  EXPECT_EQ(Kind(m), ALARM_RAISED) << Standin_DescribeAlarm(m);
  EXPECT_EQ(m.channel, 3);
  EXPECT_EQ((m.alarmBits >> ALARM_BITS_PRIORITY_SHIFT) & 0xFF, 200u);
  EXPECT_NE(m.alarmBits & ALARM_BITS_HIGH, 0u);
  EXPECT_EQ(m.value, 5.6f);
  EXPECT_EQ(Status(2) & (STATUS_ALARM | STATUS_ALARM_HIGH), STATUS_ALARM | STATUS_ALARM_HIGH);

  ASSERT_TRUE(sim_.SetValue(103, 4.9));
  ASSERT_TRUE(Scan([&] { return Value(2) == 4.9f; }));
  EXPECT_TRUE(alarms_->Quiet(300));
  EXPECT_NE(Status(2) & STATUS_ALARM, 0u);

  ASSERT_TRUE(sim_.SetValue(103, 2.5));
  ASSERT_TRUE(Scan([&] { return Value(2) == 2.5f; }));
  std::vector<uint32_t> kinds;
  for (int k = 0; k < 2; ++k) kinds.push_back(Kind(NextAlarm()));
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<uint32_t>{ALARM_ENDED, WARNING_ENDED}));
  EXPECT_EQ(Status(2) & (STATUS_ALARM | STATUS_WARNING), 0u);

  // Stop: exit 0, every value bad, the instrument's scan aborted.
  StopScanner();
  EXPECT_EQ(record_->running, 0);
  EXPECT_EQ(record_->ownerPid, 0);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Status_IsBad(Status(i))) << i;
  EXPECT_EQ(Value(2), 2.5f) << "marking bad keeps the last value";
  EXPECT_EQ(sim_.Log().back(), "ABORT");
  EXPECT_EQ(sim_.State()["initiated"], "0");
}

// One channel, so that each initialisation of the instrument is short of
// commands (it still waits for the first readings).
constexpr char kOneChannel[] =
    "module code=A1 channels=2\n"
    "channel module=A1 index=0 tag=PT101 id=101 func=VOLT:DC range=10\n";

// The instrument is switched off and on again (its connection drops and it
// forgets its set-up) between two scans: the scan fails, the scanner reports
// it, marks the values bad with the failure, sets the instrument up again
// and scans on.
TEST_F(ScannerRun, InstrumentPowerCycledMidRunIsSetUpAgain) {
  StartSimulator();
  ASSERT_NO_FATAL_FAILURE(MakeDatabase(kOneChannel));
  ASSERT_TRUE(sim_.SetValue(101, 1.25));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  ASSERT_TRUE(Scan([&] { return Value(0) == 1.25f && !Status_IsBad(Status(0)); })) << child_->Output();

  ASSERT_TRUE(sim_.PowerCycle());
  ASSERT_TRUE(sim_.DropConnections());
  ASSERT_TRUE(sim_.ClearLog());
  ASSERT_TRUE(RequestScan());
  ASSERT_TRUE(child_->WaitForOutput("CAN'T SCAN DEVICE -", 15000)) << child_->Output();
  ASSERT_TRUE(standin::WaitUntil([&] { return Status_IsBad(Status(0)) && Header()->lastError != 0; }, 10000))
      << child_->Output();
  EXPECT_EQ(record_->scanDurationMs, 0u);
  // The set-up again, and the values back once it has scanned.
  ASSERT_TRUE(WaitUp()) << child_->Output();
  std::vector<std::string> log = sim_.Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "ROUT:SCAN (@101)"), log.end()) << ::testing::PrintToString(log);
  EXPECT_NE(std::find(log.begin(), log.end(), "INIT"), log.end());
  ASSERT_TRUE(sim_.SetValue(101, 2.5));
  ASSERT_TRUE(Scan([&] { return Value(0) == 2.5f && !Status_IsBad(Status(0)); })) << child_->Output();
  EXPECT_EQ(Header()->lastError, 0);
  StopScanner();
}

// The instrument stops answering: the scan times out and the scanner keeps
// trying to set it up again, about once per attempt, with the values bad and
// busy set; once it answers again the text is cleared and the scans go on.
TEST_F(ScannerRun, SilentInstrumentIsRetriedUntilItAnswers) {
  StartSimulator();
  ASSERT_NO_FATAL_FAILURE(MakeDatabase(kOneChannel));
  ASSERT_TRUE(sim_.SetValue(101, 1.25));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  ASSERT_TRUE(Scan([&] { return Value(0) == 1.25f; })) << child_->Output();

  ASSERT_TRUE(sim_.Silence(true));
  ASSERT_TRUE(RequestScan());
  ASSERT_TRUE(child_->WaitForOutput("CAN'T SCAN DEVICE -", 15000)) << child_->Output();
  ASSERT_TRUE(child_->WaitForOutput("CAN'T INITIALISE DEVICE -", 30000)) << child_->Output();
  EXPECT_TRUE(Status_IsBad(Status(0)));
  EXPECT_NE(Header()->lastError, 0);
  EXPECT_EQ(record_->busy, 1);

  ASSERT_TRUE(sim_.Silence(false));
  // The text is traced once per change: the start-up's clear of an empty
  // text shows nothing, the clear after the silence does.
  ASSERT_TRUE(child_->WaitForOutput("SYSER Test unit: cleared", 40000)) << child_->Output();
  ASSERT_TRUE(WaitUp()) << child_->Output();
  ASSERT_TRUE(sim_.SetValue(101, 3.75));
  ASSERT_TRUE(Scan([&] { return Value(0) == 3.75f && !Status_IsBad(Status(0)); })) << child_->Output();
  StopScanner();
}

// Code 31 while the instrument cannot be reached at all ends the retries,
// which come about once a second with the values bad: exit 0.
TEST_F(ScannerRun, StopWhileTheInstrumentIsUnreachable) {
  StartSimulator();
  ASSERT_NO_FATAL_FAILURE(MakeDatabase(kOneChannel));
  sim_.Stop();  // nothing listens on its port any more
  child_ = standin::StartScanner(testenv::BinPath("tamux_sc"), 1);
  ASSERT_TRUE(child_);
  ASSERT_TRUE(child_->WaitForOutput("CAN'T INITIALISE DEVICE -", 10000)) << child_->Output();
  // From the second attempt on the module tells why its values are bad (the
  // same text again is not traced a second time).
  ModuleHeader* h = Header();
  EXPECT_TRUE(standin::WaitUntil([h] { return h->lastError != 0; }, 10000));
  EXPECT_EQ(record_->busy, 1);
  EXPECT_EQ(record_->started, 1);
  EXPECT_TRUE(Status_IsBad(Status(0)));
  StopScanner();
  EXPECT_EQ(record_->running, 0);
}

}  // namespace
