// System-error reporting: the process's record in "qn_errors" and its channel
// in the SYSER processor's module.
//
// The locks are taken one at a time, never nested: "qn_errors", then the
// SYSER module's configuration block, then its values block, then the value
// writer's own lock of the values block.
#include "runtime/syser.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/error.h"
#include "platform/shm.h"
#include "runtime/chanrec.h"
#include "runtime/lock.h"
#include "runtime/module.h"
#include "runtime/shm.h"
#include "runtime/timestamp.h"
#include "runtime/writers.h"

namespace {

constexpr size_t kMessageMax = 80;     // characters the runtime writes into a 386-byte record
constexpr size_t kTextMax = 120;       // a formatted text is cut to this
constexpr size_t kOldTextMax = 127;    // the same for the older format
constexpr size_t kOldNameMax = 24;
constexpr size_t kOldMessageMax = 30;
constexpr size_t kNameMax = 129;
constexpr size_t kChannelNameMax = 47;
constexpr size_t kStateTextSize = 32;  // HighStateText and AlarmText
constexpr size_t kExportTagSize = 15;

// The SYSER channel of this process: module, 1-based channel (0 = none).
struct Binding {
  char code[3] = {};
  int channel = 0;
  SharedBlock* values = nullptr;
  SharedBlock* conf = nullptr;
};

struct State {
  uint8_t* record = nullptr;  // own record (SyserRecord or SyserRecordOld), nullptr = none
  bool old = false;           // the record is of the older format
  Binding binding;
  std::string name;           // as registered, for the trace
  std::string traced;         // the text of the last trace line
};
State g;

// Keeps the error number (and the platform's last error) across a call.
class KeepError {
 public:
  KeepError() : errno_(errno), last_(platform::GetLastError()) {}
  ~KeepError() {
    platform::SetLastError(last_);
    errno = errno_;
  }
  KeepError(const KeepError&) = delete;
  KeepError& operator=(const KeepError&) = delete;

