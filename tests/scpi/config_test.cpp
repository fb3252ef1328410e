// Command sequences of the SCPI set-up, captured from the simulated
// instrument's command log over a real link, and the instrument's state after
// the set-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "scpi.h"
#include "scpi/log_capture.h"
#include "scpi/scpi_fixture.h"
#include "scpi/sim_link.h"

using scpitest::Channel;
using scpitest::Edit;
using Lines = std::vector<std::string>;

namespace {

// This query stands in the expected logs wherever the set-up must ask the instrument for errors,
// so a read that is missing or comes too early fails the comparison.
const std::string kErr = "SYST:ERR?";

// The scan-level commands after the channels, with the error-queue reads
// before "*CLS" and at the end (each answered "+0").
Lines Tail(const std::string& timer, const std::string& scan) {
  // The order matters: "*CLS" empties the error queue, so the queue is read just before it or a
  // refusal of the trigger and format commands would be lost. The empty "ROUT:SCAN (@)" drops
  // whatever list an earlier set-up left behind.
  Lines v = {"TRIG:SOUR TIM",    "TRIG:COUNT INF",   "TRIG:TIM " + timer, "FORM:READ:ALAR 0",
             "FORM:READ:CHAN 1", "FORM:READ:TIME 0", "FORM:READ:UNIT 0",  kErr,
             "*CLS",             "*ESE 1",           "*SRE 48",           "ROUT:SCAN (@)"};
  // Without channels neither a list nor "INIT" is expected, which makes the tail 13 lines long
  // instead of 15.
  if (!scan.empty()) {
    v.push_back("ROUT:SCAN (@" + scan + ")");
    v.push_back("INIT");
  }
  // This last read covers everything sent after "*CLS", the scan list and "INIT" included.
  v.push_back(kErr);
  return v;
}

// "ABORT", the first read of the error queue, the channels' commands, each
// channel followed by its one read of the queue, and the tail.
Lines Join(const std::vector<Lines>& channels, const Lines& tail) {
  // For one default DC-volts channel this gives 2 + 4 + 1 + 15 = 22 lines. With no channels the
  // tail follows the first read directly.
  Lines v = {"ABORT", kErr};
  for (const Lines& c : channels) {
    v.insert(v.end(), c.begin(), c.end());
    v.push_back(kErr);
  }
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

// Sends raw command text past the set-up code, so that a test can put the instrument into a state
// the set-up would not produce. The terminating null is not counted in the length.
int Write(const char* text) { return Comm_Write(text, static_cast<int>(std::strlen(text))); }

// The commands of a DC-volts channel with default settings.
Lines VoltsCommands(int id) {
  // The values are those a record gets from Channel() without settings: automatic range, 0.02
  // power line cycles, fixed input impedance and automatic delay. A change of those defaults shows
  // up in each test that uses this list.
  const std::string ch = ",(@" + std::to_string(id) + ")";
  return {"CONF:VOLT:DC AUTO,DEF" + ch, "SENS:VOLT:DC:NPLC 0.02" + ch, "INP:IMP:AUTO OFF" + ch,
          "ROUT:CHAN:DEL:AUTO 1" + ch};
}

// One set of records and the exact traffic it must cause. The commands stand in the order sent,
// which can differ from the order of the records: with 214 before 201 in the records, the commands
// of 201 still come first, because 214 takes its reference from it.
struct GoldenCase {
  // Names the case in a failure message through SCOPED_TRACE.
  const char* what;
  std::vector<ChannelRecord> records;
  // The text expected between "(@" and ")" in the final scan list, for example "301:302".
  std::string scan;
  std::vector<Lines> commands;  // each channel's commands, in the order sent
};

// Works on its own copy of the record and returns it. The delay reaches the instrument only if
// CDF_DEL_AUTO is 1 as well: 250 ms is then sent as "ROUT:CHAN:DEL 0.250000", in seconds.
ChannelRecord WithDelay(ChannelRecord r, uint16_t ms) {
  Edit(&r, [&](ChanDevSpecific& d) { d.DEL_MS = ms; });
  return r;
}
// Sets the reference temperature, which goes with RJT_FIXED: 23.5 is sent as "RJUN 23.500000".
ChannelRecord WithFixed(ChannelRecord r, float t) {
  Edit(&r, [&](ChanDevSpecific& d) { d.SetRjtFixed(t); });
  return r;
}
// Sets R0 in ohms. A 0 is sent as 100, as the 2-wire RTD case shows.
ChannelRecord WithRtd(ChannelRecord r, uint16_t ohms) {
  Edit(&r, [&](ChanDevSpecific& d) { d.RTD_VALUE = ohms; });
  return r;
}

// The settings are codes, not values, and their meaning depends on the function: CDF_RANGE 3 is 10
// for DC volts but 1 for DC current, and CDF_NPLC 0, 2 and 6 stand for 0.02, 1 and 100. A
// thermocouple compensated in software (K, B, N, R, S) is set up as DC volts on the .1 range with
// the impedance setting off, whatever its record holds. Each call builds new records, so changes
// the set-up makes to them don't reach another test.
std::vector<GoldenCase> GoldenCases() {
  return {
      {"dc volts, automatic delay",
       {Channel(101, FUNC_VOLT_DC, {{CDF_RANGE, 3}, {CDF_NPLC, 2}})},
       "101",
       {{"CONF:VOLT:DC 10,DEF,(@101)", "SENS:VOLT:DC:NPLC 1,(@101)", "INP:IMP:AUTO OFF,(@101)",
         "ROUT:CHAN:DEL:AUTO 1,(@101)"}}},
      {"dc volts, fixed delay, high impedance",
       {WithDelay(Channel(101, FUNC_VOLT_DC, {{CDF_RANGE, 5}, {CDF_DCI_REST, 1}, {CDF_DEL_AUTO, 1}}), 250)},
       "101",
       {{"CONF:VOLT:DC 300,DEF,(@101)", "SENS:VOLT:DC:NPLC 0.02,(@101)", "INP:IMP:AUTO ON,(@101)",
         "ROUT:CHAN:DEL:AUTO 0,(@101)", "ROUT:CHAN:DEL 0.250000,(@101)"}}},
      {"dc volts, the longest delay",
       {WithDelay(Channel(101, FUNC_VOLT_DC, {{CDF_DEL_AUTO, 1}}), 60000)},
       "101",
       {{"CONF:VOLT:DC AUTO,DEF,(@101)", "SENS:VOLT:DC:NPLC 0.02,(@101)", "INP:IMP:AUTO OFF,(@101)",
         "ROUT:CHAN:DEL:AUTO 0,(@101)", "ROUT:CHAN:DEL 60.000000,(@101)"}}},
      {"ac volts",
       {Channel(102, FUNC_VOLT_AC, {{CDF_RANGE, 0}, {CDF_FRQ_LIM, 1}})},
       "102",
       {{"CONF:VOLT:AC AUTO,DEF,(@102)", "SENS:VOLT:AC:BAND 20,(@102)", "ROUT:CHAN:DEL:AUTO 1,(@102)"}}},
      {"2-wire ohms, top range, offset compensation",
       {Channel(103, FUNC_RES, {{CDF_RANGE, 7}, {CDF_OFFSET_COMP, 1}, {CDF_NPLC, 6}})},
       "103",
       {{"CONF:RES 1E+008,DEF,(@103)", "SENS:RES:NPLC 100,(@103)", "SENS:RES:OCOM ON,(@103)",
         "ROUT:CHAN:DEL:AUTO 1,(@103)"}}},
      {"4-wire ohms",
       {Channel(104, FUNC_FRES, {{CDF_RANGE, 5}, {CDF_NPLC, 5}})},
       "104",
       {{"CONF:FRES 1E+006,DEF,(@104)", "SENS:FRES:NPLC 20,(@104)", "SENS:FRES:OCOM OFF,(@104)",
         "ROUT:CHAN:DEL:AUTO 1,(@104)"}}},
      {"frequency",
       {Channel(105, FUNC_FREQ, {{CDF_RANGE, 1}, {CDF_FRQ_LIM, 2}, {CDF_RES, 0}})},
       "105",
       {{"CONF:FREQ .1,DEF,(@105)", "SENS:FREQ:RANG:LOW 200,(@105)", "SENS:FREQ:APER 0.01,(@105)",
         "ROUT:CHAN:DEL:AUTO 1,(@105)"}}},
      {"period",
       {Channel(106, FUNC_PER, {{CDF_RANGE, 2}, {CDF_FRQ_LIM, 0}, {CDF_RES, 2}})},
       "106",
       {{"CONF:PER 1,DEF,(@106)", "SENS:FREQ:RANG:LOW 3,(@106)", "SENS:PER:APER 1,(@106)",
         "ROUT:CHAN:DEL:AUTO 1,(@106)"}}},
      {"type J, internal reference",
       {Channel(107, FUNC_TC_J, {{CDF_TH_UNIT, 1}, {CDF_TH_CHECK, 1}, {CDF_NPLC, 4}})},
       "107",
       {{"CONF:TEMP TC,J ,1,DEF,(@107)", "SENS:TEMP:NPLC 10,(@107)", "UNIT:TEMP F,(@107)",
         "SENS:TEMP:TRAN:TC:CHECK ON,(@107)", "SENS:TEMP:TRAN:TC:RJUN:TYPE INT,(@107)",
         "ROUT:CHAN:DEL:AUTO 1,(@107)"}}},
      {"type T, fixed reference",
       {WithFixed(Channel(108, FUNC_TC_T, {{CDF_RJT_TYPE, RJT_FIXED}}), 23.5f)},
       "108",
       {{"CONF:TEMP TC,T ,1,DEF,(@108)", "SENS:TEMP:NPLC 0.02,(@108)", "UNIT:TEMP C,(@108)",
         "SENS:TEMP:TRAN:TC:CHECK OFF,(@108)", "SENS:TEMP:TRAN:TC:RJUN:TYPE FIX,(@108)",
         "SENS:TEMP:TRAN:TC:RJUN 23.500000,(@108)", "ROUT:CHAN:DEL:AUTO 1,(@108)"}}},
      {"type E, external reference on the card: its thermistor on 201 goes first",
       {Channel(214, FUNC_TC_E, {{CDF_RJT_TYPE, RJT_EXTERNAL_CARD}, {CDF_TH_UNIT, 2}}), Channel(201, FUNC_THER_5000)},
       "201,214",
       {{"CONF:TEMP THER,5000 ,1,DEF,(@201)", "SENS:TEMP:NPLC 0.02,(@201)", "UNIT:TEMP C,(@201)",
         "ROUT:CHAN:DEL:AUTO 1,(@201)"},
        {"CONF:TEMP TC,E ,1,DEF,(@214)", "SENS:TEMP:NPLC 0.02,(@214)", "UNIT:TEMP K,(@214)",
         "SENS:TEMP:TRAN:TC:CHECK OFF,(@214)", ":ROUT:SCAN (@201)", "SENS:TEMP:TRAN:TC:RJUN:TYPE EXT,(@214)",
         "ROUT:CHAN:DEL:AUTO 1,(@214)"}}},
      {"type E with software reference gets INT",
       {Channel(109, FUNC_TC_E, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}})},
       "109",
       {{"CONF:TEMP TC,E ,1,DEF,(@109)", "SENS:TEMP:NPLC 0.02,(@109)", "UNIT:TEMP C,(@109)",
         "SENS:TEMP:TRAN:TC:CHECK OFF,(@109)", "SENS:TEMP:TRAN:TC:RJUN:TYPE INT,(@109)",
         "ROUT:CHAN:DEL:AUTO 1,(@109)"}}},
      {"type K compensated in software",
       {Channel(103, FUNC_TC_K, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}, {CDF_RANGE, 4}, {CDF_DCI_REST, 1}, {CDF_NPLC, 2}})},
       "103",
       {{"CONF:VOLT:DC .1,DEF,(@103)", "SENS:VOLT:DC:NPLC 1,(@103)", "INP:IMP:AUTO OFF,(@103)",
         "ROUT:CHAN:DEL:AUTO 1,(@103)"}}},
      {"types B, N, R, S compensated in software",
       {Channel(111, FUNC_TC_B, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}}),
        Channel(112, FUNC_TC_N, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}}),
        Channel(113, FUNC_TC_R, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}}),
        Channel(114, FUNC_TC_S, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}})},
       "111:114",
       {{"CONF:VOLT:DC .1,DEF,(@111)", "SENS:VOLT:DC:NPLC 0.02,(@111)", "INP:IMP:AUTO OFF,(@111)",
         "ROUT:CHAN:DEL:AUTO 1,(@111)"},
        {"CONF:VOLT:DC .1,DEF,(@112)", "SENS:VOLT:DC:NPLC 0.02,(@112)", "INP:IMP:AUTO OFF,(@112)",
         "ROUT:CHAN:DEL:AUTO 1,(@112)"},
        {"CONF:VOLT:DC .1,DEF,(@113)", "SENS:VOLT:DC:NPLC 0.02,(@113)", "INP:IMP:AUTO OFF,(@113)",
         "ROUT:CHAN:DEL:AUTO 1,(@113)"},
        {"CONF:VOLT:DC .1,DEF,(@114)", "SENS:VOLT:DC:NPLC 0.02,(@114)", "INP:IMP:AUTO OFF,(@114)",
         "ROUT:CHAN:DEL:AUTO 1,(@114)"}}},
      {"thermistors",
       {Channel(115, FUNC_THER_2252), Channel(116, FUNC_THER_5000, {{CDF_TH_UNIT, 1}}),
        Channel(117, FUNC_THER_10000, {{CDF_NPLC, 3}})},
       "115:117",
       {{"CONF:TEMP THER,2252 ,1,DEF,(@115)", "SENS:TEMP:NPLC 0.02,(@115)", "UNIT:TEMP C,(@115)",
         "ROUT:CHAN:DEL:AUTO 1,(@115)"},
        {"CONF:TEMP THER,5000 ,1,DEF,(@116)", "SENS:TEMP:NPLC 0.02,(@116)", "UNIT:TEMP F,(@116)",
         "ROUT:CHAN:DEL:AUTO 1,(@116)"},
        {"CONF:TEMP THER,10000 ,1,DEF,(@117)", "SENS:TEMP:NPLC 2,(@117)", "UNIT:TEMP C,(@117)",
         "ROUT:CHAN:DEL:AUTO 1,(@117)"}}},
      {"2-wire RTD, R0 0 means 100",
       {WithRtd(Channel(118, FUNC_RTD, {{CDF_RTD_TYPE, 1}}), 0)},
       "118",
       {{"CONF:TEMP RTD,91 ,1,DEF,(@118)", "SENS:TEMP:NPLC 0.02,(@118)", "SENS:TEMP:TRAN:RTD:RES 100,(@118)",
         "UNIT:TEMP C,(@118)", "ROUT:CHAN:DEL:AUTO 1,(@118)"}}},
      {"4-wire RTD, on the first channel of a pair",
       {WithRtd(Channel(110, FUNC_FRTD, {{CDF_RTD_TYPE, 0}}), 1000)},
       "110",
       {{"CONF:TEMP FRTD,85 ,1,DEF,(@110)", "SENS:TEMP:NPLC 0.02,(@110)", "SENS:TEMP:TRAN:FRTD:RES 1000,(@110)",
         "UNIT:TEMP C,(@110)", "ROUT:CHAN:DEL:AUTO 1,(@110)"}}},
      {"dc current",
       {Channel(121, FUNC_CURR_DC, {{CDF_RANGE, 3}, {CDF_NPLC, 3}})},
       "121",
       {{"CONF:CURR:DC 1,DEF,(@121)", "SENS:CURR:DC:NPLC 2,(@121)", "ROUT:CHAN:DEL:AUTO 1,(@121)"}}},
      {"ac current",
       {Channel(122, FUNC_CURR_AC, {{CDF_RANGE, 1}})},
       "122",
       {{"CONF:CURR:AC 0.01,DEF,(@122)", "SENS:CURR:AC:BAND 3,(@122)", "ROUT:CHAN:DEL:AUTO 1,(@122)"}}},
      {"digital bytes", {Channel(301, FUNC_DIG_BYTE), Channel(302, FUNC_DIG_BYTE)}, "301:302",
       {{"CONF:DIG:BYTE (@301)"}, {"CONF:DIG:BYTE (@302)"}}},
      {"totalizer", {Channel(303, FUNC_TOT_READ, {{CDF_EDGE_CNTT, 1}})}, "303",
       {{"CONF:TOT READ,(@303)", "SENS:TOT:SLOP NEG,(@303)"}}},
      {"totalizer reset on read", {Channel(303, FUNC_TOT_RRES)}, "303",
       {{"CONF:TOT RRES,(@303)", "SENS:TOT:SLOP POS,(@303)"}}},
  };
}

