// A module of 120 channels that all cross their alarm limit in one scan: the
// scanner writes 120 alarm messages back to back, and the alarm processor's
// mailslot receives every one, when they are raised and when they end, run
// after run.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "runtime/alarm.h"

namespace {

using e2e::ScannerRun;

constexpr int kChannels = 120;

// Instrument channel of module channel i: the 36 voltage channels of the
// simulated instrument's cards (101-120 on the 20-channel card in slot 1,
// 201-216 on the 16-channel card in slot 2), each read by several channels.
int InstrumentChannel(int i) {
  const int n = i % 36;
  return n < 20 ? 101 + n : 201 + (n - 20);
}

std::string Description() {
  std::string d =
      "processor name=ALARM module=AL enabled=1\n"
      "module code=AL channels=4\n"
      "module code=A1 channels=" + std::to_string(kChannels) + "\n";
  for (int i = 0; i < kChannels; ++i)
    d += "channel module=A1 index=" + std::to_string(i) + " id=" + std::to_string(InstrumentChannel(i)) +
         " func=VOLT:DC range=10 hialarm=5 hiprio=200\n";
  return d;
}

class AlarmBurst : public ScannerRun {
 protected:
  bool SetAll(double v) {
    for (int i = 0; i < kChannels; ++i)
      if (!sim_.SetValue(InstrumentChannel(i), v)) return false;
    return true;
  }
  bool AllRead(float v) const {
    for (int i = 0; i < kChannels; ++i)
      if (Value(i) != v) return false;
    return true;
  }
  // Takes the messages of one scan: `kind` for every channel, each once.
  void ExpectOneEach(uint32_t kind, int run) {
    std::set<int> channels;
    for (int n = 0; n < kChannels; ++n) {
      AlarmMessage m = NextAlarm();
      ASSERT_NE(m.alarmBits, 0xFFFFFFFFu) << "run " << run << ": " << n << " of " << kChannels << " arrived";
      EXPECT_EQ(m.alarmBits & ALARM_BITS_KIND, kind) << Standin_DescribeAlarm(m);
      channels.insert(m.channel);
    }
    EXPECT_EQ(channels.size(), static_cast<size_t>(kChannels));
    EXPECT_EQ(*channels.begin(), 1);
    EXPECT_EQ(*channels.rbegin(), kChannels);
    EXPECT_TRUE(alarms_->Quiet(200)) << "more messages than channels";
  }
};

TEST_F(AlarmBurst, EveryChannelsAlarmArrivesWhenAllRiseAndEndInOneScan) {
  StartSimulator();
  ASSERT_NO_FATAL_FAILURE(MakeDatabase(Description()));
  ASSERT_TRUE(SetAll(1.0));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  ASSERT_TRUE(Scan([&] { return AllRead(1.0f); })) << child_->Output();
  DrainAlarms();
  for (int run = 1; run <= 3; ++run) {
    ASSERT_TRUE(SetAll(6.0));
    ASSERT_TRUE(Scan([&] { return AllRead(6.0f); })) << child_->Output();
    ASSERT_NO_FATAL_FAILURE(ExpectOneEach(ALARM_RAISED, run));
    ASSERT_TRUE(SetAll(1.0));
    ASSERT_TRUE(Scan([&] { return AllRead(1.0f); })) << child_->Output();
    ASSERT_NO_FATAL_FAILURE(ExpectOneEach(ALARM_ENDED, run));
  }
  EXPECT_EQ(standin::CountOf(child_->Output(), "write failed"), 0);
  StopScanner();
}

}  // namespace
