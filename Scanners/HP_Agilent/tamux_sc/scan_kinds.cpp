// Per-kind scan state: locating the device's data modules, the working
// buffer, and marking all values bad.
#include "scan_kinds.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"
#include "runtime/alarm.h"
#include "runtime/lock.h"
#include "runtime/save.h"
#include "scan_savereport.h"
#include "scan_state.h"
#include "scpi.h"

ScanKind g_kinds[DEVICE_KINDS];
uint8_t g_outputChanged[DEVICE_KINDS] = {};
char g_scanComputer[16] = {};
char g_scanUser[257] = {};

namespace {

std::unique_ptr<uint8_t[]> g_buffer;
// What the saved-value file of an output kind holds as far as this process
// knows: the words last saved or restored and the tags they went with (the
// channel's tag, empty when disabled), over the whole channelCount.
struct SavedOutputs {
  std::vector<int32_t> words;
  std::vector<std::string> tags;
};
SavedOutputs g_savedOutputs[DEVICE_KINDS];

// Bytes of the working buffer per channel: ai and ci status, values,
// references, initial values; ao status, values, references; di, do status.
size_t BytesPerChannel(int kind) {
  switch (kind) {
    case KIND_AI:
    case KIND_CI: return 16;
    case KIND_AO: return 12;
    default: return 4;
  }
}

// The channels a kind can scan: its limit, its module's channelCount, and what
// the values and configuration blocks really hold, so that no array reaches
// past a block whose header overstates its size.
uint16_t ScannableCount(int kind, const ScanKind& s) {
  uint32_t n = s.header->channelCount;
  uint32_t count = std::min<uint32_t>(ChannelLimits[kind], n);
  uint32_t user = Shm_UserLength(s.block);
  uint32_t room = user > sizeof(ModuleHeader) ? user - static_cast<uint32_t>(sizeof(ModuleHeader)) : 0;
  if (kind % 2 == 0) {
    // Values follow all n status words.
    room = room >= 4 * n ? (room - 4 * n) : 0;
    count = std::min(count, std::min(room / 4, n));
  } else {
    count = std::min(count, room / 4);
  }
  if (s.confBlock == nullptr) return 0;
  count = std::min(count, Shm_UserLength(s.confBlock) / CHANNEL_RECORD_SIZE);
  return static_cast<uint16_t>(count);
}

// The status words the module's values block really holds: its channelCount,
// or fewer when the block is smaller than the header says.
uint32_t ModuleWordCount(const ScanKind& s) {
  uint32_t user = Shm_UserLength(s.block);
  uint32_t room = user > sizeof(ModuleHeader) ? user - static_cast<uint32_t>(sizeof(ModuleHeader)) : 0;
  return std::min<uint32_t>(s.header->channelCount, room / 4);
}

// The module's status words and values (values follow all channelCount words).
uint32_t* ModuleStatus(const ScanKind& s) {
  return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(s.block) + MODULE_STATUS_OFFSET);
}

float* ModuleValues(const ScanKind& s) {
  return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(s.block) + MODULE_STATUS_OFFSET +
                                  4 * static_cast<size_t>(s.header->channelCount));
}

// The channels of a module whose words and records both exist: its
// channelCount, or fewer when a block is smaller than the header says.
uint32_t OutputChannelCount(const ScanKind& s, int kind) {
  if (s.confBlock == nullptr || s.records == nullptr) return 0;
  uint32_t n = ModuleWordCount(s);
  if (kind == KIND_AO) {
    // The values follow all channelCount status words.
    uint32_t user = Shm_UserLength(s.block);
    uint32_t room = user > sizeof(ModuleHeader) ? user - static_cast<uint32_t>(sizeof(ModuleHeader)) : 0;
    uint32_t words = room / 4;
    n = s.header->channelCount <= words ? std::min<uint32_t>(n, words - s.header->channelCount) : 0;
  }
  return std::min<uint32_t>(n, Shm_UserLength(s.confBlock) / CHANNEL_RECORD_SIZE);
}

