// Shared channel database: blocks, the open-block registry, the fixed tables
// and the lookups by name.
#include "runtime/shm.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/shm.h"

namespace {

constexpr size_t kRegistryGrowth = 20;

struct RegistryEntry {
  std::string key;   // the object name: prefix and block name
  SharedBlock* block = nullptr;
  size_t length = 0;  // whole mapping, 0 when registered from outside
  platform::NamedMutex* mutex = nullptr;
};

std::vector<RegistryEntry> gRegistry;
// Every mapping this process made; blocks are never unmapped while it lives,
// even when the registry is emptied or an entry is replaced.
std::vector<std::unique_ptr<platform::SharedMapping>> gMappings;

// Blocks are told apart by their object name, so that the same block name
// under another prefix (another database) is another block.
std::string RegistryKey(const char* name) { return platform::SharedMapping::ObjectName(name); }

bool NameTooLong(const char* name) {
  return name == nullptr || std::strlen(name) > static_cast<size_t>(BLOCK_NAME_MAX);
}

RegistryEntry* FindByKey(const std::string& key) {
  for (auto& e : gRegistry)
    if (e.key == key) return &e;
  return nullptr;
}

RegistryEntry* FindByBlock(const SharedBlock* block) {
  for (auto& e : gRegistry)
    if (e.block == block) return &e;
  return nullptr;
}

// Adds an entry, replacing one of the same name (a block made anew after its
// object was removed). Grows the array 20 entries at a time.
// When the array cannot grow the registry is emptied and the registration
// fails; the blocks stay mapped.
int Register(const std::string& key, SharedBlock* block, size_t length) {
  if (RegistryEntry* e = FindByKey(key)) {
    e->block = block;
    e->length = length;
    e->mutex = nullptr;
    return 0;
  }
  try {
    if (gRegistry.size() == gRegistry.capacity()) gRegistry.reserve(gRegistry.capacity() + kRegistryGrowth);
    gRegistry.push_back(RegistryEntry{key, block, length, nullptr});
  } catch (const std::bad_alloc&) {
    gRegistry.clear();
    platform::SetLastError(platform::ERR_NOT_ENOUGH_MEMORY);
    return -1;
  }
  return 0;
}

// Keeps a mapping for the life of the process; false when out of memory.
bool KeepMapping(std::unique_ptr<platform::SharedMapping>& m) {
  try {
    gMappings.push_back(std::move(m));
  } catch (const std::bad_alloc&) {
    platform::SetLastError(platform::ERR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return true;
}

int32_t ReadI32(const SharedBlock* block, size_t offset) {
  int32_t v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(block) + offset, sizeof v);
  return v;
}

// One cached table: the block and where its parts start, and the prefix of
// the database it was opened in (another prefix is another database).
struct TableCache {
  std::string prefix;
  SharedBlock* block = nullptr;
  int32_t count = 0;
  uint8_t* first = nullptr;
  uint8_t* after = nullptr;
  uint8_t* second = nullptr;  // errors: the 386-byte records
  int32_t storedCount = 0;
};

TableCache gDevices, gProcessors, gLoggers, gErrors;

// Opens a table's block and checks that `count` records of `recordSize`
// bytes after the i32 count lie inside its user data and inside the mapping.
// The cache stays empty on any failure. A table already open costs a look
// at the environment and no allocation.
int OpenTable(TableCache& cache, const char* name, size_t recordSize) {
  if (cache.block != nullptr && platform::ShmPrefixIs(cache.prefix)) return 0;
  cache = TableCache{};
  SharedBlock* block = Shm_Open(name);
  if (block == nullptr) return -1;
  uint32_t userLength = Shm_UserLength(block);
  if (userLength < 4 || static_cast<int64_t>(userLength) != ReadI32(block, BLOCK_USER_LENGTH_OFFSET)) {
    platform::SetLastError(platform::ERR_BAD_SLOT);
    return -1;
  }
  int32_t count = ReadI32(block, BLOCK_DATA_OFFSET);
  auto* base = reinterpret_cast<uint8_t*>(block);
  if (recordSize == 0) {
    // Error table: N records of each form, N from the user length.
    int32_t n = static_cast<int32_t>((userLength - 4) / (ERROR_RECORD_OLD_SIZE + ERROR_RECORD_SIZE));
    cache.count = n;
    cache.storedCount = count;
    cache.first = base + BLOCK_DATA_OFFSET + 4;
    cache.second = cache.first + static_cast<size_t>(n) * ERROR_RECORD_OLD_SIZE;
    cache.after = cache.second + static_cast<size_t>(n) * ERROR_RECORD_SIZE;
  } else {
    if (count < 0 || 4 + static_cast<uint64_t>(count) * recordSize > userLength) {
      platform::SetLastError(platform::ERR_BAD_SLOT);
      return -1;
    }
    cache.count = count;
    cache.storedCount = count;
    cache.first = base + BLOCK_DATA_OFFSET + 4;
    cache.after = cache.first + static_cast<size_t>(count) * recordSize;
  }
  cache.block = block;
  cache.prefix = platform::ShmPrefix();
  return 0;
}

// Copies at most n characters of a field that may lack its terminator.
std::string Field(const char* text, size_t n) { return std::string(text, strnlen(text, n)); }

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares the first n characters without case, like strncasecmp in the C locale.
bool SameText(const std::string& a, const std::string& b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char ca = i < a.size() ? AsciiUpper(a[i]) : '\0';
    char cb = i < b.size() ? AsciiUpper(b[i]) : '\0';
    if (ca != cb) return false;
    if (ca == '\0') return true;
  }
  return true;
}

bool SameText(const std::string& a, const std::string& b) {
  return SameText(a, b, std::max(a.size(), b.size()) + 1);
}

}  // namespace

