// The simulator's scan engine, reading memory, "R?" blocks, trigger timer
// and injected faults, over the raw TCP front end.
#include <algorithm>

#include "sim_fixture.h"

namespace {

class SimScan : public SimTcp {
 protected:
  // Channels 101 (DC volts), 102 (2-wire ohms) and 103 (type K, degrees F).
  void Configure() {
    // The order matters. ABORT leaves the initiated state, because INIT is ignored in it, and INIT
    // comes last because it needs a scan list. The infinite count keeps the instrument initiated,
    // so a test can call ScanNow as often as it likes.
    for (const char* c : {"ABORT", "CONF:VOLT:DC 10,DEF,(@101)", "CONF:RES AUTO,DEF,(@102)", "CONF:TEMP TC,K ,1,DEF,(@103)",
                          "UNIT:TEMP F,(@103)", "TRIG:SOUR TIM", "TRIG:COUNT INF", "TRIG:TIM 5.000000",
                          "FORM:READ:CHAN 1", "ROUT:SCAN (@101:103)", "INIT"}) {
      Send(c);
    }
    // A fatal failure here leaves Configure only; the calling test goes on.
    ASSERT_TRUE(sim.Errors().empty());
  }

  // EXPECT is used because ASSERT needs a function that returns void. If the reply is no valid
  // block, the test gets whatever ParseBlock left in data.
  std::string ReadBlock(const std::string& query = "R?") {
    std::string data;
    EXPECT_TRUE(ParseBlock(link.Query(query), &data));
    return data;
  }
};

TEST_F(SimScan, ReturnsReadingsAsADefiniteLengthBlockAndErasesThem) {
  Configure();
  // The header reads as one length digit, which is 0.
  EXPECT_EQ(link.Query("R?"), "#10") << "nothing scanned yet: empty block";
  ASSERT_TRUE(sim.SetValue(101, 1.5));
  ASSERT_TRUE(sim.SetValue(102, 1234.5));
  ASSERT_TRUE(sim.ScanNow(2));
  EXPECT_EQ(sim.State()["readings"], "6");
  // Asking for the number of points erases nothing: the R? after it still returns all six.
  EXPECT_EQ(link.Query("DATA:POIN?"), "6");
  std::string data = ReadBlock();
  // The first 31 characters are 15 of value, a comma, the channel, a comma and the first 11 of the
  // next value.
  EXPECT_EQ(data.substr(0, 31), "+1.50000000E+00,101,+1.23450000");
  auto pairs = Pairs(data);
  ASSERT_EQ(pairs.size(), 6u) << data;
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(pairs[i].second, 101 + static_cast<int>(i % 3));
  EXPECT_FLOAT_EQ(pairs[0].first, 1.5f);
  EXPECT_FLOAT_EQ(pairs[1].first, 1234.5f);
  // The default is 23.8 degrees C, and 23.8 x 9 / 5 + 32 gives 74.84 degrees F.
  EXPECT_NEAR(pairs[2].first, (23.5 + 0.3) * 9 / 5 + 32, 1e-3) << "default temperature, in the channel's unit";
  EXPECT_EQ(link.Query("R?"), "#10") << "R? erases what it returned";
  EXPECT_EQ(sim.State()["readings"], "0");
}

TEST_F(SimScan, LimitsTheReadingsOfOneQuery) {
  Configure();
  ASSERT_TRUE(sim.ScanNow(1));
  // A limited query takes the oldest readings and erases just those, so 103 is still there for the
  // next one.
  auto first = Pairs(ReadBlock("R? 2"));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].second, 102);
  // Asking for more than memory holds is no error; the one reading left is returned.
  auto rest = Pairs(ReadBlock("R? 10"));
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].second, 103);
}

