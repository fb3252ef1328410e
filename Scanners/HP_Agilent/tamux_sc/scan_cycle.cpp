// The scan cycle: one read of every data kind, the judging of every channel,
// publishing into the shared data modules, the messages and counts of the
// alarm batch, the signal to the module's waiters and the durations.
#include <cerrno>
#include <cstring>

#include "platform/error.h"
#include "platform/process.h"
#include "runtime/alarm.h"
#include "runtime/eval.h"
#include "runtime/lock.h"
#include "runtime/timestamp.h"
#include "scan_kinds.h"
#include "scan_state.h"
#include "scpi.h"

namespace {

// Bits of a published word that other processes own: the scan keeps them.
constexpr uint32_t kForeignBits = STATUS_ALARM_DUE | STATUS_ALARM_LATCH | 0x0100u | 0x1000u;

// Judges channel i whole: the evaluation, its messages and counts, the new
// word and reference, the output-change mark. Kept out of the loop below, so
// that the loop over channels passed over keeps its values in registers.
template <bool kEven>
[[gnu::noinline]] void JudgeChannel(ScanKind& s, int i, int initial) {
  const ChannelRecord& rec = s.records[i];
  const bool analog = kEven && !Chan_IsDigital(rec.Type);
  uint32_t& n = s.newStatus[i];
  EvalInput in;
  in.initial = initial;
  in.record = &rec;
  in.form = analog ? EVAL_SCAN_ANALOG : EVAL_SCAN_DIGITAL;
  in.word = n;
  in.previous = s.prevStatus[i];
  if constexpr (kEven) {
    in.value = s.newValues[i];
    in.previousValue = s.prevValues[i];
    in.reference = s.references[i];
  } else {
    in.value = 0.0f;
    in.previousValue = 0.0f;
    in.reference = Val_None();
  }
  EvalResult out;
  Eval_Judge(in, &out);
  if (out.count != 0) Eval_Apply(i, out, g_scanComputer, g_scanUser);
  n = out.word;
  if constexpr (kEven) s.references[i] = out.reference;
  if (out.outputNote && rec.Type < DEVICE_KINDS) g_outputChanged[rec.Type] = 1;
}

// Judges every scanned channel of a kind. For an input kind the new word
// takes the foreign bits from the module's (previous) word; for an output
// kind the process's previous word takes them from the module's (new) word.
// An analog channel that did not change is passed over after the first steps
// of its judgement (an enabled one without the significant-change rule, as
// noted at the configuration, without reading its record); every other one
// is judged whole. One loop per kind of kind, so that what the kind decides
// is not tested for every channel.
template <bool kOutput, bool kEven>
void EvaluateChannels(ScanKind& s, int initial) {
  const int count = s.count;
  const ChannelRecord* const records = s.records;
  const uint8_t* const noted = s.noted.size() == static_cast<size_t>(count) ? s.noted.data() : nullptr;
  uint32_t* const newStatus = s.newStatus;
  uint32_t* const prevStatus = s.prevStatus;
  const float* const newValues = s.newValues;
  const float* const prevValues = s.prevValues;
  float* const references = s.references;
  for (int i = 0; i < count; ++i) {
    uint32_t n = newStatus[i];
    uint32_t p = prevStatus[i];
    if constexpr (kOutput) {
      p = (p & ~kForeignBits) | (n & kForeignBits);
      prevStatus[i] = p;
    } else {
      n = (n & ~kForeignBits) | (p & kForeignBits);
    }
    if constexpr (kEven) {
      if (!initial) {
        EvalScanStart start{};
        bool started = true;
        if (noted != nullptr && noted[i] != 0) {
          start = Eval_ScanAnalogStart(AnalogFlags::Enable, 0.0f, n, p, newValues[i], prevValues[i], references[i], 0);
        } else if (const ChannelRecord& rec = records[i]; !Chan_IsDigital(rec.Type)) {
          start = Eval_ScanAnalogStart(rec.flags, rec.analog.SigChangeValue, n, p, newValues[i], prevValues[i],
                                       references[i], 0);
        } else {
          started = false;
        }
        if (started && start.passOver && !start.sigChange) {
          newStatus[i] = start.word;
          references[i] = start.reference;
          continue;
        }
      }
    }
    newStatus[i] = n;
    JudgeChannel<kEven>(s, i, initial);
  }
}

void EvaluateKind(ScanKind& s, int kind, int initial) {
  const bool even = kind % 2 == 0;
  if (Kinds_IsOutput(kind)) {
    if (even) EvaluateChannels<true, true>(s, initial);
    else EvaluateChannels<true, false>(s, initial);
  } else {
    if (even) EvaluateChannels<false, true>(s, initial);
    else EvaluateChannels<false, false>(s, initial);
  }
}

// Copies the new words (and values of even kinds) over the previous ones.
void Publish(ScanKind& s, int kind) {
  const size_t n = s.count;
  if (n == 0) return;
  std::memcpy(s.prevStatus, s.newStatus, 4 * n);
  platform::HoldForTest("publish");  // a test may stop the scanner here, words new and values old
  if (kind % 2 == 0) std::memcpy(s.prevValues, s.newValues, 4 * n);
}

// Takes a module's lock for the scan. A lock whose holder died may hold a
// half-written publication: the module is marked bad (lastError 735) and the
// scan fails, so that the device is initialised again before anything is
// published. -1 with the error number set when the lock is not had.
int TakeModule(int kind) {
  ScanKind& s = g_kinds[kind];
  bool abandoned = false;
  if (Lock_Acquire(s.block, &abandoned) != 0) return -1;
  if (!abandoned) return 0;
  Kinds_MarkKindBad(kind, static_cast<int>(platform::ERR_ABANDONED));
  Lock_Release(s.block);
  platform::SetLastError(platform::ERR_ABANDONED);
  return -1;
}

}  // namespace

