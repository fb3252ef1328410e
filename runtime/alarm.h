// Alarm and event messages.
//
// A process that judges channel values tells the suite's alarm processor of
// every alarm and warning that starts or ends by one fixed 296-byte
// AlarmMessage on the mailslot "xalarms". Loggers hear of events and
// significant changes only as counts: at the end of a pass over a data module
// each subscribed logger gets one notice 200000 + its net event count (bit 31
// set when significant changes were counted). The derived-value process gets
// the two characters of the module code on the mailslot "derived" when a
// channel it watches moved.
//
// One pass over a module is one batch: lock the module's values block,
// Alarm_BeginBatch (which locks the event block), judge and post, publish,
// Alarm_EndBatch, signal the waiters, unlock.
#pragma once
#include <cstddef>
#include <cstdint>

struct ModuleHeader;
namespace platform { class MailslotWriter; }

// Kind of a message: bits 0-2 of alarmBits.
enum AlarmKind : uint32_t {
  ALARM_RAISED = 0,
  ALARM_ENDED = 1,
  ALARM_TEXT = 2,
  ALARM_SYSTEM = 3,
  WARNING_RAISED = 4,
  WARNING_ENDED = 5,
  ALARM_MODULE6 = 6,
  ALARM_MODULE7 = 7,
};

constexpr size_t ALARM_MESSAGE_SIZE = 296;
constexpr uint32_t ALARM_BITS_KIND = 0x7;
constexpr uint32_t ALARM_BITS_ANALOG = 0x8;
constexpr uint32_t ALARM_BITS_HIGH = 0x10;
constexpr uint32_t ALARM_BITS_DRIVE_COMMON = 0x20;
constexpr int ALARM_BITS_PRIORITY_SHIFT = 7;
constexpr uint16_t ALARM_CHANNEL_BAD = 0x8000;
constexpr uint32_t ALARM_VALUE_NONE = 0x7FFFFFFF;  // bit pattern of "no valid value"
constexpr uint32_t ALARM_MARK_BIT = 0x1;
constexpr int ALARM_COMPUTER_SIZE = 16;
constexpr int ALARM_USER_SIZE = 33;
constexpr int ALARM_TEXT_SIZE = 227;

// Logger notices.
constexpr uint32_t ALARM_LOGGER_BASE = 200000;
constexpr uint32_t ALARM_LOGGER_SIGCHANGE = 0x80000000u;
// Counters kept per logger position.
constexpr int ALARM_MAX_LOGGERS = 2000;

// The message as it travels, little-endian, every unset byte zero. The struct
// mirrors the wire layout; Alarm_Serialize and Alarm_Parse move it field by
// field so that the bytes never depend on the compiler's packing.
struct AlarmMessage {
  char moduleCode[2];                 // 0: not terminated
  uint16_t channel;                   // 2: 1-based; bit 15 = value bad
  uint16_t delay;                     // 4
  uint8_t reserved[2];                // 6
  uint32_t alarmBits;                 // 8: kind, analog, high, drive common, priority
  float value;                        // 12: 0x7FFFFFFF bits when none
  char computer[ALARM_COMPUTER_SIZE]; // 16
  char user[ALARM_USER_SIZE];         // 32
  char text[ALARM_TEXT_SIZE];         // 65
  uint32_t mark;                      // 292
};
static_assert(sizeof(AlarmMessage) == ALARM_MESSAGE_SIZE);
static_assert(offsetof(AlarmMessage, channel) == 2);
static_assert(offsetof(AlarmMessage, delay) == 4);
static_assert(offsetof(AlarmMessage, alarmBits) == 8);
static_assert(offsetof(AlarmMessage, value) == 12);
static_assert(offsetof(AlarmMessage, computer) == 16);
static_assert(offsetof(AlarmMessage, user) == 32);
static_assert(offsetof(AlarmMessage, text) == 65);
static_assert(offsetof(AlarmMessage, mark) == 292);

// Writes the message's 296 wire bytes.
void Alarm_Serialize(const AlarmMessage* msg, uint8_t out[ALARM_MESSAGE_SIZE]);
// Reads a received message. -1 (errno EINVAL) unless exactly 296 bytes.
int Alarm_Parse(const uint8_t* data, size_t length, AlarmMessage* msg);

// Batch over one data module. Begin returns -1 only when no batch could be
// opened (no header). A module without an event block still opens a batch:
// messages are posted, only the counts are refused.
int Alarm_BeginBatch(ModuleHeader* header);
int Alarm_EndBatch();
// 1 when the open batch has an event block.
int Alarm_BatchHasEvents();
// 1 while a batch is open.
int Alarm_BatchOpen();

// Logger counts of the open batch (channel 0-based). 0 / -1.
int Alarm_CountEventRaised(int channel);
int Alarm_CountEventCleared(int channel);
int Alarm_CountSigChange(int channel);
// 1 when the derived-value process watches the channel (its count grows), else 0.
int Alarm_MarkDerived(int channel);

// Channel messages of the open batch. value may be nullptr (no valid value).
int Alarm_PostAlarmRaised(int channel, const uint32_t* status, int driveCommon, int priority, int delay,
                          const char* computer, const char* user, const float* value);
int Alarm_PostAlarmEnded(int channel, const uint32_t* status, const char* computer, const char* user,
                         const float* value);
int Alarm_PostWarningRaised(int channel, const uint32_t* status, int priority, const char* computer,
                            const char* user, const float* value);
int Alarm_PostWarningEnded(int channel, const uint32_t* status, const char* computer, const char* user,
                           const float* value);

// Short forms: this computer's and user's names, no value.
int Alarm_AlarmRaised(int channel, const uint32_t* status, int driveCommon, int priority, int delay);
int Alarm_AlarmRaisedNow(int channel, const uint32_t* status, int driveCommon, int priority);
int Alarm_AlarmEnded(int channel, const uint32_t* status);
int Alarm_WarningRaised(int channel, const uint32_t* status, int priority);
int Alarm_WarningEnded(int channel, const uint32_t* status);

// Single messages, outside the batch rules (Alarm_PostMarked needs a batch for
// its module code).
void Alarm_PostText(const char* moduleCode, int number, const char* computer, const char* user, const char* text);
void Alarm_PostSystem(const char* computer, const char* user);
int Alarm_PostModule6(const char* moduleCode, int number, const char* computer, const char* user);
int Alarm_PostModule7(const char* moduleCode, int number, const char* computer, const char* user);
int Alarm_PostMarked(int number, const uint32_t* status, const char* computer, const char* user, const float* value);
void Alarm_Text(const char* moduleCode, int number);
void Alarm_System();
int Alarm_Module6(const char* moduleCode, int number);
int Alarm_Module7(const char* moduleCode, int number);

// Slots, opened only while their processor ("ALARM", "DERIVED") is enabled;
// nullptr means none. A slot that could not be opened, or whose write failed,
// is tried again at the next message (alarm) or batch (derived), without
// waiting.
platform::MailslotWriter* Alarm_OpenAlarmSlot();
void Alarm_CloseAlarmSlot();
platform::MailslotWriter* Alarm_OpenDerivedSlot();
int Alarm_CloseDerivedSlot();

// Failed writes to "xalarms" since the process started (each closed the slot).
uint32_t Alarm_FailedWrites();

// This computer's name (at most 15 characters) and the current user's name (at
// most 32), as the short forms send them; "" when not obtainable or too long.
const char* Alarm_ComputerName();
const char* Alarm_UserName();