TEST_F(SimScan, ReportsOverloadAsNinePointNineEThirtySeven) {
  Configure();
  ASSERT_TRUE(sim.SetOverload(102));
  // The limit is 12 V, so 12.5 V overloads by its value, while 102 is overloaded by request.
  ASSERT_TRUE(sim.SetValue(101, 12.5));  // beyond 120 % of the 10 V range
  ASSERT_TRUE(sim.ScanNow());
  std::string data = ReadBlock();
  EXPECT_NE(data.find("+9.90000000E+37,101"), std::string::npos) << data;
  EXPECT_NE(data.find("+9.90000000E+37,102"), std::string::npos) << data;
  ASSERT_TRUE(sim.ClearValue(101));
  ASSERT_TRUE(sim.ScanNow());
  // The earlier ReadBlock emptied the memory, so the block starts with the new scan, where 101 is
  // back at its default. Searching backwards from position 0 tests for a prefix.
  EXPECT_EQ(ReadBlock().rfind("+1.23450000E-02,101", 0), 0u);
}

TEST_F(SimScan, FormatsFollowTheFormatCommands) {
  Configure();
  Send("ABORT");
  Send("FORM:READ:CHAN 0");
  Send("INIT");
  ASSERT_TRUE(sim.ScanNow());
  EXPECT_EQ(ReadBlock(), "+1.23450000E-02,+1.00050000E+03,+7.48400000E+01");
  Send("ABORT");
  // After a semicolon the path FORM:READ still applies, so UNIT and ALAR need no prefix.
  Send("FORM:READ:CHAN 1;UNIT 1;ALAR 1");
  Send("INIT");
  ASSERT_TRUE(sim.ScanNow());
  // The unit follows the value after a blank, and the alarm field follows the channel number: 15 +
  // 4 + 4 + 2 characters, then the comma and sign of the next reading.
  EXPECT_EQ(ReadBlock().substr(0, 27), "+1.23450000E-02 VDC,101,0,+");
}

TEST_F(SimScan, ScansOnlyWhenInitiatedAndInitClearsMemory) {
  EXPECT_FALSE(sim.ScanNow()) << "not initiated";
  Configure();
  // The refused INIT is an execution error, so the rest of the message still runs and the query
  // fetches the error at once.
  EXPECT_EQ(link.Query("INIT;SYST:ERR?"), "-213,\"Init ignored\"");
  ASSERT_TRUE(sim.ScanNow(3));
  Send("ABORT");
  EXPECT_FALSE(sim.ScanNow());
  EXPECT_EQ(sim.State()["readings"], "9") << "ABORT keeps the readings";
  Send("INIT");
  EXPECT_EQ(sim.State()["readings"], "0");
  // An empty list is accepted by ROUT:SCAN; it is INIT that refuses to start without channels.
  Send("ABORT;ROUT:SCAN (@)");
  Send("INIT");
  EXPECT_EQ(NextError(), "-221,\"Settings conflict\"");
}

TEST_F(SimScan, ImmediateAndBusTriggersScanTheirCount) {
  Send("ROUT:SCAN (@101,102)");
  // COUN continues the TRIG path. With the immediate source, INIT alone runs all three scans, with
  // no ScanNow.
  Send("TRIG:SOUR IMM;COUN 3");
  Send("INIT");
  EXPECT_EQ(sim.State()["scans"], "3");
  EXPECT_EQ(sim.State()["initiated"], "0") << "the count is done";
  std::string values = ReadBlock();
  // Three scans of two channels give six values and so five commas.
  EXPECT_EQ(std::count(values.begin(), values.end(), ','), 5) << "six values, channel numbers off by default: " << values;
  Send("TRIG:SOUR BUS;COUN 2;:FORM:READ:CHAN ON;:INIT");
  Send("*TRG");
  EXPECT_EQ(sim.State()["scans"], "1");
  // The first of these completes the count of two and ends the initiated state, so the second
  // finds nothing to trigger. Two scans of two channels leave four pairs.
  Send("*TRG;*TRG");
  EXPECT_EQ(NextError(), "-211,\"Trigger ignored\"");
  EXPECT_EQ(Pairs(ReadBlock()).size(), 4u);
}