// Adds nothing to the fixture and only gives these tests their suite name; the simulator, the open
// link and config_ come from the base class.
class ConfigScan : public scpitest::SimLink {};

// Each channel's commands are followed by one read of the error queue: the
// instrument answered "+0", it took every command.
TEST_F(ConfigScan, GoldenSequencePerFunction) {
  // The reference is not const because the set-up gets writable records and changes some of them,
  // such as the software thermocouples.
  for (GoldenCase& c : GoldenCases()) {
    SCOPED_TRACE(c.what);
    // The timer text relies on the fixture's scan interval having 5 whole seconds.
    const Lines want = Join(c.commands, Tail("5.000000", c.scan));
    ASSERT_EQ(Scpi_ConfigScan(&config_, static_cast<uint16_t>(c.records.size()), c.records.data()), 0);
    // Comparing the whole list catches extra, missing and reordered commands alike, not just wrong
    // ones.
    EXPECT_EQ(TakeLog(want.size()), want);
    EXPECT_EQ(sim_.Errors(), Lines{});
    // The words start at 0 and a refused record would get STATUS_BAD, so words that are still 0
    // show that each record was accepted.
    std::vector<uint32_t> status(c.records.size(), 0);
    Scpi_MarkRefused(static_cast<uint16_t>(status.size()), status.data());
    EXPECT_EQ(status, std::vector<uint32_t>(c.records.size(), 0)) << "no channel refused";
  }
}

