// Command sequences of the SCPI set-up, captured from the simulated
// instrument's command log over a real link, and the instrument's state after
// the set-up.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "scpi.h"
#include "scpi/scpi_fixture.h"
#include "scpi/sim_link.h"

using scpitest::Channel;
using scpitest::Edit;
using Lines = std::vector<std::string>;

namespace {

// The scan-level commands after the channels.
Lines Tail(const std::string& timer, const std::string& scan) {
  Lines v = {"TRIG:SOUR TIM",    "TRIG:COUNT INF",   "TRIG:TIM " + timer, "FORM:READ:ALAR 0",
             "FORM:READ:CHAN 1", "FORM:READ:TIME 0", "FORM:READ:UNIT 0",  "*CLS",
             "*ESE 1",           "*SRE 48",          "ROUT:SCAN (@)"};
  if (!scan.empty()) {
    v.push_back("ROUT:SCAN (@" + scan + ")");
    v.push_back("INIT");
  }
  return v;
}

Lines Join(const Lines& channel, const Lines& tail) {
  Lines v = {"ABORT"};
  v.insert(v.end(), channel.begin(), channel.end());
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

struct GoldenCase {
  const char* what;
  std::vector<ChannelRecord> records;
  std::string scan;
  Lines commands;  // the channels' commands, in order
};

ChannelRecord WithDelay(ChannelRecord r, uint16_t ms) {
  Edit(&r, [&](ChanDevSpecific& d) { d.DEL_MS = ms; });
  return r;
}
ChannelRecord WithFixed(ChannelRecord r, float t) {
  Edit(&r, [&](ChanDevSpecific& d) { d.SetRjtFixed(t); });
  return r;
}
ChannelRecord WithRtd(ChannelRecord r, uint16_t ohms) {
  Edit(&r, [&](ChanDevSpecific& d) { d.RTD_VALUE = ohms; });
  return r;
}

std::vector<GoldenCase> GoldenCases() {
  return {
      {"dc volts, automatic delay",
       {Channel(101, FUNC_VOLT_DC, {{CDF_RANGE, 3}, {CDF_NPLC, 2}})},
       "101",
       {"CONF:VOLT:DC 10,DEF,(@101)", "SENS:VOLT:DC:NPLC 1,(@101)", "INP:IMP:AUTO OFF,(@101)",
        "ROUT:CHAN:DEL:AUTO 1,(@101)"}},
      {"dc volts, fixed delay, high impedance",
       {WithDelay(Channel(101, FUNC_VOLT_DC, {{CDF_RANGE, 5}, {CDF_DCI_REST, 1}, {CDF_DEL_AUTO, 1}}), 250)},
       "101",
       {"CONF:VOLT:DC 300,DEF,(@101)", "SENS:VOLT:DC:NPLC 0.02,(@101)", "INP:IMP:AUTO ON,(@101)",
        "ROUT:CHAN:DEL:AUTO 0,(@101)", "ROUT:CHAN:DEL 0.250000,(@101)"}},
      {"ac volts",
       {Channel(102, FUNC_VOLT_AC, {{CDF_RANGE, 0}, {CDF_FRQ_LIM, 1}})},
       "102",
       {"CONF:VOLT:AC AUTO,DEF,(@102)", "SENS:VOLT:AC:BAND 20,(@102)", "ROUT:CHAN:DEL:AUTO 1,(@102)"}},
      {"2-wire ohms, top range, offset compensation",
       {Channel(103, FUNC_RES, {{CDF_RANGE, 7}, {CDF_OFFSET_COMP, 1}, {CDF_NPLC, 6}})},
       "103",
       {"CONF:RES 1E+008,DEF,(@103)", "SENS:RES:NPLC 100,(@103)", "SENS:RES:OCOM ON,(@103)",
        "ROUT:CHAN:DEL:AUTO 1,(@103)"}},
      {"4-wire ohms",
       {Channel(104, FUNC_FRES, {{CDF_RANGE, 5}, {CDF_NPLC, 5}})},
       "104",
       {"CONF:FRES 1E+006,DEF,(@104)", "SENS:FRES:NPLC 20,(@104)", "SENS:FRES:OCOM OFF,(@104)",
        "ROUT:CHAN:DEL:AUTO 1,(@104)"}},
      {"frequency",
       {Channel(105, FUNC_FREQ, {{CDF_RANGE, 1}, {CDF_FRQ_LIM, 2}, {CDF_RES, 0}})},
       "105",
       {"CONF:FREQ .1,DEF,(@105)", "SENS:FREQ:RANG:LOW 200,(@105)", "SENS:FREQ:APER 0.01,(@105)",
        "ROUT:CHAN:DEL:AUTO 1,(@105)"}},
      {"period",
       {Channel(106, FUNC_PER, {{CDF_RANGE, 2}, {CDF_FRQ_LIM, 0}, {CDF_RES, 2}})},
       "106",
       {"CONF:PER 1,DEF,(@106)", "SENS:FREQ:RANG:LOW 3,(@106)", "SENS:PER:APER 1,(@106)",
        "ROUT:CHAN:DEL:AUTO 1,(@106)"}},
      {"type J, internal reference",
       {Channel(107, FUNC_TC_J, {{CDF_TH_UNIT, 1}, {CDF_TH_CHECK, 1}, {CDF_NPLC, 4}})},
       "107",
       {"CONF:TEMP TC,J ,1,DEF,(@107)", "SENS:TEMP:NPLC 10,(@107)", "UNIT:TEMP F,(@107)",
        "SENS:TEMP:TRAN:TC:CHECK ON,(@107)", "SENS:TEMP:TRAN:TC:RJUN:TYPE INT,(@107)",
        "ROUT:CHAN:DEL:AUTO 1,(@107)"}},
      {"type T, fixed reference",
       {WithFixed(Channel(108, FUNC_TC_T, {{CDF_RJT_TYPE, RJT_FIXED}}), 23.5f)},
       "108",
       {"CONF:TEMP TC,T ,1,DEF,(@108)", "SENS:TEMP:NPLC 0.02,(@108)", "UNIT:TEMP C,(@108)",
        "SENS:TEMP:TRAN:TC:CHECK OFF,(@108)", "SENS:TEMP:TRAN:TC:RJUN:TYPE FIX,(@108)",
        "SENS:TEMP:TRAN:TC:RJUN 23.500000,(@108)", "ROUT:CHAN:DEL:AUTO 1,(@108)"}},
      {"type E, external reference on the card",
       {Channel(214, FUNC_TC_E, {{CDF_RJT_TYPE, RJT_EXTERNAL_CARD}, {CDF_TH_UNIT, 2}})},
       "214",
       {"CONF:TEMP TC,E ,1,DEF,(@214)", "SENS:TEMP:NPLC 0.02,(@214)", "UNIT:TEMP K,(@214)",
        "SENS:TEMP:TRAN:TC:CHECK OFF,(@214)", ":ROUT:SCAN (@201)", "SENS:TEMP:TRAN:TC:RJUN:TYPE EXT,(@214)",
        "ROUT:CHAN:DEL:AUTO 1,(@214)"}},
      {"type E with software reference gets INT",
       {Channel(109, FUNC_TC_E, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}})},
       "109",
       {"CONF:TEMP TC,E ,1,DEF,(@109)", "SENS:TEMP:NPLC 0.02,(@109)", "UNIT:TEMP C,(@109)",
        "SENS:TEMP:TRAN:TC:CHECK OFF,(@109)", "SENS:TEMP:TRAN:TC:RJUN:TYPE INT,(@109)",
        "ROUT:CHAN:DEL:AUTO 1,(@109)"}},
      {"type K compensated in software",
       {Channel(103, FUNC_TC_K, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}, {CDF_RANGE, 4}, {CDF_DCI_REST, 1}, {CDF_NPLC, 2}})},
       "103",
       {"CONF:VOLT:DC .1,DEF,(@103)", "SENS:VOLT:DC:NPLC 1,(@103)", "INP:IMP:AUTO OFF,(@103)",
        "ROUT:CHAN:DEL:AUTO 1,(@103)"}},
      {"types B, N, R, S compensated in software",
       {Channel(111, FUNC_TC_B, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}}),
        Channel(112, FUNC_TC_N, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}}),
        Channel(113, FUNC_TC_R, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}}),
        Channel(114, FUNC_TC_S, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}})},
       "111:114",
       {"CONF:VOLT:DC .1,DEF,(@111)", "SENS:VOLT:DC:NPLC 0.02,(@111)", "INP:IMP:AUTO OFF,(@111)",
        "ROUT:CHAN:DEL:AUTO 1,(@111)", "CONF:VOLT:DC .1,DEF,(@112)", "SENS:VOLT:DC:NPLC 0.02,(@112)",
        "INP:IMP:AUTO OFF,(@112)", "ROUT:CHAN:DEL:AUTO 1,(@112)", "CONF:VOLT:DC .1,DEF,(@113)",
        "SENS:VOLT:DC:NPLC 0.02,(@113)", "INP:IMP:AUTO OFF,(@113)", "ROUT:CHAN:DEL:AUTO 1,(@113)",
        "CONF:VOLT:DC .1,DEF,(@114)", "SENS:VOLT:DC:NPLC 0.02,(@114)", "INP:IMP:AUTO OFF,(@114)",
        "ROUT:CHAN:DEL:AUTO 1,(@114)"}},
      {"thermistors",
       {Channel(115, FUNC_THER_2252), Channel(116, FUNC_THER_5000, {{CDF_TH_UNIT, 1}}),
        Channel(117, FUNC_THER_10000, {{CDF_NPLC, 3}})},
       "115:117",
       {"CONF:TEMP THER,2252 ,1,DEF,(@115)", "SENS:TEMP:NPLC 0.02,(@115)", "UNIT:TEMP C,(@115)",
        "ROUT:CHAN:DEL:AUTO 1,(@115)", "CONF:TEMP THER,5000 ,1,DEF,(@116)", "SENS:TEMP:NPLC 0.02,(@116)",
        "UNIT:TEMP F,(@116)", "ROUT:CHAN:DEL:AUTO 1,(@116)", "CONF:TEMP THER,10000 ,1,DEF,(@117)",
        "SENS:TEMP:NPLC 2,(@117)", "UNIT:TEMP C,(@117)", "ROUT:CHAN:DEL:AUTO 1,(@117)"}},
      {"2-wire RTD, R0 0 means 100",
       {WithRtd(Channel(118, FUNC_RTD, {{CDF_RTD_TYPE, 1}}), 0)},
       "118",
       {"CONF:TEMP RTD,91 ,1,DEF,(@118)", "SENS:TEMP:NPLC 0.02,(@118)", "SENS:TEMP:TRAN:RTD:RES 100,(@118)",
        "UNIT:TEMP C,(@118)", "ROUT:CHAN:DEL:AUTO 1,(@118)"}},
      {"4-wire RTD",
       {WithRtd(Channel(119, FUNC_FRTD, {{CDF_RTD_TYPE, 0}}), 1000)},
       "119",
       {"CONF:TEMP FRTD,85 ,1,DEF,(@119)", "SENS:TEMP:NPLC 0.02,(@119)", "SENS:TEMP:TRAN:FRTD:RES 1000,(@119)",
        "UNIT:TEMP C,(@119)", "ROUT:CHAN:DEL:AUTO 1,(@119)"}},
      {"dc current",
       {Channel(121, FUNC_CURR_DC, {{CDF_RANGE, 3}, {CDF_NPLC, 3}})},
       "121",
       {"CONF:CURR:DC 1,DEF,(@121)", "SENS:CURR:DC:NPLC 2,(@121)", "ROUT:CHAN:DEL:AUTO 1,(@121)"}},
      {"ac current",
       {Channel(122, FUNC_CURR_AC, {{CDF_RANGE, 1}})},
       "122",
       {"CONF:CURR:AC 0.01,DEF,(@122)", "SENS:CURR:AC:BAND 3,(@122)", "ROUT:CHAN:DEL:AUTO 1,(@122)"}},
      {"digital byte", {Channel(301, FUNC_DIG_BYTE)}, "301", {"CONF:DIG:BYTE (@301)"}},
      {"totalizers",
       {Channel(302, FUNC_TOT_READ, {{CDF_EDGE_CNTT, 1}}), Channel(303, FUNC_TOT_RRES)},
       "302:303",
       {"CONF:TOT READ,(@302)", "SENS:TOT:SLOP NEG,(@302)", "CONF:TOT RRES,(@303)", "SENS:TOT:SLOP POS,(@303)"}},
  };
}