void Scan_EvaluateKind(ScanKind& s, int kind, int initial) {
  Alarm_BeginBatch(s.header);
  EvaluateKind(s, kind, initial);
  Publish(s, kind);
  s.header->lastError = 0;
  Alarm_EndBatch();
}

// One scan of the device: kinds from ci down to ai. Output kinds are locked
// across their read (the handler reads what other processes wrote), input
// kinds only across judging and publishing, so that a slow instrument read
// never holds a lock that others need. 0, or -1 with the read handler's error.
int Scan_Device(int initial) {
  DeviceRecord* device = g_scan.device;
  uint32_t total = 0;
  int last = 2;
  if (!Scan_IsRunning()) {
    if (device != nullptr) device->scanDurationMs = 0;
    return 0;
  }
  DeviceConfig* config = device != nullptr ? reinterpret_cast<DeviceConfig*>(device->config) : &g_scan.config;
  for (int k = DEVICE_KINDS - 1; k >= 0; --k) {
    ScanKind& s = g_kinds[k];
    if (s.located) {
      // Only a kind that is scanned needs its start time.
      Timestamp start;
      Time_Now(&start);
      const bool output = Kinds_IsOutput(k);
      if (output && TakeModule(k) != 0) return -1;
      last = ReadHandler[k](config, s.count, s.records, s.newStatus, s.newValues);
      if (last == -1) {
        if (output) {
          uint32_t err = platform::GetLastError();
          int e = errno;
          Lock_Release(s.block);
          platform::SetLastError(err);
          errno = e;
        }
        return -1;
      }
      if (last == 2) {
        if (output) Lock_Release(s.block);
      } else {
        if (!output && TakeModule(k) != 0) return -1;
        Scan_EvaluateKind(s, k, initial);
        Lock_Notify(s.block, 0);
        Lock_Release(s.block);
        Timestamp now;
        int32_t ms = Time_DiffMs(Time_Now(&now), &start);
        s.header->scanDurationMs = ms > 0 ? static_cast<uint32_t>(ms) : 0;
        total += s.header->scanDurationMs;
      }
    }
    if (!Scan_IsRunning()) break;
  }
  if (last != 2 && device != nullptr) device->scanDurationMs = total;
  return 0;
}
