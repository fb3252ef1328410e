// Channel value evaluation: the rules that turn a new value into a channel's
// status word, its alarm and warning messages and its logger counts.
#include "runtime/eval.h"

#include <cmath>

#include "runtime/alarm.h"
#include "runtime/chanrec.h"
#include "runtime/module.h"
#include "runtime/timestamp.h"

namespace {

using AF = AnalogFlags;
using DF = DigitalFlags;

enum class Side { None, High, Low };

// True when every one of `bits` is set in word.
bool Has(uint32_t word, uint32_t bits) { return (word & bits) == bits; }

// Sets or clears `bits` in *word.
void Put(uint32_t* word, uint32_t bits, bool on) {
  if (on) {
    *word |= bits;
  } else {
    *word &= ~bits;
  }
}

// Collects the actions of one judgement in the order they are due.
class Actions {
 public:
  explicit Actions(EvalResult* out) : out_(out) {}

  void Count(EvalActionKind kind) { Add(kind, 0, false, 0.0f); }

  void Message(EvalActionKind kind, uint32_t status, bool hasValue, float value, int priority = 0,
               int delay = 0, bool driveCommon = false) {
    EvalAction* a = Add(kind, status, hasValue, value);
    if (a != nullptr) {
      a->priority = static_cast<uint8_t>(priority);
      a->delay = static_cast<uint16_t>(delay);
      a->driveCommon = driveCommon ? 1 : 0;
    }
  }

 private:
  EvalAction* Add(EvalActionKind kind, uint32_t status, bool hasValue, float value) {
    if (out_->count >= EVAL_MAX_ACTIONS) return nullptr;  // cannot happen: at most 7 per channel
    EvalAction& a = out_->actions[out_->count++];
    a.kind = kind;
    a.status = status;
    a.hasValue = hasValue ? 1 : 0;
    a.value = hasValue ? value : 0.0f;
    a.priority = 0;
    a.delay = 0;
    a.driveCommon = 0;
    return &a;
  }