class ConfigScan : public scpitest::SimLink {};

TEST_F(ConfigScan, GoldenSequencePerFunction) {
  for (GoldenCase& c : GoldenCases()) {
    SCOPED_TRACE(c.what);
    const Lines want = Join(c.commands, Tail("5.000000", c.scan));
    ASSERT_EQ(Scpi_ConfigScan(&config_, static_cast<uint16_t>(c.records.size()), c.records.data()), 0);
    EXPECT_EQ(TakeLog(want.size()), want);
    // The instrument took every command: configure again without the *CLS of
    // the scan-level commands and look at its error queue.
    ASSERT_EQ(Comm_Write("ABORT", 5), 0);
    for (ChannelRecord& r : c.records) ASSERT_EQ(Scpi_ConfigChannel(&r), 0);
    TakeLog(c.commands.size() + 1);
    EXPECT_EQ(sim_.Errors(), Lines{});
  }
}

TEST_F(ConfigScan, SoftwareThermocoupleIsRewrittenInTheRecord) {
  ChannelRecord rec = Channel(103, FUNC_TC_K,
                              {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}, {CDF_RANGE, 4}, {CDF_DCI_REST, 1}, {CDF_NPLC, 2},
                               {CDF_TH_UNIT, 1}, {CDF_EDGE_CNTT, 1}});
  Edit(&rec, [](ChanDevSpecific& d) {
    d.SetRjtReference("AI", 7);
    d.settings |= 0x10000000u;  // a reserved bit stays as it is
  });
  ChanDevSpecific before = ChanDev_Get(&rec);
  ASSERT_EQ(Scpi_ConfigChannel(&rec), 0);
  ChanDevSpecific after = ChanDev_Get(&rec);
  EXPECT_EQ(after.RANGE(), 1u);
  EXPECT_EQ(after.DCI_REST(), 0u);
  before.Set(CDF_RANGE, 1);
  before.Set(CDF_DCI_REST, 0);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  EXPECT_EQ(after.FUNC(), unsigned{FUNC_TC_K});  // still a thermocouple for the read
  TakeLog(4);
  const auto state = sim_.ChannelState(103);
  EXPECT_EQ(state.at("func"), "VOLT:DC");
  EXPECT_EQ(state.at("range"), ".1");
  EXPECT_EQ(state.at("imp_auto"), "OFF");
}

