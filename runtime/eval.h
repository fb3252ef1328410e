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
#include <cstdint>

struct ChannelRecord;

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