  EvalResult* out_;
};

// Whether the previous word holds an alarm (or warning) of one side, so that
// its deadband may keep it. The bad bit plays no part: an error alarm leaves
// the high bit clear, so a channel that comes back from one with a value
// inside the low deadband is held in a low alarm, and a warning left standing
// when the values were marked bad is still held inside its band.
bool HoldsSide(uint32_t previous, uint32_t activeBit, uint32_t highBit, bool high) {
  return Has(previous, activeBit) && Has(previous, highBit) == high;
}

// The counter writer's deadband test: the "due" bit with the side bit, so an
// alarm raised with a delay (not yet due) is not held.
bool CounterHoldsSide(uint32_t previous, bool high) {
  return Has(previous, STATUS_ALARM_DUE) && Has(previous, STATUS_ALARM_HIGH) == high;
}

// The alarm side of a good analog value: limits first, then the deadband
// levels that hold an alarm already standing.
Side AlarmSide(const ChannelRecord& rec, uint32_t previous, float v, bool counter) {
  const AnalogChannel& a = rec.analog;
  const uint32_t f = rec.flags;
  auto holds = [&](bool high) {
    return counter ? CounterHoldsSide(previous, high) : HoldsSide(previous, STATUS_ALARM, STATUS_ALARM_HIGH, high);
  };
  if (f & AF::HighAlarmEnable) {
    if (v >= a.HighAlarmLimit) return Side::High;
    if ((f & AF::HighAlarmDeadbandEnable) && holds(true) && v >= a.HighAlarmDeadband) return Side::High;
  }
  if (f & AF::LowAlarmEnable) {
    if (v <= a.LowAlarmLimit) return Side::Low;
    if ((f & AF::LowAlarmDeadbandEnable) && holds(false) && v <= a.LowAlarmDeadband) return Side::Low;
  }
  return Side::None;
}

// A warning side counts only together with the alarm of its side.
bool HighWarningConfigured(uint32_t f) { return (f & AF::HighWarningEnable) && (f & AF::HighAlarmEnable); }
bool LowWarningConfigured(uint32_t f) { return (f & AF::LowWarningEnable) && (f & AF::LowAlarmEnable); }

// The warning side of a good analog value. A warning holds over the same
// width as its alarm's deadband.
Side WarningSide(const ChannelRecord& rec, uint32_t previous, float v) {
  const AnalogChannel& a = rec.analog;
  const uint32_t f = rec.flags;
  if (HighWarningConfigured(f)) {
    if (v >= a.HighWarningLimit) return Side::High;
    if ((f & AF::HighAlarmDeadbandEnable) && HoldsSide(previous, STATUS_WARNING, STATUS_WARNING_HIGH, true)) {
      float width = Val_Subtract(a.HighAlarmLimit, a.HighAlarmDeadband);
      if (v >= Val_Subtract(a.HighWarningLimit, width)) return Side::High;
    }
  }
  if (LowWarningConfigured(f)) {
    if (v <= a.LowWarningLimit) return Side::Low;
    if ((f & AF::LowAlarmDeadbandEnable) && HoldsSide(previous, STATUS_WARNING, STATUS_WARNING_HIGH, false)) {
      float width = Val_Subtract(a.LowAlarmDeadband, a.LowAlarmLimit);
      if (v <= Val_Add(a.LowWarningLimit, width)) return Side::Low;
    }
  }
  return Side::None;
}

// Sets the warning bits of N for a side (None clears the warning, keeps the side bit).
void ApplyWarningSide(uint32_t* n, Side side) {
  if (side == Side::None) {
    *n &= ~STATUS_WARNING;
    return;
  }
  *n |= STATUS_WARNING;
  Put(n, STATUS_WARNING_HIGH, side == Side::High);
}

// Sets the alarm bits of N for a side (None clears the alarm). The "due" bit
// of a standing alarm comes from the previous word.
void ApplyAlarmSide(uint32_t* n, uint32_t previous, Side side) {
  if (side == Side::None) {
    *n &= ~(STATUS_ALARM | STATUS_ALARM_DUE);
    return;
  }
  *n |= STATUS_ALARM;
  Put(n, STATUS_ALARM_HIGH, side == Side::High);
  Put(n, STATUS_ALARM_DUE, Has(previous, STATUS_ALARM_DUE));
}

// The alarm of a bad value: no side.
void ApplyErrorAlarm(uint32_t* n, uint32_t previous) {
  *n |= STATUS_ALARM;
  *n &= ~STATUS_ALARM_HIGH;
  Put(n, STATUS_ALARM_DUE, Has(previous, STATUS_ALARM_DUE));
}

// Event bits of an analog value (high limit first).
void ApplyAnalogEvent(uint32_t* n, const ChannelRecord& rec, float v) {
  if (v >= rec.analog.HighEventLimit) {
    *n |= STATUS_EVENT | STATUS_EVENT_HIGH;
  } else if (v <= rec.analog.LowEventLimit) {
    *n |= STATUS_EVENT;
    *n &= ~STATUS_EVENT_HIGH;
  } else {
    *n &= ~STATUS_EVENT;
  }
}

// Delay, priority and drive-common mark of the alarm that N raises.
struct AlarmChoice {
  int delay;
  int priority;
  bool driveCommon;
};

AlarmChoice ChooseAlarm(const ChannelRecord& rec, uint32_t n, bool digital) {
  const uint32_t f = rec.flags;
  if (digital) {
    const DigitalChannel& d = rec.digital;
    if (Has(n, STATUS_BAD)) return {d.ErrorAlarmDelay, d.ErrorAlarmPriority, (f & DF::ErrorAlarmDriveCommon) != 0};
    return {d.AlarmDelay, d.AlarmPriority, (f & DF::AlarmDriveCommon) != 0};
  }
  const AnalogChannel& a = rec.analog;
  if (Has(n, STATUS_BAD)) return {a.ErrorAlarmDelay, a.ErrorAlarmPriority, (f & AF::ErrorAlarmDriveCommon) != 0};
  if (Has(n, STATUS_ALARM_HIGH)) return {a.HighAlarmDelay, a.HighAlarmPriority, (f & AF::HighAlarmDriveCommon) != 0};
  return {a.LowAlarmDelay, a.LowAlarmPriority, (f & AF::LowAlarmDriveCommon) != 0};
}

// Alarm messages: due when the alarm starts, ends or changes side (and, in the
// scan, when validity changes). The scan ends the old alarm before it raises
// the new one; the writers announce a change of side by the raise alone. A
// raise with no delay marks the alarm due and latched.
void AlarmMessages(Actions& acts, const ChannelRecord& rec, uint32_t* n, uint32_t previous, bool scan,
                   bool digital, bool hasValue, float value) {
  const uint32_t changed = *n ^ previous;
  bool due = (changed & STATUS_ALARM) || (Has(*n & previous, STATUS_ALARM) && (changed & STATUS_ALARM_HIGH)) ||
             (scan && (changed & STATUS_BAD));
  if (!due) return;
  if (Has(previous, STATUS_ALARM) && (scan || !Has(*n, STATUS_ALARM)))
    acts.Message(EVAL_ALARM_ENDED, previous, hasValue, value);
  if (Has(*n, STATUS_ALARM)) {
    AlarmChoice c = ChooseAlarm(rec, *n, digital);
    Put(n, STATUS_ALARM_DUE, c.delay == 0);
    acts.Message(EVAL_ALARM_RAISED, *n, hasValue, value, c.priority, c.delay, c.driveCommon);
    if (c.delay == 0) *n |= STATUS_ALARM_LATCH;
  }
}

// Warning messages for a due change: the scan ends the old warning and raises
// the new one; the writers announce a change of side by the raise alone.
void WarningMessages(Actions& acts, const ChannelRecord& rec, uint32_t n, uint32_t previous, bool scan,
                     bool hasValue, float value) {
  if (Has(previous, STATUS_WARNING) && (scan || !Has(n, STATUS_WARNING)))
    acts.Message(EVAL_WARNING_ENDED, previous, hasValue, value);
  if (Has(n, STATUS_WARNING)) {
    int priority = Has(n, STATUS_WARNING_HIGH) ? rec.analog.HighAlarmPriority : rec.analog.LowAlarmPriority;
    acts.Message(EVAL_WARNING_RAISED, n, hasValue, value, priority);
  }
}

// A warning that started, ended or changed side.
bool WarningChanged(uint32_t n, uint32_t previous) {
  const uint32_t changed = n ^ previous;
  return (changed & STATUS_WARNING) || (Has(n & previous, STATUS_WARNING) && (changed & STATUS_WARNING_HIGH));
}

// Event counts: -1 for the event that ended, +1 for the one that started.
void EventCounts(Actions& acts, uint32_t n, uint32_t previous, bool sideCounts) {
  const uint32_t changed = n ^ previous;
  bool due = (changed & STATUS_EVENT) ||
             (sideCounts && Has(n & previous, STATUS_EVENT) && (changed & STATUS_EVENT_HIGH));
  if (!due) return;
  if (Has(previous, STATUS_EVENT)) acts.Count(EVAL_EVENT_CLEARED);
  if (Has(n, STATUS_EVENT)) acts.Count(EVAL_EVENT_RAISED);
}

// Validity of a value: neither a NaN nor an infinity.
bool IsFinite(float v) { return std::isfinite(v); }

// The scan of an analog channel (AI, AO, CI).
void JudgeScanAnalog(const EvalInput& in, EvalResult* out) {
  const ChannelRecord& rec = *in.record;
  const uint32_t f = rec.flags;
  const uint32_t p = in.previous;
  const float v = in.value;
  Actions acts(out);

  // Enable, validity, significant change, and the pass-over of a channel
  // that did not change.
  const EvalScanStart start =
      Eval_ScanAnalogStart(f, rec.analog.SigChangeValue, in.word, p, v, in.previousValue, in.reference, in.initial);
  uint32_t n = start.word;
  out->reference = start.reference;
  if (start.sigChange) acts.Count(EVAL_SIG_CHANGE);
  if (start.passOver) {
    out->word = n;
    return;
  }
  const bool bad = Has(n, STATUS_BAD);
  out->judged = 1;
  if (!bad) out->outputNote = 1;

  const bool hasValue = !bad;
  // Warnings.
  if (bad) {
    n &= ~STATUS_WARNING;
  } else {
    ApplyWarningSide(&n, WarningSide(rec, p, v));
  }
  bool warningSides = HighWarningConfigured(f) || LowWarningConfigured(f);
  if (in.initial || (warningSides && WarningChanged(n, p))) WarningMessages(acts, rec, n, p, true, hasValue, v);

  // Alarms.
  if (bad) {
    if ((f & AF::ErrorAlarmEnable) && (f & AF::Enable)) {
      ApplyErrorAlarm(&n, p);
    } else {
      n &= ~(STATUS_ALARM | STATUS_ALARM_DUE);
    }
  } else {
    ApplyAlarmSide(&n, p, AlarmSide(rec, p, v, false));
  }

  // Events.
  if ((f & AF::EventEnable) && !bad) {
    ApplyAnalogEvent(&n, rec, v);
  } else {
    n &= ~STATUS_EVENT;
  }

  AlarmMessages(acts, rec, &n, p, true, false, hasValue, v);
  if (in.initial || (f & AF::EventEnable)) EventCounts(acts, n, p, true);
  out->word = n;
}

// The scan of a digital channel (DI, DO); bit 0 of the word is the state.
void JudgeScanDigital(const EvalInput& in, EvalResult* out) {
  const ChannelRecord& rec = *in.record;
  const uint32_t f = rec.flags;
  const uint32_t p = in.previous;
  uint32_t n = in.word;
  Actions acts(out);

  n &= ~STATUS_ANALOG;
  if (!(f & DF::Enable)) {
    n |= STATUS_BAD;
    if (!in.initial) {
      out->word = n;
      return;
    }
  }
  const bool bad = Has(n, STATUS_BAD);
  const bool prevBad = Has(p, STATUS_BAD);
  // An unchanged state, or a channel bad before and now, keeps the published word.
  if ((!in.initial && !bad && !prevBad && ((n ^ p) & 1u) == 0) || (bad && prevBad)) {
    out->word = p;
    return;
  }
  out->judged = 1;
  if (!bad) out->outputNote = 1;

  const bool state = (n & 1u) != 0;
  if ((f & DF::AlarmEnable) && !bad && state == ((f & DF::AlarmState) != 0)) {
    ApplyAlarmSide(&n, p, state ? Side::High : Side::Low);
  } else if ((f & DF::ErrorAlarmEnable) && (f & DF::Enable) && bad) {
    ApplyErrorAlarm(&n, p);
  } else {
    n &= ~(STATUS_ALARM | STATUS_ALARM_DUE);
  }
  if ((f & DF::EventEnable) && !bad && state == ((f & DF::EventState) != 0)) {
    n |= STATUS_EVENT;
    Put(&n, STATUS_EVENT_HIGH, state);
  } else {
    n &= ~STATUS_EVENT;
  }

  AlarmMessages(acts, rec, &n, p, true, true, false, 0.0f);
  if (in.initial || (f & DF::EventEnable)) EventCounts(acts, n, p, true);
  out->word = n;
}

// The analog and counter writers: a value written by another process into a
// self-evaluating module. The analog writer also applies the validity rule:
// a value that is not a finite number is bad and raises nothing.
void JudgeAnalogWriter(const EvalInput& in, EvalResult* out, bool counter) {
  const ChannelRecord& rec = *in.record;
  const uint32_t f = rec.flags;
  const uint32_t p = in.previous;
  const float v = in.value;
  const bool enabled = (f & AF::Enable) != 0;
  Actions acts(out);
  out->judged = 1;
  out->reference = in.reference;

  uint32_t n = (p | STATUS_ANALOG) & ~STATUS_BAD;
  if (!counter) {
    if (!enabled || !IsFinite(v)) n |= STATUS_BAD;
  }
  const bool bad = Has(n, STATUS_BAD);
  const bool valid = IsFinite(v);

  // Significant change against the previous value.
  bool sigTest = (f & AF::SigChangeEnable) && enabled && (counter || (!Has(p, STATUS_BAD) && !bad));
  if (sigTest) {
    float d = std::fabs(Val_Subtract(in.previousValue, v));
    float limit = counter ? rec.analog.SigChangeValue : std::fabs(rec.analog.SigChangeValue);
    if (d >= limit) {
      n |= STATUS_CHANGED;
      acts.Count(EVAL_SIG_CHANGE);
    } else {
      n &= ~STATUS_CHANGED;
    }
  } else {
    n &= ~STATUS_CHANGED;
  }

  // Warnings: only with Enable set and a warning enabled. The writers have no
  // bad rule, so a warning that is not judged keeps its bits; only a value
  // that fails the analog writer's validity rule ends it.
  if (enabled && !bad && ((f & AF::HighWarningEnable) || (f & AF::LowWarningEnable))) {
    ApplyWarningSide(&n, WarningSide(rec, p, v));
  } else if (enabled && !counter && !valid) {
    n &= ~STATUS_WARNING;
  }
  const bool hasValue = counter || valid;
  if (WarningChanged(n, p)) WarningMessages(acts, rec, n, p, false, hasValue, v);

  // Alarms: no error alarm in the writers.
  if (enabled && !bad && ((f & AF::HighAlarmEnable) || (f & AF::LowAlarmEnable))) {
    ApplyAlarmSide(&n, p, AlarmSide(rec, p, v, counter));
  } else {
    n &= ~(STATUS_ALARM | STATUS_ALARM_DUE | STATUS_ALARM_LATCH);
  }

  // Events.
  if (enabled && !bad && (f & AF::EventEnable)) {
    ApplyAnalogEvent(&n, rec, v);
  } else {
    n &= ~STATUS_EVENT;
  }

  AlarmMessages(acts, rec, &n, p, false, false, hasValue, v);
  EventCounts(acts, n, p, !counter);
  out->word = n;
}

// The digital writer: a state written into a self-evaluating module.
void JudgeDigitalWriter(const EvalInput& in, EvalResult* out) {
  const ChannelRecord& rec = *in.record;
  const uint32_t f = rec.flags;
  const uint32_t p = in.previous;
  const bool enabled = (f & DF::Enable) != 0;
  const bool state = (in.word & 1u) != 0;
  Actions acts(out);
  out->judged = 1;
  out->reference = in.reference;

  uint32_t n = p & ~(STATUS_ANALOG | STATUS_BAD);
  if (!enabled) n |= STATUS_BAD;
  Put(&n, 1u, state);

  if (enabled && (f & DF::AlarmEnable) && state == ((f & DF::AlarmState) != 0)) {
    ApplyAlarmSide(&n, p, state ? Side::High : Side::Low);
  } else {
    n &= ~(STATUS_ALARM | STATUS_ALARM_DUE);
  }
  if (enabled && (f & DF::EventEnable) && state == ((f & DF::EventState) != 0)) {
    n |= STATUS_EVENT;
    Put(&n, STATUS_EVENT_HIGH, state);
  } else {
    n &= ~STATUS_EVENT;
  }

  AlarmMessages(acts, rec, &n, p, false, true, true, state ? 1.0f : 0.0f);
  EventCounts(acts, n, p, true);
  out->word = n;
}

}  // namespace

