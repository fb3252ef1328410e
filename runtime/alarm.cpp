// Alarm and event messages: the AlarmMessage on "xalarms", the logger
// notices, the derived-value notice and the batch around one pass of
// evaluation over a data module.
#include "runtime/alarm.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "platform/error.h"
#include "platform/mailslot.h"
#include "platform/process.h"
#include "runtime/debug.h"
#include "runtime/lock.h"
#include "runtime/module.h"
#include "runtime/proc.h"
#include "runtime/shm.h"

static_assert(std::endian::native == std::endian::little, "wire layouts are little-endian");

namespace {

// The one batch of the process.
struct Batch {
  bool open = false;
  ModuleHeader* header = nullptr;
  char code[3] = {};
  SharedBlock* eventBlock = nullptr;  // locked while the batch is open; nullptr without events
  const uint8_t* rows = nullptr;      // row 0 of the bitmap
  uint32_t rowsLength = 0;            // bytes of bitmap the block really holds
  int channelCount = 0;
  uint32_t rowBytes = 0;
  int loggers = 0;                    // logger positions counted, bounded by the table and the counters
  int derivedCount = 0;
};

Batch g_batch;
std::array<int32_t, ALARM_MAX_LOGGERS> g_eventCounts{};
std::array<int32_t, ALARM_MAX_LOGGERS> g_sigChangeCounts{};
MailslotHandle g_alarmSlot;
MailslotHandle g_derivedSlot;
uint32_t g_failedWrites = 0;

// Copies at most size - 1 characters of text into a zeroed field.
void CopyName(char* field, size_t size, const char* text) {
  if (text == nullptr) return;
  size_t n = strnlen(text, size - 1);
  std::memcpy(field, text, n);
}

// Bit of channel n in row r, or false when the row lies outside the block.
bool RowBit(int row, int channel) {
  const Batch& b = g_batch;
  uint64_t byte = static_cast<uint64_t>(row) * b.rowBytes + static_cast<uint32_t>(channel) / 8;
  if (b.rows == nullptr || byte >= b.rowsLength) return false;
  return (b.rows[byte] & (0x80u >> (channel % 8))) != 0;
}

bool ChannelInBatch(int channel) {
  if (!g_batch.open) {
    platform::SetLastError(platform::ERR_INVALID_PARAMETER);
    return false;
  }
  if (channel < 0 || channel >= g_batch.channelCount) {
    platform::SetLastError(platform::ERR_BAD_SLOT);
    return false;
  }
  return true;
}

// Ends the batch's hold on its event block and drops its counts.
void ReleaseEvents() {
  Batch& b = g_batch;
  for (int p = 0; p < b.loggers; ++p) {
    g_eventCounts[p] = 0;
    g_sigChangeCounts[p] = 0;
  }
  if (b.eventBlock != nullptr) Lock_Release(b.eventBlock);
  b = Batch{};
}

// Writes one message to the alarm slot. A failed write closes the slot, so the
// next message opens it afresh, and is reported. 0 / -1.
int WriteAlarm(const AlarmMessage& msg) {
  platform::MailslotWriter* slot = Alarm_OpenAlarmSlot();
  if (slot == nullptr) return 0;  // no enabled alarm processor: dropped
  uint8_t wire[ALARM_MESSAGE_SIZE];
  Alarm_Serialize(&msg, wire);
  if (Proc_WriteMailslot(slot, wire, ALARM_MESSAGE_SIZE) == static_cast<int>(ALARM_MESSAGE_SIZE)) return 0;
  uint32_t err = platform::GetLastError();
  ++g_failedWrites;
  Alarm_CloseAlarmSlot();
  Debug_Print("Alarm message write failed %u\r\n", static_cast<unsigned>(err));
  platform::SetLastError(err);
  return -1;
}

void SetValue(AlarmMessage* msg, const float* value) {
  if (value != nullptr) {
    msg->value = *value;
  } else {
    std::memcpy(&msg->value, &ALARM_VALUE_NONE, sizeof msg->value);
  }
}

// A channel message of the open batch, as the kind table fills it.
int PostChannel(AlarmKind kind, int channel, uint32_t status, int driveCommon, int priority, int delay,
                const char* computer, const char* user, const float* value) {
  if (!ChannelInBatch(channel)) return -1;
  if (kind == ALARM_RAISED || kind == ALARM_ENDED) Alarm_MarkDerived(channel);
  AlarmMessage msg{};
  std::memcpy(msg.moduleCode, g_batch.header->moduleCode, 2);
  msg.channel = static_cast<uint16_t>(channel + 1);
  uint32_t bits = kind;
  if (status & STATUS_ANALOG) bits |= ALARM_BITS_ANALOG;
  if (kind == ALARM_RAISED || kind == ALARM_ENDED) {
    if (status & STATUS_BAD) msg.channel |= ALARM_CHANNEL_BAD;
    if (status & STATUS_ALARM_HIGH) bits |= ALARM_BITS_HIGH;
  } else if (status & STATUS_WARNING_HIGH) {
    bits |= ALARM_BITS_HIGH;
  }
  if (kind == ALARM_RAISED) {
    msg.delay = static_cast<uint16_t>(delay);
    if (driveCommon) bits |= ALARM_BITS_DRIVE_COMMON;
  }
  if (kind == ALARM_RAISED || kind == WARNING_RAISED)
    bits |= (static_cast<uint32_t>(priority) & 0xFFu) << ALARM_BITS_PRIORITY_SHIFT;
  msg.alarmBits = bits;
  SetValue(&msg, value);
  CopyName(msg.computer, sizeof msg.computer, computer);
  CopyName(msg.user, sizeof msg.user, user);
  return WriteAlarm(msg);
}

// A single message: the slot is closed after it, so the next one opens afresh.
int PostSingle(AlarmKind kind, const char* moduleCode, int number, const char* computer, const char* user,
               const char* text) {
  AlarmMessage msg{};
  if (moduleCode != nullptr) std::memcpy(msg.moduleCode, moduleCode, strnlen(moduleCode, 2));
  msg.channel = static_cast<uint16_t>(number);
  msg.alarmBits = kind;
  CopyName(msg.computer, sizeof msg.computer, computer);
  CopyName(msg.user, sizeof msg.user, user);
  if (text != nullptr) CopyName(msg.text, sizeof msg.text, text);
  int rc = WriteAlarm(msg);
  Alarm_CloseAlarmSlot();
  return rc;
}

int CountChannel(int channel, int delta, bool sigChange) {
  if (!ChannelInBatch(channel)) return -1;
  if (g_batch.eventBlock == nullptr) {
    platform::SetLastError(platform::ERR_INVALID_HANDLE);
    return -1;
  }
  if (!sigChange) Alarm_MarkDerived(channel);
  for (int p = 0; p < g_batch.loggers; ++p) {
    if (!RowBit(p + 1, channel)) continue;
    if (sigChange) {
      ++g_sigChangeCounts[p];
    } else {
      g_eventCounts[p] += delta;
    }
  }
  return 0;
}

}  // namespace

