// The evaluation rules as value sequences: each step gives the value (or the
// state), the expected status word and the expected ordered messages and
// counts, for all five forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/alarm.h"
#include "runtime/chanrec.h"
#include "runtime/eval.h"
#include "runtime/module.h"
#include "runtime/timestamp.h"
#include "testenv.h"
#include "tools/server_standin/standin.h"
#include "tools/server_standin/standin_receivers.h"

namespace {

using AF = AnalogFlags;
using DF = DigitalFlags;

// Short names so that an expected status word reads as the OR of its parts. RunCase compares whole
// words, so a stray bit fails a step just as a missing one does.
constexpr uint32_t A = STATUS_ANALOG;
constexpr uint32_t CH = STATUS_CHANGED;
constexpr uint32_t BAD = STATUS_BAD;
constexpr uint32_t AL = STATUS_ALARM;
constexpr uint32_t ALH = STATUS_ALARM_HIGH;
constexpr uint32_t DUE = STATUS_ALARM_DUE;
constexpr uint32_t LAT = STATUS_ALARM_LATCH;
constexpr uint32_t W = STATUS_WARNING;
constexpr uint32_t WH = STATUS_WARNING_HIGH;
constexpr uint32_t EV = STATUS_EVENT;
constexpr uint32_t EVH = STATUS_EVENT_HIGH;
// Three bits are set together by a raise with delay 0. A delayed raise sets AL without DUE and
// LAT. When the alarm ends, AL and DUE go while LAT can stay, hence the many expected words of the
// form A | LAT.
constexpr uint32_t RAISED0 = AL | DUE | LAT;  // an alarm raised with no delay

// The words of the review's sequences, as the alarm processor sees them.
static_assert((A | RAISED0) == 0x08C2 && (A | W | WH) == 0x0680 && (A | AL | ALH) == 0x0884 && (A | ALH) == 0x0084);

// Both fail the validity rule: the evaluation marks the channel bad, and the actions of that step
// carry no value.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Builds a zeroed record whose limits nest: alarms at 0 and 100, warnings at 10 and 90, events at
// 20 and 80. A limit counts only if the caller passes its enable flag. The deadband fields are
// levels, not widths: a high alarm raised at 100 is held down to 95. Delays stay 0 unless a case
// sets them, and the three priorities differ so that the action text shows which alarm was meant.
ChannelRecord Analog(uint32_t flags, uint8_t type = TYPE_AI) {
  ChannelRecord r;
  std::memset(&r, 0, sizeof r);
  r.Type = type;
  r.flags = AF::Enable | flags;
  r.analog.HighAlarmLimit = 100.0f;
  r.analog.HighAlarmDeadband = 95.0f;
  r.analog.LowAlarmLimit = 0.0f;
  r.analog.LowAlarmDeadband = 5.0f;
  r.analog.HighWarningLimit = 90.0f;
  r.analog.LowWarningLimit = 10.0f;
  r.analog.HighEventLimit = 80.0f;
  r.analog.LowEventLimit = 20.0f;
  r.analog.HighAlarmPriority = 200;
  r.analog.LowAlarmPriority = 100;
  r.analog.ErrorAlarmPriority = 9;
  r.analog.SigChangeValue = 2.0f;
  return r;
}

// Zeroed like the analog record, so delays are 0. Without DF::AlarmState the alarm belongs to
// state 0, and the same goes for DF::EventState and the event. The two priorities differ so that a
// state alarm and an error alarm can be told apart in the text.
ChannelRecord Digital(uint32_t flags, uint8_t type = TYPE_DI) {
  ChannelRecord r;
  std::memset(&r, 0, sizeof r);
  r.Type = type;
  r.flags = DF::Enable | flags;
  r.digital.AlarmPriority = 50;
  r.digital.ErrorAlarmPriority = 60;
  return r;
}

// One action as text: kind, side, bad, priority, delay, drive common, value.
std::string Describe(const EvalAction& a) {
  // "v-" keeps an action without a value apart from one that carries 0. %g rounds to six
  // significant digits, so the float nearest to 84.9 prints as 84.9 and matches the expected text.
  auto value = [&] {
    if (!a.hasValue) return std::string(" v-");
    char buf[32];
    std::snprintf(buf, sizeof buf, " v%g", static_cast<double>(a.value));
    return std::string(buf);
  };
  // The side comes from a different bit for alarms than for warnings. It is read from the action's
  // own status, not from the resulting word: when a high alarm turns low in one step, the ended
  // action still says H although the new word has the high bit clear.
  bool alarm = a.kind == EVAL_ALARM_RAISED || a.kind == EVAL_ALARM_ENDED;
  std::string side = (a.status & (alarm ? ALH : WH)) ? " H" : " L";
  std::string bad = (alarm && (a.status & BAD)) ? " bad" : "";
  char buf[64];
  switch (a.kind) {
    case EVAL_SIG_CHANGE: return "sig";
    case EVAL_EVENT_RAISED: return "ev+";
    case EVAL_EVENT_CLEARED: return "ev-";
    case EVAL_WARNING_ENDED: return "we" + side + value();
    case EVAL_WARNING_RAISED:
      std::snprintf(buf, sizeof buf, " p%d", a.priority);
      return "wr" + side + buf + value();
    case EVAL_ALARM_ENDED: return "ae" + side + bad + value();
    case EVAL_ALARM_RAISED:
      std::snprintf(buf, sizeof buf, " p%d d%d%s", a.priority, a.delay, a.driveCommon ? " dc" : "");
      return "ar" + side + bad + buf + value();
  }
  // Reached for a kind the switch does not know. The text matches no expected action, so the step
  // fails.
  return "?";
}

// Written in the tables as {value, initial, word, actions}. The word and the actions are what the
// evaluation must give back for this value, after all the steps before it.
struct Step {
  float value;  // the value, or the state (0/1) of a digital channel
  // 1 marks an initial pass, which is judged even if the value is the same as before.
  int initial;
  uint32_t word;
  // Compared as an ordered list, so an end that should come before a raise fails if the two are
  // swapped.
  std::vector<std::string> actions;
};

// Written in the tables as {name, form, record, steps, start}. Leaving out the start means the
// sequence begins from a word that holds nothing but the bad bit.
struct Case {
  const char* name;
  EvalForm form;
  // Held by value, because RunCase hands the evaluation a pointer to it for the whole sequence.
  ChannelRecord record;
  std::vector<Step> steps;
  uint32_t start = BAD;  // the published word before the first step
};

// Runs the steps the way their caller would: the scan reads a fresh word (a
// reading clears the bad bit) and publishes the result; the writers judge
// against the module's word and value.
void RunCase(const Case& c) {
  // These three variables are the state that links the steps: the word, the value and the
  // significant-change reference left by one step are the input of the next. A wrong result in an
  // early step can therefore make later ones fail too, so look at the first failure.
  uint32_t published = c.start;
  float previousValue = 0.0f;
  float reference = Val_None();
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(i + 1));
    EvalInput in;
    in.record = &c.record;
    in.form = c.form;
    in.previous = published;
    in.value = s.value;
    in.previousValue = previousValue;
    in.reference = reference;
    in.initial = s.initial;
    switch (c.form) {
      // With the default start this gives 0, yet the first step expects A: the evaluation sets the
      // analog bit itself.
      case EVAL_SCAN_ANALOG: in.word = published & ~BAD; break;
      // The state bit is replaced by the new reading and the other bits are carried over. From 1 |
      // RAISED0 | ALH and a value of 0 the word handed in is RAISED0 | ALH.
      case EVAL_SCAN_DIGITAL: in.word = (published & ~(BAD | 1u)) | (s.value != 0.0f ? 1u : 0u); break;
      // A writer hands in the bare state. Whatever must survive, such as LAT and ALH after an
      // alarm has ended, has to come from the previous word.
      case EVAL_DIGITAL_WRITER: in.word = s.value != 0.0f ? 1u : 0u; break;
      // A filler with high bits set: if a form did use this word, the bits would show up in the
      // result and break the comparison.
      default: in.word = 0xDEAD0000u; break;  // not used by these forms
    }
    EvalResult out;
    Eval_Judge(in, &out);
    std::vector<std::string> got;
    for (int k = 0; k < out.count; ++k) got.push_back(Describe(out.actions[k]));
    EXPECT_EQ(out.word, s.word) << std::hex << "got 0x" << out.word << " want 0x" << s.word;
    EXPECT_EQ(got, s.actions);
    // Feeds the result back as the published word, which stands for the caller storing it in the
    // module.
    published = out.word;
    previousValue = s.value;
    reference = out.reference;
  }
}

