// Channel configuration record.
//
// A ChannelRecord is the 216-byte configuration of one channel. The same bytes
// live in the binary channel files, in a data module's "_conf" block and in the
// configuration tool's memory, so the layout is fixed byte for byte
// (little-endian, 32-bit Windows packing). Two layouts share the first 32
// bytes; bit 0 of Type selects the digital one.
//
// The tag, description and units texts are split into pieces scattered over
// the record; use the Chan_Get*/Chan_Set* accessors rather than the pieces.
#pragma once
#include <cstddef>
#include <cstdint>

// Type ids of a channel record. Bit 0 set means the digital layout.
enum ChannelType : uint8_t {
  TYPE_AI = 0,
  TYPE_DI = 1,
  TYPE_AO = 2,
  TYPE_DO = 3,
  TYPE_CI = 4,
};

// Bytes 32-215 of an analog channel (AI, AO, CI).
struct AnalogChannel {
  char Units[4];                 // 32: units characters 1-4
  float Gain;                    // 36
  float Offset;                  // 40
  float HighEventLimit;          // 44
  float LowEventLimit;           // 48
  float HighAlarmLimit;          // 52
  float HighAlarmDeadband;       // 56
  float LowAlarmLimit;           // 60
  float LowAlarmDeadband;        // 64
  float SigChangeValue;          // 68
  uint8_t HighAlarmPriority;     // 72
  uint8_t LowAlarmPriority;      // 73
  char HighAlarmText[32];        // 74
  char LowAlarmText[32];         // 106
  char Tag2[4];                  // 138: tag characters 9-12
  char Description2[16];         // 142: description characters 17-32
  char Tag3[3];                  // 158: tag characters 13-15
  char Units2[4];                // 161: units characters 5-8
  uint8_t ErrorAlarmPriority;    // 165
  uint16_t ErrorAlarmDelay;      // 166
  float MaximumUnits;            // 168
  float MinimumUnits;            // 172
  float HighWarningLimit;        // 176
  float LowWarningLimit;         // 180
  uint16_t HighAlarmDelay;       // 184
  uint16_t LowAlarmDelay;        // 186
  uint8_t Analogue[16];          // 188: hardware area (ChanDevSpecific for this family)
  uint8_t reserved[12];          // 204
};

// Bytes 32-215 of a digital channel (DI, DO).
struct DigitalChannel {
  char HighStateText[32];        // 32
  char LowStateText[32];         // 64
  uint8_t AlarmPriority;         // 96
  char AlarmText[32];            // 97
  uint8_t reserved1[9];          // 129
  char Tag2[4];                  // 138
  char Description2[16];         // 142
  char Tag3[3];                  // 158
  uint8_t reserved2[25];         // 161
  uint8_t ErrorAlarmPriority;    // 186
  uint8_t reserved3;             // 187
  uint16_t ErrorAlarmDelay;      // 188
  uint16_t AlarmDelay;           // 190
  uint8_t Digital[24];           // 192: hardware area of a digital channel
};

struct ChannelRecord {
  char Tag[8];                   // 0: tag characters 1-8
  char Description[16];          // 8: description characters 1-16
  uint8_t Type;                  // 24: ChannelType
  uint8_t reserved[3];           // 25
  uint32_t flags;                // 28: AnalogFlags / DigitalFlags bits
  union {
    AnalogChannel analog;
    DigitalChannel digital;
  };
};

// Flag bits of an analog record (bit n is 1 << n of flags).
struct AnalogFlags {
  static constexpr uint32_t Enable = 1u << 0;
  static constexpr uint32_t EventEnable = 1u << 1;
  static constexpr uint32_t HighAlarmEnable = 1u << 2;
  static constexpr uint32_t HighAlarmDeadbandEnable = 1u << 3;
  static constexpr uint32_t HighAlarmDriveCommon = 1u << 4;
  static constexpr uint32_t LowAlarmEnable = 1u << 5;
  static constexpr uint32_t LowAlarmDeadbandEnable = 1u << 6;
  static constexpr uint32_t LowAlarmDriveCommon = 1u << 7;
  static constexpr uint32_t SigChangeEnable = 1u << 8;
  static constexpr uint32_t ReferenceEnable = 1u << 9;
  static constexpr uint32_t ScalingEnable = 1u << 10;
  static constexpr uint32_t HighWarningEnable = 1u << 11;
  static constexpr uint32_t LowWarningEnable = 1u << 12;
  static constexpr uint32_t ErrorAlarmEnable = 1u << 13;
  static constexpr uint32_t ErrorAlarmDriveCommon = 1u << 14;
};