TEST_F(ConfigScan, ScanListAndTriggerTimer) {
  struct Case {
    const char* what;
    uint32_t interval;
    std::vector<ChannelRecord> records;
    std::string timer;
    std::string scan;
  };
  ChannelRecord disabled = Channel(120, FUNC_VOLT_DC);
  disabled.flags &= ~AnalogFlags::Enable;
  const std::vector<Case> cases = {
      {"single channel", 5000, {Channel(101, FUNC_DIG_BYTE)}, "5.000000", "101"},
      {"two ends", 1500, {Channel(105, FUNC_DIG_BYTE), Channel(101, FUNC_DIG_BYTE)}, "1.500000", "101:105"},
      {"disabled and unconfigured do not widen", 800,
       {disabled, Channel(0, FUNC_DIG_BYTE), Channel(102, FUNC_DIG_BYTE), Channel(104, FUNC_DIG_BYTE)},
       "0.800000", "102:104"},
      {"999 ms keeps its milliseconds", 999, {Channel(101, FUNC_DIG_BYTE)}, "0.999000", "101"},
      {"no channel: the scan list stays empty", 60000, {disabled, Channel(0, FUNC_VOLT_DC)}, "60.000000", ""},
      {"no records", 250, {}, "0.250000", ""},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    config_.scanInterval = c.interval;
    Lines channels;
    for (const ChannelRecord& r : c.records)
      if ((r.flags & AnalogFlags::Enable) && ChanDev_Get(&r).ID != 0)
        channels.push_back("CONF:DIG:BYTE (@" + std::to_string(ChanDev_Get(&r).ID) + ")");
    const Lines want = Join(channels, Tail(c.timer, c.scan));
    ASSERT_EQ(Scpi_ConfigScan(&config_, static_cast<uint16_t>(c.records.size()), c.records.data()), 0);
    EXPECT_EQ(TakeLog(want.size()), want);
    EXPECT_EQ(sim_.Errors(), Lines{});
    const auto state = sim_.State();
    EXPECT_EQ(state.at("trig_timer_ms"), std::to_string(c.interval));
    EXPECT_EQ(state.at("initiated"), c.scan.empty() ? "0" : "1");
  }
}