// Test names show the case, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EvalRules : public ::testing::TestWithParam<Case> {};

TEST_P(EvalRules, Sequence) { RunCase(GetParam()); }

// The scan announces a change of side as an end followed by a raise, and it judges significant
// change against a reference. The writers' cases further down differ in both points.
std::vector<Case> ScanAnalogCases() {
  std::vector<Case> v;
  // 101 is over the limit of 100 and raises. 97 is under the limit but still over the deadband
  // level of 95, so the alarm is held without a message. 94 ends it, and the latch and the high
  // bit stay in the word.
  v.push_back({"high alarm with deadband: raised, held, ended",
               EVAL_SCAN_ANALOG,
               Analog(AF::HighAlarmEnable | AF::HighAlarmDeadbandEnable),
               {{50, 1, A, {}},
                {101, 0, A | RAISED0 | ALH, {"ar H p200 d0 v101"}},
                {97, 0, A | RAISED0 | ALH, {}},
                {94, 0, A | LAT | ALH, {"ae H v94"}}}});
  // The limit itself counts as reached, on both sides. The high bit left over from the first alarm
  // goes when the low alarm is raised at 0.
  v.push_back({"values on the limits raise; no deadband ends at once",
               EVAL_SCAN_ANALOG,
               Analog(AF::HighAlarmEnable | AF::LowAlarmEnable),
               {{100, 1, A | RAISED0 | ALH, {"ar H p200 d0 v100"}},
                {99.5f, 0, A | LAT | ALH, {"ae H v99.5"}},
                {0, 0, A | RAISED0, {"ar L p100 d0 v0"}},
                {0.5f, 0, A | LAT, {"ae L v0.5"}}}});
  // A warning has no deadband of its own. It borrows the width of the alarm's, 100 - 95 = 5, so it
  // is held down to 90 - 5 = 85 inclusive and ends at 84.9. Its priority, 200, is the high alarm's
  // as well.
  v.push_back({"high warning holds over the alarm's deadband width",
               EVAL_SCAN_ANALOG,
               Analog(AF::HighAlarmEnable | AF::HighAlarmDeadbandEnable | AF::HighWarningEnable),
               {{50, 1, A, {}},
                {91, 0, A | W | WH, {"wr H p200 v91"}},
                {85, 0, A | W | WH, {}},
                {84.9f, 0, A | WH, {"we H v84.9"}}}});
  // 9 is above the low alarm limit of 0, so the warning is raised alone, with the low alarm's
  // priority of 100.
  v.push_back({"low warning and its deadband",
               EVAL_SCAN_ANALOG,
               Analog(AF::LowAlarmEnable | AF::LowAlarmDeadbandEnable | AF::LowWarningEnable),
               {{50, 1, A, {}},
                {9, 0, A | W, {"wr L p100 v9"}},
                {15, 0, A | W, {}},  // held up to 10 + (5 - 0)
                {15.5f, 0, A, {"we L v15.5"}}}});
  // 95 is over the warning limit of 90, but only the low alarm is enabled, and that does not stand
  // in for the missing high one.
  v.push_back({"a warning without the alarm of its side never sets",
               EVAL_SCAN_ANALOG,
               Analog(AF::HighWarningEnable | AF::LowAlarmEnable),
               {{50, 1, A, {}}, {95, 0, A, {}}}});
  // Both messages carry the new value, 8, including the end of the high warning. 8 is still above
  // the low alarm limit of 0, so no alarm joins in.
  v.push_back({"warning moving from high to low: ended, then raised",
               EVAL_SCAN_ANALOG,
               Analog(AF::HighAlarmEnable | AF::LowAlarmEnable | AF::HighWarningEnable | AF::LowWarningEnable),
               {{50, 1, A, {}}, {92, 0, A | W | WH, {"wr H p200 v92"}}, {8, 0, A | W, {"we H v8", "wr L p100 v8"}}}});
  // The error alarm counts as a low one, since it leaves the high bit clear, and has its own
  // priority of 9. Its end is marked bad although 50 is a good value, because the word it ends
  // from was bad.
  v.push_back({"NaN raises the error alarm; a good value ends it",
               EVAL_SCAN_ANALOG,
               Analog(AF::HighAlarmEnable | AF::ErrorAlarmEnable | AF::ErrorAlarmDriveCommon),
               {{50, 1, A, {}},
                {kNaN, 0, A | BAD | RAISED0, {"ar L bad p9 d0 dc v-"}},
                {50, 0, A | LAT, {"ae L bad v50"}}}});
  v.push_back({"infinity is not valid either; without error alarm no alarm",
               EVAL_SCAN_ANALOG,
               Analog(AF::HighAlarmEnable),
               {{50, 1, A, {}}, {kInf, 0, A | BAD, {}}, {-kInf, 0, A | BAD, {}}, {120, 0, A | RAISED0 | ALH,
                                                                              {"ar H p200 d0 v120"}}}});
  {
    ChannelRecord r = Analog(AF::HighAlarmEnable | AF::HighAlarmDriveCommon);
    // The delay travels in the action as d5 and keeps DUE and LAT out of the word. When the alarm
    // ends, the high bit is all that stays of it.
    r.analog.HighAlarmDelay = 5;
    v.push_back({"a delayed alarm is neither due nor latched",
                 EVAL_SCAN_ANALOG,
                 r,
                 {{50, 1, A, {}}, {101, 0, A | AL | ALH, {"ar H p200 d5 dc v101"}}, {50, 0, A | ALH, {"ae H v50"}}}});
  }
  v.push_back({"high alarm turning low in one step: ended, then raised",
               EVAL_SCAN_ANALOG,
               Analog(AF::HighAlarmEnable | AF::LowAlarmEnable),
               {{101, 1, A | RAISED0 | ALH, {"ar H p200 d0 v101"}},
                {-1, 0, A | RAISED0, {"ae H v-1", "ar L p100 d0 v-1"}}}});
  {
    // An error alarm leaves the high bit clear: back inside the low deadband
    // the alarm is held as a low one, ended as the error and raised as low.
    ChannelRecord r = Analog(AF::LowAlarmEnable | AF::LowAlarmDeadbandEnable | AF::HighAlarmEnable |
                             AF::HighAlarmDeadbandEnable | AF::ErrorAlarmEnable);
    // Moves the low deadband to 10..15, so that 12 and 14 would not raise an alarm on their own
    // but are inside the band that holds one.
    r.analog.LowAlarmLimit = 10.0f;
    r.analog.LowAlarmDeadband = 15.0f;
    v.push_back({"coming back from an error alarm inside the low deadband holds a low alarm",
                 EVAL_SCAN_ANALOG,
                 r,
                 {{50, 1, A, {}},
                  {kNaN, 0, A | BAD | RAISED0, {"ar L bad p9 d0 v-"}},
                  {12, 0, A | RAISED0, {"ae L bad v12", "ar L p100 d0 v12"}},
                  {14, 0, A | RAISED0, {}},
                  {16, 0, A | LAT, {"ae L v16"}}}});
    // 97 is inside the high band of 95..100, but the standing error alarm has no high bit. It does
    // not count as a high alarm to be held, so it ends without a raise.
    v.push_back({"coming back from an error alarm inside the high deadband ends the alarm",
                 EVAL_SCAN_ANALOG,
                 r,
                 {{50, 1, A, {}},
                  {kNaN, 0, A | BAD | RAISED0, {"ar L bad p9 d0 v-"}},
                  {97, 0, A | LAT, {"ae L bad v97"}}}});
  }
  {
    // Marking the values bad sets the bad bit and clears the alarm bits; the
    // warning bits stay. The initial scan announces the warning again while
    // the value is inside its hold band (down to 90 - (100 - 95) = 85).
    ChannelRecord r = Analog(AF::HighAlarmEnable | AF::HighAlarmDeadbandEnable | AF::HighWarningEnable);
    v.push_back({"after values marked bad, an initial scan inside the warning's hold band raises it again",
                 EVAL_SCAN_ANALOG,
                 r,
                 {{87, 1, A | W | WH, {"we H v87", "wr H p200 v87"}}, {87, 0, A | W | WH, {}}},
                 A | BAD | W | WH});
    v.push_back({"after values marked bad, an initial scan below the warning's hold band ends it",
                 EVAL_SCAN_ANALOG,
                 r,
                 {{84, 1, A | WH, {"we H v84"}}},
                 A | BAD | W | WH});
    // 97 is within the deadband of 95..100 and the start word still has ALH, but AL is gone, so
    // there is no alarm to hold. The old high bit simply stays in the word.
    v.push_back({"after values marked bad, an alarm is not held by its deadband",
                 EVAL_SCAN_ANALOG,
                 r,
                 {{97, 1, A | W | WH | ALH, {"we H v97", "wr H p200 v97"}}},
                 A | BAD | W | WH | ALH});
  }
  v.push_back({"low alarm held by its deadband level",
               EVAL_SCAN_ANALOG,
               Analog(AF::LowAlarmEnable | AF::LowAlarmDeadbandEnable),
               {{50, 1, A, {}}, {-1, 0, A | RAISED0, {"ar L p100 d0 v-1"}}, {4, 0, A | RAISED0, {}},
                {6, 0, A | LAT, {"ae L v6"}}}});
  {
    ChannelRecord r = Analog(AF::SigChangeEnable);
    // The sign is dropped, so the limit is 2. 12 is 2 away from the reference 10, counts, and
    // becomes the new reference. 13 and 13.5 are within 2 of it. 14 counts because it is 2 from
    // 12, though it is just 0.5 from the value before.
    r.analog.SigChangeValue = -2.0f;
    v.push_back({"significant change against the reference, limit |SigChangeValue|",
                 EVAL_SCAN_ANALOG,
                 r,
                 {{10, 1, A, {}}, {11, 0, A, {}}, {12, 0, A | CH, {"sig"}}, {13, 0, A, {}}, {13.5f, 0, A, {}},
                  {14, 0, A | CH, {"sig"}}}});
  }
  // Going from 85 to 15 crosses from the high event range to the low one in one step. It is
  // counted as one event cleared and one raised, which leaves the count of active events
  // unchanged.
  v.push_back({"events: high, side change counts -1 +1, cleared",
               EVAL_SCAN_ANALOG,
               Analog(AF::EventEnable),
               {{50, 1, A, {}}, {85, 0, A | EV | EVH, {"ev+"}}, {15, 0, A | EV, {"ev-", "ev+"}}, {50, 0, A, {"ev-"}}}});
  v.push_back({"disabled channel: bad, judged only at an initial pass",
               EVAL_SCAN_ANALOG,
               [] {
                 // Analog() sets Enable on whatever it is given, so a disabled record has to have
                 // the flag removed afterwards.
                 ChannelRecord r = Analog(AF::HighAlarmEnable | AF::ErrorAlarmEnable);
                 r.flags &= ~AF::Enable;
                 return r;
               }(),
               {{150, 0, A | BAD | RAISED0 | ALH, {}}, {150, 1, A | BAD | LAT | ALH, {"ae H bad v-"}}},
               A | RAISED0 | ALH});
  // The enabled error alarm is not raised for a disabled channel. The end is not marked bad here,
  // unlike in the case above, because the word before this step was still good.
  v.push_back({"disabled channel at an initial pass ends its alarm and warning",
               EVAL_SCAN_ANALOG,
               [] {
                 ChannelRecord r = Analog(AF::HighAlarmEnable | AF::HighWarningEnable | AF::ErrorAlarmEnable);
                 r.flags &= ~AF::Enable;
                 return r;
               }(),
               {{150, 1, A | BAD | LAT | WH | ALH, {"we H v-", "ae H v-"}}},
               A | RAISED0 | ALH | W | WH});
  // 101 is over the warning and the alarm limit, and the warning is announced first. On the
  // repeated initial pass the warning is ended and raised again, while the alarm stays as it is
  // without a message.
  v.push_back({"an initial pass announces an active warning again, not an active alarm",
               EVAL_SCAN_ANALOG,
               Analog(AF::HighAlarmEnable | AF::HighWarningEnable),
               {{50, 1, A, {}},
                {101, 0, A | W | WH | RAISED0 | ALH, {"wr H p200 v101", "ar H p200 d0 v101"}},
                {101, 1, A | W | WH | RAISED0 | ALH, {"we H v101", "wr H p200 v101"}},
                {101, 0, A | W | WH | RAISED0 | ALH, {}}}});
  // NaN does not compare equal to itself, so the second bad step cannot be recognised by comparing
  // values. It must still send nothing, or a dead channel would repeat its alarm at each scan.
  v.push_back({"an unchanged good value is passed over; bad twice is passed over",
               EVAL_SCAN_ANALOG,
               Analog(AF::HighAlarmEnable | AF::ErrorAlarmEnable),
               {{101, 1, A | RAISED0 | ALH, {"ar H p200 d0 v101"}},
                {101, 0, A | RAISED0 | ALH, {}},
                {kNaN, 0, A | BAD | RAISED0, {"ae H v-", "ar L bad p9 d0 v-"}},
                {kNaN, 0, A | BAD | RAISED0, {}}}});
  return v;
}

