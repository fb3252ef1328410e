// Value writers: states, values and counters into another process's data
// module, judged here for self-evaluating modules, handed to the owner's scan
// (code 305) for the others.
#include "runtime/writers.h"

#include <cstring>

#include "platform/error.h"
#include "runtime/alarm.h"
#include "runtime/chanrec.h"
#include "runtime/eval.h"
#include "runtime/lock.h"
#include "runtime/module.h"
#include "runtime/proc.h"

namespace {

bool g_statesNotifyOthers = false;
bool g_valuesNotifyOthers = false;

constexpr int kSelfEvaluating = 1;

// What one call writes into: the module's blocks as checked against their
// real sizes, and how the module is handled.
struct Target {
  SharedBlock* values = nullptr;
  uint8_t* base = nullptr;         // first byte of the values block
  const uint8_t* conf = nullptr;   // first ChannelRecord
  uint8_t* ext = nullptr;          // first ChannelExtRecord, or nullptr
  ModuleHeader header{};           // as read at the check
  int mode = 0;
  int32_t owner = 0;
  int extFlag = 0;
};

int Fail(uint32_t code) {
  platform::SetLastError(code);
  return -1;
}

// What a call needs of the values block beyond the header.
enum class Need { kStates, kValues };

// Finds and checks the module of a call: the values block must exist, first
// and last must lie in 1..channelCount, and the values block and the "_conf"
// block must really hold every channel the header counts. -1 with the error
// number set (0 missing block, 67 out of range).
int Resolve(const char* code, int first, int last, Need need, bool conf, Target* t) {
  t->values = Db_GetDataBlock(code);
  if (t->values == nullptr) return Fail(0);
  t->mode = Db_GetEvalMode(code);
  if (t->mode == -1) return Fail(0);
  t->owner = Db_GetModuleOwner(code);
  t->base = reinterpret_cast<uint8_t*>(t->values);
  const uint32_t userLength = Shm_UserLength(t->values);
  if (userLength < sizeof(ModuleHeader)) return Fail(platform::ERR_BAD_SLOT);
  std::memcpy(&t->header, t->base + MODULE_HEADER_OFFSET, sizeof t->header);
  const uint64_t n = t->header.channelCount;
  if (first < 1 || first > static_cast<int64_t>(n) || last < 1 || last > static_cast<int64_t>(n))
    return Fail(platform::ERR_BAD_SLOT);
  // Status words, then (analog) the values: valueBytes per channel in all.
  const uint64_t perChannel = need == Need::kValues ? 8 : (t->header.valueBytes > 4 ? t->header.valueBytes : 4);
  if (need == Need::kValues && t->header.valueBytes != 8) return Fail(platform::ERR_BAD_SLOT);
  if (sizeof(ModuleHeader) + perChannel * n > userLength) return Fail(platform::ERR_BAD_SLOT);
  if (conf) {
    SharedBlock* block = Db_GetConfBlock(code);
    if (block == nullptr) return Fail(0);
    if (static_cast<uint64_t>(CHANNEL_RECORD_SIZE) * n > Shm_UserLength(block)) return Fail(platform::ERR_BAD_SLOT);
    t->conf = reinterpret_cast<const uint8_t*>(block) + BLOCK_DATA_OFFSET;
  }
  return 0;
}

uint32_t LoadStatus(const Target& t, int c) {
  uint32_t w;
  std::memcpy(&w, t.base + MODULE_STATUS_OFFSET + 4 * static_cast<size_t>(c - 1), 4);
  return w;
}
void StoreStatus(const Target& t, int c, uint32_t w) {
  std::memcpy(t.base + MODULE_STATUS_OFFSET + 4 * static_cast<size_t>(c - 1), &w, 4);
}
uint8_t* ValueAt(const Target& t, int c) {
  const size_t values = MODULE_STATUS_OFFSET + 4 * static_cast<size_t>(t.header.channelCount);
  return t.base + values + 4 * static_cast<size_t>(c - 1);
}
float LoadValue(const Target& t, int c) {
  float v;
  std::memcpy(&v, ValueAt(t, c), 4);
  return v;
}
void StoreValue(const Target& t, int c, float v) { std::memcpy(ValueAt(t, c), &v, 4); }

// A copy of channel c's record: another process may rewrite the block.
ChannelRecord LoadRecord(const Target& t, int c) {
  ChannelRecord rec;
  std::memcpy(&rec, t.conf + static_cast<size_t>(CHANNEL_RECORD_SIZE) * (c - 1), sizeof rec);
  return rec;
}

// The extended record of channel c gets quality 4 and the value (unaligned).
void StoreExt(const Target& t, int c, float v) {
  if (t.ext == nullptr) return;
  uint8_t* rec = t.ext + sizeof(ChannelExtRecord) * static_cast<size_t>(c - 1);
  const uint16_t quality = EXT_QUALITY_WRITTEN;
  std::memcpy(rec + offsetof(ChannelExtRecord, quality), &quality, sizeof quality);
  std::memcpy(rec + offsetof(ChannelExtRecord, value), &v, sizeof v);
}

// A self-evaluating write opens a batch of its own; one already open (the
// caller is inside a pass over some module) is never replaced: replacing it
// would drop its counts without a notice and leave its owner unable to end
// it. The write is refused (170) instead, and may be made after that batch.
int RefuseOpenBatch(const Target& t) {
  if (t.mode == kSelfEvaluating && Alarm_BatchOpen()) return Fail(platform::ERR_BUSY);
  return 0;
}

// Opens the write of a self-evaluating module: update announced, batch open.
bool BeginJudging(const Target& t) {
  Lock_BeginUpdate(t.values);
  return Alarm_BeginBatch(reinterpret_cast<ModuleHeader*>(t.base + MODULE_HEADER_OFFSET)) == 0;
}

// Ends the write: the batch's notices and the module's waiters for a
// self-evaluating module, else code 305 to the owner (never to pid 0).
void Finish(const Target& t, bool batch, bool others) {
  if (t.mode == kSelfEvaluating) {
    if (batch) Alarm_EndBatch();
    if (others) Lock_NotifyOthers(t.values, 0);
    else Lock_Notify(t.values, 0);
  } else if (t.owner > 0) {
    Proc_Send(static_cast<uint32_t>(t.owner), NOTIFY_VALUES_WRITTEN);
  }
}

}  // namespace

