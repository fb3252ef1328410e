// Data modules and the module cache.
//
// A data module is the group of channels of one two-letter module code. It
// lives in three shared blocks: "qn_XX" (ModuleHeader, status words, values,
// optional ChannelExtRecords), "qn_XX_conf" (ChannelRecords) and
// "qn_XX_event" (subscription bitmap rows). The module index numbers every
// code the processor and device tables name; the cache keeps the blocks of
// each indexed module for the life of the process.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/shm.h"
#include "runtime/timestamp.h"

struct ChannelRecord;  // 216-byte channel configuration record

// Data kinds. Odd kinds are digital; even kinds carry a value word.
enum DataKind : int {
  KIND_AI = 0,
  KIND_DI = 1,
  KIND_AO = 2,
  KIND_DO = 3,
  KIND_CI = 4,
  KIND_DC = 5,         // diagnostics, digital
  KIND_DC_ANALOG = 6,  // diagnostics, with values
};
constexpr int DEVICE_KINDS = 5;  // the five module codes of a device record

// A module code: two characters; a first byte 0 means no module.
using ModuleCode = char[2];

struct ModuleHeader {
  char moduleCode[2];
  uint16_t valueBytes;  // bytes per channel before the extended records: 8
  uint16_t channelCount;
  int16_t lastError;        // failure code stored when values are marked bad
  uint32_t scanDurationMs;  // length of the last scan of this module
  Timestamp configTime;     // of the loaded channel configuration
};
static_assert(sizeof(ModuleHeader) == 20);
static_assert(offsetof(ModuleHeader, valueBytes) == 2);
static_assert(offsetof(ModuleHeader, channelCount) == 4);
static_assert(offsetof(ModuleHeader, lastError) == 6);
static_assert(offsetof(ModuleHeader, scanDurationMs) == 8);
static_assert(offsetof(ModuleHeader, configTime) == 12);

constexpr int MODULE_HEADER_OFFSET = 128;
constexpr int MODULE_STATUS_OFFSET = 148;
constexpr int CHANNEL_RECORD_SIZE = 216;

// ChannelStatus bits (u32 status word of a channel).
enum : uint32_t {
  STATUS_CHANGED = 0x0001,
  STATUS_ALARM_DUE = 0x0002,
  STATUS_ALARM_HIGH = 0x0004,
  STATUS_EVENT = 0x0008,
  STATUS_EVENT_HIGH = 0x0010,
  STATUS_BAD = 0x0020,
  STATUS_ALARM_LATCH = 0x0040,
  STATUS_ANALOG = 0x0080,
  STATUS_WARNING_HIGH = 0x0200,
  STATUS_WARNING = 0x0400,
  STATUS_ALARM = 0x0800,
};
using ChannelStatus = uint32_t;

// Bits cleared when values are marked bad.
constexpr uint32_t STATUS_BAD_CLEARS = STATUS_ALARM | STATUS_ALARM_LATCH | STATUS_ALARM_DUE;

// The status word of a channel marked bad.
constexpr uint32_t Status_MarkBad(uint32_t status) { return (status & ~STATUS_BAD_CLEARS) | STATUS_BAD; }
constexpr bool Status_IsBad(uint32_t status) { return (status & STATUS_BAD) != 0; }

struct ChannelExtRecord {
  uint16_t quality;  // EXT_QUALITY_BAD or EXT_QUALITY_WRITTEN
  uint8_t reserved0[6];
  float value;  // as stored by a value writer
  uint8_t reserved1[252];
};
static_assert(sizeof(ChannelExtRecord) == 264);
static_assert(offsetof(ChannelExtRecord, value) == 8);

constexpr uint16_t EXT_QUALITY_BAD = 13;     // the scanner marked the value bad
constexpr uint16_t EXT_QUALITY_WRITTEN = 4;  // a value writer stored the value

// Index of the module, or -1. Opens its values block into the cache.
int Db_ModuleIndex(const char* code);

// The module's values, configuration and event blocks, or nullptr.
SharedBlock* Db_GetDataBlock(const char* code);
SharedBlock* Db_GetConfBlock(const char* code);
SharedBlock* Db_GetEventBlock(const char* code);

// Values block + 128, + 148; configuration block + 128. nullptr when missing.
ModuleHeader* Db_GetModuleHeader(const char* code);
uint32_t* Db_GetModuleStatus(const char* code);
ChannelRecord* Db_GetChannelRecords(const char* code);

// First byte of the ChannelExtRecords of a values block, or nullptr when the
// block's user data has no room for them (or its header is out of range). The
// records lie at 148 + valueBytes * n and may be unaligned: copy with memcpy.
uint8_t* Db_GetExtRecordArea(SharedBlock* values);

// Owner process id: 0 for a code with a values block but no index, -1 when
// there is no values block.
int32_t Db_GetModuleOwner(const char* code);
// printName of the owner: "" without an index, nullptr without a values block.
const char* Db_GetModuleName(const char* code);
// Evaluation mode of written values (-1 without values block, 1 without index).
int Db_GetEvalMode(const char* code);
// The processor's extFlag (0 for device modules and codes without index, -1
// without values block).
int Db_GetExtFlag(const char* code);
// Moves the named processor's record (and its cache entry) to the end of the
// processor table. Returns 0.
int Db_MoveProcessorLast(const char* name);

// "ai", "di", "ao", "do", "ci", "dc", "dc"; "" with error 22 for other kinds.
const char* Db_KindName(int kind);