std::vector<Case> ScanDigitalCases() {
  std::vector<Case> v;
  // Digital words carry no analog bit, and the scan's digital alarms send no value. The state
  // shows in bit 0 of the word.
  v.push_back({"state alarm on state 1, ended on 0",
               EVAL_SCAN_DIGITAL,
               Digital(DF::AlarmEnable | DF::AlarmState),
               {{0, 1, 0, {}}, {1, 0, 1 | RAISED0 | ALH, {"ar H p50 d0 v-"}}, {1, 0, 1 | RAISED0 | ALH, {}},
                {0, 0, LAT | ALH, {"ae H v-"}}}});
  {
    // Without AlarmState the alarm belongs to state 0 while the event belongs to state 1, so each
    // change of state ends one and raises the other.
    ChannelRecord r = Digital(DF::AlarmEnable | DF::EventEnable | DF::EventState | DF::AlarmDriveCommon);
    r.digital.AlarmDelay = 3;
    v.push_back({"low-state alarm with delay; event on state 1",
                 EVAL_SCAN_DIGITAL,
                 r,
                 {{0, 1, AL, {"ar L p50 d3 dc v-"}}, {1, 0, 1 | EV | EVH, {"ae L v-", "ev+"}}, {0, 0, AL | EVH, {"ar L p50 d3 dc v-", "ev-"}}}});
  }
  {
    ChannelRecord r = Digital(DF::ErrorAlarmEnable | DF::ErrorAlarmDriveCommon);
    r.flags &= ~DF::Enable;
    Case c{"a disabled digital channel is bad and raises no error alarm",
           EVAL_SCAN_DIGITAL,
           r,
           {{1, 1, 1 | BAD, {}}, {1, 0, 1 | BAD, {}}}};
    // Starts from a good word with state 1, so the bad bit in the results comes from the
    // evaluation and not from the start.
    c.start = 1;
    v.push_back(c);
  }
  return v;
}