// Writes bit 0 of each state into the DO channels first..last.
int Db_PutStates(int always, int lock, const char* code, int first, int last, const uint32_t states[],
                 const char* computer, const char* user) {
  Target t;
  if (Resolve(code, first, last, Need::kStates, true, &t) != 0) return -1;
  if (first <= last && states == nullptr) return Fail(platform::ERR_INVALID_PARAMETER);
  if (RefuseOpenBatch(t) != 0) return -1;
  if (lock) Lock_Acquire(t.values);
  const bool batch = t.mode == kSelfEvaluating && BeginJudging(t);
  for (int c = first; c <= last; ++c) {
    const ChannelRecord rec = LoadRecord(t, c);
    if (rec.Type != TYPE_DO) continue;
    const uint32_t s = states[c - first] & 1u;
    const uint32_t word = LoadStatus(t, c);
    const bool enabled = (rec.flags & DigitalFlags::Enable) != 0;
    if (!always && enabled && !Status_IsBad(word) && s == (word & 1u)) continue;
    if (t.mode != kSelfEvaluating || (!always && Status_IsBad(word))) {
      StoreStatus(t, c, (word & ~1u) | s);
      continue;
    }
    uint32_t n = s;
    Eval_Channel(c - 1, &rec, EVAL_DIGITAL_WRITER, &n, word, 0.0f, 0.0f, nullptr, always, computer, user);
    StoreStatus(t, c, n);
  }
  Finish(t, batch, g_statesNotifyOthers);
  if (lock) Lock_Release(t.values);
  return 0;
}

int Db_WriteStates(const char* code, int first, int last, const uint32_t states[]) {
  return Db_PutStates(0, 1, code, first, last, states, Alarm_ComputerName(), Alarm_UserName());
}
int Db_WriteStatesAs(const char* code, int first, int last, const uint32_t states[], const char* computer,
                     const char* user) {
  return Db_PutStates(0, 1, code, first, last, states, computer, user);
}
int Db_WriteStatesAlways(const char* code, int first, int last, const uint32_t states[]) {
  return Db_PutStates(1, 1, code, first, last, states, Alarm_ComputerName(), Alarm_UserName());
}
int Db_WriteStatesNoLock(const char* code, int first, int last, const uint32_t states[]) {
  return Db_PutStates(0, 0, code, first, last, states, Alarm_ComputerName(), Alarm_UserName());
}
void Db_SetStatesNotifyOthers(int on) { g_statesNotifyOthers = on != 0; }