// Setting up a K thermocouple with software reference changes its record in two places: the range
// goes from 4 to 1, which is sent as ".1", and the impedance setting from 1 to 0. The rest of the
// record must come through byte for byte, since the read still needs the thermocouple type and its
// reference.
TEST_F(ConfigScan, SoftwareThermocoupleIsRewrittenInTheRecord) {
  ChannelRecord rec = Channel(103, FUNC_TC_K,
                              {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}, {CDF_RANGE, 4}, {CDF_DCI_REST, 1}, {CDF_NPLC, 2},
                               {CDF_TH_UNIT, 1}, {CDF_EDGE_CNTT, 1}});
  // Fills fields that play no part in the volts commands, so that the comparison below would
  // notice if the set-up cleared or rebuilt them.
  Edit(&rec, [](ChanDevSpecific& d) {
    d.SetRjtReference("AI", 7);
    d.settings |= 0x10000000u;  // a reserved bit stays as it is
  });
  ChanDevSpecific before = ChanDev_Get(&rec);
  ASSERT_EQ(Scpi_ConfigChannel(&rec), 0);
  ChanDevSpecific after = ChanDev_Get(&rec);
  EXPECT_EQ(after.RANGE(), 1u);
  EXPECT_EQ(after.DCI_REST(), 0u);
  // Applies the two permitted changes to the earlier copy; after that both structures must be
  // identical, so a change to another field fails the memcmp.
  before.Set(CDF_RANGE, 1);
  before.Set(CDF_DCI_REST, 0);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  EXPECT_EQ(after.FUNC(), unsigned{FUNC_TC_K});  // still a thermocouple for the read
  // A channel set up by itself sends its four volts commands with no "ABORT" and no scan-level
  // tail.
  TakeLog(4);
  const auto state = sim_.ChannelState(103);
  EXPECT_EQ(state.at("func"), "VOLT:DC");
  EXPECT_EQ(state.at("range"), ".1");
  EXPECT_EQ(state.at("imp_auto"), "OFF");
}