// The output words of the module: ao values as their bits, do bit 0 of the status words.
void TakeOutputWords(const ScanKind& s, int kind, std::vector<int32_t>& words) {
  const uint32_t* status = ModuleStatus(s);
  const float* values = ModuleValues(s);
  for (size_t i = 0; i < words.size(); ++i) {
    if (kind == KIND_AO) std::memcpy(&words[i], &values[i], 4);
    else words[i] = static_cast<int32_t>(status[i] & 1u);
  }
}

// The tags a save writes for the first n records: empty for a disabled channel.
std::vector<std::string> SaveTags(const ChannelRecord* records, uint32_t n) {
  std::vector<std::string> tags(n);
  for (uint32_t i = 0; i < n; ++i)
    if ((records[i].flags & AnalogFlags::Enable) != 0) tags[i] = Chan_GetTag(&records[i]);
  return tags;
}

// Copies at most size - 1 characters of text into a zeroed buffer.
void CopyName(char* out, size_t size, const std::string& text) {
  std::memset(out, 0, size);
  std::memcpy(out, text.data(), std::min(text.size(), size - 1));
}

}  // namespace

// Locates the kinds and lays out the working buffer.
int Kinds_Locate(const DeviceRecord* device) {
  Kinds_Release();
  if (device == nullptr) {
    platform::SetLastError(platform::ERR_INVALID_PARAMETER);
    return -1;
  }
  size_t total = 0;
  for (int k = 0; k < DEVICE_KINDS; ++k) {
    ScanKind& s = g_kinds[k];
    if (device->moduleCodes[k][0] == 0) continue;
    std::memcpy(s.code, device->moduleCodes[k], 2);
    s.code[2] = 0;
    s.block = Db_GetDataBlock(s.code);
    if (s.block == nullptr || Shm_UserLength(s.block) < sizeof(ModuleHeader)) {
      s = ScanKind{};
      continue;
    }
    s.located = true;
    s.header = Db_GetModuleHeader(s.code);
    if (s.header == nullptr) s.header = reinterpret_cast<ModuleHeader*>(reinterpret_cast<uint8_t*>(s.block) + MODULE_HEADER_OFFSET);
    s.confBlock = Db_GetConfBlock(s.code);
    if (s.confBlock != nullptr)
      s.records = reinterpret_cast<ChannelRecord*>(reinterpret_cast<uint8_t*>(s.confBlock) + BLOCK_DATA_OFFSET);
    s.extArea = Db_GetExtRecordArea(s.block);
    s.count = ScannableCount(k, s);
    total += BytesPerChannel(k) * s.count;
  }

  // One zeroed allocation, kind by kind in order.
  g_buffer.reset(new (std::nothrow) uint8_t[std::max<size_t>(total, 4)]());
  if (!g_buffer) {
    for (ScanKind& s : g_kinds) s = ScanKind{};
    platform::SetLastError(platform::ERR_NOT_ENOUGH_MEMORY);
    return -1;
  }
  uint8_t* p = g_buffer.get();
  auto take = [&p](uint16_t n) {
    uint8_t* at = p;
    p += 4 * static_cast<size_t>(n);
    return at;
  };
  for (int k = 0; k < DEVICE_KINDS; ++k) {
    ScanKind& s = g_kinds[k];
    if (!s.located) continue;
    const uint16_t n = s.count;
    uint32_t* ownStatus = reinterpret_cast<uint32_t*>(take(n));
    float* ownValues = (k % 2 == 0) ? reinterpret_cast<float*>(take(n)) : nullptr;
    if (k % 2 == 0) {
      s.references = reinterpret_cast<float*>(take(n));
      std::fill(s.references, s.references + n, Val_None());
    }
    if (k == KIND_AI || k == KIND_CI) s.initialValues = reinterpret_cast<float*>(take(n));
    if (Kinds_IsOutput(k)) {
      s.newStatus = ModuleStatus(s);
      s.newValues = ownValues != nullptr ? ModuleValues(s) : nullptr;
      s.prevStatus = ownStatus;
      s.prevValues = ownValues;
    } else {
      s.newStatus = ownStatus;
      s.newValues = ownValues;
      s.prevStatus = ModuleStatus(s);
      s.prevValues = ownValues != nullptr ? ModuleValues(s) : nullptr;
    }
  }

  ScanReadInfo info;
  if (g_kinds[KIND_AI].located) {
    std::memcpy(info.aiModule, g_kinds[KIND_AI].code, 2);
    info.initialValues = g_kinds[KIND_AI].initialValues;
    info.initialCount = g_kinds[KIND_AI].count;
  }
  Scpi_SetReadInfo(info);
  return 0;
}

