// Settings the instrument refuses, end to end: the scanner reads the
// instrument's error queue after each channel's set-up and refuses that
// channel alone (its value bad, the instrument's error in the debug log)
// while the others publish; a refused scan-level command fails the
// initialisation with a SYSER text until the instrument takes it.
#include <gtest/gtest.h>

#include <string>

#include "chandev.h"
#include "e2e_support.h"
#include "runtime/chanrec.h"

namespace {

using e2e::KndReg;
using e2e::ScannerRun;

const std::string kKey = "'HKLM\\SOFTWARE\\Corvane\\Kandor'";

// Good channels at indices 0, 8 and 9; between them one bad setting each.
// The delay, the fixed reference and R0 are put out of range in the shared
// records afterwards: the description (like the text import) refuses them.
constexpr char kChannels[] =
    "module code=A1 channels=10\n"
    "channel module=A1 index=0 id=101 func=VOLT:DC range=10\n"
    "channel module=A1 index=1 id=119 func=FRES\n"
    "channel module=A1 index=2 id=106 func=CURR:DC\n"
    "channel module=A1 index=3 id=301 func=TOT\n"
    "channel module=A1 index=4 id=105 func=VOLT:DC delay=60000\n"
    "channel module=A1 index=5 id=108 func=\"TEMP TC T\" rjt=FIX rjtvalue=20\n"
    "channel module=A1 index=6 id=109 func=\"TEMP RTD\" rtdtype=85 rtd=1000\n"
    "channel module=A1 index=7 id=214 func=\"TEMP TC E\" rjt=\"EXT (low)\"\n"
    "channel module=A1 index=8 id=122 func=CURR:DC range=0.1\n"
    "channel module=A1 index=9 id=202 func=VOLT:DC range=10\n";

TEST_F(ScannerRun, RefusedSettingsRefuseOnlyTheirChannel) {
  StartSimulator();
  ASSERT_NO_FATAL_FAILURE(MakeDatabase(kChannels));
  // Settings the description cannot give, written into the channel file.
  ASSERT_NO_FATAL_FAILURE(EditChannelFile([](ChannelRecord* records) {
    auto edit = [&](int i, auto f) {
      ChanDevSpecific d = ChanDev_Get(&records[i]);
      f(d);
      ChanDev_Put(&records[i], d);
    };
    edit(4, [](ChanDevSpecific& d) { d.DEL_MS = 65500; });
    edit(5, [](ChanDevSpecific& d) { d.SetRjtFixed(100.0f); });
    edit(6, [](ChanDevSpecific& d) { d.RTD_VALUE = 10000; });
  }));
  // An earlier user left channel 110, which nobody configured, on the slow AC filter.
  {
    siminst::ScpiTcp link;
    ASSERT_TRUE(link.Connect(sim_.tcpPort()));
    ASSERT_TRUE(link.Send("CONF:VOLT:AC 10,DEF,(@110);:SENS:VOLT:AC:BAND 3,(@110)"));
    ASSERT_EQ(link.Query("*OPC?"), "1");
  }
  ASSERT_EQ(KndReg("add " + kKey + " /v DEV1_DebugType /d CON"), 0);
  ASSERT_EQ(KndReg("add " + kKey + " /v DEV1_Debug /d ON"), 0);
  ASSERT_TRUE(sim_.SetValue(101, 1.5));
  ASSERT_TRUE(sim_.SetValue(122, 0.05));
  ASSERT_TRUE(sim_.SetValue(202, 2.25));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  ASSERT_TRUE(Scan([&] { return Value(0) == 1.5f && Value(8) == 0.05f && Value(9) == 2.25f; })) << child_->Output();

  const std::string out = child_->Output();
  struct Refused {
    int index;
    int id;
    const char* why;
  } refused[] = {
      {1, 119, "Instrument error -221,\"Settings conflict\""},
      {2, 106, "Instrument error -221,\"Settings conflict\""},
      {3, 301, "Instrument error -221,\"Settings conflict\""},
      {4, 105, "Instrument error -222,\"Data out of range\""},
      {5, 108, "Instrument error -222,\"Data out of range\""},
      {6, 109, "Instrument error -222,\"Data out of range\""},
      {7, 214, "No thermistor or RTD on channel 201 as reference junction of channel 214"},
  };
  for (const Refused& r : refused) {
    EXPECT_TRUE(Status_IsBad(Status(r.index))) << r.id << " " << standin::DescribeStatus(Status(r.index));
    EXPECT_NE(out.find("Bad settings for channel " + std::to_string(r.id)), std::string::npos) << r.id;
  }
  for (const Refused& r : refused) EXPECT_NE(out.find(r.why), std::string::npos) << r.why << "\n" << out;
  for (int i : {0, 8, 9}) EXPECT_EQ(Status(i), STATUS_ANALOG) << i << " " << standin::DescribeStatus(Status(i));
  EXPECT_EQ(out.find("Bad settings for channel 101"), std::string::npos);
  EXPECT_EQ(Header()->lastError, 0);

  // Only the channels the instrument took are scanned: channel 110 with its
  // slow filter is not, so a sweep stays short.
  const auto state = sim_.State();
  EXPECT_EQ(state.at("scan_list"), "101,122,202");
  EXPECT_LT(std::stoi(state.at("sweep_ms")), 1000);

  // The next scans keep them bad and the others good.
  ASSERT_TRUE(sim_.SetValue(101, 2.5));
  ASSERT_TRUE(Scan([&] { return Value(0) == 2.5f; })) << child_->Output();
  for (const Refused& r : refused) EXPECT_TRUE(Status_IsBad(Status(r.index))) << r.id;
  StopScanner();
}

constexpr char kOneChannel[] =
    "module code=A1 channels=2\n"
    "channel module=A1 index=0 tag=PT101 id=101 func=VOLT:DC range=10\n";

// "*SRE 48" refused: every initialisation fails with the instrument's error
// number as its SYSER text and the values bad with that code; once the
// instrument takes it, the scanner comes up and scans.
TEST_F(ScannerRun, RefusedScanCommandFailsTheInitialisation) {
  StartSimulator();
  ASSERT_NO_FATAL_FAILURE(MakeDatabase(kOneChannel));
  ASSERT_TRUE(sim_.RefuseCommands("*SRE"));
  ASSERT_TRUE(sim_.SetValue(101, 1.25));
  child_ = standin::StartScanner(testenv::BinPath("tamux_sc"), 1);
  ASSERT_TRUE(child_);
  ASSERT_TRUE(child_->WaitForOutput("SYSER Test unit: CAN'T INITIALISE DEVICE -0221", 15000)) << child_->Output();
  ASSERT_TRUE(standin::WaitUntil([&] { return Header()->lastError == 221; }, 10000)) << Header()->lastError;
  EXPECT_TRUE(Status_IsBad(Status(0)));
  EXPECT_EQ(record_->busy, 1);

  ASSERT_TRUE(sim_.RefuseCommands(""));
  ASSERT_TRUE(child_->WaitForOutput("SYSER Test unit: cleared", 40000)) << child_->Output();
  ASSERT_TRUE(WaitUp()) << child_->Output();
  ASSERT_TRUE(Scan([&] { return Value(0) == 1.25f && !Status_IsBad(Status(0)); })) << child_->Output();
  StopScanner();
}

}  // namespace
