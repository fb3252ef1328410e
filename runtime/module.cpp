// Data modules and the module cache.
//
// The index numbers the module codes that the tables name: processors first
// (index p for the p-th ProcessorRecord), then six per device (its five
// module codes, then its diagnostics code). The cache has one entry per index
// with the module's three blocks, opened on first use and kept.
#include "runtime/module.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/error.h"
#include "runtime/lock.h"

namespace {

constexpr uint32_t kBadArgument = 22;
constexpr int kSlotsPerDevice = 6;
constexpr int kDiagSlot = 5;

struct CacheEntry {
  SharedBlock* values = nullptr;
  SharedBlock* conf = nullptr;
  SharedBlock* event = nullptr;
};

struct ModuleCache {
  bool made = false;
  int32_t processors = 0;  // counts when the cache was made
  int32_t devices = 0;
  std::vector<CacheEntry> entries;
};
ModuleCache gCache;

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Two-character, case-blind comparison of module codes; an empty code never matches.
bool SameCode(const char* a, const char* b) {
  if (a[0] == '\0' || b[0] == '\0') return false;
  for (int i = 0; i < 2; ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
    if (a[i] == '\0') break;
  }
  return true;
}

// "qn_" + the code upper-cased (at most two characters) + suffix.
std::string BlockName(const char* code, const char* suffix) {
  std::string name = "qn_";
  for (int i = 0; i < 2 && code[i] != '\0'; ++i) name += Upper(code[i]);
  return name + suffix;
}

// Makes the cache on first use: P + 6 x D entries, each table counting 0
// when its block does not open.
bool MakeCache() {
  if (gCache.made) return true;
  int32_t p = Shm_OpenProcessors() == 0 ? std::max(0, Shm_ProcessorCount()) : 0;
  int32_t d = Shm_OpenDevices() == 0 ? std::max(0, Shm_DeviceCount()) : 0;
  try {
    gCache.entries.assign(static_cast<size_t>(p) + static_cast<size_t>(kSlotsPerDevice) * d, CacheEntry{});
  } catch (const std::bad_alloc&) {
    platform::SetLastError(platform::ERR_NOT_ENOUGH_MEMORY);
    return false;
  }
  gCache.processors = p;
  gCache.devices = d;
  gCache.made = true;
  return true;
}

// The processor record of index i, or nullptr when the table no longer holds it.
ProcessorRecord* ProcessorAt(int index) {
  if (index < 0 || index >= gCache.processors || index >= Shm_ProcessorCount()) return nullptr;
  return &Shm_ProcessorRecords()[index];
}

// The device record of index i (i >= P), or nullptr.
DeviceRecord* DeviceAt(int index) {
  int d = (index - gCache.processors) / kSlotsPerDevice;
  if (index < gCache.processors || d >= gCache.devices || d >= Shm_DeviceCount()) return nullptr;
  return &Shm_DeviceRecords()[d];
}

// Index of the code in the tables, without opening anything; -1 when none.
int FindIndex(const char* code) {
  for (int32_t p = 0; p < gCache.processors && p < Shm_ProcessorCount(); ++p)
    if (SameCode(Shm_ProcessorRecords()[p].moduleCode, code)) return p;
  char (*diag)[2] = Shm_DeviceDiagCodes();
  for (int32_t d = 0; d < gCache.devices && d < Shm_DeviceCount(); ++d) {
    const DeviceRecord& rec = Shm_DeviceRecords()[d];
    int base = gCache.processors + kSlotsPerDevice * d;
    for (int k = 0; k < DEVICE_KINDS; ++k)
      if (SameCode(rec.moduleCodes[k], code)) return base + k;
    if (diag != nullptr && SameCode(diag[d], code)) return base + kDiagSlot;
  }
  return -1;
}

// The code's values block by index (opened into the cache), or by name.
SharedBlock* ValuesBlock(const char* code, int* indexOut) {
  int index = Db_ModuleIndex(code);
  if (indexOut != nullptr) *indexOut = index;
  if (index >= 0) return gCache.entries[static_cast<size_t>(index)].values;
  if (code == nullptr || code[0] == '\0') return nullptr;
  return Shm_Open(BlockName(code, "").c_str());
}

// Configuration or event block: cached in the entry when the code has an index.
SharedBlock* CachedBlock(const char* code, SharedBlock* CacheEntry::*member, const char* suffix) {
  if (code == nullptr || code[0] == '\0') return nullptr;
  int index = Db_ModuleIndex(code);
  if (index >= 0) {
    CacheEntry& entry = gCache.entries[static_cast<size_t>(index)];
    if (entry.*member != nullptr) return entry.*member;
    entry.*member = Shm_Open(BlockName(code, suffix).c_str());
    return entry.*member;
  }
  return Shm_Open(BlockName(code, suffix).c_str());
}

// Address at an offset of a block when the mapping holds `need` bytes there.
uint8_t* At(SharedBlock* block, size_t offset, size_t need) {
  if (block == nullptr) return nullptr;
  size_t length = Shm_MappedLength(block);
  if (length == 0) length = static_cast<size_t>(block->size) + BLOCK_HEADER_SIZE;
  if (offset + need > length) return nullptr;
  return reinterpret_cast<uint8_t*>(block) + offset;
}

}  // namespace