SharedBlock* Shm_Open(const char* name) {
  if (NameTooLong(name)) {
    platform::SetLastError(0);
    return nullptr;
  }
  std::string key = RegistryKey(name);
  if (RegistryEntry* e = FindByKey(key)) return e->block;

  std::unique_ptr<platform::SharedMapping> m = platform::SharedMapping::Open(name, sizeof(BlockHeader));
  if (!m) {
    uint32_t code = platform::GetLastError();
    // Missing, or not yet sized by its creator: no block of that name.
    platform::SetLastError(code == platform::ERR_FILE_NOT_FOUND || code == platform::ERR_INVALID_HANDLE ? 0 : code);
    return nullptr;
  }
  BlockHeader header;
  if (!m->ReadAt(0, &header, sizeof header)) return nullptr;
  uint64_t length = static_cast<uint64_t>(header.size) + BLOCK_HEADER_SIZE;
  if (header.magic != BLOCK_MAGIC || length > m->objectSize()) {
    platform::SetLastError(0);  // damaged: refused like a missing block
    return nullptr;
  }
  auto* block = static_cast<SharedBlock*>(m->Map(static_cast<size_t>(length)));
  if (block == nullptr || !KeepMapping(m)) return nullptr;
  if (Register(key, block, static_cast<size_t>(length)) != 0) return nullptr;
  return block;
}