// Writes the message's wire bytes field by field.
void Alarm_Serialize(const AlarmMessage* msg, uint8_t out[ALARM_MESSAGE_SIZE]) {
  std::memset(out, 0, ALARM_MESSAGE_SIZE);
  std::memcpy(out + 0, msg->moduleCode, 2);
  std::memcpy(out + 2, &msg->channel, 2);
  std::memcpy(out + 4, &msg->delay, 2);
  std::memcpy(out + 8, &msg->alarmBits, 4);
  std::memcpy(out + 12, &msg->value, 4);
  std::memcpy(out + 16, msg->computer, sizeof msg->computer);
  out[16 + ALARM_COMPUTER_SIZE - 1] = 0;
  std::memcpy(out + 32, msg->user, sizeof msg->user);
  out[32 + ALARM_USER_SIZE - 1] = 0;
  std::memcpy(out + 65, msg->text, sizeof msg->text);
  out[65 + ALARM_TEXT_SIZE - 1] = 0;
  std::memcpy(out + 292, &msg->mark, 4);
}

// Reads a received message field by field.
int Alarm_Parse(const uint8_t* data, size_t length, AlarmMessage* msg) {
  if (data == nullptr || msg == nullptr || length != ALARM_MESSAGE_SIZE) {
    platform::SetLastError(platform::ERR_INVALID_PARAMETER);
    return -1;
  }
  *msg = AlarmMessage{};
  std::memcpy(msg->moduleCode, data + 0, 2);
  std::memcpy(&msg->channel, data + 2, 2);
  std::memcpy(&msg->delay, data + 4, 2);
  std::memcpy(msg->reserved, data + 6, 2);
  std::memcpy(&msg->alarmBits, data + 8, 4);
  std::memcpy(&msg->value, data + 12, 4);
  std::memcpy(msg->computer, data + 16, sizeof msg->computer);
  msg->computer[ALARM_COMPUTER_SIZE - 1] = 0;
  std::memcpy(msg->user, data + 32, sizeof msg->user);
  msg->user[ALARM_USER_SIZE - 1] = 0;
  std::memcpy(msg->text, data + 65, sizeof msg->text);
  msg->text[ALARM_TEXT_SIZE - 1] = 0;
  std::memcpy(&msg->mark, data + 292, 4);
  return 0;
}