// After a set-up of several kinds of channel the instrument holds what the
// records say, and nothing went to its error queue.
TEST_F(ConfigScan, InstrumentStateMatchesRecords) {
  std::vector<ChannelRecord> recs = {
      Channel(101, FUNC_VOLT_DC, {{CDF_RANGE, 2}, {CDF_NPLC, 4}}),
      WithDelay(Channel(102, FUNC_RES, {{CDF_RANGE, 3}, {CDF_OFFSET_COMP, 1}, {CDF_DEL_AUTO, 1}}), 1500),
      WithFixed(Channel(103, FUNC_TC_J, {{CDF_RJT_TYPE, RJT_FIXED}, {CDF_TH_UNIT, 2}, {CDF_TH_CHECK, 1}}), -5.25f),
      Channel(105, FUNC_FREQ, {{CDF_RANGE, 3}, {CDF_RES, 1}, {CDF_FRQ_LIM, 1}}),
  };
  ASSERT_EQ(Scpi_ConfigScan(&config_, static_cast<uint16_t>(recs.size()), recs.data()), 0);
  AwaitInitiated();
  EXPECT_EQ(sim_.Errors(), Lines{});
  auto s = sim_.State();
  EXPECT_EQ(s.at("scan_list"), "101,102,103,104,105");
  EXPECT_EQ(s.at("trig_source"), "TIM");
  EXPECT_EQ(s.at("trig_count"), "INF");
  EXPECT_EQ(s.at("form_chan"), "1");
  EXPECT_EQ(s.at("form_alarm") + s.at("form_time") + s.at("form_unit"), "000");
  EXPECT_EQ(s.at("ese"), "1");
  EXPECT_EQ(s.at("sre"), "48");
  EXPECT_EQ(s.at("initiated"), "1");

  auto c = sim_.ChannelState(101);
  EXPECT_EQ(c.at("func"), "VOLT:DC");
  EXPECT_EQ(c.at("range"), "1");
  EXPECT_EQ(c.at("nplc"), "10");
  EXPECT_EQ(c.at("imp_auto"), "OFF");
  EXPECT_EQ(c.at("delay_auto"), "ON");
  c = sim_.ChannelState(102);
  EXPECT_EQ(c.at("func"), "RES");
  EXPECT_EQ(c.at("range"), "10000");
  EXPECT_EQ(c.at("ocom"), "ON");
  EXPECT_EQ(c.at("delay_auto"), "OFF");
  EXPECT_EQ(c.at("delay"), "1.500000");
  c = sim_.ChannelState(103);
  EXPECT_EQ(c.at("func"), "TEMP");
  EXPECT_EQ(c.at("probe"), "TC");
  EXPECT_EQ(c.at("type"), "J");
  EXPECT_EQ(c.at("unit"), "K");
  EXPECT_EQ(c.at("tc_check"), "ON");
  EXPECT_EQ(c.at("rjun_type"), "FIX");
  EXPECT_EQ(c.at("rjun"), "-5.250000");
  c = sim_.ChannelState(105);
  EXPECT_EQ(c.at("func"), "FREQ");
  EXPECT_EQ(c.at("aper"), "0.1");
  EXPECT_EQ(c.at("freq_low"), "20");
}

