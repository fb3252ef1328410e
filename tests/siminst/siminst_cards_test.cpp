// The simulator's plug-in cards: which channels exist, the functions each
// card takes, the external reference junction, and the time a sweep takes
// with the channels' settings.
#include <gtest/gtest.h>

#include <string>

#include "sim_fixture.h"

namespace {

class SimCards : public SimTcp {};

// Settings a real unit refuses, each with its error, on the default cards
// (34901A, 34902A, 34907A); the queue is empty after each.
TEST_F(SimCards, RefusesWhatTheCardCannotTake) {
  Send("CONF:TEMP TC,K,1,DEF,(@103);:CONF:TEMP TC,K,1,DEF,(@203)");
  struct Case {
    const char* command;
    const char* error;
  } cases[] = {
      {"CONF:FRES AUTO,DEF,(@119)", "-221,\"Settings conflict\""},       // 4-wire pairs n and n+10
      {"CONF:TEMP FRTD,85,1,DEF,(@111)", "-221,\"Settings conflict\""},
      {"CONF:FRES AUTO,DEF,(@209)", "-221,\"Settings conflict\""},       // n and n+8 on 16 channels
      {"CONF:CURR:DC AUTO,DEF,(@106)", "-221,\"Settings conflict\""},    // current only on 21 and 22
      {"CONF:VOLT:DC 10,DEF,(@121)", "-221,\"Settings conflict\""},
      {"CONF:CURR:AC 1,DEF,(@221)", "-222,\"Data out of range\""},       // no channel 21 on 16 channels
      {"CONF:TOT READ,(@301)", "-221,\"Settings conflict\""},            // a digital port
      {"CONF:DIG:BYTE (@303)", "-221,\"Settings conflict\""},            // the totalizer
      {"CONF:DIG:BYTE (@101)", "-221,\"Settings conflict\""},
      {"CONF:VOLT:DC 10,DEF,(@304)", "-222,\"Data out of range\""},      // an analog output
      {"SENS:TOT:SLOP NEG,(@301)", "-221,\"Settings conflict\""},
      {"ROUT:CHAN:DEL 65.5,(@102)", "-222,\"Data out of range\""},
      {"SENS:TEMP:TRAN:TC:RJUN 100,(@103)", "-222,\"Data out of range\""},
      {"CONF:TEMP RTD,85,1,DEF,(@104);:SENS:TEMP:TRAN:RTD:RES 10000,(@104)", "-222,\"Data out of range\""},
      {"SENS:TEMP:TRAN:TC:RJUN:TYPE EXT,(@103)", "-221,\"Settings conflict\""},  // 101 is no thermistor
      {"TRIG:TIM 360000", "-222,\"Data out of range\""},
      {"ROUT:SCAN (@101:123)", "-222,\"Data out of range\""},
  };
  for (const Case& c : cases) {
    Send(c.command);
    EXPECT_EQ(NextError(), c.error) << c.command;
    EXPECT_EQ(NextError(), "+0,\"No error\"") << c.command;
  }
  EXPECT_EQ(sim.ChannelState(119)["func"], "VOLT:DC") << "a refused CONF changes nothing";
  EXPECT_EQ(sim.ChannelState(121)["func"], "CURR:DC");
  EXPECT_EQ(sim.ChannelState(301)["func"], "DIG:BYTE");
  EXPECT_EQ(sim.ChannelState(303)["func"], "TOT");

  // The accepted forms of the same settings.
  for (const char* ok : {"CONF:FRES AUTO,DEF,(@110)", "CONF:FRES AUTO,DEF,(@208)", "CONF:CURR:AC 1,DEF,(@122)",
                         "CONF:TOT READ,(@303)", "ROUT:CHAN:DEL 60,(@102)", "TRIG:TIM 359999"}) {
    Send(ok);
    EXPECT_EQ(NextError(), "+0,\"No error\"") << ok;
  }
}

// The external reference takes a thermistor or RTD on channel s01 of the
// thermocouple's own card.
TEST_F(SimCards, ExternalReferenceNeedsChannelOneOfTheCard) {
  Send("CONF:TEMP TC,J,1,DEF,(@214)");
  Send("CONF:TEMP THER,5000,1,DEF,(@101)");
  Send("SENS:TEMP:TRAN:TC:RJUN:TYPE EXT,(@214)");
  EXPECT_EQ(NextError(), "-221,\"Settings conflict\"") << "the reference of another card does not count";
  for (const char* reference : {"CONF:TEMP THER,2252,1,DEF,(@201)", "CONF:TEMP RTD,85,1,DEF,(@201)",
                                "CONF:TEMP FRTD,91,1,DEF,(@201)"}) {
    Send(reference);
    Send("SENS:TEMP:TRAN:TC:RJUN:TYPE EXT,(@214)");
    EXPECT_EQ(NextError(), "+0,\"No error\"") << reference;
    EXPECT_EQ(sim.ChannelState(214)["rjun_type"], "EXT");
  }
}

// A slot without a card has no channels: a list that names one fails whole.
TEST_F(SimCards, EmptySlotHasNoChannels) {
  sim.Stop();
  siminst::Options o = Options();
  o.cards = "34901A,none,34907A";
  ASSERT_NO_FATAL_FAILURE(StartWith(o));
  Send("ROUT:SCAN (@101:203)");
  EXPECT_EQ(NextError(), "-222,\"Data out of range\"");
  EXPECT_EQ(sim.State()["scan_list"], "");
  Send("ROUT:SCAN (@101:303)");
  EXPECT_EQ(NextError(), "+0,\"No error\"");
  EXPECT_EQ(sim.State()["scan_list"].find("201"), std::string::npos) << sim.State()["scan_list"];
}

// A sweep takes each channel's settling and integration time: the 3 Hz AC
// filter and the highest resistance ranges make it slow.
TEST_F(SimCards, SweepTimeFollowsTheSettings) {
  struct Case {
    const char* setup;
    int minMs, maxMs;
  } cases[] = {
      {"CONF:VOLT:DC 10,DEF,(@101:104)", 80, 100},  // 4 x (2 ms + 1 NPLC)
      {"CONF:VOLT:AC 10,DEF,(@101:104);:SENS:VOLT:AC:BAND 200,(@101:104)", 480, 500},
      {"CONF:VOLT:DC 10,DEF,(@101:104);:CONF:VOLT:AC 10,DEF,(@103);:SENS:VOLT:AC:BAND 3,(@103)", 7000, 7100},
      {"CONF:RES 1E+8,DEF,(@101:104)", 880, 900},
      {"CONF:VOLT:DC 10,DEF,(@101:104);:ROUT:CHAN:DEL 2,(@102)", 2060, 2100},
  };
  for (const Case& c : cases) {
    Send(c.setup);
    Send("ROUT:SCAN (@101:104)");
    EXPECT_EQ(NextError(), "+0,\"No error\"") << c.setup;
    const int ms = std::stoi(sim.State()["sweep_ms"]);
    EXPECT_GE(ms, c.minMs) << c.setup;
    EXPECT_LE(ms, c.maxMs) << c.setup;
  }
  Send("ROUT:SCAN (@101,103,104)");
  EXPECT_LT(std::stoi(sim.State()["sweep_ms"]), 100) << "a slow channel outside the scan list costs nothing";
}

// *CLS empties the queue; the errors before it are lost to SYST:ERR?.
TEST_F(SimCards, ClearStatusEmptiesTheQueue) {
  Send("CONF:CURR:DC AUTO,DEF,(@101);:CONF:TOT READ,(@302)");
  EXPECT_EQ(sim.Errors().size(), 2u);
  Send("*CLS");
  EXPECT_EQ(NextError(), "+0,\"No error\"");
}

}  // namespace