// The three writers are close but not alike: they differ in how they treat deadbands with delayed
// alarms, event side changes and the significant-change limit. A change to shared evaluation code
// has to keep these differences.
std::vector<Case> WriterCases() {
  std::vector<Case> v;
  v.push_back({"analog writer: a change of side is announced by the raise alone",
               EVAL_ANALOG_WRITER,
               Analog(AF::HighAlarmEnable | AF::LowAlarmEnable, TYPE_AO),
               {{101, 0, A | RAISED0 | ALH, {"ar H p200 d0 v101"}},
                {-1, 0, A | RAISED0, {"ar L p100 d0 v-1"}},
                {50, 0, A | LAT, {"ae L v50"}}},
               0});
  v.push_back({"counter writer: a change of side is announced by the raise alone",
               EVAL_COUNTER_WRITER,
               Analog(AF::HighAlarmEnable | AF::LowAlarmEnable, TYPE_AO),
               {{101, 0, A | RAISED0 | ALH, {"ar H p200 d0 v101"}},
                {-1, 0, A | RAISED0, {"ar L p100 d0 v-1"}},
                {102, 0, A | RAISED0 | ALH, {"ar H p200 d0 v102"}},
                {50, 0, A | LAT | ALH, {"ae H v50"}}},
               0});
  v.push_back({"analog writer: high alarm with deadband raised, held, ended",
               EVAL_ANALOG_WRITER,
               Analog(AF::HighAlarmEnable | AF::HighAlarmDeadbandEnable, TYPE_AO),
               {{101, 0, A | RAISED0 | ALH, {"ar H p200 d0 v101"}},
                {97, 0, A | RAISED0 | ALH, {}},
                {94, 0, A | LAT | ALH, {"ae H v94"}}},
               0});
  // The bad value ends warning, alarm and event in the order they were raised. The latch goes as
  // well, although the alarm was raised with no delay, while the three high bits stay.
  v.push_back({"analog writer applies the validity rule",
               EVAL_ANALOG_WRITER,
               Analog(AF::HighAlarmEnable | AF::HighWarningEnable | AF::EventEnable, TYPE_AO),
               {{101, 0, A | W | WH | RAISED0 | ALH | EV | EVH, {"wr H p200 v101", "ar H p200 d0 v101", "ev+"}},
                {kInf, 0, A | BAD | WH | ALH | EVH, {"we H v-", "ae H v-", "ev-"}}},
               0});
  v.push_back({"analog writer: warning side change, value always sent",
               EVAL_ANALOG_WRITER,
               Analog(AF::HighAlarmEnable | AF::LowAlarmEnable | AF::HighWarningEnable | AF::LowWarningEnable,
                      TYPE_AO),
               {{92, 0, A | W | WH, {"wr H p200 v92"}}, {8, 0, A | W, {"wr L p100 v8"}}, {50, 0, A, {"we L v50"}}},
               0});
  v.push_back({"counter writer: warning side change is announced by the raise alone",
               EVAL_COUNTER_WRITER,
               Analog(AF::HighAlarmEnable | AF::LowAlarmEnable | AF::HighWarningEnable | AF::LowWarningEnable,
                      TYPE_AO),
               {{8, 0, A | W, {"wr L p100 v8"}}, {92, 0, A | W | WH, {"wr H p200 v92"}}, {50, 0, A | WH, {"we H v50"}}},
               0});
  // The end carries the value 150 because it is a finite number, whereas the scan's end for a
  // disabled channel carries none. The latch, which the scan keeps, is dropped here.
  v.push_back({"analog writer: a disabled channel drops its alarm and latch",
               EVAL_ANALOG_WRITER,
               [] {
                 ChannelRecord r = Analog(AF::HighAlarmEnable, TYPE_AO);
                 r.flags &= ~AF::Enable;
                 return r;
               }(),
               {{150, 0, A | BAD | ALH, {"ae H v150"}}},
               A | RAISED0 | ALH});
  // 92 would hold the warning anyway, so what matters is that nothing is sent: the channel turns
  // bad and the warning bits pass through as they were.
  v.push_back({"analog writer: a disabled channel keeps the warning it is not judged for",
               EVAL_ANALOG_WRITER,
               [] {
                 ChannelRecord r = Analog(AF::HighAlarmEnable | AF::HighWarningEnable, TYPE_AO);
                 r.flags &= ~AF::Enable;
                 return r;
               }(),
               {{92, 0, A | BAD | W | WH, {}}},
               A | W | WH});
  v.push_back({"analog writer: an invalid value ends the warning",
               EVAL_ANALOG_WRITER,
               Analog(AF::HighWarningEnable, TYPE_AO),
               {{kNaN, 0, A | BAD | WH, {"we H v-"}}},
               A | W | WH});
  {
    ChannelRecord r = Analog(AF::SigChangeEnable, TYPE_AO);
    // The previous value starts at 0, so the first write of 10 already counts, where the scan
    // would just take it as its reference. 11 is 1 from 10 and does not count. 13 is 2 from 11 and
    // does.
    r.analog.SigChangeValue = -2.0f;
    v.push_back({"analog writer: significant change against the previous value",
                 EVAL_ANALOG_WRITER, r, {{10, 0, A | CH, {"sig"}}, {11, 0, A, {}}, {13, 0, A | CH, {"sig"}}}, 0});
    // The counter writer takes the limit with its sign, so even a change of 0 counts, as the
    // repeated 10.5 shows. It also shows that an unchanged value is not passed over here as it is
    // in the scan.
    v.push_back({"counter writer: a negative limit always counts",
                 EVAL_COUNTER_WRITER, r, {{10, 0, A | CH, {"sig"}}, {10.5f, 0, A | CH, {"sig"}}, {10.5f, 0, A | CH, {"sig"}}},
                 BAD});
  }
  {
    // The counter writer's deadband holds only an alarm that is due (raised
    // with no delay); the analog writer's holds any standing alarm.
    ChannelRecord r = Analog(AF::HighAlarmEnable | AF::HighAlarmDeadbandEnable, TYPE_AO);
    // With a delay the raise leaves DUE clear, and that is what separates the two writers at 96,
    // inside the band of 95..100: the counter writer ends the alarm there, the analog writer holds
    // it until 94.
    r.analog.HighAlarmDelay = 4;
    v.push_back({"counter writer: a delayed alarm is not held by its deadband",
                 EVAL_COUNTER_WRITER,
                 r,
                 {{101, 0, A | AL | ALH, {"ar H p200 d4 v101"}}, {96, 0, A | ALH, {"ae H v96"}}},
                 0});
    v.push_back({"analog writer: a delayed alarm is held by its deadband",
                 EVAL_ANALOG_WRITER,
                 r,
                 {{101, 0, A | AL | ALH, {"ar H p200 d4 v101"}}, {96, 0, A | AL | ALH, {}}, {94, 0, A | ALH, {"ae H v94"}}},
                 0});
    v.push_back({"counter writer: a due high alarm is held by its deadband",
                 EVAL_COUNTER_WRITER,
                 Analog(AF::HighAlarmEnable | AF::HighAlarmDeadbandEnable, TYPE_AO),
                 {{101, 0, A | RAISED0 | ALH, {"ar H p200 d0 v101"}},
                  {96, 0, A | RAISED0 | ALH, {}},
                  {94, 0, A | LAT | ALH, {"ae H v94"}}},
                 0});
    v.push_back({"counter writer: a due low alarm is held by its deadband",
                 EVAL_COUNTER_WRITER,
                 Analog(AF::LowAlarmEnable | AF::LowAlarmDeadbandEnable, TYPE_AO),
                 {{-1, 0, A | RAISED0, {"ar L p100 d0 v-1"}}, {4, 0, A | RAISED0, {}}, {6, 0, A | LAT, {"ae L v6"}}},
                 0});
  }
  // The word does follow the change, losing EVH at 15, but no action is given. One raise and one
  // clear remain, so the count of active events still balances.
  v.push_back({"counter writer: an event side change alone is not counted",
               EVAL_COUNTER_WRITER,
               Analog(AF::EventEnable, TYPE_AO),
               {{85, 0, A | EV | EVH, {"ev+"}}, {15, 0, A | EV, {}}, {50, 0, A, {"ev-"}}},
               0});
  v.push_back({"analog writer: an event side change counts -1 +1",
               EVAL_ANALOG_WRITER,
               Analog(AF::EventEnable, TYPE_AO),
               {{85, 0, A | EV | EVH, {"ev+"}}, {15, 0, A | EV, {"ev-", "ev+"}}},
               0});
  // EventEnable without EventState puts the event on state 0, so the write that ends the alarm
  // raises the event.
  v.push_back({"digital writer: state alarm carries the state as its value",
               EVAL_DIGITAL_WRITER,
               Digital(DF::AlarmEnable | DF::AlarmState | DF::EventEnable, TYPE_DO),
               {{1, 0, 1 | RAISED0 | ALH, {"ar H p50 d0 v1"}}, {0, 0, LAT | ALH | EV, {"ae H v0", "ev+"}}},
               0});
  // Starts from a word with the analog bit set, which must be gone from the result.
  v.push_back({"digital writer: a disabled channel is bad and raises nothing",
               EVAL_DIGITAL_WRITER,
               [] {
                 ChannelRecord r = Digital(DF::AlarmEnable | DF::AlarmState | DF::ErrorAlarmEnable, TYPE_DO);
                 r.flags &= ~DF::Enable;
                 return r;
               }(),
               {{1, 0, 1 | BAD, {}}},
               STATUS_ANALOG});
  return v;
}

