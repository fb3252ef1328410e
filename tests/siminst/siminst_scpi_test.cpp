// The simulator's SCPI parser, error queue and channel configuration, over
// the raw TCP front end.
#include "sim_fixture.h"

namespace {

using SimScpi = SimTcp;

TEST_F(SimScpi, IdentifiesItselfAndStartsWithAnEmptyErrorQueue) {
  EXPECT_EQ(link.Query("*IDN?"), siminst::kDefaultIdn);
  EXPECT_EQ(link.Query("*idn?"), siminst::kDefaultIdn);
  // NextError takes an entry through the instrument's own queue, while Errors looks at the queue
  // from the control side.
  EXPECT_EQ(NextError(), "+0,\"No error\"");
  EXPECT_TRUE(sim.Errors().empty());
}

// Case, short and long forms, optional nodes, leading colons, blanks around
// commas and compound messages all reach the same setting.
TEST_F(SimScpi, AcceptsEveryFormOfAHeader) {
  // The key names an entry of the channel's state and the value is its exact text. Numbers stay as
  // they were sent, as in 0.250000, while 1 and 0 become ON and OFF.
  struct Case {
    const char* command;
    const char* key;
    const char* value;
  } cases[] = {
      {"CONF:VOLT:DC 10,DEF,(@101)", "range", "10"},
      {"conf:volt:dc 1,def,(@101)", "range", "1"},
      {"CONFigure:VOLTage:DC 100,DEF,(@101)", "range", "100"},
      {":CONFIGURE:VOLTAGE 300 , DEF ,  (@101)", "range", "300"},
      {"SENS:VOLT:DC:NPLC 10,(@101)", "nplc", "10"},
      {"VOLT:NPLC 20,(@101)", "nplc", "20"},
      {"sense:voltage:dc:nplc 0.2,(@101)", "nplc", "0.2"},
      {"SENS:VOLT:DC:NPLC 100,(@101);NPLC 2,(@101)", "nplc", "2"},
      {"INP:IMP:AUTO ON,(@101)", "imp_auto", "ON"},
      {"INPut:IMPedance:AUTO 0,(@101)", "imp_auto", "OFF"},
      {"ROUT:CHAN:DEL:AUTO 1,(@101)", "delay_auto", "ON"},
      {"*CLS;:ROUTE:CHANNEL:DELAY 0.250000,(@101);*CLS", "delay", "0.250000"},
  };
  // The cases build on each other, since all of them act on channel 101. The CONF rows come first
  // and make it a DC volts channel, which the NPLC rows need. In the row with two NPLC settings
  // the second header continues the path of the first, and its value 2 is the one that stays.
  for (const Case& c : cases) {
    Send(c.command);
    EXPECT_EQ(NextError(), "+0,\"No error\"") << c.command;
    EXPECT_EQ(sim.ChannelState(101)[c.key], c.value) << c.command;
  }
  // This relies on the last case, which set the fixed delay after the case before it had turned
  // the automatic one on.
  EXPECT_EQ(sim.ChannelState(101)["delay_auto"], "OFF") << "a fixed delay turns the automatic one off";
}

// Each malformed or impossible command leaves its error, as an instrument would.
TEST_F(SimScpi, QueuesTheErrorOfEachBadCommand) {
  // Makes 102 a resistance channel, so that a DC volts setting for it conflicts below. 101 stays
  // on DC volts, which is why offset compensation conflicts there.
  Send("CONF:RES AUTO,DEF,(@102)");
  // The scan list stays empty through all the cases, because both ROUT:SCAN rows are refused. The
  // INIT in the last row depends on that.
  struct Case {
    const char* command;
    const char* error;
  } cases[] = {
      {"BOGUS", "-113,\"Undefined header\""},
      {"CONF:VOLT:XX 10,(@101)", "-113,\"Undefined header\""},
      {"SYST:ERR", "-113,\"Undefined header\""},
      {"*IDN? 5", "-108,\"Parameter not allowed\""},
      {"SENS:VOLT:DC:NPLC 1", "-109,\"Missing parameter\""},
      {"SENS:VOLT:DC:NPLC 7,(@101)", "-222,\"Data out of range\""},
      {"CONF:VOLT:DC 10,DEF,(@501)", "-222,\"Data out of range\""},
      {"CONF:VOLT:DC 10,DEF,(@141)", "-222,\"Data out of range\""},
      {"CONF:VOLT:DC TEN,DEF,(@101)", "-224,\"Illegal parameter value\""},
      {"CONF:TEMP TC,Q,1,DEF,(@103)", "-224,\"Illegal parameter value\""},
      {"TRIG:SOUR NOWHERE", "-224,\"Illegal parameter value\""},
      {"TRIG:TIM 1,5", "-108,\"Parameter not allowed\""},
      {"TRIG:TIM 1x", "-121,\"Invalid character in number\""},
      {"ROUT:SCAN 101", "-104,\"Data type error\""},
      {"ROUT:SCAN (@1a1)", "-104,\"Data type error\""},
      {"SENS:RES:OCOM ON,(@101)", "-221,\"Settings conflict\""},
      {"SENS:VOLT:DC:NPLC 1,(@102)", "-221,\"Settings conflict\""},
      {"*RST;;*CLS", "-102,\"Syntax error\""},
      {"CONF:VOLTAGEXXXXXXXX 1,(@101)", "-112,\"Program mnemonic too long\""},
      {"CONF:V$LT 1,(@101)", "-101,\"Invalid character\""},
      {"INIT", "-221,\"Settings conflict\""},
  };
  for (const Case& c : cases) {
    Send(c.command);
    EXPECT_EQ(NextError(), c.error) << c.command;
    // The second read shows that each command left exactly one error. In the *RST;;*CLS row the
    // error also shows that the *CLS after the empty command did not run, as it would have emptied
    // the queue.
    EXPECT_EQ(NextError(), "+0,\"No error\"") << c.command;
  }
  // A command error discards the rest of the message; an execution error does not.
  Send("BOGUS;*ESE 4");
  // 0 is the value the register starts with, so the *ESE 4 behind the unknown header was not
  // executed.
  EXPECT_EQ(link.Query("*ESE?"), "0");
  Send("SENS:VOLT:DC:NPLC 7,(@101);*ESE 4");
  // Here the first command is well formed and only its value is refused, so the second one runs.
  EXPECT_EQ(link.Query("*ESE?"), "4");
}

TEST_F(SimScpi, ErrorQueueHoldsTwentyAndReportsOverflow) {
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(link.Send("BOGUS"));
  // The 25 commands give no reply of their own. The answer to *OPC? shows that all of them have
  // been processed before the queue is examined.
  EXPECT_EQ(link.Query("*OPC?"), "1");
  std::vector<std::string> errors = sim.Errors();
  ASSERT_EQ(errors.size(), 20u);
  EXPECT_EQ(errors.front(), "-113,\"Undefined header\"");
  // The overflow entry takes the last of the 20 places, so the first 19 errors are kept and the
  // later ones are lost.
  EXPECT_EQ(errors.back(), "-350,\"Queue overflow\"");
  EXPECT_EQ(sim.Errors().size(), 20u) << "reading through the control socket consumes nothing";
  EXPECT_EQ(NextError(), "-113,\"Undefined header\"");
  // SYST:ERR? removes the oldest entry, which leaves 19.
  EXPECT_EQ(sim.Errors().size(), 19u);
  Send("*CLS");
  EXPECT_TRUE(sim.Errors().empty());
}

TEST_F(SimScpi, ExpandsChannelLists) {
  // The scan list comes out in ascending order however the list was written, and a reversed range
  // counts the same as a forward one. A range across slots covers only channels that exist:
  // 119:202 runs to 122, the last of the first card, and goes on at 201.
  struct Case {
    const char* list;
    const char* scan;
  } cases[] = {
      {"(@101)", "101"},
      {"(@101,103)", "101,103"},
      {"(@ 103 , 101 )", "101,103"},
      {"(@101:104)", "101,102,103,104"},
      {"(@104:102)", "102,103,104"},
      {"(@119:202,101)", "101,119,120,121,122,201,202"},
      {"(@215:303)", "215,216,301,302,303"},
      {"(@)", ""},
  };
  for (const Case& c : cases) {
    Send(std::string("ROUT:SCAN ") + c.list);
    EXPECT_EQ(NextError(), "+0,\"No error\"") << c.list;
    // Each list replaces the one before it, so the empty list in the last row really clears the
    // scan.
    EXPECT_EQ(sim.State()["scan_list"], c.scan) << c.list;
  }
  Send("ROUT:SCAN (@101:103)");
  // The answer is a block as well: two length digits, then 14 bytes from the opening to the
  // closing bracket.
  EXPECT_EQ(link.Query("ROUT:SCAN?"), "#214(@101,102,103)");
}

// The whole set-up that the scanner sends for a mix of channels, command for
// command, and the state it leaves.
TEST_F(SimScpi, KeepsTheChannelAndScanConfiguration) {
  // The order within a channel matters, because CONF puts its settings back to defaults and so has
  // to precede its SENS, INP and ROUT:CHAN commands. Between channels, 201 has to be a thermistor
  // before 203 can take the external reference. The scan list of 201 alone is a passing one that
  // the last ROUT:SCAN replaces, and INIT comes after that list.
  const std::vector<std::string> setup = {
      "ABORT",
      "CONF:VOLT:DC 10,DEF,(@101)",
      "SENS:VOLT:DC:NPLC 1,(@101)",
      "INP:IMP:AUTO ON,(@101)",
      "ROUT:CHAN:DEL:AUTO 0,(@101)",
      "ROUT:CHAN:DEL 0.250000,(@101)",
      "CONF:VOLT:AC AUTO,DEF,(@102)",
      "SENS:VOLT:AC:BAND 20,(@102)",
      "ROUT:CHAN:DEL:AUTO 1,(@102)",
      "CONF:TEMP THER,5000 ,1,DEF,(@201)",
      "CONF:TEMP TC,K ,1,DEF,(@203)",
      "SENS:TEMP:NPLC 10,(@203)",
      "UNIT:TEMP F,(@203)",
      "SENS:TEMP:TRAN:TC:CHECK ON,(@203)",
      ":ROUT:SCAN (@201)",
      "SENS:TEMP:TRAN:TC:RJUN:TYPE EXT,(@203)",
      "ROUT:CHAN:DEL:AUTO 1,(@203)",
      "CONF:TEMP TC,J ,1,DEF,(@104)",
      "SENS:TEMP:TRAN:TC:RJUN:TYPE FIX,(@104)",
      "SENS:TEMP:TRAN:TC:RJUN 23.500000,(@104)",
      "CONF:RES 1E+006,DEF,(@105)",
      "SENS:RES:NPLC 100,(@105)",
      "SENS:RES:OCOM ON,(@105)",
      "CONF:FRES 100,DEF,(@106)",
      "SENS:FRES:OCOM OFF,(@106)",
      "CONF:FREQ 10,DEF,(@107)",
      "SENS:FREQ:RANG:LOW 3,(@107)",
      "SENS:FREQ:APER 0.01,(@107)",
      "CONF:PER .1,DEF,(@108)",
      "SENS:FREQ:RANG:LOW 200,(@108)",
      "SENS:PER:APER 1,(@108)",
      "CONF:TEMP RTD,91 ,1,DEF,(@109)",
      "SENS:TEMP:TRAN:RTD:RES 1000,(@109)",
      "CONF:TEMP FRTD,85 ,1,DEF,(@110)",
      "SENS:TEMP:TRAN:FRTD:RES 100,(@110)",
      "CONF:TEMP THER,10000 ,1,DEF,(@111)",
      "CONF:CURR:AC 1,DEF,(@121)",
      "SENS:CURR:AC:BAND 3,(@121)",
      "CONF:CURR:DC 0.01,DEF,(@122)",
      "SENS:CURR:DC:NPLC 0.02,(@122)",
      "CONF:DIG:BYTE (@301)",
      "CONF:TOT RRES,(@303)",
      "SENS:TOT:SLOP NEG,(@303)",
      "TRIG:SOUR TIM",
      "TRIG:COUNT INF",
      "TRIG:TIM 5.000000",
      "FORM:READ:ALAR 0",
      "FORM:READ:CHAN 1",
      "FORM:READ:TIME 0",
      "FORM:READ:UNIT 0",
      "*CLS",
      "*ESE 1",
      "*SRE 48",
      "ROUT:SCAN (@)",
      "ROUT:SCAN (@101:102,104:111,121:122,201,203,301,303)",
      "INIT",
  };
  // Empties the log so that it can be compared with the set-up from the first entry on.
  ASSERT_TRUE(sim.ClearLog());
  for (const std::string& c : setup) ASSERT_TRUE(link.Send(c));
  // The commands above are sent without waiting. This answer marks the point where all of them
  // have been processed, and the query itself adds one entry to the log, which is taken off again
  // before the comparison.
  ASSERT_EQ(link.Query("*OPC?"), "1");
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(sim.Errors().empty()) << sim.Errors().front();
  std::vector<std::string> log = sim.Log();
  ASSERT_EQ(log.size(), setup.size() + 1);
  log.pop_back();
  EXPECT_EQ(log, setup);

  using M = siminst::StateMap;
  // Each call names just the settings of interest; for 104, for instance, the function is left
  // out.
  auto expect = [&](int ch, const M& want) { ExpectState(sim.ChannelState(ch), want, "channel " + std::to_string(ch)); };
  expect(101, {{"func", "VOLT:DC"}, {"range", "10"}, {"nplc", "1"}, {"imp_auto", "ON"}, {"delay_auto", "OFF"}, {"delay", "0.250000"}});
  expect(102, {{"func", "VOLT:AC"}, {"range", "AUTO"}, {"band", "20"}, {"delay_auto", "ON"}});
  expect(201, {{"func", "TEMP"}, {"probe", "THER"}, {"type", "5000"}});
  expect(203, {{"func", "TEMP"}, {"probe", "TC"}, {"type", "K"}, {"nplc", "10"}, {"unit", "F"}, {"tc_check", "ON"}, {"rjun_type", "EXT"}});
  expect(104, {{"type", "J"}, {"rjun_type", "FIX"}, {"rjun", "23.500000"}, {"unit", "C"}});
  // The range is compared as text, so it has to keep the spelling of the command, here 1E+006 and
  // for channel 108 a bare .1.
  expect(105, {{"func", "RES"}, {"range", "1E+006"}, {"nplc", "100"}, {"ocom", "ON"}});
  expect(106, {{"func", "FRES"}, {"range", "100"}, {"ocom", "OFF"}});
  expect(107, {{"func", "FREQ"}, {"freq_low", "3"}, {"aper", "0.01"}});
  // The lower frequency limit was set through a SENS:FREQ header, yet it applies to this period
  // channel.
  expect(108, {{"func", "PER"}, {"range", ".1"}, {"freq_low", "200"}, {"aper", "1"}});
  expect(109, {{"probe", "RTD"}, {"type", "91"}, {"rtd_res", "1000"}});
  expect(110, {{"probe", "FRTD"}, {"type", "85"}, {"rtd_res", "100"}});
  expect(111, {{"probe", "THER"}, {"type", "10000"}});
  expect(121, {{"func", "CURR:AC"}, {"range", "1"}, {"band", "3"}});
  expect(122, {{"func", "CURR:DC"}, {"range", "0.01"}, {"nplc", "0.02"}});
  expect(301, {{"func", "DIG:BYTE"}});
  expect(303, {{"func", "TOT"}, {"tot_mode", "RRES"}, {"slope", "NEG"}});

  // The ranges of the last ROUT:SCAN appear expanded to 16 channels. The timer is kept twice, as
  // the text received and as 5000 ms.
  ExpectState(sim.State(),
              {{"scan_list", "101,102,104,105,106,107,108,109,110,111,121,122,201,203,301,303"}, {"trig_source", "TIM"},
               {"trig_count", "INF"}, {"trig_timer", "5.000000"}, {"trig_timer_ms", "5000"}, {"form_chan", "1"},
               {"form_alarm", "0"}, {"ese", "1"}, {"sre", "48"}, {"initiated", "1"}},
              "after the set-up");

  // Re-configuring a channel starts from the function's defaults.
  Send("ABORT");
  Send("CONF:VOLT:DC .1,DEF,(@103)");
  M tc = sim.ChannelState(103);
  EXPECT_EQ(tc["func"], "VOLT:DC");
  EXPECT_EQ(tc["range"], ".1");
  // count() looks without changing the map, whereas [] would insert the missing key.
  EXPECT_EQ(tc.count("unit"), 0u);
  EXPECT_EQ(tc["imp_auto"], "OFF");
}

TEST_F(SimScpi, ResetRestoresDefaultsButKeepsErrors) {
  Send("CONF:RES 100,DEF,(@101)");
  Send("ROUT:SCAN (@101)");
  Send("TRIG:SOUR TIM");
  // The error is queued before the reset, so finding it at the end shows that *RST leaves the
  // queue alone, unlike *CLS and a power cycle.
  Send("BOGUS");
  Send("*RST");
  EXPECT_EQ(sim.ChannelState(101)["func"], "VOLT:DC");
  EXPECT_EQ(sim.State()["scan_list"], "");
  EXPECT_EQ(link.Query("TRIG:SOUR?"), "IMM");
  EXPECT_EQ(NextError(), "-113,\"Undefined header\"");
}

// The log holds every line exactly as received, less its terminator.
TEST_F(SimScpi, LogsEveryLineAsReceived) {
  ASSERT_TRUE(sim.ClearLog());
  // SendRaw is given its own line ends: CR LF and a bare LF both end a line. Blanks at either end
  // belong to the line and have to appear in the log, as does the tab before the last CR.
  ASSERT_TRUE(link.SendRaw("  *idn?\r\nFIRST\nSECOND \t\r\n"));
  // FIRST and SECOND are no queries and only queue errors, so two replies are due in all. Query
  // sends *OPC? but reads the earlier one, which leaves the 1 for the ReadLine below.
  ASSERT_EQ(link.Query("*OPC?", 3000), siminst::kDefaultIdn);  // the reply to *idn? comes first
  std::string opc;
  ASSERT_TRUE(link.ReadLine(&opc));
  EXPECT_EQ(opc, "1");
  std::vector<std::string> want = {"  *idn?", "FIRST", "SECOND \t", "*OPC?"};
  EXPECT_EQ(sim.Log(), want);
  ASSERT_TRUE(sim.ClearLog());
  EXPECT_TRUE(sim.Log().empty());
}

// Uses no fixture, because the identity has to be in the options before the simulator starts.
TEST(SimOptions, AnswersWithTheChosenIdentity) {
  siminst::Options o;
  o.tcp = true;
  o.idn = "AGILENT TECHNOLOGIES,34980A,0,2.43";
  siminst::Simulator sim;
  ASSERT_TRUE(sim.Start(o)) << sim.Error();
  siminst::ScpiTcp link;
  ASSERT_TRUE(link.Connect(sim.tcpPort()));
  EXPECT_EQ(link.Query("*IDN?"), o.idn);
}

TEST(SimOptions, FailsCleanlyWithoutTheProgram) {
  siminst::Options o;
  o.tcp = true;
  // No program can be started from this directory. Start has to report that by returning false and
  // leaving a message, with nothing running afterwards.
  o.binDir = "/nonexistent";
  siminst::Simulator sim;
  EXPECT_FALSE(sim.Start(o));
  EXPECT_FALSE(sim.running());
  EXPECT_FALSE(sim.Error().empty());
}

}  // namespace
