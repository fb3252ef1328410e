// The stand-in's database: creates the tables and data modules the way the
// supervising server does and removes them again.
#include <cstdio>
#include <cstring>

#include "devconfig.h"
#include "platform/error.h"
#include "platform/settings.h"
#include "platform/shm.h"
#include "runtime/lock.h"
#include "tools/server_standin/standin.h"
#include "tools/server_standin/standin_blocks.h"

namespace standin {

namespace {

// Lays out the shared blocks of a described database and fills them, then gives typed access to
// them by name. Create makes the fixed tables first, then three blocks for each module, and after
// that writes records into them. Make notes the name of each block it made, and the destructor
// removes exactly those, so a Create that fails half-way cleans up through the same path. The
// accessors open a block by name on each call and return null when it cannot be opened.
// LoadAsScanner and SetDeviceConfig later write what a scanner would load.
uint8_t* UserData(SharedBlock* block) { return reinterpret_cast<uint8_t*>(block) + BLOCK_DATA_OFFSET; }

// Clears the whole field first, so no old bytes remain behind a shorter text. Text is cut to width
// - 1 bytes, which leaves a closing zero: a field of 9 bytes holds 8 characters. The width must be
// at least 1.
void PutText(char* field, size_t width, const std::string& text) {
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), std::min(text.size(), width - 1));
}

// A code takes two bytes without a closing zero. An empty code becomes two zero bytes.
void PutCode(char* field, const std::string& code) {
  field[0] = code.size() > 0 ? code[0] : '\0';
  field[1] = code.size() > 1 ? code[1] : '\0';
}

// Channel records the module's "_conf" block has room for.
int32_t ConfRecords(const ModuleSpec& m) { return m.confRecords < 0 ? m.channelCount : m.confRecords; }

void PutCount(SharedBlock* block, int32_t count) { std::memcpy(UserData(block), &count, sizeof count); }

}  // namespace

std::string LeftoverHint() {
  const std::vector<std::string> files = platform::SharedMapping::FilesUnderPrefix();
  const std::string prefix = platform::ShmPrefix();
  std::string text = "; a database under KANDOR_SHM_PREFIX=" + prefix +
                     " is in use, or a run that was killed left its objects:";
  // Lists at most eight names to keep the message short; the full number follows when there are
  // more.
  for (size_t i = 0; i < files.size() && i < 8; ++i) text += " " + files[i];
  if (files.size() > 8) text += " ... (" + std::to_string(files.size()) + " in all)";
  text += "; when no other run uses that prefix, remove them with rm -f '/dev/shm/" + prefix +
          "'*, or set KANDOR_SHM_PREFIX to another prefix";
  return text;
}

// Makes one block; an object of that name that exists already is refused, so
// that a stand-in never takes over another database.
bool Database::Make(const std::string& name, int32_t userLength, std::string& error) {
  if (Shm_Open(name.c_str()) != nullptr) {
    error = "block " + name + " exists already (" + platform::SharedMapping::FilePath(name) + ")" + LeftoverHint();
    return false;
  }
  SharedBlock* block = Standin_CreateBlock(name, userLength);
  if (block == nullptr) {
    error = "cannot create block " + name + " (" + platform::SharedMapping::FilePath(name) +
            "): " + platform::DescribeError(static_cast<uint32_t>(errno));
    if (errno == static_cast<int>(platform::ERR_ALREADY_EXISTS)) error += LeftoverHint();
    return false;
  }
  // Noted after the block was made, so a block that was refused because it belongs to another
  // database is not removed by the destructor.
  made_.push_back(name);
  return true;
}