// The names every alarm message carries.
void Kinds_TakeNames() {
  CopyName(g_scanComputer, sizeof g_scanComputer, platform::ComputerName());
  CopyName(g_scanUser, sizeof g_scanUser, platform::UserName());
}

// Configures each located kind in order.
int Kinds_Configure(DeviceConfig* config) {
  for (int k = 0; k < DEVICE_KINDS; ++k) {
    if (!Scan_IsRunning()) break;
    if (!g_kinds[k].located) continue;
    if (Kinds_ConfigureKind(k, config) == -1) return -1;
  }
  return 0;
}

// The records are configuration: what the scan needs of them to pass a
// channel over is taken here, with the set-up of the instrument.
int Kinds_ConfigureKind(int kind, DeviceConfig* config) {
  ScanKind& s = g_kinds[kind];
  s.noted.resize(s.records != nullptr ? s.count : 0);
  for (size_t i = 0; i < s.noted.size(); ++i) {
    const ChannelRecord& rec = s.records[i];
    const uint32_t rules = rec.flags & (AnalogFlags::Enable | AnalogFlags::SigChangeEnable);
    s.noted[i] = !Chan_IsDigital(rec.Type) && rules == AnalogFlags::Enable ? 1 : 0;
  }
  return ConfigureHandler[kind](config, s.count, s.records);
}

// Marks one kind's values bad; the caller holds the module's lock.
void Kinds_MarkKindBad(int kind, int code) {
  ScanKind& s = g_kinds[kind];
  if (!s.located) return;
  Alarm_BeginBatch(s.header);
  s.header->lastError = static_cast<int16_t>(code);
  s.header->scanDurationMs = 0;
  // Every channel of the module, also beyond the scanned count.
  uint32_t* words = ModuleStatus(s);
  const uint32_t all = ModuleWordCount(s);
  for (uint32_t i = 0; i < all; ++i) {
    words[i] = Status_MarkBad(words[i]);
    if (s.extArea != nullptr) {
      uint8_t* ext = s.extArea + static_cast<size_t>(i) * sizeof(ChannelExtRecord);
      std::memcpy(ext, &EXT_QUALITY_BAD, sizeof EXT_QUALITY_BAD);
    }
  }
  uint32_t* own = Kinds_IsOutput(kind) ? s.prevStatus : s.newStatus;
  if (own != nullptr && own != words) std::memcpy(own, words, 4 * static_cast<size_t>(s.count));
  Alarm_EndBatch();
  Lock_Notify(s.block, 0);
}

// Marks all values bad, kind by kind, under each module's lock. A module
// whose lock is not had (the wait gave up at a stop) is not touched.
int Kinds_SetValuesBad(int code) {
  if (g_scan.device != nullptr) g_scan.device->scanDurationMs = 0;
  for (int k = 0; k < DEVICE_KINDS; ++k) {
    ScanKind& s = g_kinds[k];
    if (!s.located) continue;
    bool abandoned = false;
    if (Lock_Acquire(s.block, &abandoned) != 0) continue;
    Kinds_MarkKindBad(k, abandoned && code == 0 ? static_cast<int>(platform::ERR_ABANDONED) : code);
    Lock_Release(s.block);
  }
  platform::SetLastError(static_cast<uint32_t>(code));
  return 0;
}

// Forgets the layout and frees the working buffer.
void Kinds_Release() {
  for (ScanKind& s : g_kinds) s = ScanKind{};
  for (SavedOutputs& saved : g_savedOutputs) saved = SavedOutputs{};
  g_buffer.reset();
  Scpi_SetReadInfo(ScanReadInfo{});
}