TEST_F(SimScan, TotalizerCountsAndResetsOnRead) {
  Send("CONF:TOT READ,(@303);:ROUT:SCAN (@303);:FORM:READ:CHAN 1");
  Send("TRIG:SOUR EXT;COUN INF;:INIT");
  ASSERT_TRUE(sim.ScanNow(3));
  auto pairs = Pairs(ReadBlock());
  ASSERT_EQ(pairs.size(), 3u);
  // The count grows by 10 per scan, so the third reading of a total that is not reset is 30.
  EXPECT_FLOAT_EQ(pairs[2].first, 30.0f);
  Send("ABORT;:CONF:TOT RRES,(@303);:INIT");
  ASSERT_TRUE(sim.ScanNow(2));
  pairs = Pairs(ReadBlock());
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_FLOAT_EQ(pairs[1].first, 10.0f) << "each read resets the count";
}

// With its own timer the instrument scans at INIT and then every interval.
class SimTimer : public SimScan {
 protected:
  // Keeps the options of the base fixture and changes only the timer.
  siminst::Options Options() override {
    siminst::Options o = SimScan::Options();
    o.timer = true;
    return o;
  }
};

TEST_F(SimTimer, ScansOnItsTriggerTimer) {
  Send("ROUT:SCAN (@101)");
  Send("TRIG:SOUR TIM;TIM 0.05;COUN 4");
  Send("INIT");
  EXPECT_TRUE(WaitFor([&] { return sim.State()["initiated"] == "0"; })) << "four scans at 50 ms";
  EXPECT_EQ(sim.State()["scans"], "4");
  EXPECT_EQ(sim.State()["readings"], "4");
  ASSERT_TRUE(sim.SetTimer(false));
  // INIT sets the scan counter back to 0. The wait below spans three intervals of 50 ms, so a
  // running timer would have counted.
  Send("TRIG:COUN INF;:INIT");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(sim.State()["scans"], "0") << "timer switched off";
  ASSERT_TRUE(sim.SetTimer(true));
  // The count is infinite, so the test waits for a minimum and not for an exact number.
  EXPECT_TRUE(WaitFor([&] { return std::stoi(sim.State()["scans"]) >= 2; }));
}

TEST_F(SimScan, SilenceStopsAnswersUntilLifted) {
  Configure();
  ASSERT_TRUE(sim.Silence(true));
  EXPECT_EQ(link.Query("*IDN?", 300), "");
  ASSERT_TRUE(link.Send("*ESE 8"));
  // No reply can confirm the command while the simulator is silent, so its arrival is read from
  // the log.
  ASSERT_TRUE(WaitFor([&] { return sim.Log().back() == "*ESE 8"; })) << "received while silent";
  ASSERT_TRUE(sim.Silence(false));
  EXPECT_EQ(link.Query("*ESE?"), "0") << "commands are not executed while silent";
  std::vector<std::string> log = sim.Log();
  ASSERT_GE(log.size(), 3u);
  // The last entry is the *ESE? sent after the silence, so the two silent commands are the third
  // and second from the end.
  EXPECT_EQ(log[log.size() - 3], "*IDN?") << "but they are logged";
  EXPECT_EQ(log[log.size() - 2], "*ESE 8");
}

TEST_F(SimScan, DropClosesTheConnection) {
  Configure();
  EXPECT_EQ(sim.State()["links"], "1");
  ASSERT_TRUE(sim.DropConnections());
  std::string line;
  EXPECT_FALSE(link.ReadLine(&line, 3000)) << "peer closed";
  EXPECT_TRUE(WaitFor([&] { return sim.State()["links"] == "0"; }));
  // The same link object connects again, and no set-up is sent before the state is checked.
  ASSERT_TRUE(link.Connect(sim.tcpPort()));
  EXPECT_EQ(link.Query("*IDN?"), siminst::kDefaultIdn);
  EXPECT_EQ(sim.State()["initiated"], "1") << "the instrument itself keeps its state";
}