// Returns null with the reason in error. Each early return destroys db, which removes the blocks
// made so far.
std::unique_ptr<Database> Database::Create(const Description& d, std::string& error) {
  std::unique_ptr<Database> db(new Database());
  db->desc_ = d;
  const int32_t errorLength = ErrorTableLength(d);
  if (!db->Make("qn_device", DeviceTableLength(d), error) ||
      !db->Make("qn_datproc", static_cast<int32_t>(4 + d.processors.size() * sizeof(ProcessorRecord)), error) ||
      !db->Make("qn_loggers", static_cast<int32_t>(4 + d.loggers.size() * sizeof(LoggerRecord)), error) ||
      !db->Make("qn_errors", errorLength, error))
    return nullptr;
  for (const auto& m : d.modules) {
    if (!db->Make("qn_" + m.code, ValuesBlockLength(m), error) ||
        !db->Make("qn_" + m.code + "_conf", ConfRecords(m) * CHANNEL_RECORD_SIZE, error) ||
        !db->Make("qn_" + m.code + "_event", EventBlockLength(m, d.loggers.size()), error))
      return nullptr;
    if (m.subscribe) {
      SharedBlock* events = db->Block("qn_" + m.code + "_event");
      // Sets each bit of the event block, which has one row more than there are loggers.
      std::memset(UserData(events), 0xFF, Shm_UserLength(events));
    }
    ModuleHeader* h = db->Header(m.code);
    PutCode(h->moduleCode, m.code);
    // Each channel has 8 bytes behind the header: a 4-byte status word and a 4-byte float. Status
    // and Values rely on this layout.
    h->valueBytes = 8;
    h->channelCount = m.channelCount;
  }

  SharedBlock* devices = db->Block("qn_device");
  PutCount(devices, static_cast<int32_t>(d.devices.size()));
  auto* records = reinterpret_cast<DeviceRecord*>(UserData(devices) + 4);
  // The diagnostics codes lie behind the last record, two bytes for each device in the order of
  // the records.
  auto* diag = reinterpret_cast<char*>(records + d.devices.size());
  for (size_t i = 0; i < d.devices.size(); ++i) {
    const DeviceSpec& s = d.devices[i];
    DeviceRecord& r = records[i];
    PutText(r.typeName, sizeof r.typeName, s.typeName);
    PutText(r.printName, sizeof r.printName, s.printName);
    r.number = s.number;
    PutText(r.dirName, sizeof r.dirName, s.dirName);
    for (int k = 0; k < 5; ++k) PutCode(r.moduleCodes[k], s.moduleCodes[k]);
    r.ownerPid = s.ownerPid;
    // Written just when the table was sized with room for the codes. Two devices need 4 + 2 * 790
    // = 1584 bytes with codes and 1580 without, and in the second case this write would go past
    // the user data.
    if (DeviceTableLength(d) >= static_cast<int32_t>(4 + 790 * d.devices.size())) PutCode(diag + 2 * i, s.diagCode);
  }

  SharedBlock* processors = db->Block("qn_datproc");
  PutCount(processors, static_cast<int32_t>(d.processors.size()));
  auto* procs = reinterpret_cast<ProcessorRecord*>(UserData(processors) + 4);
  for (size_t i = 0; i < d.processors.size(); ++i) {
    const ProcessorSpec& s = d.processors[i];
    PutText(procs[i].name, sizeof procs[i].name, s.name);
    PutText(procs[i].printName, sizeof procs[i].printName, s.printName);
    PutCode(procs[i].moduleCode, s.moduleCode);
    procs[i].evalMode = static_cast<int8_t>(s.evalMode);
    procs[i].enabled = s.enabled ? 1 : 0;
    procs[i].extFlag = s.extFlag ? 1 : 0;
    procs[i].ownerPid = s.ownerPid;
  }

  SharedBlock* loggers = db->Block("qn_loggers");
  PutCount(loggers, static_cast<int32_t>(d.loggers.size()));
  auto* logs = reinterpret_cast<LoggerRecord*>(UserData(loggers) + 4);
  for (size_t i = 0; i < d.loggers.size(); ++i) {
    PutText(logs[i].loggerType, sizeof logs[i].loggerType, d.loggers[i].loggerType);
    PutText(logs[i].name, sizeof logs[i].name, d.loggers[i].name);
    logs[i].active = d.loggers[i].active ? 1 : 0;
    logs[i].pid = d.loggers[i].pid;
  }

  PutCount(db->Block("qn_errors"), d.errorRecords);
  for (const auto& e : d.errorPresets) {
    if (!Standin_PutErrorRecord(db->Block("qn_errors"), d, e)) {
      error = "error record " + std::to_string(e.index) + " does not lie inside the table";
      return nullptr;
    }
  }
  // The modules of devices get their records from the channel files, which
  // their scanner loads; the others (processors' modules) are filled here.
  for (const auto& c : d.channels) {
    // For a device's module the index is checked but the record is not written yet; LoadAsScanner
    // can do that later.
    if (IsDeviceModule(d, c.moduleCode)) {
      if (c.index >= db->Header(c.moduleCode)->channelCount) {
        error = "channel " + c.moduleCode + ":" + std::to_string(c.index) + " does not fit its module";
        return nullptr;
      }
    } else if (!db->WriteChannelRecords(c.moduleCode, c.index, c.record)) {
      error = "channel " + c.moduleCode + ":" + std::to_string(c.index) + " does not fit its module";
      return nullptr;
    }
    // The preset goes straight into the channel's status word, after the index was checked against
    // the module on both paths above.
    if (c.preset) db->Status(c.moduleCode)[c.index] = c.presetStatus;
  }
  return db;
}

Database::~Database() {
  // Removes the blocks in the reverse order of their making.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) Standin_RemoveBlock(*it);
}

SharedBlock* Database::Block(const std::string& name) const { return Shm_Open(name.c_str()); }

DeviceRecord* Database::Device(uint16_t number) const {
  SharedBlock* b = Block("qn_device");
  if (b == nullptr) return nullptr;
  auto* records = reinterpret_cast<DeviceRecord*>(UserData(b) + 4);
  // The number of records comes from the description that the table was made from, not from the
  // count in the block.
  for (size_t i = 0; i < desc_.devices.size(); ++i)
    if (records[i].number == number) return &records[i];
  return nullptr;
}