// Starts a batch over the module: locks its event block when it has one. A
// batch still open is replaced without notices, and its lock is let go.
int Alarm_BeginBatch(ModuleHeader* header) {
  if (g_batch.open) ReleaseEvents();
  if (header == nullptr) {
    platform::SetLastError(platform::ERR_INVALID_PARAMETER);
    return -1;
  }
  Batch& b = g_batch;
  b.header = header;
  std::memcpy(b.code, header->moduleCode, 2);
  b.code[2] = 0;
  b.channelCount = header->channelCount;
  b.rowBytes = static_cast<uint32_t>(header->channelCount) / 8;
  SharedBlock* events = Db_GetEventBlock(b.code);
  if (events != nullptr && Lock_Acquire(events) == 0) {
    b.eventBlock = events;
    b.rows = reinterpret_cast<const uint8_t*>(events) + BLOCK_DATA_OFFSET;
    b.rowsLength = Shm_UserLength(events);
    if (Shm_OpenLoggers() == 0) b.loggers = std::clamp<int32_t>(Shm_LoggerCount(), 0, ALARM_MAX_LOGGERS);
  }
  b.open = true;
  return 0;
}

// Sends the loggers their net counts and the derived-value process the module
// code, lets go of the event block and ends the batch.
int Alarm_EndBatch() {
  if (!g_batch.open) {
    platform::SetLastError(platform::ERR_INVALID_PARAMETER);
    return -1;
  }
  Batch& b = g_batch;
  LoggerRecord* loggers = Shm_LoggerRecords();
  for (int p = 0; p < b.loggers; ++p) {
    int32_t events = g_eventCounts[p];
    int32_t changes = g_sigChangeCounts[p];
    g_eventCounts[p] = 0;
    g_sigChangeCounts[p] = 0;
    if ((events == 0 && changes == 0) || loggers == nullptr || !loggers[p].active) continue;
    // 32-bit arithmetic: the base with bit 31 when changes were counted, plus the net count.
    uint32_t base = changes != 0 ? (ALARM_LOGGER_BASE | ALARM_LOGGER_SIGCHANGE) : ALARM_LOGGER_BASE;
    uint32_t code = base + static_cast<uint32_t>(events);
    Proc_Send(static_cast<uint32_t>(loggers[p].pid), code);
  }
  if (b.eventBlock != nullptr) Lock_Release(b.eventBlock);
  if (b.derivedCount != 0) {
    if (platform::MailslotWriter* slot = Alarm_OpenDerivedSlot()) {
      if (Proc_WriteMailslot(slot, b.code, 2) != 2) Alarm_CloseDerivedSlot();
    }
  }
  b = Batch{};
  return 0;
}

// Whether a batch is open, and whether it has an event block for the counts.
int Alarm_BatchHasEvents() { return g_batch.open && g_batch.eventBlock != nullptr ? 1 : 0; }

