// The stand-in's side of system-error reporting: pre-filled records of the
// error table "qn_errors" and what a device's record and SYSER channel show.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/chanrec.h"
#include "runtime/syser.h"
#include "tools/server_standin/standin.h"
#include "tools/server_standin/standin_blocks.h"

namespace {

// Writes records into the "qn_errors" block and turns stored records and the SYSER channel back
// into one-line text. Writing and reading both take their positions from RecordOffset and their
// layout from Old, so the two must change together. Lookups go by name, ignoring case, with the
// wanted name first cut to a fixed length. The channel lookup starts at the SYSER processor, takes
// its module code and uses that to find the channel records and status words, which share one
// index.
uint8_t* UserData(SharedBlock* block) { return reinterpret_cast<uint8_t*>(block) + BLOCK_DATA_OFFSET; }

// Stops at the first NUL or at width, whichever comes first, so a field filled to its last byte is
// not read past its end.
std::string Field(const char* text, size_t width) { return std::string(text, ::strnlen(text, width)); }

// The sizes are compared first because strncasecmp looks at a.size() characters only: "PUMP" would
// otherwise match "PUMP2".
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

bool Old(const standin::Description& d) { return d.errorFormat != standin::ErrorFormat::kNew; }

// Offset in the user data of record i of the format in use.
size_t RecordOffset(const standin::Description& d, int i) {
  // New-format records lie behind the whole array of old ones, so n shifts them even though no old
  // record is addressed. With 10 records, new record 2 starts at 4 + 10 * ERROR_RECORD_OLD_SIZE +
  // 2 * ERROR_RECORD_SIZE.
  const size_t n = static_cast<size_t>(d.errorRecords);
  if (Old(d)) return 4 + static_cast<size_t>(i) * ERROR_RECORD_OLD_SIZE;
  return 4 + n * ERROR_RECORD_OLD_SIZE + static_cast<size_t>(i) * ERROR_RECORD_SIZE;
}

// Quotes a text for the stand-in's output.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

bool Standin_PutErrorRecord(SharedBlock* errors, const standin::Description& d, const standin::ErrorRecordSpec& e) {
  if (errors == nullptr || e.index < 0 || e.index >= d.errorRecords) return false;
  const size_t size = Old(d) ? ERROR_RECORD_OLD_SIZE : ERROR_RECORD_SIZE;
  const size_t at = RecordOffset(d, e.index);
  if (at + size > Shm_UserLength(errors)) return false;
  uint8_t* r = UserData(errors) + at;
  // Clearing first removes the previous text and supplies the terminators: the copies below stop
  // one byte short of the widths that DescribeErrorRecord reads, 24 of 25 and 30 of 31 in the old
  // layout.
  std::memset(r, 0, size);
  r[0] = e.kind;
  if (Old(d)) {
    std::memcpy(r + offsetof(SyserRecordOld, name), e.name.data(), std::min<size_t>(e.name.size(), 24));
    std::memcpy(r + offsetof(SyserRecordOld, message), e.message.data(), std::min<size_t>(e.message.size(), 30));
  } else {
    std::memcpy(r + offsetof(SyserRecord, name), e.name.data(), std::min<size_t>(e.name.size(), 129));
    std::memcpy(r + offsetof(SyserRecord, message), e.message.data(), std::min<size_t>(e.message.size(), 254));
  }
  return true;
}

namespace standin {

std::string Database::DescribeErrorRecord(const std::string& name) const {
  SharedBlock* errors = Block("qn_errors");
  if (errors == nullptr) return "no error table";
  const bool old = Old(desc_);
  const size_t size = old ? ERROR_RECORD_OLD_SIZE : ERROR_RECORD_SIZE;
  for (int i = 0; i < desc_.errorRecords; ++i) {
    const size_t at = RecordOffset(desc_, i);
    // Offsets grow with i, so once a record does not fit, no later one can.
    if (at + size > Shm_UserLength(errors)) break;
    const uint8_t* r = UserData(errors) + at;
    const char* nameField = reinterpret_cast<const char*>(r + 1);
    const std::string stored = old ? Field(nameField, 25) : Field(nameField, 130);
    // The wanted name is cut as Standin_PutErrorRecord cuts it, so a 30-character name still finds
    // its old-format record by the first 24.
    if (!SameName(stored, name.substr(0, old ? 24 : 129))) continue;
    const std::string message = old ? Field(reinterpret_cast<const char*>(r + offsetof(SyserRecordOld, message)), 31)
                                    : Field(reinterpret_cast<const char*>(r + offsetof(SyserRecord, message)), 255);
    return "error record " + std::to_string(i) + " kind=" + std::to_string(r[0]) + " name=" + Quoted(stored) +
           " message=" + Quoted(message);
  }
  return "no error record";
}

std::string Database::DescribeSyserChannel(const std::string& name) const {
  ProcessorRecord* p = Processor("SYSER");
  if (p == nullptr || p->moduleCode[0] == '\0') return "no SYSER channel";
  const std::string code = Field(p->moduleCode, 2);
  ModuleHeader* h = Header(code);
  const uint8_t* conf = ChannelRecords(code);
  SharedBlock* confBlock = Block("qn_" + code + "_conf");
  if (h == nullptr || conf == nullptr) return "no SYSER channel";
  for (unsigned j = 0; j < h->channelCount; ++j) {
    // The header's count alone is not enough: record j must also end within the configuration
    // block.
    if ((j + 1) * static_cast<size_t>(CHANNEL_RECORD_SIZE) > Shm_UserLength(confBlock)) break;
    ChannelRecord rec;
    std::memcpy(&rec, conf + static_cast<size_t>(j) * CHANNEL_RECORD_SIZE, sizeof rec);
    if (rec.Type != TYPE_DO || !SameName(Chan_GetDescription(&rec), name.substr(0, 47))) continue;
    const uint32_t status = Status(code)[j];
    // Channels are reported from 1, so j = 0 of the module gives ":1"; the state is bit 0 of the
    // status word.
    return "SYSER channel " + code + ":" + std::to_string(j + 1) + " state=" + std::to_string(status & 1u) +
           " status=" + DescribeStatus(status) + " high=" + Quoted(Field(rec.digital.HighStateText, 32)) +
           " alarm=" + Quoted(Field(rec.digital.AlarmText, 32));
  }
  return "no SYSER channel";
}

}  // namespace standin