TEST_F(ConfigScan, CorruptSettingsRefuseOnlyThatChannel) {
  std::vector<ChannelRecord> recs = {
      Channel(101, FUNC_DIG_BYTE),
      Channel(102, 24),                                       // no such function
      Channel(103, FUNC_VOLT_DC, {{CDF_RANGE, 6}}),           // volts have ranges 0-5
      Channel(104, FUNC_CURR_DC, {{CDF_RANGE, 4}}),           // current 0-3
      Channel(105, FUNC_VOLT_DC, {{CDF_NPLC, 7}}),            // NPLC 0-6
      Channel(106, FUNC_FREQ, {{CDF_RES, 3}}),                // RES 0-2
      Channel(107, FUNC_RTD, {{CDF_RTD_TYPE, 2}}),            // RTD alpha 0-1
      Channel(108, FUNC_TC_K, {{CDF_TH_UNIT, 3}}),            // unit 0-2
      WithFixed(Channel(109, FUNC_TC_T, {{CDF_RJT_TYPE, RJT_FIXED}}), std::nanf("")),
      Channel(103, FUNC_RES, {{CDF_RANGE, 7}}),               // ohms may use 7
  };
  ASSERT_EQ(Scpi_ConfigScan(&config_, static_cast<uint16_t>(recs.size()), recs.data()), 0);
  const Lines want = Join({"CONF:DIG:BYTE (@101)", "CONF:RES 1E+008,DEF,(@103)", "SENS:RES:NPLC 0.02,(@103)",
                           "SENS:RES:OCOM OFF,(@103)", "ROUT:CHAN:DEL:AUTO 1,(@103)"},
                          Tail("5.000000", "101:103"));
  EXPECT_EQ(TakeLog(want.size()), want);
}