// The scan list names exactly the channels configured: runs of consecutive
// IDs as ranges, gaps left out, slots joined, each ID once. The trigger timer
// takes the whole seconds of the interval, the remainder dropped.
TEST_F(ConfigScan, ScanListAndTriggerTimer) {
  // The interval is in milliseconds, while timer is the text sent, in seconds. The commands are
  // expected in the order of ids, but the scan list is sorted.
  struct Case {
    const char* what;
    uint32_t interval;
    std::vector<int> ids;  // enabled DC-volts channels, in record order
    std::string timer;
    std::string scan;
  };
  // In the third case 101 to 104 become one range, 107 and 216 stand alone, and 201 to 203 form
  // the second range. A range does not run on from 120 to 201, as these lie on different cards.
  // 359999999 ms gives 359999 s, the largest value the trigger timer takes.
  const std::vector<Case> cases = {
      {"single channel", 5000, {101}, "5.000000", "101"},
      {"two ends are no range, 1500 ms is 1 s", 1500, {105, 101}, "1.000000", "101,105"},
      {"gaps and several slots, 800 ms is 0 s", 800, {203, 101, 102, 103, 104, 107, 201, 202, 216}, "0.000000",
       "101:104,107,201:203,216"},
      {"the end of one card and the start of the next", 1000, {120, 119, 201, 202}, "1.000000", "119:120,201:202"},
      {"one ID twice, 999 ms is 0 s", 999, {102, 102}, "0.000000", "102"},
      {"the trigger timer's longest interval", 359999999, {101}, "359999.000000", "101"},
      {"no records", 250, {}, "0.000000", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    config_.scanInterval = c.interval;
    std::vector<ChannelRecord> records;
    std::vector<Lines> channels;
    // Records and expected commands grow together, so an ID given twice is set up twice although
    // the list names it once.
    for (int id : c.ids) {
      records.push_back(Channel(static_cast<uint16_t>(id), FUNC_VOLT_DC));
      channels.push_back(VoltsCommands(id));
    }
    const Lines want = Join(channels, Tail(c.timer, c.scan));
    // In the last case the vector is empty and data() may be null; the count of 0 that goes with
    // it must keep the set-up from reading a record.
    ASSERT_EQ(Scpi_ConfigScan(&config_, static_cast<uint16_t>(records.size()), records.data()), 0);
    EXPECT_EQ(TakeLog(want.size()), want);
    EXPECT_EQ(sim_.Errors(), Lines{});
    const auto state = sim_.State();
    // Integer division drops the remainder: 1500 / 1000 * 1000 is 1000, and 800 becomes 0.
    EXPECT_EQ(state.at("trig_timer_ms"), std::to_string(c.interval / 1000 * 1000));
    EXPECT_EQ(state.at("initiated"), c.scan.empty() ? "0" : "1");
  }
}

// Disabled channels and channels without an ID get no commands and stay out
// of the list; with none left the list stays empty and the scan idle.
TEST_F(ConfigScan, DisabledAndUnconfiguredChannelsAreLeftOut) {
  ChannelRecord disabled = Channel(103, FUNC_VOLT_DC);
  // Only the enable bit is cleared. The record keeps a valid ID and function, so the flag alone
  // must keep it out.
  disabled.flags &= ~AnalogFlags::Enable;
  std::vector<ChannelRecord> recs = {disabled, Channel(0, FUNC_VOLT_DC), Channel(102, FUNC_VOLT_DC),
                                     Channel(104, FUNC_VOLT_DC)};
  ASSERT_EQ(Scpi_ConfigScan(&config_, static_cast<uint16_t>(recs.size()), recs.data()), 0);
  Lines want = Join({VoltsCommands(102), VoltsCommands(104)}, Tail("5.000000", "102,104"));
  EXPECT_EQ(TakeLog(want.size()), want);
  // The same array with a count of 2 offers only the disabled record and the one with ID 0. The
  // set-up still succeeds, but sends no channel commands, no list and no "INIT".
  ASSERT_EQ(Scpi_ConfigScan(&config_, 2, recs.data()), 0);
  want = Join({}, Tail("5.000000", ""));
  EXPECT_EQ(TakeLog(want.size()), want);
  EXPECT_EQ(sim_.State().at("initiated"), "0");
}

// A channel that an earlier user left on the slow AC filter, outside the
// configured set, does not slow the sweeps: it is not scanned.
TEST_F(ConfigScan, ChannelsOutsideTheConfigurationDoNotSlowTheSweep) {
  // The colon after the semicolon starts the second command from the root of the command tree
  // again; without it the header would be taken relative to the one before.
  ASSERT_EQ(Write("CONF:VOLT:AC 10,DEF,(@110);:SENS:VOLT:AC:BAND 3,(@110)"), 0);
  std::vector<ChannelRecord> recs;
  // 110 is missing on purpose: it is the channel left on the slow filter, in the middle of the
  // others.
  for (uint16_t id : {101, 102, 103, 104, 105, 106, 107, 108, 109, 111, 112})
    recs.push_back(Channel(id, FUNC_VOLT_DC, {{CDF_NPLC, 2}}));
  ASSERT_EQ(Scpi_ConfigScan(&config_, static_cast<uint16_t>(recs.size()), recs.data()), 0);
  AwaitInitiated();
  const auto state = sim_.State();
  EXPECT_EQ(state.at("scan_list"), "101,102,103,104,105,106,107,108,109,111,112");
  // A sweep of the eleven channels at one power line cycle each stays under half a second, which
  // it could not do with 110 in the list.
  EXPECT_LT(std::stoi(state.at("sweep_ms")), 500);
  // The one range from the lowest to the highest ID would take it in.
  ASSERT_EQ(Write("ABORT;:ROUT:SCAN (@101:112)"), 0);
  const std::string all = "101,102,103,104,105,106,107,108,109,110,111,112";
  // The command is only sent here and no reply is read, so the state is polled until the new list
  // shows. The deadline keeps a lost command from hanging the test, and the assertion after the
  // loop then reports it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (sim_.State()["scan_list"] != all && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(sim_.State()["scan_list"], all);
  // Adding the one channel 110 takes the sweep from under 500 ms to over 7 s, which proves that
  // the check above can detect the slow channel.
  EXPECT_GT(std::stoi(sim_.State().at("sweep_ms")), 7000);
}

// After a set-up of several kinds of channel the instrument holds what the
// records say, and nothing went to its error queue.
TEST_F(ConfigScan, InstrumentStateMatchesRecords) {
  // The expected values below follow from the codes here: on 101 range code 2 is 1 V and NPLC code
  // 4 is 10, on 102 range code 3 is 10000 ohms, and on 105 resolution code 1 is an aperture of 0.1
  // and limit code 1 is 20 Hz.
  std::vector<ChannelRecord> recs = {
      Channel(101, FUNC_VOLT_DC, {{CDF_RANGE, 2}, {CDF_NPLC, 4}}),
      WithDelay(Channel(102, FUNC_RES, {{CDF_RANGE, 3}, {CDF_OFFSET_COMP, 1}, {CDF_DEL_AUTO, 1}}), 1500),
      WithFixed(Channel(103, FUNC_TC_J, {{CDF_RJT_TYPE, RJT_FIXED}, {CDF_TH_UNIT, 2}, {CDF_TH_CHECK, 1}}), -5.25f),
      Channel(105, FUNC_FREQ, {{CDF_RANGE, 3}, {CDF_RES, 1}, {CDF_FRQ_LIM, 1}}),
  };
  ASSERT_EQ(Scpi_ConfigScan(&config_, static_cast<uint16_t>(recs.size()), recs.data()), 0);
  // "INIT" is the last command that changes anything, so once the scan is running the rest of the
  // set-up is in place and the state can be read.
  AwaitInitiated();
  EXPECT_EQ(sim_.Errors(), Lines{});
  auto s = sim_.State();
  EXPECT_EQ(s.at("scan_list"), "101,102,103,105");
  EXPECT_EQ(s.at("trig_source"), "TIM");
  EXPECT_EQ(s.at("trig_count"), "INF");
  EXPECT_EQ(s.at("form_chan"), "1");
  // Joins three flags to check them at once; each must be 0.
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
  // The record holds 1500 ms, the instrument seconds.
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

// Each bad record has one setting outside the range its function allows. It must be dropped before
// anything is sent for it, while the set-up as a whole succeeds and the good records are scanned.
TEST_F(ConfigScan, CorruptSettingsRefuseOnlyThatChannel) {
  std::vector<ChannelRecord> recs = {
      Channel(301, FUNC_DIG_BYTE),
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
  // Only the two good records appear, each with its error read; a record refused for its settings
  // causes no traffic at all. Channel 103 is in the list although its first record was refused,
  // because the second one is valid.
  const Lines want = Join({{"CONF:DIG:BYTE (@301)"},
                           {"CONF:RES 1E+008,DEF,(@103)", "SENS:RES:NPLC 0.02,(@103)", "SENS:RES:OCOM OFF,(@103)",
                            "ROUT:CHAN:DEL:AUTO 1,(@103)"}},
                          Tail("5.000000", "103,301"));
  EXPECT_EQ(TakeLog(want.size()), want);
  std::vector<uint32_t> status(recs.size(), 0);
  Scpi_MarkRefused(static_cast<uint16_t>(status.size()), status.data());
  // The words go by record, not by ID: the volts record of 103 at index 2 is bad, the ohms record
  // of 103 at index 9 is not.
  EXPECT_EQ(status, (std::vector<uint32_t>{0, STATUS_BAD, STATUS_BAD, STATUS_BAD, STATUS_BAD, STATUS_BAD,
                                           STATUS_BAD, STATUS_BAD, STATUS_BAD, 0}));
}

// A link that breaks during the set-up fails it; what was sent stays sent and
// the scan is never started.
TEST_F(ConfigScan, WriteFailureMidway) {
  std::vector<ChannelRecord> recs = {Channel(101, FUNC_VOLT_DC), Channel(102, FUNC_TC_J), Channel(103, FUNC_VOLT_DC)};
  // Set by the second thread and read here after the join, to be sure that the link was really
  // cut.
  std::atomic<bool> dropped{false};
  // The set-up blocks this thread until it ends, so the link has to be cut from another one.
  std::thread dropper([&] {
    // The thermocouple's 100 ms pause lies between its NPLC and its CHECK commands.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polling every 2 ms leaves plenty of room to hit the 100 ms pause. If the awaited line never
    // comes, the loop ends after 5 s and the link is dropped anyway, so the join below cannot wait
    // forever.
    while (std::chrono::steady_clock::now() < deadline) {
      const Lines log = sim_.Log();
      if (!log.empty() && log.back() == "UNIT:TEMP C,(@102)") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    dropped = sim_.DropConnections();
  });
  const int rc = Scpi_ConfigScan(&config_, static_cast<uint16_t>(recs.size()), recs.data());
  // The join comes before the first assertion, because a failed ASSERT returns from the test and
  // destroying a thread that is still joinable ends the program.
  dropper.join();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(rc, -1);
  const Lines log = sim_.Log();
  ASSERT_GE(log.size(), 10u);
  // Index 9 follows from the sequence: "ABORT" and its error read are 0 and 1, the four commands
  // of 101 are 2 to 5, their error read is 6, and the thermocouple's CONF, NPLC and UNIT are 7 to
  // 9.
  EXPECT_EQ(log[9], "UNIT:TEMP C,(@102)");
  for (const std::string& line : log) EXPECT_NE(line, "INIT");
}

// Both entry points must report the missing link, and the log shows that neither of them got a
// command through.
TEST_F(ConfigScan, NoLinkFailsAtOnce) {
  Comm_Close();
  ChannelRecord rec = Channel(101, FUNC_VOLT_DC);
  EXPECT_EQ(Scpi_ConfigScan(&config_, 1, &rec), -1);
  EXPECT_EQ(Scpi_ConfigChannel(&rec), -1);
  EXPECT_EQ(TakeLog(1), Lines{"ABORT"});  // from Comm_Close
}

// The same set-ups with the scanner's debug log captured.
class ConfigRefusal : public scpitest::SimLink {
 protected:
  // The initializer uses env_ from the base class, which is constructed before this member.
  LogCapture log_{env_.dir()};
};

// Settings the instrument's cards refuse: each refuses its own channel alone,
// with the instrument's error in the debug log; the channel stays out of the
// scan list and every read marks it bad, while the others are set up and scanned.
TEST_F(ConfigRefusal, InstrumentRefusalRefusesOnlyThatChannel) {
  // Channel 201 exists and is valid by itself, but measuring volts it can't give 214 a reference
  // temperature.
  ChannelRecord voltsOnReference = Channel(201, FUNC_VOLT_DC);
  struct Case {
    const char* what;
    std::vector<ChannelRecord> bad;  // the last is the refused channel
    int id;
    std::string why;  // in the debug log
  };
  // The first six are refused by the instrument and carry its error text; the last two are found
  // by the scanner's own check, so their text names the missing reference instead. The limits lie
  // close to accepted values: a delay of 60000 ms passes in the golden sequences, 65500 ms does
  // not.
  const std::vector<Case> cases = {
      {"4-wire on the second channel of a pair", {Channel(119, FUNC_FRES)}, 119,
       "Instrument error -221,\"Settings conflict\""},
      {"current on a voltage channel", {Channel(106, FUNC_CURR_DC)}, 106, "Instrument error -221,\"Settings conflict\""},
      {"a totalizer on a digital port", {Channel(301, FUNC_TOT_READ)}, 301,
       "Instrument error -221,\"Settings conflict\""},
      {"a delay of 65.5 s", {WithDelay(Channel(105, FUNC_VOLT_DC, {{CDF_DEL_AUTO, 1}}), 65500)}, 105,
       "Instrument error -222,\"Data out of range\""},
      {"a fixed reference of 100 C", {WithFixed(Channel(108, FUNC_TC_T, {{CDF_RJT_TYPE, RJT_FIXED}}), 100.0f)}, 108,
       "Instrument error -222,\"Data out of range\""},
      {"R0 of 10 k ohm", {WithRtd(Channel(109, FUNC_RTD), 10000)}, 109, "Instrument error -222,\"Data out of range\""},
      {"an external reference without its channel s01",
       {Channel(214, FUNC_TC_E, {{CDF_RJT_TYPE, RJT_EXTERNAL_CARD}})},
       214,
       "No thermistor or RTD on channel 201 as reference junction of channel 214"},
      {"an external reference whose channel s01 measures volts",
       {voltsOnReference, Channel(214, FUNC_TC_E, {{CDF_RJT_TYPE, RJT_EXTERNAL_CARD}})},
       214,
       "No thermistor or RTD on channel 201 as reference junction of channel 214"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The refused channel stands between two good ones, so 122 shows that the set-up carries on
    // after a refusal.
    std::vector<ChannelRecord> recs = {Channel(101, FUNC_VOLT_DC)};
    recs.insert(recs.end(), c.bad.begin(), c.bad.end());
    recs.push_back(Channel(122, FUNC_CURR_DC));
    // Discards what was logged before, so that the searches below don't match the text of an
    // earlier case.
    log_.Take();
    ASSERT_EQ(Scpi_ConfigScan(&config_, static_cast<uint16_t>(recs.size()), recs.data()), 0);
    AwaitInitiated();
    const std::string log = log_.Take();
    EXPECT_NE(log.find(c.why), std::string::npos) << log;
    EXPECT_NE(log.find("Bad settings for channel " + std::to_string(c.id) + "\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Bad settings for channel 101"), std::string::npos) << log;
    const std::string list = sim_.State()["scan_list"];
    EXPECT_EQ(list.find(std::to_string(c.id)), std::string::npos) << list;
    // rfind with position 0 tests for a prefix. The list may go on after it: in the last case the
    // volts channel 201 is valid and is scanned as well.
    EXPECT_EQ(list.rfind("101,122", 0), 0u) << "the others are scanned: " << list;
    std::vector<uint32_t> status(recs.size(), 0);
    Scpi_MarkRefused(static_cast<uint16_t>(status.size()), status.data());
    // The refused record is second to last, as 122 was added after it: index 1 of 3 records, or
    // index 2 of 4 in the last case.
    for (size_t i = 0; i < status.size(); ++i)
      EXPECT_EQ(status[i], i == status.size() - 2 ? STATUS_BAD : 0u) << "record " << i;
    // The set-up reads the queue after each channel, so the error it caused there is already gone.
    EXPECT_EQ(sim_.Errors(), Lines{});
  }
}

// A refused record stays bad even when another record of the same ID is
// scanned and read.
TEST_F(ConfigRefusal, RefusedRecordStaysBadBesideAGoodOneOfItsId) {
  // Both records name 119: the 4-wire one is refused, the volts one is accepted and puts the ID
  // into the scan list. The reply for 119 therefore belongs to the second record only.
  std::vector<ChannelRecord> recs = {Channel(119, FUNC_FRES), Channel(119, FUNC_VOLT_DC)};
  ASSERT_EQ(Scpi_ConfigScan(&config_, 2, recs.data()), 0);
  AwaitInitiated();
  ASSERT_TRUE(sim_.SetValue(119, 1.5));
  ASSERT_TRUE(sim_.ScanNow(1));
  // Both words start as bad, so the read has to clear the bit for the good record and leave it on
  // the refused one.
  uint32_t status[2] = {STATUS_BAD | STATUS_ANALOG, STATUS_BAD | STATUS_ANALOG};
  float values[2] = {0, 0};
  ASSERT_EQ(Scpi_ReadScan(&config_, 2, recs.data(), status, values), 0);
  EXPECT_EQ(status[0], STATUS_BAD | STATUS_ANALOG);
  EXPECT_EQ(status[1], uint32_t{STATUS_ANALOG});
  EXPECT_EQ(values[1], 1.5f);
}

// A scan-level command the instrument refuses fails the set-up with its
// error number; one before "*CLS" is caught before "*CLS" can erase it.
TEST_F(ConfigRefusal, RefusedScanCommandFailsTheSetUp) {
  ChannelRecord rec = Channel(101, FUNC_VOLT_DC);
  // The three are refused at different points: "FORM:READ:CHAN" before "*CLS", "*SRE" after it and
  // "INIT" at the very end.
  for (const char* refused : {"*SRE", "FORM:READ:CHAN", "INIT"}) {
    SCOPED_TRACE(refused);
    ASSERT_TRUE(sim_.RefuseCommands(refused));
    log_.Take();
    // Clears the last error so that the 221 checked below can only come from this set-up.
    platform::SetLastError(0);
    EXPECT_EQ(Scpi_ConfigScan(&config_, 1, &rec), -1);
    // The instrument's -221 is passed on without its sign.
    EXPECT_EQ(platform::GetLastError(), 221u);
    const std::string log = log_.Take();
    EXPECT_NE(log.find("Instrument error -221,\"Settings conflict\""), std::string::npos) << log;
    EXPECT_NE(log.find("Scan set-up refused by the instrument"), std::string::npos) << log;
    const Lines sent = sim_.Log();
    // The set-up ends with the error read that finds the refusal and sends nothing more after it.
    EXPECT_EQ(sent.back(), kErr);
    const bool cleared = std::find(sent.begin(), sent.end(), "*CLS") != sent.end();
    // For "FORM:READ:CHAN" the read before "*CLS" already fails the set-up, so "*CLS" must not
    // appear; for the other two it was sent before the refusal was found.
    EXPECT_EQ(cleared, std::string(refused) != "FORM:READ:CHAN");
    // Starts the next round with an empty log, or a "*CLS" from this one would be found again.
    sim_.ClearLog();
  }
  // The empty text lifts the refusal, and the set-up then has to succeed on the same link: a
  // failed one leaves nothing behind that blocks the next.
  ASSERT_TRUE(sim_.RefuseCommands(""));
  EXPECT_EQ(Scpi_ConfigScan(&config_, 1, &rec), 0);
}

// An interval whose whole seconds are beyond the trigger timer's 359999 s is
// refused before any channel is sent.
TEST_F(ConfigRefusal, ScanIntervalBeyondTheTriggerTimer) {
  ChannelRecord rec = Channel(101, FUNC_VOLT_DC);
  // 360000000 / 1000 is 360000, one second too many; one millisecond less still passes in
  // ScanListAndTriggerTimer.
  config_.scanInterval = 360000000;
  EXPECT_EQ(Scpi_ConfigScan(&config_, 1, &rec), -1);
  // The same number as the instrument's -222 for data out of range, though here the instrument was
  // never asked.
  EXPECT_EQ(platform::GetLastError(), 222u);
  EXPECT_EQ(TakeLog(1), Lines{"ABORT"});
  EXPECT_NE(log_.Take().find("Scan interval 360000000 ms is beyond the trigger timer's 359999 s"), std::string::npos);
}

// Counts the calls of StopAfterTwo; a test has to reset it before use, or the stop comes too
// early.
int g_runningCalls = 0;
// Answers true to calls 1 and 2 and false from the third on, as a scanner told to stop while it
// waits.
bool StopAfterTwo() { return ++g_runningCalls <= 2; }

TEST_F(ConfigScan, StopEndsTheSettlingWait) {
  ChannelRecord rec = Channel(301, FUNC_DIG_BYTE);
  g_runningCalls = 0;
  Scpi_SetSettleWait(10, 20, StopAfterTwo);
  // A stop during the settling wait cuts the wait short but does not fail the set-up, so the
  // result is still 0.
  ASSERT_EQ(Scpi_ConfigScan(&config_, 1, &rec), 0);
  EXPECT_EQ(g_runningCalls, 3);  // two waits, then the stop is seen
}

// The tables are indexed by kind. Only the analog inputs are tied to the SCPI functions and have a
// channel limit above 0; the other kinds have handlers that can be called but do no work.
TEST(HandlerTables, KindsAndLimits) {
  EXPECT_EQ(ConfigureHandler[KIND_AI], &Scpi_ConfigScan);
  EXPECT_EQ(ReadHandler[KIND_AI], &Scpi_ReadScan);
  EXPECT_EQ(ChannelLimits[KIND_AI], 10000);
  for (int k : {KIND_DI, KIND_AO, KIND_DO, KIND_CI}) {
    EXPECT_EQ(ChannelLimits[k], 0) << k;
    // Null pointers with a count of 0 show that these handlers use none of their arguments. The 0
    // they return counts as a successful read.
    EXPECT_EQ(ReadHandler[k](nullptr, 0, nullptr, nullptr, nullptr), 0) << k;
  }
  for (int k : {KIND_DI, KIND_AO, KIND_DO}) EXPECT_EQ(ConfigureHandler[k](nullptr, 0, nullptr), 0) << k;
  // This kind differs from the other three: its configure handler reports failure, although its
  // read handler returns 0.
  EXPECT_EQ(ConfigureHandler[KIND_CI](nullptr, 0, nullptr), -1);
}

}  // namespace
