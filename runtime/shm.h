// Shared channel database: named shared blocks, the process's registry of open
// blocks, and the four fixed tables (devices, processors, loggers, errors).
//
// Every block starts with a 108-byte BlockHeader, then a 20-byte lock header,
// then user data from byte 128. All layouts are little-endian and fixed.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/timestamp.h"

namespace platform { class NamedMutex; }

constexpr uint16_t BLOCK_MAGIC = 0x4AFC;
constexpr int BLOCK_NAME_MAX = 31;     // a name of 32 characters or more is refused
constexpr int BLOCK_HEADER_SIZE = 108;
constexpr int BLOCK_DATA_OFFSET = 128;  // first byte of user data
constexpr int BLOCK_USER_LENGTH_OFFSET = 112;  // i32 userLength in the lock header

struct BlockHeader {
  uint16_t magic;       // 0x4AFC
  uint16_t reserved0;
  uint32_t size;        // payload size: mapping length minus 108
  uint32_t nameOffset;  // 76
  uint8_t reserved1[20];
  uint32_t dataOffset;  // 108
  uint8_t reserved2[40];
  char name[32];        // NUL-terminated, without the "Global\" prefix
};
static_assert(sizeof(BlockHeader) == 108);
static_assert(offsetof(BlockHeader, size) == 4);
static_assert(offsetof(BlockHeader, nameOffset) == 8);
static_assert(offsetof(BlockHeader, dataOffset) == 32);
static_assert(offsetof(BlockHeader, name) == 76);

// A block is addressed by the first byte of its mapping.
using SharedBlock = BlockHeader;

// Opens an existing block (registered once per process). nullptr on failure:
// errno 0 for a missing block, a name of 32 characters or more, a wrong magic
// or a header whose size does not fit the object.
SharedBlock* Shm_Open(const char* name);
// Creates a new, zero-filled block with the given payload size (server side only).
SharedBlock* Shm_Create(const char* name, uint32_t payloadSize);
// Length in bytes of the whole mapping of a registered block (0 when unknown).
size_t Shm_MappedLength(const SharedBlock* block);
// The block's userLength (lock header), limited to what the mapping really
// holds after byte 128; 0 for a block too small to have one.
uint32_t Shm_UserLength(const SharedBlock* block);

int Shm_RegistryAdd(const char* name, SharedBlock* block);
SharedBlock* Shm_RegistryFind(const char* name);
int Shm_RegistrySetMutex(SharedBlock* block, platform::NamedMutex* mutex);
platform::NamedMutex* Shm_RegistryGetMutex(SharedBlock* block);
// Entries in the registry and its allocated room (grows by 20).
size_t Shm_RegistryCount();
size_t Shm_RegistryCapacity();

// ---- Process security attributes and platform family ----

// What every shared object the runtime creates is given. On Linux the access
// list is the object's mode: owner and group (the suite's users share a group)
// read and write, no one else; the objects are never inherited by children.
struct SecurityAttributes {
  uint32_t fileMode;   // 0660: shared memory, mutex objects, value files
  uint32_t dirMode;    // 0770: directories, mailslot directory, registry keys
  bool inheritable;    // false
};

// The process-wide record, made on first use. Never nullptr on Linux.
const SecurityAttributes* Reg_GetSecurityAttributes();
// The cached platform identifier: 1 Windows 9x family, 2 NT family.
int Reg_GetPlatformId();

// ---- Tables ----