 private:
  int errno_;
  uint32_t last_;
};

std::string Field(const char* text, size_t width) { return std::string(text, ::strnlen(text, width)); }

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// One line on standard error for each change of the shown text.
void Trace(const std::string& text) {
  if (SameText(text, g.traced)) return;
  g.traced = text;
  std::string prefix = g.name.empty() ? "SYSER: " : "SYSER " + g.name + ": ";
  std::fprintf(stderr, "%s%s\n", prefix.c_str(), text.empty() ? "cleared" : text.c_str());
  std::fflush(stderr);
}

// Writes text into a field of `width` bytes: at most `max` characters, the
// rest of the first `padded` bytes NUL.
void PutText(char* field, const std::string& text, size_t max, size_t padded) {
  size_t n = std::min(text.size(), max);
  std::memset(field, 0, padded);
  std::memcpy(field, text.data(), n);
}

// The older format is in use when the user data is count x 57 bytes long, or
// 4 + count x 57 with the count itself.
bool OldFormatInUse() {
  SharedBlock* block = Shm_ErrorBlock();
  if (block == nullptr) return false;
  const int64_t count = Shm_ErrorTableCount();
  const int64_t length = Shm_UserLength(block);
  return count > 0 && (length == count * ERROR_RECORD_OLD_SIZE || length == 4 + count * ERROR_RECORD_OLD_SIZE);
}

// Old records that lie wholly inside the user data (the count may claim more).
int32_t OldRecordCount() {
  const int64_t length = Shm_UserLength(Shm_ErrorBlock());
  if (length < 4) return 0;
  return static_cast<int32_t>(std::min<int64_t>(Shm_ErrorTableCount(), (length - 4) / ERROR_RECORD_OLD_SIZE));
}

uint8_t* OldRecord(int32_t i) { return Shm_ErrorRecordsOld() + static_cast<size_t>(i) * ERROR_RECORD_OLD_SIZE; }
uint8_t* NewRecord(int32_t i) { return Shm_ErrorRecords() + static_cast<size_t>(i) * ERROR_RECORD_SIZE; }

char* MessageField(uint8_t* record, bool old) {
  return reinterpret_cast<char*>(record + (old ? offsetof(SyserRecordOld, message) : offsetof(SyserRecord, message)));
}
std::string Message(uint8_t* record, bool old) {
  return Field(MessageField(record, old), old ? kOldMessageMax : sizeof(SyserRecord::message));
}

// The channel record j (0-based) of the bound module, copied; false when it
// does not lie inside the "_conf" block.
bool LoadRecord(SharedBlock* conf, int j, ChannelRecord* out) {
  if (static_cast<uint64_t>(j + 1) * CHANNEL_RECORD_SIZE > Shm_UserLength(conf)) return false;
  std::memcpy(out, reinterpret_cast<uint8_t*>(conf) + BLOCK_DATA_OFFSET + static_cast<size_t>(j) * CHANNEL_RECORD_SIZE,
              sizeof *out);
  return true;
}

// The channel's status word; false when it lies outside the values block.
bool LoadStatus(SharedBlock* values, int j, uint32_t* out) {
  if (sizeof(ModuleHeader) + 4 * static_cast<uint64_t>(j + 1) > Shm_UserLength(values)) return false;
  std::memcpy(out, reinterpret_cast<uint8_t*>(values) + MODULE_STATUS_OFFSET + 4 * static_cast<size_t>(j), 4);
  return true;
}

// The name the SYSER channel's description carries for this process.
std::string ChannelName(int kind, const std::string& name, bool old) {
  if (old) return name;
  if ((kind == SYSER_KIND_LOGGER || kind == SYSER_KIND_EXPORT) && Shm_OpenLoggers() == 0) {
    int p = Db_FindLogger(name.c_str());
    if (p >= 1 && p <= Shm_LoggerCount()) {
      const LoggerRecord* logger = &Shm_LoggerRecords()[p - 1];
      return kind == SYSER_KIND_LOGGER ? Chan_ShortName(logger, name.c_str()) : Chan_ExportName(logger, name.c_str());
    }
  }
  return name.substr(0, kChannelNameMax);
}

// Binds the first DO channel of the SYSER module whose description (for an
// export of more than 15 characters: tag and description) names this process.
// Only records inside the blocks are looked at. Returns the binding (channel 0
// when none) and, through *on, whether the channel is switched on.
Binding BindChannel(int kind, const std::string& name, bool old, bool* on, std::string* highText) {
  Binding b;
  *on = false;
  ProcessorRecord* p = Db_FindProcessor("SYSER");
  if (p == nullptr || p->moduleCode[0] == '\0') return b;
  b.code[0] = p->moduleCode[0];
  b.code[1] = p->moduleCode[1];
  b.values = Db_GetDataBlock(b.code);
  b.conf = Db_GetConfBlock(b.code);
  if (b.values == nullptr || b.conf == nullptr || Shm_UserLength(b.values) < sizeof(ModuleHeader)) return Binding{};
  ModuleHeader header;
  std::memcpy(&header, reinterpret_cast<uint8_t*>(b.values) + MODULE_HEADER_OFFSET, sizeof header);
  const std::string wanted = ChannelName(kind, name, old);
  const bool split = !old && kind == SYSER_KIND_EXPORT && wanted.size() > kExportTagSize;
  for (int j = 0; j < header.channelCount; ++j) {
    ChannelRecord rec;
    uint32_t status = 0;
    if (!LoadRecord(b.conf, j, &rec) || !LoadStatus(b.values, j, &status)) break;
    if (rec.Type != TYPE_DO) continue;
    const std::string description = Chan_GetDescription(&rec);
    bool match = split ? SameText(Chan_GetTag(&rec), wanted.substr(0, kExportTagSize)) &&
                             SameText(description, wanted.substr(kExportTagSize))
                       : SameText(description, wanted);
    if (!match) continue;
    b.channel = j + 1;
    *on = (status & 1u) != 0;
    *highText = Field(rec.digital.HighStateText, kStateTextSize);
    return b;
  }
  return Binding{};
}

// Registration in either format, under the table's lock.
void RegisterIn(bool old, int kind, const char* nameIn) {
  const std::string name = nameIn != nullptr ? nameIn : "";
  SharedBlock* table = Shm_ErrorBlock();
  Lock_Acquire(table);
  const std::string ownName = name.substr(0, old ? kOldNameMax : kNameMax);
  uint8_t* own = nullptr;
  uint8_t* free = nullptr;
  const int32_t n = old ? OldRecordCount() : Shm_ErrorCount();
  for (int32_t i = 0; i < n && own == nullptr; ++i) {
    uint8_t* r = old ? OldRecord(i) : NewRecord(i);
    const size_t width = old ? sizeof(SyserRecordOld::name) : sizeof(SyserRecord::name);
    const std::string stored = Field(reinterpret_cast<char*>(r + 1), width);
    if (r[0] == static_cast<uint8_t>(kind) && SameText(stored, ownName)) own = r;
    // The new format takes the first free record, the older one the last.
    else if (stored.empty() && (old || free == nullptr)) free = r;
  }
  if (own == nullptr) own = free;
  if (own == nullptr && old && g.old) own = g.record;  // the one registered earlier
  g.record = own;
  g.old = old;
  g.binding = Binding{};
  if (own != nullptr) {
    own[0] = static_cast<uint8_t>(kind);
    char* nameField = reinterpret_cast<char*>(own + 1);
    char* message = MessageField(own, old);
    if (old) {
      PutText(nameField, ownName, kOldNameMax, kOldNameMax);
      PutText(message, "", 0, kOldMessageMax);
    } else {
      PutText(nameField, ownName, kNameMax, sizeof(SyserRecord::name));
      PutText(message, "", 0, sizeof(SyserRecord::message));
    }
    bool on = false;
    std::string highText;
    g.binding = BindChannel(kind, name, old, &on, &highText);
    // The error was shown before the process started: the record shows it too.
    if (g.binding.channel != 0 && on) {
      PutText(message, highText, old ? kOldMessageMax : kStateTextSize, old ? kOldMessageMax : kStateTextSize + 1);
      g.traced = Message(own, old);
    }
  }
  Lock_Release(table);
  if (own == nullptr) std::fprintf(stderr, "SYSER %s: no free record in the error table\n", g.name.c_str());
}

// Empties the message and switches the channel off; nothing when already empty.
void ClearRecord() {
  if (g.record == nullptr || Message(g.record, g.old).empty()) return;
  SharedBlock* table = Shm_ErrorBlock();
  Lock_Acquire(table);
  PutText(MessageField(g.record, g.old), "", 0, g.old ? kOldMessageMax : sizeof(SyserRecord::message));
  Lock_Notify(table, 0);
  Lock_Release(table);
  if (g.binding.channel != 0) {
    const uint32_t state = 0;
    Db_WriteStates(g.binding.code, g.binding.channel, g.binding.channel, &state);
  }
}

// The channel's two texts show the error; the module's configuration time
// tells readers that its texts changed; then the channel is switched on.
void ShowOnChannel(const std::string& text) {
  const Binding& b = g.binding;
  const int j = b.channel - 1;
  ChannelRecord rec;
  Lock_Acquire(b.conf);
  if (LoadRecord(b.conf, j, &rec) && rec.Type == TYPE_DO) {
    uint8_t* at = reinterpret_cast<uint8_t*>(b.conf) + BLOCK_DATA_OFFSET + static_cast<size_t>(j) * CHANNEL_RECORD_SIZE;
    char field[kStateTextSize] = {};  // NUL-padded, not terminated at 32 characters
    std::memcpy(field, text.c_str(), ::strnlen(text.c_str(), sizeof field));
    std::memcpy(at + offsetof(ChannelRecord, digital) + offsetof(DigitalChannel, HighStateText), field, sizeof field);
    std::memcpy(at + offsetof(ChannelRecord, digital) + offsetof(DigitalChannel, AlarmText), field, sizeof field);
  }
  Lock_Notify(b.conf, 0);
  Lock_Release(b.conf);
  Lock_Acquire(b.values);
  Timestamp now;
  Time_Now(&now);
  std::memcpy(reinterpret_cast<uint8_t*>(b.values) + MODULE_HEADER_OFFSET + offsetof(ModuleHeader, configTime), &now,
              sizeof now);
  Lock_Release(b.values);
  const uint32_t state = 1;
  Db_WriteStates(b.code, b.channel, b.channel, &state);
}

// Shows a formatted text in the record of the given format.
void SetErrorV(bool old, const char* format, va_list ap) {
  char buf[kOldTextMax + 1] = {};
  std::vsnprintf(buf, (old ? kOldTextMax : kTextMax) + 1, format != nullptr ? format : "", ap);
  const std::string text = buf;
  Trace(text);
  if (g.record == nullptr || g.old != old) return;
  if (SameText(text, Message(g.record, old))) return;
  if (text.empty()) {
    ClearRecord();
    return;
  }
  SharedBlock* table = Shm_ErrorBlock();
  Lock_Acquire(table);
  char* message = MessageField(g.record, old);
  if (old) {
    PutText(message, text, kOldMessageMax, kOldMessageMax);
  } else {
    size_t n = std::min(text.size(), kMessageMax);
    std::memcpy(message, text.data(), n);
    message[n] = '\0';
  }
  Lock_Notify(table, 0);
  Lock_Release(table);
  if (g.binding.channel != 0) ShowOnChannel(text);
}

}  // namespace

