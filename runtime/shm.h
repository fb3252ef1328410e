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
// errno 0 for a missing block or a name of 32 characters or more.
SharedBlock* Shm_Open(const char* name);
// Creates a new, zero-filled block with the given payload size (server side only).
SharedBlock* Shm_Create(const char* name, uint32_t payloadSize);
// Length in bytes of the whole mapping of a registered block (0 when unknown).
size_t Shm_MappedLength(const SharedBlock* block);

int Shm_RegistryAdd(const char* name, SharedBlock* block);
SharedBlock* Shm_RegistryFind(const char* name);
int Shm_RegistrySetMutex(SharedBlock* block, platform::NamedMutex* mutex);
platform::NamedMutex* Shm_RegistryGetMutex(SharedBlock* block);

// Further declarations (DeviceRecord and the tables, Shm_Open<Table>, Db_Find*,
// Reg_GetPlatformId, ...) follow with the database component.