ProcessorRecord* Database::Processor(const std::string& name) const {
  SharedBlock* b = Block("qn_datproc");
  if (b == nullptr) return nullptr;
  auto* records = reinterpret_cast<ProcessorRecord*>(UserData(b) + 4);
  // strnlen stops at the field's end, so a name that fills the field without a closing zero is
  // still read within it.
  for (size_t i = 0; i < desc_.processors.size(); ++i)
    if (name == std::string(records[i].name, strnlen(records[i].name, sizeof records[i].name))) return &records[i];
  return nullptr;
}

ModuleHeader* Database::Header(const std::string& code) const {
  SharedBlock* b = Block("qn_" + code);
  return b ? reinterpret_cast<ModuleHeader*>(UserData(b)) : nullptr;
}

uint32_t* Database::Status(const std::string& code) const {
  SharedBlock* b = Block("qn_" + code);
  return b ? reinterpret_cast<uint32_t*>(UserData(b) + sizeof(ModuleHeader)) : nullptr;
}

float* Database::Values(const std::string& code) const {
  ModuleHeader* h = Header(code);
  if (h == nullptr) return nullptr;
  // The values follow the status words of all channels: with 10 channels they start 40 bytes after
  // the first status word.
  return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(Status(code)) + 4 * static_cast<size_t>(h->channelCount));
}

uint8_t* Database::ChannelRecords(const std::string& code) const {
  SharedBlock* b = Block("qn_" + code + "_conf");
  return b ? UserData(b) : nullptr;
}

// Copies whole channel records into the "_conf" block, starting at channel first, counted from 0.
// Negative positions and byte counts that are not a multiple of the record size are refused before
// anything is written.
bool Database::WriteChannelRecords(const std::string& code, int first, std::span<const uint8_t> records) {
  ModuleHeader* h = Header(code);
  uint8_t* conf = ChannelRecords(code);
  if (h == nullptr || conf == nullptr || first < 0 || records.size() % CHANNEL_RECORD_SIZE != 0) return false;
  size_t end = static_cast<size_t>(first) * CHANNEL_RECORD_SIZE + records.size();
  if (end > static_cast<size_t>(h->channelCount) * CHANNEL_RECORD_SIZE) return false;
  // The second limit is needed because a module line can give the "_conf" block fewer records than
  // the module has channels.
  if (end > Shm_UserLength(Block("qn_" + code + "_conf"))) return false;
  SharedBlock* block = Block("qn_" + code + "_conf");
  bool locked = Lock_Acquire(block) == 0;
  std::memcpy(conf + static_cast<size_t>(first) * CHANNEL_RECORD_SIZE, records.data(), records.size());
  // The lock is released just when it was taken above.
  if (locked) Lock_Release(block);
  return true;
}

// Names the set bits, joined by '|', in the order of the table. Bits without a name there follow
// as one hexadecimal number, and a status of 0 gives "-".
std::string DescribeStatus(uint32_t status) {
  static const struct {
    uint32_t bit;
    const char* name;
  } names[] = {{STATUS_ANALOG, "ANALOG"},        {STATUS_BAD, "BAD"},
               {STATUS_CHANGED, "CHANGED"},      {STATUS_ALARM, "ALARM"},
               {STATUS_ALARM_HIGH, "ALARM_HIGH"}, {STATUS_ALARM_DUE, "ALARM_DUE"},
               {STATUS_ALARM_LATCH, "LATCH"},    {STATUS_WARNING, "WARNING"},
               {STATUS_WARNING_HIGH, "WARNING_HIGH"}, {STATUS_EVENT, "EVENT"},
               {STATUS_EVENT_HIGH, "EVENT_HIGH"}};
  std::string out;
  uint32_t rest = status;
  for (const auto& n : names) {
    if ((status & n.bit) == 0) continue;
    if (!out.empty()) out += '|';
    out += n.name;
    rest &= ~n.bit;
  }
  if (rest != 0) {
    char other[16];
    std::snprintf(other, sizeof other, "0x%x", rest);
    out += (out.empty() ? "" : "|") + std::string(other);
  }
  return out.empty() ? "-" : out;
}

void Database::LoadAsScanner() {
  for (const auto& c : desc_.channels)
    if (IsDeviceModule(desc_, c.moduleCode)) WriteChannelRecords(c.moduleCode, c.index, c.record);
  for (const auto& dev : desc_.devices) SetDeviceConfig(dev.number, 0, DeviceConfigBytes(dev));
}

bool Database::SetDeviceConfig(uint16_t number, size_t offset, std::span<const uint8_t> bytes) {
  DeviceRecord* r = Device(number);
  // The offset is tested first, so the subtraction cannot wrap below zero. An offset equal to the
  // size passes with an empty span.
  if (r == nullptr || offset > sizeof r->config || bytes.size() > sizeof r->config - offset) return false;
  std::memcpy(r->config + offset, bytes.data(), bytes.size());
  return true;
}

}  // namespace standin