// Finds or takes the process's record; the older format has its own twin.
void Syser_Register(int kind, const char* name) {
  KeepError keep;
  g.name = name != nullptr ? name : "";
  if (Shm_OpenErrors() != 0) {
    // The runtime gives 0 for a block that is missing or none of the database's.
    const int error = errno;
    std::fprintf(stderr, "SYSER %s: the error table qn_errors (%s) cannot be opened: %s\n", g.name.c_str(),
                 platform::SharedMapping::FilePath("qn_errors").c_str(),
                 error == 0 ? "no such block" : platform::DescribeError(static_cast<uint32_t>(error)).c_str());
    return;
  }
  if (OldFormatInUse()) {
    Syser_RegisterOld(kind, name);
    return;
  }
  RegisterIn(false, kind, name);
}

void Syser_RegisterOld(int kind, const char* name) {
  KeepError keep;
  g.name = name != nullptr ? name : "";
  if (Shm_OpenErrors() != 0 || !OldFormatInUse()) return;
  RegisterIn(true, kind, name);
}

void Syser_SetError(const char* format, ...) {
  KeepError keep;
  va_list ap;
  va_start(ap, format);
  SetErrorV(g.old, format, ap);
  va_end(ap);
}

void Syser_SetErrorOld(const char* format, ...) {
  KeepError keep;
  va_list ap;
  va_start(ap, format);
  SetErrorV(true, format, ap);
  va_end(ap);
}

void Syser_ClearError() {
  KeepError keep;
  Trace("");
  ClearRecord();
}

void Syser_ClearErrorOld() {
  KeepError keep;
  Trace("");
  if (g.old) ClearRecord();
}
