// Saved values: the ".bin" and ".tag" files of a device's data kind.
//
// Files are replaced whole (platform::FileReplacement): a crash, a full disk
// or a file-size limit leaves the previous values, never a half-written file
// or a temporary for good. Records beyond the count written are carried over
// from the old file, as an in-place write would have kept them. An existing
// file the process may not write is refused (5), as opening it for writing
// would be.
#include "runtime/save.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "runtime/chanrec.h"
#include "runtime/module.h"
#include "runtime/path.h"

namespace {

constexpr size_t kBinRecord = sizeof(SavedValueRecord);
constexpr size_t kTagRecord = sizeof(SavedTagRecord);
constexpr size_t kDirNameSize = 12;  // DeviceRecord::dirName
// A saved-value file is read whole only to carry its later records over; a
// module holds at most 62,500 channels (1 MB), so anything beyond this is
// not a file of ours and is refused rather than loaded.
constexpr int64_t kSavedFileMax = int64_t{64} << 20;

thread_local std::string t_failedFile;

void Fail(uint32_t code) { platform::SetLastError(code); }

// Notes the file a failing call could not write or read; the error number
// stays as the failure set it. Returns -1.
int FailOn(const std::string& path) {
  int e = errno;
  t_failedFile = path;
  errno = e;
  return -1;
}

// The two file names for dirName and kind, or false with errno set. dirName is
// read within its 12 bytes and must be a plain name: a path separator, "",
// "." or ".." would leave the saved-values directory.
bool FileNames(const char* dirName, int kind, std::string* bin, std::string* tag) {
  t_failedFile.clear();
  if (kind < 0 || kind > KIND_CI) {
    Fail(platform::ERR_INVALID_PARAMETER);
    errno = EINVAL;
    return false;
  }
  if (dirName == nullptr) {
    Fail(platform::ERR_PATH_NOT_FOUND);
    return false;
  }
  std::string name(dirName, strnlen(dirName, kDirNameSize));
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
    Fail(platform::ERR_PATH_NOT_FOUND);
    return false;
  }
  const char* dir = Path_GetDirectory("KND_SAVED_VALUES");
  if (dir == nullptr) return false;
  std::string base = std::string(dir) + "/" + name + "_" + Db_KindName(kind);
  *bin = base + ".bin";
  *tag = base + ".tag";
  return true;
}

bool Enabled(const ChannelRecord& rec) { return (rec.flags & AnalogFlags::Enable) != 0; }

// The channel's tag, or "" when it is disabled.
std::string SaveTag(const ChannelRecord& rec) { return Enabled(rec) ? std::string(Chan_GetTag(&rec)) : std::string(); }

bool TagsEqual(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), 15) == 0;
}

uint32_t ReadWord(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// A word as stored into channel j: only the state bit for the digital layout.
int32_t StoredWord(const ChannelRecord& rec, uint32_t saved) {
  return Chan_IsDigital(rec.Type) ? static_cast<int32_t>(saved & 1u) : static_cast<int32_t>(saved);
}

// Reads a file whole; a missing file gives an empty content and exists false.
bool LoadExisting(const std::string& path, std::vector<uint8_t>* out, bool* exists) {
  out->clear();
  *exists = platform::PathExists(path);
  if (!*exists) return true;
  return platform::ReadWholeFile(path, out, false, kSavedFileMax);
}

bool Overlay(const std::string& path, size_t recordSize, int count,
             const std::vector<std::vector<uint8_t>>& records) {
  std::vector<uint8_t> content;
  bool exists = false;
  if (!LoadExisting(path, &content, &exists)) return FailOn(path) == 0;
  size_t need = recordSize * static_cast<size_t>(count);
  if (content.size() < need) content.resize(need, 0);
  for (int i = 0; i < count; i++) {
    std::copy(records[i].begin(), records[i].end(), content.begin() + static_cast<ptrdiff_t>(recordSize * i));
  }
  return platform::WriteWholeFile(path, content, 0660) || FailOn(path) == 0;
}

}  // namespace

int Save_WriteValues(const char* dirName, int kind, const int32_t values[], const ChannelRecord records[], int count) {
  std::string bin, tag;
  if (!FileNames(dirName, kind, &bin, &tag)) return -1;
  if (count < 0 || (count > 0 && (values == nullptr || records == nullptr))) {
    Fail(platform::ERR_INVALID_PARAMETER);
    errno = EINVAL;
    return -1;
  }
  std::vector<std::vector<uint8_t>> binRecords, tagRecords;
  for (int i = 0; i < count; i++) {
    std::string t = SaveTag(records[i]);
    std::vector<uint8_t> b(kBinRecord, 0), g(kTagRecord, 0);
    std::memcpy(b.data(), t.data(), std::min(t.size(), size_t{12}));
    std::memcpy(b.data() + 12, &values[i], 4);
    std::memcpy(g.data(), t.data(), std::min(t.size(), kTagRecord));
    binRecords.push_back(std::move(b));
    tagRecords.push_back(std::move(g));
  }
  if (!Overlay(bin, kBinRecord, count, binRecords)) return -1;
  if (!Overlay(tag, kTagRecord, count, tagRecords)) return -1;
  return count > 0 ? static_cast<int>(kTagRecord) : 0;
}

