// Channel value evaluation.
//
// Every value that reaches a data module is judged against its channel's
// record: validity, significant change, warnings and alarms with deadbands,
// priorities and delays, events. The judging is a pure function from the
// previous and new status words, the value, the previous value and the
// significant-change reference to the new word, the new reference and the
// ordered list of messages and counts that the change calls for. A thin
// adapter hands that list to the Alarm_ operations of the open batch.
//
// Five forms share the rules: the scan of analog and of digital channels, and
// the writers of analog, counter and digital values into self-evaluating
// modules.
#pragma once
#include <cmath>
#include <cstdint>

#include "runtime/chanrec.h"
#include "runtime/module.h"
#include "runtime/timestamp.h"

enum EvalForm : uint8_t {
  EVAL_SCAN_ANALOG = 0,
  EVAL_SCAN_DIGITAL = 1,
  EVAL_ANALOG_WRITER = 2,
  EVAL_COUNTER_WRITER = 3,
  EVAL_DIGITAL_WRITER = 4,
};

// What one evaluation asks of the alarm component, in the order it is due.
enum EvalActionKind : uint8_t {
  EVAL_SIG_CHANGE = 0,     // Alarm_CountSigChange
  EVAL_WARNING_ENDED = 1,  // Alarm_PostWarningEnded
  EVAL_WARNING_RAISED = 2, // Alarm_PostWarningRaised
  EVAL_ALARM_ENDED = 3,    // Alarm_PostAlarmEnded
  EVAL_ALARM_RAISED = 4,   // Alarm_PostAlarmRaised
  EVAL_EVENT_CLEARED = 5,  // Alarm_CountEventCleared
  EVAL_EVENT_RAISED = 6,   // Alarm_CountEventRaised
};

struct EvalAction {
  EvalActionKind kind;
  uint8_t hasValue;     // messages: 0 sends "no valid value"
  uint8_t driveCommon;  // alarm raised
  uint8_t priority;     // alarm and warning raised
  uint16_t delay;       // alarm raised
  uint32_t status;      // the word the message describes (new word for a raise, previous for an end)
  float value;
};

constexpr int EVAL_MAX_ACTIONS = 8;

struct EvalInput {
  const ChannelRecord* record = nullptr;
  EvalForm form = EVAL_SCAN_ANALOG;
  // Scan forms: the new word as read (after the merge of other processes'
  // bits). Digital writer: the state word given to the writer (bit 0 used).
  // Analog and counter writers: not used (they start from the previous word).
  uint32_t word = 0;
  uint32_t previous = 0;      // the published word
  float value = 0.0f;         // analog forms
  float previousValue = 0.0f; // analog forms
  float reference = 0.0f;     // scan analog; Val_None() = none yet
  int initial = 0;            // scan: initial; writers: always
};

struct EvalResult {
  uint32_t word = 0;          // the new word to publish
  float reference = 0.0f;     // the new reference (scan analog)
  uint8_t judged = 0;         // 0 when the channel was passed over as unchanged
  uint8_t outputNote = 0;     // scan: the channel's Type is noted for the save of outputs
  uint8_t count = 0;          // number of actions
  EvalAction actions[EVAL_MAX_ACTIONS] = {};
};

// Judges one channel. Touches nothing but *out.
void Eval_Judge(const EvalInput& in, EvalResult* out);

// Performs the actions of a judgement for 0-based channel `channel` of the
// open batch, in order. Returns 0, or -1 when any Alarm_ operation did.
int Eval_Apply(int channel, const EvalResult& result, const char* computer, const char* user);

// The evaluation as its callers use it: judges channel `channel` from *word
// (in/out), the previous word, the values and *reference (in/out; may be
// nullptr outside the scan analog form), applies the actions and returns 1
// when the channel's Type is to be noted as changed for the save of outputs.
int Eval_Channel(int channel, const ChannelRecord* record, EvalForm form, uint32_t* word, uint32_t previous,
                 float value, float previousValue, float* reference, int initial, const char* computer,
                 const char* user);

// The first steps of the scan of an analog channel, before any limit is
// looked at: the enable rule, the validity rule and the significant change,
// from the record's flags and SigChangeValue. The judgement (Eval_Judge)
// takes them from here, and the scan uses them to pass a channel over after
// these few comparisons when nothing more can follow: `passOver` is set for a
// disabled channel outside an initial pass, and for one whose validity, and
// for a good value whose value, did not change; `sigChange` when the
// reference moved, which is counted. `word` and `reference` are the
// channel's new word and reference so far.
struct EvalScanStart {
  uint32_t word;
  float reference;
  bool passOver;
  bool sigChange;
};

inline EvalScanStart Eval_ScanAnalogStart(uint32_t flags, float sigChangeValue, uint32_t word, uint32_t previous,
                                          float value, float previousValue, float reference, int initial) {
  EvalScanStart s{word, reference, false, false};
  // A disabled channel is bad, and judged no further except at an initial pass.
  if (!(flags & AnalogFlags::Enable)) {
    s.word |= STATUS_BAD;
    if (!initial) {
      s.passOver = true;
      return s;
    }
  }
  s.word |= STATUS_ANALOG;
  if (!std::isfinite(value)) s.word |= STATUS_BAD;
  const bool bad = (s.word & STATUS_BAD) != 0;
  // Significant change against the reference.
  if ((flags & AnalogFlags::SigChangeEnable) && !bad && !Val_IsNone(s.reference)) {
    if (std::fabs(Val_Subtract(s.reference, value)) >= std::fabs(sigChangeValue)) {
      s.word |= STATUS_CHANGED;
      s.sigChange = true;
      s.reference = value;
    } else {
      s.word &= ~STATUS_CHANGED;
    }
  } else {
    s.word &= ~STATUS_CHANGED;
    if (!bad && Val_IsNone(s.reference)) s.reference = value;
  }
  // Unchanged validity, and for a good value an unchanged value, ends here.
  if (!initial) {
    const bool prevBad = (previous & STATUS_BAD) != 0;
    s.passOver = bad == prevBad && (bad || value == previousValue);
  }
  return s;
}