struct DeviceRecord {
  char typeName[9];        // device family in the first five characters
  char printName[25];      // display and SYSER name
  uint16_t number;
  char dirName[12];        // configuration sub-directory, debug-log name
  char moduleCodes[5][2];  // ai, di, ao, do, ci; first byte 0 = none
  uint8_t running;         // scanner: 1 at start, 0 at exit
  uint8_t reserved0;
  uint8_t config[704];     // DeviceConfig as read by the scanner
  uint32_t scanDurationMs;
  Timestamp nextScanTime;
  uint8_t busy;
  uint8_t reserved1[3];
  int32_t ownerPid;
  uint8_t started;
  uint8_t reserved2[3];
};
static_assert(sizeof(DeviceRecord) == 788);
static_assert(offsetof(DeviceRecord, printName) == 9);
static_assert(offsetof(DeviceRecord, number) == 34);
static_assert(offsetof(DeviceRecord, dirName) == 36);
static_assert(offsetof(DeviceRecord, moduleCodes) == 48);
static_assert(offsetof(DeviceRecord, running) == 58);
static_assert(offsetof(DeviceRecord, config) == 60);
static_assert(offsetof(DeviceRecord, scanDurationMs) == 764);
static_assert(offsetof(DeviceRecord, nextScanTime) == 768);
static_assert(offsetof(DeviceRecord, busy) == 776);
static_assert(offsetof(DeviceRecord, ownerPid) == 780);
static_assert(offsetof(DeviceRecord, started) == 784);

struct ProcessorRecord {
  char name[9];           // e.g. "ALARM", "DERIVED"
  char printName[25];
  char moduleCode[2];
  int8_t evalMode;        // evaluation mode of its module, minus 1
  uint8_t enabled;
  uint8_t reserved0;
  uint8_t extFlag;        // writers also fill ChannelExtRecords
  int32_t ownerPid;
  uint8_t reserved1[16];
};
static_assert(sizeof(ProcessorRecord) == 60);
static_assert(offsetof(ProcessorRecord, moduleCode) == 34);
static_assert(offsetof(ProcessorRecord, evalMode) == 36);
static_assert(offsetof(ProcessorRecord, enabled) == 37);
static_assert(offsetof(ProcessorRecord, extFlag) == 39);
static_assert(offsetof(ProcessorRecord, ownerPid) == 40);

struct LoggerRecord {
  char loggerType[9];     // type name; "resub..." marks resubscribing loggers
  uint8_t active;
  uint8_t reserved0[2];
  int32_t pid;
  uint8_t reserved1[21];
  char name[135];         // NUL-terminated
};
static_assert(sizeof(LoggerRecord) == 172);
static_assert(offsetof(LoggerRecord, active) == 9);
static_assert(offsetof(LoggerRecord, pid) == 12);
static_assert(offsetof(LoggerRecord, name) == 37);

constexpr int ERROR_RECORD_OLD_SIZE = 57;
constexpr int ERROR_RECORD_SIZE = 386;

// Open the table's block once and keep the addresses of its count, first
// record and the area after the records. The count is checked against the
// block's user length and real size; a table that does not fit is refused
// (errno 67) and nothing is cached. 0 / -1.
int Shm_OpenDevices();
int Shm_OpenProcessors();
int Shm_OpenLoggers();
int Shm_OpenErrors();

// What the openers cached (0 / nullptr while not open).
SharedBlock* Shm_DeviceBlock();
int32_t Shm_DeviceCount();
DeviceRecord* Shm_DeviceRecords();
// The diagnostics module codes, one char[2] per device in record order; nullptr
// when the table carries none (userLength below 4 + 790 x count: room for the
// count, the records and the codes).
char (*Shm_DeviceDiagCodes())[2];
SharedBlock* Shm_ProcessorBlock();
int32_t Shm_ProcessorCount();
ProcessorRecord* Shm_ProcessorRecords();
SharedBlock* Shm_LoggerBlock();
int32_t Shm_LoggerCount();
LoggerRecord* Shm_LoggerRecords();
SharedBlock* Shm_ErrorBlock();
int32_t Shm_ErrorCount();        // N = (userLength - 4) / 443
int32_t Shm_ErrorTableCount();   // the i32 at byte 128 as stored
uint8_t* Shm_ErrorRecordsOld();  // N records of 57 bytes from 132
uint8_t* Shm_ErrorRecords();     // N records of 386 bytes after them

// Lookups by name.
DeviceRecord* Db_FindDevice(const char* family, uint32_t number);
ProcessorRecord* Db_FindProcessor(const char* name);
int Db_FindLogger(const char* name);  // 1-based, or 0 with errno 0

// Change the case of the first n characters in place (stops at a NUL).
char* Db_UpperCase(char* text, int n);
char* Db_LowerCase(char* text, int n);