TEST_F(SimScan, PowerCycleLosesAllState) {
  Configure();
  ASSERT_TRUE(sim.ScanNow());
  // Leaves an error and a changed register behind, so that the checks below have something to find
  // gone.
  Send("BOGUS");
  Send("*ESE 4");
  ASSERT_TRUE(sim.PowerCycle());
  ExpectState(sim.State(),
              {{"scan_list", ""}, {"initiated", "0"}, {"readings", "0"}, {"trig_source", "IMM"}, {"form_chan", "0"},
               {"ese", "0"}},
              "after a power cycle");
  EXPECT_TRUE(sim.Errors().empty());
  EXPECT_EQ(sim.ChannelState(102)["func"], "VOLT:DC");
  EXPECT_EQ(link.Query("R?"), "#10") << "the connection stays";
  EXPECT_FALSE(sim.Log().empty()) << "the log is the simulator's, not the instrument's";
}

TEST_F(SimScan, MalformsTheNextBlockReply) {
  Configure();
  struct Case {
    siminst::Malform kind;
    // Each kind brings its own check. The lambdas return void, so ASSERT may be used in them and
    // leaves only the lambda.
    std::function<void(const std::string&)> check;
  } cases[] = {
      {siminst::Malform::kNoHash, [](const std::string& r) { EXPECT_EQ(r.substr(0, 20), "+1.23450000E-02,101,"); }},
      {siminst::Malform::kBadHeader, [](const std::string& r) { EXPECT_EQ(r.substr(0, 4), "#X59"); }},
      {siminst::Malform::kZeroDigit, [](const std::string& r) { EXPECT_EQ(r.substr(0, 3), "#0+"); }},
      {siminst::Malform::kLength, [](const std::string& r) { EXPECT_EQ(r.substr(0, 5), "#269+"); }},
      {siminst::Malform::kGarbage, [](const std::string& r) { EXPECT_EQ(r, "\x01\x02@@garbage@@\x7f"); }},
      {siminst::Malform::kBadPair,
       [](const std::string& r) {
         std::string data;
         ASSERT_TRUE(ParseBlock(r, &data));
         EXPECT_EQ(Pairs(data).size(), 3u);
         EXPECT_EQ(data.substr(data.size() - 19), ",+2.00000000E+00,X1");
       }},
      {siminst::Malform::kTruncated, [](const std::string& r) { EXPECT_EQ(r.substr(0, 4), "#259"); EXPECT_LT(r.size(), 40u); }},
      {siminst::Malform::kEmpty, [](const std::string& r) { EXPECT_EQ(r, ""); }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(sim.ScanNow());
    ASSERT_TRUE(sim.MalformNextReply(c.kind));
    std::string reply;
    ASSERT_TRUE(link.Send("R?"));
    // ReadLine reports success apart from the text, so an empty line counts as a reply. Query
    // returns an empty string for silence too.
    ASSERT_TRUE(link.ReadLine(&reply));
    c.check(reply);
    // R? erases what it returns, so the second query needs a scan of its own.
    ASSERT_TRUE(sim.ScanNow());
    std::string data;
    EXPECT_TRUE(ParseBlock(link.Query("R?"), &data)) << "only the next reply is malformed";
  }
  EXPECT_FALSE(sim.Control("malform sideways"));
}

TEST_F(SimScan, SlowRepliesArriveLate) {
  ASSERT_TRUE(sim.SlowReplies(300));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(link.Query("*IDN?"), siminst::kDefaultIdn);
  // The bound lies 10 ms below the delay to leave room for timing differences.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(290));
  EXPECT_EQ(sim.State()["delay_ms"], "300");
  ASSERT_TRUE(sim.SlowReplies(0));
  // The time-out is shorter than the old delay, so a delay still in force would fail here.
  EXPECT_EQ(link.Query("*IDN?", 250), siminst::kDefaultIdn);
}

TEST_F(SimScan, ControlRejectsBadRequests) {
  for (const char* bad : {"frobnicate", "set 101 abc", "set 99999 1", "chan x", "scan 0", "delay -5", "timer maybe"}) {
    EXPECT_FALSE(sim.Control(bad)) << bad;
    // Searching from position 0 checks that the message starts with ERR.
    EXPECT_EQ(sim.Error().rfind("ERR", 0), 0u) << bad;
  }
  // The control connection still works after the refused requests.
  EXPECT_TRUE(sim.Ping());
}

}  // namespace