SharedBlock* Shm_Create(const char* name, uint32_t payloadSize) {
  if (NameTooLong(name)) {
    platform::SetLastError(0);
    return nullptr;
  }
  size_t length = static_cast<size_t>(payloadSize) + BLOCK_HEADER_SIZE;
  std::unique_ptr<platform::SharedMapping> m = platform::SharedMapping::Create(name, length);
  if (!m) return nullptr;
  auto* block = static_cast<SharedBlock*>(m->data());
  block->magic = BLOCK_MAGIC;
  block->size = payloadSize;
  block->nameOffset = offsetof(BlockHeader, name);
  block->dataOffset = BLOCK_HEADER_SIZE;
  std::strncpy(block->name, name, sizeof block->name - 1);
  if (!KeepMapping(m) || Register(RegistryKey(name), block, length) != 0) {
    platform::SharedMapping::Unlink(name);
    platform::SetLastError(platform::ERR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return block;
}

size_t Shm_MappedLength(const SharedBlock* block) {
  const RegistryEntry* e = FindByBlock(block);
  return e ? e->length : 0;
}

uint32_t Shm_UserLength(const SharedBlock* block) {
  if (block == nullptr) return 0;
  size_t length = Shm_MappedLength(block);
  if (length == 0) length = static_cast<size_t>(block->size) + BLOCK_HEADER_SIZE;
  if (length < static_cast<size_t>(BLOCK_DATA_OFFSET)) return 0;
  int32_t userLength = ReadI32(block, BLOCK_USER_LENGTH_OFFSET);
  if (userLength <= 0) return 0;
  size_t room = length - BLOCK_DATA_OFFSET;
  return static_cast<uint32_t>(std::min(static_cast<size_t>(userLength), room));
}

int Shm_RegistryAdd(const char* name, SharedBlock* block) {
  if (NameTooLong(name) || block == nullptr) {
    platform::SetLastError(NameTooLong(name) ? 0u : static_cast<uint32_t>(platform::ERR_INVALID_PARAMETER));
    return -1;
  }
  return Register(RegistryKey(name), block, 0);
}

SharedBlock* Shm_RegistryFind(const char* name) {
  if (NameTooLong(name)) return nullptr;
  RegistryEntry* e = FindByKey(RegistryKey(name));
  return e ? e->block : nullptr;
}

int Shm_RegistrySetMutex(SharedBlock* block, platform::NamedMutex* mutex) {
  RegistryEntry* e = FindByBlock(block);
  if (e == nullptr) {
    platform::SetLastError(platform::ERR_INVALID_HANDLE);
    return -1;
  }
  e->mutex = mutex;
  return 0;
}

platform::NamedMutex* Shm_RegistryGetMutex(SharedBlock* block) {
  RegistryEntry* e = FindByBlock(block);
  return e ? e->mutex : nullptr;
}

size_t Shm_RegistryCount() { return gRegistry.size(); }
size_t Shm_RegistryCapacity() { return gRegistry.capacity(); }

const SecurityAttributes* Reg_GetSecurityAttributes() {
  static const SecurityAttributes attributes{0660, 0770, false};
  return &attributes;
}

int Reg_GetPlatformId() {
  static const int id = platform::PlatformFamily();
  return id;
}

int Shm_OpenDevices() { return OpenTable(gDevices, "qn_device", sizeof(DeviceRecord)); }
int Shm_OpenProcessors() { return OpenTable(gProcessors, "qn_datproc", sizeof(ProcessorRecord)); }
int Shm_OpenLoggers() { return OpenTable(gLoggers, "qn_loggers", sizeof(LoggerRecord)); }
int Shm_OpenErrors() { return OpenTable(gErrors, "qn_errors", 0); }

SharedBlock* Shm_DeviceBlock() { return gDevices.block; }
int32_t Shm_DeviceCount() { return gDevices.count; }
DeviceRecord* Shm_DeviceRecords() { return reinterpret_cast<DeviceRecord*>(gDevices.first); }

// The codes are present when the user data has room for them after the
// count and the records: userLength at least 4 + 790 x count. (A bound of
// 790 x count alone would take the 4 bytes after the user data, the waiter
// table, as codes.)
char (*Shm_DeviceDiagCodes())[2] {
  if (gDevices.block == nullptr) return nullptr;
  uint64_t count = static_cast<uint64_t>(gDevices.count);
  if (Shm_UserLength(gDevices.block) < 4 + 790 * count) return nullptr;
  return reinterpret_cast<char(*)[2]>(gDevices.after);
}

SharedBlock* Shm_ProcessorBlock() { return gProcessors.block; }
int32_t Shm_ProcessorCount() { return gProcessors.count; }
ProcessorRecord* Shm_ProcessorRecords() { return reinterpret_cast<ProcessorRecord*>(gProcessors.first); }
SharedBlock* Shm_LoggerBlock() { return gLoggers.block; }
int32_t Shm_LoggerCount() { return gLoggers.count; }
LoggerRecord* Shm_LoggerRecords() { return reinterpret_cast<LoggerRecord*>(gLoggers.first); }
SharedBlock* Shm_ErrorBlock() { return gErrors.block; }
int32_t Shm_ErrorCount() { return gErrors.count; }
int32_t Shm_ErrorTableCount() { return gErrors.storedCount; }
uint8_t* Shm_ErrorRecordsOld() { return gErrors.first; }
uint8_t* Shm_ErrorRecords() { return gErrors.second; }

DeviceRecord* Db_FindDevice(const char* family, uint32_t number) {
  if (family == nullptr || Shm_OpenDevices() != 0) return nullptr;
  std::string fam = Field(family, 8);
  uint16_t wanted = static_cast<uint16_t>(number & 0xFFFF);
  DeviceRecord* records = Shm_DeviceRecords();
  for (int32_t i = 0; i < Shm_DeviceCount(); ++i) {
    DeviceRecord& r = records[i];
    if (r.number == wanted && SameText(Field(r.typeName, sizeof r.typeName), fam, 5)) return &r;
  }
  platform::SetLastError(0);
  return nullptr;
}

ProcessorRecord* Db_FindProcessor(const char* name) {
  if (name == nullptr || Shm_OpenProcessors() != 0) return nullptr;
  std::string wanted = Field(name, 8);
  for (char& c : wanted) c = AsciiUpper(c);
  ProcessorRecord* records = Shm_ProcessorRecords();
  int32_t count = Shm_ProcessorCount();
  for (int32_t i = 0; i < count; ++i)
    if (SameText(Field(records[i].name, sizeof records[i].name), wanted)) return &records[i];
  for (int32_t i = 0; i < count; ++i)
    if (SameText(Field(records[i].name, sizeof records[i].name), wanted, 5)) return &records[i];
  platform::SetLastError(0);
  return nullptr;
}

int Db_FindLogger(const char* name) {
  if (name == nullptr || Shm_OpenLoggers() != 0) return 0;
  LoggerRecord* records = Shm_LoggerRecords();
  for (int32_t i = 0; i < Shm_LoggerCount(); ++i)
    if (SameText(Field(records[i].name, sizeof records[i].name), name)) return i + 1;
  platform::SetLastError(0);
  return 0;
}

char* Db_UpperCase(char* text, int n) {
  for (int i = 0; text != nullptr && i < n && text[i] != '\0'; ++i) text[i] = AsciiUpper(text[i]);
  return text;
}

char* Db_LowerCase(char* text, int n) {
  for (int i = 0; text != nullptr && i < n && text[i] != '\0'; ++i) text[i] = AsciiLower(text[i]);
  return text;
}