// Test names must be unique and made of letters, digits and underscores. The index in front keeps
// names apart that become the same once cut at 40 characters or with their punctuation replaced.
// The cast is needed because isalnum is undefined for negative char values.
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string s = std::to_string(info.index) + "_";
  for (const char* p = info.param.name; *p != 0 && s.size() < 40; ++p) s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(ScanAnalog, EvalRules, ::testing::ValuesIn(ScanAnalogCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(ScanDigital, EvalRules, ::testing::ValuesIn(ScanDigitalCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Writers, EvalRules, ::testing::ValuesIn(WriterCases()), CaseName);

// Bits that belong to other processes pass through the evaluation untouched.
TEST(EvalJudge, ForeignBitsAndOutputNote) {
  ChannelRecord r = Analog(AF::HighAlarmEnable);
  EvalInput in;
  in.record = &r;
  in.form = EVAL_SCAN_ANALOG;
  // The same two extra bits are in the fresh word and in the previous one, as they would be when
  // the scan starts from the published word.
  in.word = 0x1100 | A;
  in.previous = 0x1100 | A;
  in.value = 101;
  in.previousValue = 50;
  in.reference = Val_None();
  EvalResult out;
  Eval_Judge(in, &out);
  EXPECT_EQ(out.word & 0x1100u, 0x1100u);
  EXPECT_EQ(out.judged, 1);
  EXPECT_EQ(out.outputNote, 1);
  EXPECT_EQ(out.reference, 101.0f);  // the first good value becomes the reference

  // The earlier word and value are kept, so this is again a first step away from 50. The bad value
  // must not be taken as the reference the way 101 was.
  in.value = kNaN;  // a bad value is judged but not noted
  Eval_Judge(in, &out);
  EXPECT_EQ(out.outputNote, 0);
  EXPECT_TRUE(Val_IsNone(out.reference));

  // Equal to previousValue, with a good word before and no initial pass: these together let the
  // evaluation skip the channel.
  in.value = 50;  // unchanged: passed over, nothing noted
  Eval_Judge(in, &out);
  EXPECT_EQ(out.judged, 0);
  EXPECT_EQ(out.outputNote, 0);
}

// A digital channel marked bad with no new reading raises its error alarm.
TEST(EvalJudge, DigitalErrorAlarm) {
  ChannelRecord r = Digital(DF::ErrorAlarmEnable | DF::ErrorAlarmDriveCommon);
  r.digital.ErrorAlarmDelay = 7;
  EvalInput in;
  in.record = &r;
  in.form = EVAL_SCAN_DIGITAL;
  // The word is already bad while the previous one is good. That change alone raises the alarm,
  // and no value is set. With a delay of 7 the result gains AL but neither DUE nor LAT.
  in.word = 1 | BAD;
  in.previous = 1;
  EvalResult out;
  Eval_Judge(in, &out);
  EXPECT_EQ(out.word, 1 | BAD | AL);
  ASSERT_EQ(out.count, 1);
  EXPECT_EQ(Describe(out.actions[0]), "ar L bad p60 d7 dc v-");
}

// Without a batch the adapter's operations refuse, and say so.
TEST(EvalApply, RefusedOutsideBatch) {
  ChannelRecord r = Analog(AF::HighAlarmEnable);
  uint32_t word = A;
  float ref = Val_None();
  // The judging part works without a batch: the word is updated through the pointer as for a
  // raised alarm, and only the sending is refused.
  Eval_Channel(0, &r, EVAL_SCAN_ANALOG, &word, A, 101, 50, &ref, 0, "pc", "me");
  EXPECT_EQ(word, A | RAISED0 | ALH);
  EvalResult res;
  // One action is enough to need a batch, so the call must return -1 instead of dropping the
  // action silently.
  res.count = 1;
  res.actions[0].kind = EVAL_SIG_CHANGE;
  EXPECT_EQ(Eval_Apply(0, res, "pc", "me"), -1);
}

// The writers' change of side as the alarm processor receives it: each step
// is judged against the module's published word and its actions are handed
// to a real batch, whose messages reach the stand-in's "xalarms" receiver.
class EvalThroughBatch : public ::testing::Test {
 protected:
  // Each write names its own record, so that a test can change a channel's configuration between
  // two writes. The record must outlive the call to Run.
  struct Write {
    const ChannelRecord* record;
    float value;  // or the state of a digital channel
  };

  // The module has eight channels, so Run takes channel indices 0 to 7. The receiver is bound
  // here, before a test sends its first batch.
  void SetUp() override {
    standin::Description d;
    std::string error;
    ASSERT_TRUE(standin::ParseDescription("processor name=ALARM module=AL enabled=1\n"
                                          "module code=AL channels=0\n"
                                          "module code=AO channels=8\n",
                                          d, error))
        << error;
    db_ = standin::Database::Create(d, error);
    ASSERT_NE(db_, nullptr) << error;
    rx_ = StandinReceiver::BindAlarms();
    ASSERT_NE(rx_, nullptr);
  }
  // Runs before the members are destroyed, so the alarm slot is closed while the database and the
  // receiver still exist.
  void TearDown() override { Alarm_CloseAlarmSlot(); }

  // Judges and applies the writes to channel `channel` in one batch each.
  void Run(int channel, EvalForm form, const std::vector<Write>& writes, int initial = 0) {
    // These point into the module's own arrays, so a channel keeps its word and value from one Run
    // to the next. The test uses a new channel for each sequence to start from an untouched one.
    uint32_t* status = db_->Status("AO");
    float* values = db_->Values("AO");
    float reference = Val_None();
    for (const Write& w : writes) {
      EvalInput in;
      in.record = w.record;
      in.form = form;
      in.previous = status[channel];
      // For the analog and counter writers the 0 or 1 has no effect, since those forms do not use
      // the word.
      in.word = form == EVAL_SCAN_ANALOG ? status[channel] & ~BAD : (w.value != 0.0f ? 1u : 0u);
      in.value = w.value;
      in.previousValue = values[channel];
      in.reference = reference;
      in.initial = initial;
      // The first write alone can be an initial pass; the rest are judged as ordinary ones.
      initial = 0;
      EvalResult out;
      Eval_Judge(in, &out);
      // Eval_Apply works only between begin and end. One batch per write keeps the messages in the
      // order of the writes, and the header ties them to the module AO.
      ASSERT_EQ(Alarm_BeginBatch(db_->Header("AO")), 0);
      EXPECT_EQ(Eval_Apply(channel, out, "pc", "me"), 0);
      ASSERT_EQ(Alarm_EndBatch(), 0);
      status[channel] = out.word;
      values[channel] = w.value;
      reference = out.reference;
    }
  }

  // The next n messages, one line each.
  std::vector<std::string> Received(size_t n) {
    // Stops early if no message comes within 5000 ms, so a missing message shows as a shorter list
    // in the comparison and not as a test that hangs.
    std::vector<std::string> lines;
    AlarmMessage m;
    while (lines.size() < n && rx_->NextAlarm(&m, 5000)) lines.push_back(Standin_DescribeAlarm(m));
    return lines;
  }

  // Members are destroyed in reverse order: the receiver first, then the database, and the
  // isolated environment they were set up in last.
  testenv::Isolated env_;
  std::unique_ptr<standin::Database> db_;
  std::unique_ptr<StandinReceiver> rx_;
};

// Each sequence is read before the next is sent.
TEST_F(EvalThroughBatch, WritersAnnounceAChangeOfSideByTheRaiseAlone) {
  const ChannelRecord ao = Analog(AF::HighAlarmEnable | AF::LowAlarmEnable, TYPE_AO);
  Run(0, EVAL_ANALOG_WRITER, {{&ao, 101}, {&ao, -1}, {&ao, 50}});
  // Messages count channels from 1, so index 0 appears as ch 1. There is no end between the two
  // raises, and the final end names the low side, the one raised last.
  EXPECT_EQ(Received(3), (std::vector<std::string>{
                             "ALARM_RAISED AO ch 1 analog high prio 200 delay 0 value 101 by pc/me",
                             "ALARM_RAISED AO ch 1 analog prio 100 delay 0 value -1 by pc/me",
                             "ALARM_ENDED AO ch 1 analog prio 0 delay 0 value 50 by pc/me",
                         }));
  Run(1, EVAL_COUNTER_WRITER, {{&ao, -1}, {&ao, 101}, {&ao, 50}});
  EXPECT_EQ(Received(3), (std::vector<std::string>{
                             "ALARM_RAISED AO ch 2 analog prio 100 delay 0 value -1 by pc/me",
                             "ALARM_RAISED AO ch 2 analog high prio 200 delay 0 value 101 by pc/me",
                             "ALARM_ENDED AO ch 2 analog high prio 0 delay 0 value 50 by pc/me",
                         }));
  // A digital channel changes side when its alarm state is reconfigured.
  const ChannelRecord high = Digital(DF::AlarmEnable | DF::AlarmState, TYPE_DO);
  // Without AlarmState the alarm belongs to state 0. Writing 0 with this record moves the standing
  // high alarm to the low side in one step, and writing 1 then ends it.
  const ChannelRecord low = Digital(DF::AlarmEnable, TYPE_DO);
  Run(2, EVAL_DIGITAL_WRITER, {{&high, 1}, {&low, 0}, {&low, 1}});
  EXPECT_EQ(Received(3), (std::vector<std::string>{
                             "ALARM_RAISED AO ch 3 high prio 50 delay 0 value 1 by pc/me",
                             "ALARM_RAISED AO ch 3 prio 50 delay 0 value 0 by pc/me",
                             "ALARM_ENDED AO ch 3 prio 0 delay 0 value 1 by pc/me",
                         }));
  const ChannelRecord warn =
      Analog(AF::HighAlarmEnable | AF::LowAlarmEnable | AF::HighWarningEnable | AF::LowWarningEnable, TYPE_AO);
  // 92 and 8 are past the warning limits of 90 and 10 but inside the alarm limits of 100 and 0, so
  // no alarm messages mix with the warnings.
  Run(3, EVAL_ANALOG_WRITER, {{&warn, 92}, {&warn, 8}, {&warn, 50}});
  EXPECT_EQ(Received(3), (std::vector<std::string>{
                             "WARNING_RAISED AO ch 4 analog high prio 200 delay 0 value 92 by pc/me",
                             "WARNING_RAISED AO ch 4 analog prio 100 delay 0 value 8 by pc/me",
                             "WARNING_ENDED AO ch 4 analog prio 0 delay 0 value 50 by pc/me",
                         }));
  // The scan, for contrast, ends the old side first.
  Run(4, EVAL_SCAN_ANALOG, {{&ao, 101}, {&ao, -1}}, 1);
  // Two writes give three messages. The end names the old, high side but already carries the new
  // value, -1.
  EXPECT_EQ(Received(3), (std::vector<std::string>{
                             "ALARM_RAISED AO ch 5 analog high prio 200 delay 0 value 101 by pc/me",
                             "ALARM_ENDED AO ch 5 analog high prio 0 delay 0 value -1 by pc/me",
                             "ALARM_RAISED AO ch 5 analog prio 100 delay 0 value -1 by pc/me",
                         }));
}

}  // namespace