// Flag bits of a digital record. EventState and AlarmState: clear = Low, set = High.
struct DigitalFlags {
  static constexpr uint32_t Enable = 1u << 0;
  static constexpr uint32_t AlarmDriveCommon = 1u << 1;
  static constexpr uint32_t EventEnable = 1u << 2;
  static constexpr uint32_t AlarmEnable = 1u << 3;
  static constexpr uint32_t EventState = 1u << 4;
  static constexpr uint32_t AlarmState = 1u << 5;
  static constexpr uint32_t ErrorAlarmEnable = 1u << 6;
  static constexpr uint32_t ErrorAlarmDriveCommon = 1u << 7;
};

// Index of flag bit n as the byte-wise, most-significant-first bit operations
// count it: bit 7 - (i mod 8) of byte i / 8 of the flags word.
constexpr int Chan_FlagIndex(int bit) { return (bit - bit % 8) + 7 - bit % 8; }

// True for the digital layout (DI, DO).
constexpr bool Chan_IsDigital(uint8_t type) { return (type & 1u) != 0; }

static_assert(sizeof(AnalogChannel) == 184);
static_assert(sizeof(DigitalChannel) == 184);
static_assert(sizeof(ChannelRecord) == 216);
static_assert(offsetof(ChannelRecord, Description) == 8);
static_assert(offsetof(ChannelRecord, Type) == 24);
static_assert(offsetof(ChannelRecord, flags) == 28);
static_assert(offsetof(ChannelRecord, analog) == 32);
static_assert(offsetof(ChannelRecord, digital) == 32);
static_assert(32 + offsetof(AnalogChannel, Gain) == 36);
static_assert(32 + offsetof(AnalogChannel, SigChangeValue) == 68);
static_assert(32 + offsetof(AnalogChannel, HighAlarmPriority) == 72);
static_assert(32 + offsetof(AnalogChannel, HighAlarmText) == 74);
static_assert(32 + offsetof(AnalogChannel, LowAlarmText) == 106);
static_assert(32 + offsetof(AnalogChannel, Tag2) == 138);
static_assert(32 + offsetof(AnalogChannel, Description2) == 142);
static_assert(32 + offsetof(AnalogChannel, Tag3) == 158);
static_assert(32 + offsetof(AnalogChannel, Units2) == 161);
static_assert(32 + offsetof(AnalogChannel, ErrorAlarmPriority) == 165);
static_assert(32 + offsetof(AnalogChannel, ErrorAlarmDelay) == 166);
static_assert(32 + offsetof(AnalogChannel, MaximumUnits) == 168);
static_assert(32 + offsetof(AnalogChannel, MinimumUnits) == 172);
static_assert(32 + offsetof(AnalogChannel, HighWarningLimit) == 176);
static_assert(32 + offsetof(AnalogChannel, LowWarningLimit) == 180);
static_assert(32 + offsetof(AnalogChannel, HighAlarmDelay) == 184);
static_assert(32 + offsetof(AnalogChannel, LowAlarmDelay) == 186);
static_assert(32 + offsetof(AnalogChannel, Analogue) == 188);
static_assert(32 + offsetof(AnalogChannel, reserved) == 204);
static_assert(32 + offsetof(DigitalChannel, LowStateText) == 64);
static_assert(32 + offsetof(DigitalChannel, AlarmPriority) == 96);
static_assert(32 + offsetof(DigitalChannel, AlarmText) == 97);
static_assert(32 + offsetof(DigitalChannel, Tag2) == 138);
static_assert(32 + offsetof(DigitalChannel, Description2) == 142);
static_assert(32 + offsetof(DigitalChannel, Tag3) == 158);
static_assert(32 + offsetof(DigitalChannel, ErrorAlarmPriority) == 186);
static_assert(32 + offsetof(DigitalChannel, ErrorAlarmDelay) == 188);
static_assert(32 + offsetof(DigitalChannel, AlarmDelay) == 190);
static_assert(32 + offsetof(DigitalChannel, Digital) == 192);

// Split texts. Each getter returns its own static buffer, overwritten by its
// next call (main thread only).
const char* Chan_GetTag(const ChannelRecord* rec);
const char* Chan_GetDescription(const ChannelRecord* rec);
const char* Chan_GetUnits(const ChannelRecord* rec);
void Chan_SetTag(ChannelRecord* rec, const char* text);
void Chan_SetDescription(ChannelRecord* rec, const char* text);
void Chan_SetUnits(ChannelRecord* rec, const char* text);

// Configured longest texts ("TagSize", "DescSize", "UnitsSize" of the server key).
int Chan_GetTagSize();
int Chan_GetDescSize();
int Chan_GetUnitsSize();

// Name forms of a logger's or an export's system-error channel (at most 47
// characters). Only the type name text at offset 0 of the LoggerRecord is read.
struct LoggerRecord;
const char* Chan_ShortName(const LoggerRecord* logger, const char* name);
const char* Chan_ExportName(const LoggerRecord* logger, const char* name);

// Title of a DataKind 0..6; "" for any other value.
const char* Chan_KindTitle(int kind);