// A link that breaks during the set-up fails it; what was sent stays sent and
// the scan is never started.
TEST_F(ConfigScan, WriteFailureMidway) {
  std::vector<ChannelRecord> recs = {Channel(101, FUNC_VOLT_DC), Channel(102, FUNC_TC_J), Channel(103, FUNC_VOLT_DC)};
  std::atomic<bool> dropped{false};
  std::thread dropper([&] {
    // The thermocouple's 100 ms pause lies between its NPLC and its CHECK commands.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      const Lines log = sim_.Log();
      if (!log.empty() && log.back() == "UNIT:TEMP C,(@102)") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    dropped = sim_.DropConnections();
  });
  const int rc = Scpi_ConfigScan(&config_, static_cast<uint16_t>(recs.size()), recs.data());
  dropper.join();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(rc, -1);
  const Lines log = sim_.Log();
  ASSERT_GE(log.size(), 8u);
  EXPECT_EQ(log[7], "UNIT:TEMP C,(@102)");
  for (const std::string& line : log) EXPECT_NE(line, "INIT");
}

TEST_F(ConfigScan, NoLinkFailsAtOnce) {
  Comm_Close();
  ChannelRecord rec = Channel(101, FUNC_VOLT_DC);
  EXPECT_EQ(Scpi_ConfigScan(&config_, 1, &rec), -1);
  EXPECT_EQ(Scpi_ConfigChannel(&rec), -1);
  EXPECT_EQ(TakeLog(1), Lines{"ABORT"});  // from Comm_Close
}

int g_runningCalls = 0;
bool StopAfterTwo() { return ++g_runningCalls <= 2; }

TEST_F(ConfigScan, StopEndsTheSettlingWait) {
  ChannelRecord rec = Channel(101, FUNC_DIG_BYTE);
  g_runningCalls = 0;
  Scpi_SetSettleWait(10, 20, StopAfterTwo);
  ASSERT_EQ(Scpi_ConfigScan(&config_, 1, &rec), 0);
  EXPECT_EQ(g_runningCalls, 3);  // two waits, then the stop is seen
}

TEST(HandlerTables, KindsAndLimits) {
  EXPECT_EQ(ConfigureHandler[KIND_AI], &Scpi_ConfigScan);
  EXPECT_EQ(ReadHandler[KIND_AI], &Scpi_ReadScan);
  EXPECT_EQ(ChannelLimits[KIND_AI], 10000);
  for (int k : {KIND_DI, KIND_AO, KIND_DO, KIND_CI}) {
    EXPECT_EQ(ChannelLimits[k], 0) << k;
    EXPECT_EQ(ReadHandler[k](nullptr, 0, nullptr, nullptr, nullptr), 0) << k;
  }
  for (int k : {KIND_DI, KIND_AO, KIND_DO}) EXPECT_EQ(ConfigureHandler[k](nullptr, 0, nullptr), 0) << k;
  EXPECT_EQ(ConfigureHandler[KIND_CI](nullptr, 0, nullptr), -1);
}

}  // namespace