int Alarm_BatchOpen() { return g_batch.open ? 1 : 0; }

// Logger counts: +1 / -1 for an event started / ended, +1 significant change.
int Alarm_CountEventRaised(int channel) { return CountChannel(channel, +1, false); }
int Alarm_CountEventCleared(int channel) { return CountChannel(channel, -1, false); }
int Alarm_CountSigChange(int channel) { return CountChannel(channel, 0, true); }

// Counts the channel for the derived-value process when row 0 marks it.
int Alarm_MarkDerived(int channel) {
  if (!g_batch.open || channel < 0 || channel >= g_batch.channelCount) return 0;
  if (!RowBit(0, channel)) return 0;
  ++g_batch.derivedCount;
  return 1;
}

// Channel messages of the open batch. The raises and ends of alarms also
// mark the channel for the derived-value process; warnings do not.
int Alarm_PostAlarmRaised(int channel, const uint32_t* status, int driveCommon, int priority, int delay,
                          const char* computer, const char* user, const float* value) {
  return PostChannel(ALARM_RAISED, channel, status ? *status : 0, driveCommon, priority, delay, computer, user,
                     value);
}

// The two end operations report only a channel outside the batch: a failed
// write is counted and logged (and reopens the slot) but returns 0.
int Alarm_PostAlarmEnded(int channel, const uint32_t* status, const char* computer, const char* user,
                         const float* value) {
  if (!ChannelInBatch(channel)) return -1;
  PostChannel(ALARM_ENDED, channel, status ? *status : 0, 0, 0, 0, computer, user, value);
  return 0;
}

int Alarm_PostWarningRaised(int channel, const uint32_t* status, int priority, const char* computer,
                            const char* user, const float* value) {
  return PostChannel(WARNING_RAISED, channel, status ? *status : 0, 0, priority, 0, computer, user, value);
}

int Alarm_PostWarningEnded(int channel, const uint32_t* status, const char* computer, const char* user,
                           const float* value) {
  if (!ChannelInBatch(channel)) return -1;
  PostChannel(WARNING_ENDED, channel, status ? *status : 0, 0, 0, 0, computer, user, value);
  return 0;
}

// Short forms: this computer's and user's names, no value.
int Alarm_AlarmRaised(int channel, const uint32_t* status, int driveCommon, int priority, int delay) {
  return Alarm_PostAlarmRaised(channel, status, driveCommon, priority, delay, Alarm_ComputerName(),
                               Alarm_UserName(), nullptr);
}

int Alarm_AlarmRaisedNow(int channel, const uint32_t* status, int driveCommon, int priority) {
  return Alarm_AlarmRaised(channel, status, driveCommon, priority, 0);
}

int Alarm_AlarmEnded(int channel, const uint32_t* status) {
  return Alarm_PostAlarmEnded(channel, status, Alarm_ComputerName(), Alarm_UserName(), nullptr);
}

int Alarm_WarningRaised(int channel, const uint32_t* status, int priority) {
  return Alarm_PostWarningRaised(channel, status, priority, Alarm_ComputerName(), Alarm_UserName(), nullptr);
}

int Alarm_WarningEnded(int channel, const uint32_t* status) {
  return Alarm_PostWarningEnded(channel, status, Alarm_ComputerName(), Alarm_UserName(), nullptr);
}

// Single messages with the given module code and number (text cut to 226).
void Alarm_PostText(const char* moduleCode, int number, const char* computer, const char* user, const char* text) {
  PostSingle(ALARM_TEXT, moduleCode, number, computer, user, text);
}

void Alarm_PostSystem(const char* computer, const char* user) {
  PostSingle(ALARM_SYSTEM, "  ", 0, computer, user, nullptr);
}

int Alarm_PostModule6(const char* moduleCode, int number, const char* computer, const char* user) {
  PostSingle(ALARM_MODULE6, moduleCode, number, computer, user, nullptr);
  return 0;
}

int Alarm_PostModule7(const char* moduleCode, int number, const char* computer, const char* user) {
  PostSingle(ALARM_MODULE7, moduleCode, number, computer, user, nullptr);
  return 0;
}