int Save_ReadValues(const char* dirName, int kind, int byTag, int32_t values[], const ChannelRecord records[],
                    int count) {
  std::string bin, tag;
  if (!FileNames(dirName, kind, &bin, &tag)) return -1;
  if (count < 0 || (count > 0 && (values == nullptr || records == nullptr))) {
    Fail(platform::ERR_INVALID_PARAMETER);
    errno = EINVAL;
    return -1;
  }
  platform::File binFile;
  if (!binFile.OpenRead(bin)) return FailOn(bin);
  platform::File tagFile;
  bool haveTags = platform::PathExists(tag) && tagFile.OpenRead(tag);
  std::fill(values, values + count, 0);
  int last = 0;
  for (int i = 0; i < count; i++) {
    uint8_t rec[kBinRecord];
    if (!byTag) {
      if (!binFile.ReadAt(kBinRecord * static_cast<uint64_t>(i) + 12, std::span<uint8_t>(rec, 4)))
        return FailOn(bin);
      values[i] = StoredWord(records[i], ReadWord(rec));
      last = 4;
      continue;
    }
    if (!binFile.ReadAt(kBinRecord * static_cast<uint64_t>(i), rec)) return FailOn(bin);
    last = static_cast<int>(kBinRecord);
    std::string saved(reinterpret_cast<const char*>(rec), strnlen(reinterpret_cast<const char*>(rec), 12));
    bool whole = false;  // saved holds the whole tag, not its first 12 characters
    if (haveTags) {
      uint8_t full[kTagRecord];
      if (!tagFile.ReadAt(kTagRecord * static_cast<uint64_t>(i), full)) return FailOn(tag);
      last = static_cast<int>(kTagRecord);
      std::string text(reinterpret_cast<const char*>(full), strnlen(reinterpret_cast<const char*>(full), 15));
      // A ".tag" record that does not begin with the ".bin" record's tag
      // belongs to another save and is not trusted: the 12 characters stand.
      if (TagsEqual(text.substr(0, std::min(text.size(), size_t{12})), saved)) {
        saved = text;
        whole = true;
      }
    }
    if (saved.empty()) continue;
    uint32_t word = ReadWord(rec + 12);
    auto matches = [&](int j) {
      if (!Enabled(records[j])) return false;
      std::string t = Chan_GetTag(&records[j]);
      if (!whole) t.resize(std::min(t.size(), size_t{12}));
      return TagsEqual(t, saved);
    };
    int target = -1;
    if (matches(i)) {
      target = i;
    } else {
      for (int j = 0; j < count && target < 0; j++) {
        if (matches(j)) target = j;
      }
    }
    if (target >= 0) values[target] = StoredWord(records[target], word);
  }
  return last;
}

int Save_UpdateValues(const char* dirName, int kind, const int32_t saved[], const int32_t values[],
                      const ChannelRecord records[], int count) {
  std::string bin, tag;
  if (!FileNames(dirName, kind, &bin, &tag)) return -1;
  if (count < 0 || (count > 0 && (saved == nullptr || values == nullptr || records == nullptr))) {
    Fail(platform::ERR_INVALID_PARAMETER);
    errno = EINVAL;
    return -1;
  }
  if (!platform::PathExists(bin)) return Save_WriteValues(dirName, kind, values, records, count) < 0 ? -1 : 0;
  std::vector<uint8_t> content;
  if (!platform::ReadWholeFile(bin, &content, false, kSavedFileMax)) return FailOn(bin);
  bool changed = false;
  for (int i = 0; i < count; i++) {
    if (!Enabled(records[i])) continue;
    uint32_t mask = Chan_IsDigital(records[i].Type) ? 1u : 0xFFFFFFFFu;
    if (((static_cast<uint32_t>(saved[i]) ^ static_cast<uint32_t>(values[i])) & mask) == 0) continue;
    size_t at = kBinRecord * static_cast<size_t>(i) + 12;
    if (content.size() < at + 4) content.resize(at + 4, 0);
    std::memcpy(content.data() + at, &values[i], 4);
    changed = true;
  }
  if (changed && !platform::WriteWholeFile(bin, content, 0660)) return FailOn(bin);
  return 0;
}

const char* Save_FailedFile() { return t_failedFile.c_str(); }