// Judges one channel in the given form. Pure: only *out is written.
void Eval_Judge(const EvalInput& in, EvalResult* out) {
  out->word = in.word;
  out->reference = in.reference;
  out->judged = 0;
  out->outputNote = 0;
  out->count = 0;
  if (in.record == nullptr) return;
  switch (in.form) {
    case EVAL_SCAN_ANALOG: JudgeScanAnalog(in, out); break;
    case EVAL_SCAN_DIGITAL: JudgeScanDigital(in, out); break;
    case EVAL_ANALOG_WRITER: JudgeAnalogWriter(in, out, false); break;
    case EVAL_COUNTER_WRITER: JudgeAnalogWriter(in, out, true); break;
    case EVAL_DIGITAL_WRITER: JudgeDigitalWriter(in, out); break;
  }
}

// Hands the actions of a judgement to the open alarm batch, in order.
int Eval_Apply(int channel, const EvalResult& result, const char* computer, const char* user) {
  int rc = 0;
  for (int i = 0; i < result.count; ++i) {
    const EvalAction& a = result.actions[i];
    const float* value = a.hasValue ? &a.value : nullptr;
    int r = 0;
    switch (a.kind) {
      case EVAL_SIG_CHANGE: r = Alarm_CountSigChange(channel); break;
      case EVAL_WARNING_ENDED: r = Alarm_PostWarningEnded(channel, &a.status, computer, user, value); break;
      case EVAL_WARNING_RAISED:
        r = Alarm_PostWarningRaised(channel, &a.status, a.priority, computer, user, value);
        break;
      case EVAL_ALARM_ENDED: r = Alarm_PostAlarmEnded(channel, &a.status, computer, user, value); break;
      case EVAL_ALARM_RAISED:
        r = Alarm_PostAlarmRaised(channel, &a.status, a.driveCommon, a.priority, a.delay, computer, user, value);
        break;
      case EVAL_EVENT_CLEARED: r = Alarm_CountEventCleared(channel); break;
      case EVAL_EVENT_RAISED: r = Alarm_CountEventRaised(channel); break;
    }
    if (r < 0) rc = -1;
  }
  return rc;
}

// Judges and applies one channel; the word and reference are updated in place.
int Eval_Channel(int channel, const ChannelRecord* record, EvalForm form, uint32_t* word, uint32_t previous,
                 float value, float previousValue, float* reference, int initial, const char* computer,
                 const char* user) {
  EvalInput in;
  in.record = record;
  in.form = form;
  in.word = *word;
  in.previous = previous;
  in.value = value;
  in.previousValue = previousValue;
  in.reference = reference != nullptr ? *reference : Val_None();
  in.initial = initial;
  EvalResult out;
  Eval_Judge(in, &out);
  Eval_Apply(channel, out, computer, user);
  *word = out.word;
  if (reference != nullptr) *reference = out.reference;
  return out.outputNote;
}