// Kind 0 with only the analog bit, the number as given and the mark bit, for
// the open batch's module.
int Alarm_PostMarked(int number, const uint32_t* status, const char* computer, const char* user,
                     const float* value) {
  if (!g_batch.open) return 0;
  AlarmMessage msg{};
  std::memcpy(msg.moduleCode, g_batch.header->moduleCode, 2);
  msg.channel = static_cast<uint16_t>(number);
  msg.alarmBits = ALARM_RAISED | ((status != nullptr && (*status & STATUS_ANALOG)) ? ALARM_BITS_ANALOG : 0);
  SetValue(&msg, value);
  CopyName(msg.computer, sizeof msg.computer, computer);
  CopyName(msg.user, sizeof msg.user, user);
  msg.mark = ALARM_MARK_BIT;
  WriteAlarm(msg);
  Alarm_CloseAlarmSlot();
  return 0;
}

// Short forms of the single messages (an empty text for Alarm_Text).
void Alarm_Text(const char* moduleCode, int number) {
  Alarm_PostText(moduleCode, number, Alarm_ComputerName(), Alarm_UserName(), "");
}

void Alarm_System() { Alarm_PostSystem(Alarm_ComputerName(), Alarm_UserName()); }

int Alarm_Module6(const char* moduleCode, int number) {
  return Alarm_PostModule6(moduleCode, number, Alarm_ComputerName(), Alarm_UserName());
}

int Alarm_Module7(const char* moduleCode, int number) {
  return Alarm_PostModule7(moduleCode, number, Alarm_ComputerName(), Alarm_UserName());
}

// A slot's writer is made once and kept: while its receiver is missing it
// connects again at each use, so that a missing peer costs a failed connect
// and no allocation per message. nullptr unless connected.
namespace {
platform::MailslotWriter* ReachSlot(MailslotHandle& slot, const char* name) {
  if (!slot) slot = platform::MailslotWriter::Prepare(Proc_MailslotPath(name));
  return slot && slot->Reach() ? slot.get() : nullptr;
}
}  // namespace

// The alarm slot, open while an enabled "ALARM" processor exists. Nothing
// is kept open on failure, so a processor that starts later is found.
platform::MailslotWriter* Alarm_OpenAlarmSlot() {
  if (g_alarmSlot && g_alarmSlot->connected()) return g_alarmSlot.get();
  const ProcessorRecord* alarm = Db_FindProcessor("ALARM");
  if (alarm == nullptr || !alarm->enabled) return nullptr;
  return ReachSlot(g_alarmSlot, "xalarms");
}

// Closes the alarm slot; the next message opens it afresh.
void Alarm_CloseAlarmSlot() {
  if (g_alarmSlot) g_alarmSlot->Disconnect();
}

// The derived-value slot, open while an enabled "DERIVED" processor exists.
// One try per call and no waiting: the caller holds the module's lock.
platform::MailslotWriter* Alarm_OpenDerivedSlot() {
  if (g_derivedSlot && g_derivedSlot->connected()) return g_derivedSlot.get();
  const ProcessorRecord* derived = Db_FindProcessor("DERIVED");
  if (derived == nullptr || !derived->enabled) return nullptr;
  return ReachSlot(g_derivedSlot, "derived");
}

// Closes the derived slot (0; also when none was open); the next batch tries again.
int Alarm_CloseDerivedSlot() {
  if (g_derivedSlot) g_derivedSlot->Disconnect();
  return 0;
}

// Writes to "xalarms" that failed since the process started.
uint32_t Alarm_FailedWrites() { return g_failedWrites; }

// The names the short forms send: empty when they do not fit the fields.
const char* Alarm_ComputerName() {
  static std::string name;
  name = platform::ComputerName();
  if (name.size() > ALARM_COMPUTER_SIZE - 1) name.clear();
  return name.c_str();
}

const char* Alarm_UserName() {
  static std::string name;
  name = platform::UserName();
  if (name.size() > ALARM_USER_SIZE - 1) name.clear();
  return name.c_str();
}