// Finds the code in the tables and opens its values block into the cache.
int Db_ModuleIndex(const char* code) {
  if (code == nullptr || code[0] == '\0') return -1;
  if (!MakeCache()) return -1;
  int index = FindIndex(code);
  if (index < 0) return -1;
  CacheEntry& entry = gCache.entries[static_cast<size_t>(index)];
  if (entry.values == nullptr) entry.values = Shm_Open(BlockName(code, "").c_str());
  return entry.values != nullptr ? index : -1;
}

SharedBlock* Db_GetDataBlock(const char* code) { return ValuesBlock(code, nullptr); }
SharedBlock* Db_GetConfBlock(const char* code) { return CachedBlock(code, &CacheEntry::conf, "_conf"); }
SharedBlock* Db_GetEventBlock(const char* code) { return CachedBlock(code, &CacheEntry::event, "_event"); }

ModuleHeader* Db_GetModuleHeader(const char* code) {
  return reinterpret_cast<ModuleHeader*>(At(Db_GetDataBlock(code), MODULE_HEADER_OFFSET, sizeof(ModuleHeader)));
}

uint32_t* Db_GetModuleStatus(const char* code) {
  return reinterpret_cast<uint32_t*>(At(Db_GetDataBlock(code), MODULE_STATUS_OFFSET, 0));
}

ChannelRecord* Db_GetChannelRecords(const char* code) {
  return reinterpret_cast<ChannelRecord*>(At(Db_GetConfBlock(code), BLOCK_DATA_OFFSET, 0));
}

// The extended records follow the status and value words when the user data
// holds (valueBytes + 264) x n + 20 bytes.
uint8_t* Db_GetExtRecordArea(SharedBlock* values) {
  uint8_t* h = At(values, MODULE_HEADER_OFFSET, sizeof(ModuleHeader));
  if (h == nullptr) return nullptr;
  ModuleHeader header;
  std::memcpy(&header, h, sizeof header);
  const uint64_t n = header.channelCount;
  const uint64_t need = (static_cast<uint64_t>(header.valueBytes) + sizeof(ChannelExtRecord)) * n + sizeof(ModuleHeader);
  if (Lock_Header(values)->userLength < 0 || static_cast<uint64_t>(Lock_Header(values)->userLength) < need ||
      Shm_UserLength(values) < need)
    return nullptr;
  return reinterpret_cast<uint8_t*>(values) + MODULE_STATUS_OFFSET + static_cast<size_t>(header.valueBytes) * n;
}

int32_t Db_GetModuleOwner(const char* code) {
  int index = -1;
  if (ValuesBlock(code, &index) == nullptr) return -1;
  if (index < 0) return 0;
  if (ProcessorRecord* p = ProcessorAt(index)) return p->ownerPid;
  if (DeviceRecord* d = DeviceAt(index)) return d->ownerPid;
  return 0;
}

// The owner's printName, copied so that an unterminated name cannot overrun.
const char* Db_GetModuleName(const char* code) {
  thread_local char name[26];
  int index = -1;
  if (ValuesBlock(code, &index) == nullptr) return nullptr;
  name[0] = '\0';
  const char* src = nullptr;
  if (ProcessorRecord* p = ProcessorAt(index)) src = p->printName;
  else if (DeviceRecord* d = DeviceAt(index)) src = d->printName;
  if (src != nullptr) {
    size_t n = ::strnlen(src, 25);
    std::memcpy(name, src, n);
    name[n] = '\0';
  }
  return name;
}

int Db_GetEvalMode(const char* code) {
  int index = -1;
  if (ValuesBlock(code, &index) == nullptr) return -1;
  if (index < 0) return 1;
  if (ProcessorRecord* p = ProcessorAt(index)) {
    const char* n = p->name;
    bool modb = Upper(n[0]) == 'M' && Upper(n[1]) == 'O' && Upper(n[2]) == 'D' && Upper(n[3]) == 'B';
    return modb ? 1 : p->evalMode + 1;
  }
  if (index >= gCache.processors) return (index - gCache.processors) % kSlotsPerDevice == kDiagSlot ? 1 : 0;
  return 1;
}

int Db_GetExtFlag(const char* code) {
  int index = -1;
  if (ValuesBlock(code, &index) == nullptr) return -1;
  if (ProcessorRecord* p = ProcessorAt(index)) return p->extFlag;
  return 0;
}

// Moves the processor's record to the end of the table; the records behind it
// move up one place, and the cache entries with them.
int Db_MoveProcessorLast(const char* name) {
  if (name == nullptr || !MakeCache()) return 0;
  ProcessorRecord* rec = Db_FindProcessor(name);
  if (rec == nullptr) return 0;
  ProcessorRecord* records = Shm_ProcessorRecords();
  const int32_t count = Shm_ProcessorCount();
  const int32_t i = static_cast<int32_t>(rec - records);
  if (i < 0 || i >= count) return 0;
  std::rotate(records + i, records + i + 1, records + count);
  const int32_t cached = std::min(count, gCache.processors);
  if (i < cached) std::rotate(gCache.entries.begin() + i, gCache.entries.begin() + i + 1, gCache.entries.begin() + cached);
  return 0;
}

const char* Db_KindName(int kind) {
  static constexpr const char* kNames[] = {"ai", "di", "ao", "do", "ci", "dc", "dc"};
  if (kind < 0 || kind > KIND_DC_ANALOG) {
    platform::SetLastError(kBadArgument);
    return "";
  }
  return kNames[kind];
}