bool Kinds_IsRelative(const ChannelRecord& record) {
  return (record.Type == TYPE_AI || record.Type == TYPE_CI) && (record.flags & AnalogFlags::Enable) != 0 &&
         (record.flags & AnalogFlags::ReferenceEnable) != 0;
}

void Kinds_ZeroNotRelative(int kind) {
  ScanKind& s = g_kinds[kind];
  if (!s.located || s.initialValues == nullptr) return;
  for (uint16_t i = 0; i < s.count; ++i)
    if (!Kinds_IsRelative(s.records[i])) s.initialValues[i] = 0.0f;
}

void Kinds_LoadInitialValues(int kind, const char* dirName) {
  ScanKind& s = g_kinds[kind];
  if (!s.located || s.initialValues == nullptr || s.records == nullptr) return;
  std::vector<int32_t> words(s.count);
  if (s.count > 0) {
    int rc = Save_ReadValues(dirName, kind, 0, words.data(), s.records, s.count);
    SaveReport_Result(dirName, kind, SavedSet::InitialValues, SavedStep::Restore, rc);
    if (rc != -1) std::memcpy(s.initialValues, words.data(), 4 * words.size());
  }
  Kinds_ZeroNotRelative(kind);
}

void Kinds_RestoreOutputs(int kind, const char* dirName, int byTag) {
  ScanKind& s = g_kinds[kind];
  if (!s.located || !Kinds_IsOutput(kind)) return;
  const uint32_t n = OutputChannelCount(s, kind);
  std::vector<int32_t> words(n);
  if (Lock_Acquire(s.block) != 0) return;
  TakeOutputWords(s, kind, words);
  int rc = 0;
  if (n > 0 && (rc = Save_ReadValues(dirName, kind, byTag, words.data(), s.records, static_cast<int>(n))) != -1) {
    uint32_t* status = ModuleStatus(s);
    float* values = ModuleValues(s);
    for (uint32_t i = 0; i < n; ++i) {
      if (kind == KIND_AO) std::memcpy(&values[i], &words[i], 4);
      else status[i] = (status[i] & ~1u) | (static_cast<uint32_t>(words[i]) & 1u);
    }
    Lock_Notify(s.block, 0);
  }
  int e = errno;
  Lock_Release(s.block);
  errno = e;
  if (n > 0) SaveReport_Result(dirName, kind, SavedSet::Outputs, SavedStep::Restore, rc);
  // What the file holds under other tags than the channels' own now (tags
  // changed while the scanner was stopped) is written under the current tags
  // with the next save that has anything to change.
  g_savedOutputs[kind] = SavedOutputs{std::move(words), SaveTags(s.records, n)};
}

// The file is written whole with the current tags (Save_WriteValues), so
// that a change of tags, of the enabled channels or of their order reaches
// it with the next save: a value is never saved under the tag its channel
// had before.
int Kinds_SaveOutputs(int kind, const char* dirName) {
  ScanKind& s = g_kinds[kind];
  if (!s.located || !Kinds_IsOutput(kind)) return 0;
  const uint32_t n = OutputChannelCount(s, kind);
  std::vector<int32_t> words(n);
  if (Lock_Acquire(s.block) != 0) return 0;
  TakeOutputWords(s, kind, words);
  Lock_Release(s.block);
  std::vector<std::string> tags = SaveTags(s.records, n);
  SavedOutputs& saved = g_savedOutputs[kind];
  const bool marked = g_outputChanged[kind] != 0;
  g_outputChanged[kind] = 0;
  // Without saving on, only the mark counts (nothing was restored to compare with).
  const bool unchanged = saved.words == words && saved.tags == tags;
  if (n == 0 || (!marked && (!g_scan.saveOutputs || unchanged))) return 0;
  if (Save_WriteValues(dirName, kind, words.data(), s.records, static_cast<int>(n)) == -1) return -1;
  saved = SavedOutputs{std::move(words), std::move(tags)};
  return 1;
}