// Writes the values into the AO channels first..last.
int Db_PutValues(int always, int lock, const char* code, int first, int last, const float values[],
                 const char* computer, const char* user) {
  Target t;
  if (Resolve(code, first, last, Need::kValues, true, &t) != 0) return -1;
  t.extFlag = Db_GetExtFlag(code);
  if (t.extFlag == -1) return Fail(0);
  if (first <= last && values == nullptr) return Fail(platform::ERR_INVALID_PARAMETER);
  if (RefuseOpenBatch(t) != 0) return -1;
  // Extended records only where the block has room for them.
  if (t.extFlag != 0) t.ext = Db_GetExtRecordArea(t.values);
  if (lock) Lock_Acquire(t.values);
  const bool batch = t.mode == kSelfEvaluating && BeginJudging(t);
  for (int c = first; c <= last; ++c) {
    const ChannelRecord rec = LoadRecord(t, c);
    if (rec.Type != TYPE_AO) continue;
    const float v = values[c - first];
    const uint32_t word = LoadStatus(t, c);
    const float previous = LoadValue(t, c);
    const bool enabled = (rec.flags & AnalogFlags::Enable) != 0;
    if (!always && enabled && !Status_IsBad(word) && v == previous) continue;
    if (t.mode == kSelfEvaluating && !(!always && Status_IsBad(word))) {
      uint32_t n = word;
      Eval_Channel(c - 1, &rec, EVAL_ANALOG_WRITER, &n, word, v, previous, nullptr, always, computer, user);
      StoreStatus(t, c, n);
    }
    StoreValue(t, c, v);
    StoreExt(t, c, v);
  }
  Finish(t, batch, g_valuesNotifyOthers);
  if (lock) Lock_Release(t.values);
  return 0;
}

int Db_WriteValues(const char* code, int first, int last, const float values[]) {
  return Db_PutValues(0, 1, code, first, last, values, Alarm_ComputerName(), Alarm_UserName());
}
int Db_WriteValuesAs(const char* code, int first, int last, const float values[], const char* computer,
                     const char* user) {
  return Db_PutValues(0, 1, code, first, last, values, computer, user);
}
int Db_WriteValuesAlways(const char* code, int first, int last, const float values[]) {
  return Db_PutValues(1, 1, code, first, last, values, Alarm_ComputerName(), Alarm_UserName());
}
int Db_WriteValuesNoLock(const char* code, int first, int last, const float values[]) {
  return Db_PutValues(0, 0, code, first, last, values, Alarm_ComputerName(), Alarm_UserName());
}
void Db_SetValuesNotifyOthers(int on) { g_valuesNotifyOthers = on != 0; }

// Stores counter values into the AO channels first..last; a self-evaluating
// module judges them in the counter form and signals the other processes.
int Db_WriteCounterValues(const char* code, int first, int last, const float values[]) {
  if (first < 1 || first > last) return Fail(platform::ERR_BAD_SLOT);
  Target t;
  if (Resolve(code, first, last, Need::kValues, true, &t) != 0) return -1;
  if (values == nullptr) return Fail(platform::ERR_INVALID_PARAMETER);
  if (RefuseOpenBatch(t) != 0) return -1;
  Lock_Acquire(t.values);
  const bool batch = t.mode == kSelfEvaluating && BeginJudging(t);
  const char* computer = Alarm_ComputerName();
  const char* user = Alarm_UserName();
  for (int c = first; c <= last; ++c) {
    const ChannelRecord rec = LoadRecord(t, c);
    if (rec.Type != TYPE_AO) continue;
    const float v = values[c - first];
    if (t.mode == kSelfEvaluating) {
      const uint32_t word = LoadStatus(t, c);
      uint32_t n = word;
      Eval_Channel(c - 1, &rec, EVAL_COUNTER_WRITER, &n, word, v, LoadValue(t, c), nullptr, 0, computer, user);
      StoreStatus(t, c, n);
    }
    StoreValue(t, c, v);
  }
  if (t.mode == kSelfEvaluating) {
    if (batch) Alarm_EndBatch();
    Lock_NotifyOthers(t.values, 0);
  }
  Lock_Release(t.values);
  return 0;
}

// Copies values first..last under the module's lock.
int Db_ReadValues(const char* code, int first, int last, float out[]) {
  if (first < 1 || first > last) return Fail(platform::ERR_BAD_SLOT);
  Target t;
  if (Resolve(code, first, last, Need::kValues, false, &t) != 0) return -1;
  if (out == nullptr) return Fail(platform::ERR_INVALID_PARAMETER);
  Lock_Acquire(t.values);
  for (int c = first; c <= last; ++c) out[c - first] = LoadValue(t, c);
  Lock_Release(t.values);
  return 0;
}

int Bits_Test(const uint8_t* bitmap, int n) {
  if (bitmap == nullptr || n < 0) return 0;
  return (bitmap[n / 8] & (0x80u >> (n % 8))) != 0 ? 1 : 0;
}

void Bits_Set(uint8_t* bitmap, int n) {
  if (bitmap == nullptr || n < 0) return;
  bitmap[n / 8] = static_cast<uint8_t>(bitmap[n / 8] | (0x80u >> (n % 8)));
}

void Bits_Clear(uint8_t* bitmap, int n) {
  if (bitmap == nullptr || n < 0) return;
  bitmap[n / 8] = static_cast<uint8_t>(bitmap[n / 8] & ~(0x80u >> (n % 8)));
}
