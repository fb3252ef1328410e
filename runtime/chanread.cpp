// Channel configuration reader: binary and XML channel files, the field
// rules of XML channels, and the reload of a module's "_conf" block.
#include "runtime/chanread.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "runtime/chandesc.h"
#include "runtime/chanrec.h"
#include "runtime/devcfg.h"
#include "runtime/eventlog.h"
#include "runtime/lock.h"
#include "runtime/module.h"
#include "runtime/plugin.h"
#include "runtime/shm.h"
#include "runtime/xml.h"
#include "runtime/xmlfields.h"

namespace {

// Reads a device's channels from its XML or binary file, checks them and refreshes a module's
// shared block when the file has changed. Chan_Read picks the form, fills private buffers through
// ReadXml or ReadBinary and copies them to the caller once everything has succeeded. On the XML
// path a failure is kept in the error state of the xml_ functions, which the steps test before
// going on and ReadXml turns into an event and an error number. Chan_ReloadIfChangedEx compares
// file times first, reads without the lock and takes it just for the copy.
constexpr size_t kMessageSize = EX_MESSAGE_SIZE;
// The binary file begins with this many bytes before the record of channel 0.
constexpr uint64_t kStampSize = 8;

// Lets a caller set the error number and return in one statement.
int Fail(uint32_t code) {
  platform::SetLastError(code);
  return -1;
}

// Only records the failure; the caller still has to return, break or test xml_GetError().
void XmlFail(const std::string& message) { xml_SetError(-1, message.c_str()); }

// Falls back to "." when the path cannot be had, for instance because it does not fit the buffer,
// so relative access still works.
std::string CurrentDir() {
  char cwd[4096];
  return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string(".");
}

// Parses each leaf of type found below ch into data; the failure text is
// prefix + "<leaf>" + gap + the type's message.
void ParseLeaves(XmlNode ch, const structs_type* type, void* data, std::string* present, const char* prefix,
                 const char* gap) {
  // A leaf without an element is no error here: data keeps its value and the name stays out of
  // present, where Chan_RequireField later misses it. present must start with a comma, so that
  // Enable and Tag give ",Enable,Tag,".
  for (const std::string& leaf : Fields_LeafNames(type, data)) {
    // Stops at a failure from an earlier step, so that its message is not replaced by a later one.
    if (xml_GetError() < 0) return;
    XmlNode el = xml_FindByName(ch, leaf.c_str());
    if (!el) continue;
    std::string text = xml_getText(el);
    char message[kMessageSize] = "";
    if (structs_set_text(type, leaf.c_str(), text.c_str(), data, message, sizeof message) != 0) {
      XmlFail(std::string(prefix) + "<" + leaf + ">" + gap + message);
      return;
    }
    *present += leaf + ",";
    // A used element is taken out, so a later pass over the same channel, such as the one for the
    // extra data, cannot pick it up again.
    xml_RemoveChild(ch, el);
  }
}

// The plug-in's exports a channel read uses.
struct ChannelExports {
  // These pointers may be NULL, as a plug-in need not export them all; test before calling.
  // extraSize and extraType are covered by wantExtra in ReadXml.
  Ex_Get_Channel_Hw_Type_fn* hwType;
  Ex_Decorate_Channel_Hw_fn* decorateHw;
  Ex_Get_Channel_Extra_Struct_fn* extraStruct;
  Ex_Get_Channel_Extra_Type_fn* extraType;
  Ex_Get_Channel_Extra_Size_fn* extraSize;
  Ex_Decorate_Channel_Extra_fn* decorateExtra;
  Ex_Validate_Chan_fn* validate;
  Ex_Validate_Chan_Extra_fn* validateExtra;
  // The pointers lead into the plug-in's library and hold while it stays loaded; Chan_Read keeps
  // its handle until ReadXml has returned.
  explicit ChannelExports(const PluginHandle& p)
      : hwType(Plugin_Find<Ex_Get_Channel_Hw_Type_fn>(p, "Ex_Get_Channel_Hw_Type")),
        decorateHw(Plugin_Find<Ex_Decorate_Channel_Hw_fn>(p, "Ex_Decorate_Channel_Hw")),
        extraStruct(Plugin_Find<Ex_Get_Channel_Extra_Struct_fn>(p, "Ex_Get_Channel_Extra_Struct")),
        extraType(Plugin_Find<Ex_Get_Channel_Extra_Type_fn>(p, "Ex_Get_Channel_Extra_Type")),
        extraSize(Plugin_Find<Ex_Get_Channel_Extra_Size_fn>(p, "Ex_Get_Channel_Extra_Size")),
        decorateExtra(Plugin_Find<Ex_Decorate_Channel_Extra_fn>(p, "Ex_Decorate_Channel_Extra")),
        validate(Plugin_Find<Ex_Validate_Chan_fn>(p, "Ex_Validate_Chan")),
        validateExtra(Plugin_Find<Ex_Validate_Chan_Extra_fn>(p, "Ex_Validate_Chan_Extra")) {}
};

// The extra data of all channels, one after the other.
struct ExtraCursor {
  // pos and left move together, so pos + left stays the end of the buffer.
  uint8_t* pos;
  int32_t left;
  // Moves on by what the plug-in says the channel takes; more than is left
  // is a failure.
  void Advance(const ChannelExports& ex, int kind, int channel, const ChannelRecord* rec) {
    // Needs ex.extraSize to be set. With 100 bytes left, a result of 40 leaves 60, and 100 leaves
    // 0, which is still fine; 101 or a negative number fails and the cursor stays where it is.
    int32_t n = ex.extraSize(kind, channel, rec, pos);
    if (n < 0 || n > left) {
      XmlFail("channel extra size out of range");
      return;
    }
    pos += n;
    left -= n;
  }
};

bool ReadXml(const char* dir, int kind, std::vector<ChannelRecord>* records, int first, int count, void* extra,
             int extraSize, const PluginHandle& plugin) {
  const ChannelExports ex(plugin);
  const bool wantExtra = extra != nullptr && extraSize > 0 && ex.extraSize && ex.extraType;
  xml_SetContextSection("");
  XmlDocumentPtr doc = xml_CreateDocument();
  std::string path = Fields_Join(dir, std::string(Db_KindName(kind)) + ".xml");
  xml_LoadFile(doc.get(), path.c_str());
  XmlNode root;
  if (xml_GetError() >= 0 && !(root = xml_GetRootElement(doc.get()))) XmlFail("Root Element <Channels> not found");
  // The channels by number, found as xml_FindByAttribute finds them, without
  // a walk over the file for each.
  const XmlChildIndex channels(root, "Channel", "id");
  ExtraCursor cursor{static_cast<uint8_t*>(extra), extraSize};
  for (int i = 0; i < count && xml_GetError() >= 0; i++) {
    const int n = first + i + 1;
    xml_SetContextSection("");
    ChannelRecord work{};
    std::string present = ",";
    const std::string id = std::to_string(n);
    XmlNode ch = xml_GetError() >= 0 ? channels.Find(n) : XmlNode();
    if (!ch) {
      if (xml_GetError() < 0) break;
      if (i == 0) {
        XmlFail("Channel id=" + id + " Not Found");
        break;
      }
      (*records)[i] = work;
      if (wantExtra) {
        if (ex.extraType(kind, n - 1, &(*records)[i]) != nullptr && ex.decorateExtra) {
          ExBuffer buf{cursor.left, cursor.pos, 0};
          ex.decorateExtra(kind, n - 1, &(*records)[i], &buf);
          if (buf.owned && buf.data != cursor.pos) std::free(buf.data);
        }
        cursor.Advance(ex, kind, n - 1, &(*records)[i]);
      }
      continue;
    }
    // The layout: a Type child decides, else the kind.
    int type = kind;
    bool digital = (kind & 1) != 0;
    if (XmlNode t = xml_FindByName(ch, "Type")) {
      std::string text = xml_getText(t);
      if (text == "AI" || text == "AO" || text == "CI") {
        type = text == "AI" ? 0 : text == "AO" ? 2 : 4;
        digital = false;
      } else {
        type = text == "DI" ? 1 : 3;
        digital = true;
      }
    }
    char section[64];
    std::snprintf(section, sizeof section, "%s Channel #%d", Db_KindName(type), n);
    xml_SetContextSection(section);
    const structs_type* hw = ex.hwType ? ex.hwType(kind, n - 1, &work) : nullptr;
    ChannelDescriptor desc(digital, hw);
    if (!desc.valid()) {
      XmlFail("hardware type larger than its field");
      break;
    }
    ParseLeaves(ch, desc.type(), &work, &present, " ", " ");
    if (xml_GetError() < 0) break;
    if (ex.decorateHw) {
      ExBuffer buf{static_cast<int32_t>(sizeof work), &work, 0};
      ex.decorateHw(kind, n - 1, &buf);
      if (buf.owned && buf.data != &work) std::free(buf.data);
    }
    Chan_Validate(present.c_str(), &work);
    if (ex.validate) {
      char message[kMessageSize] = "";
      if (ex.validate(present.c_str(), &work, message, sizeof message) == -1) {
        message[kMessageSize - 1] = '\0';
        XmlFail(message);
      }
    }
    (*records)[i] = work;
    if (xml_GetError() < 0) break;
    if (wantExtra) {
      void* target = ex.extraStruct ? ex.extraStruct(kind) : cursor.pos;
      const structs_type* extraType = ex.extraType(kind, n - 1, &(*records)[i]);
      if (extraType != nullptr && target != nullptr) {
        if (target == cursor.pos && extraType->size > static_cast<uint32_t>(cursor.left)) {
          XmlFail("channel extra type larger than the room left");
          break;
        }
        ParseLeaves(ch, extraType, target, &present, "", "  ");
        if (xml_GetError() >= 0 && ex.decorateExtra) {
          ExBuffer buf{cursor.left, cursor.pos, 0};
          ex.decorateExtra(kind, n - 1, &(*records)[i], &buf);
          if (buf.owned && buf.data != cursor.pos) std::free(buf.data);
        }
        if (xml_GetError() >= 0 && ex.validateExtra) {
          char message[kMessageSize] = "";
          ex.validateExtra(present.c_str(), &work, cursor.pos, cursor.left, message, sizeof message);
        }
      }
      if (xml_GetError() >= 0) cursor.Advance(ex, kind, n - 1, &(*records)[i]);
    }
    xml_RemoveChild(root, ch);
  }
  if (xml_GetError() < 0) {
    Event_Report(".", EVENTLOG_ERROR_TYPE, xml_GetErrorText());
    platform::SetLastError(platform::ERR_XML);
    return false;
  }
  return true;
}

bool ReadBinary(const char* dir, int kind, std::vector<ChannelRecord>* records, int first, int count, void* extra,
                int extraSize, const char* extraFile, std::vector<uint8_t>* extraOut) {
  // Without wanted records the channel file is not even opened, so extra data can be read alone.
  if (records != nullptr && count > 0) {
    platform::File file;
    if (!file.OpenRead(Fields_Join(dir, Db_KindName(kind)), true)) return false;
    // Channel 3 starts at 8 + 3 * CHANNEL_RECORD_SIZE. Widening before the product keeps a large
    // first from wrapping in 32 bits.
    const uint64_t offset = kStampSize + uint64_t{static_cast<uint32_t>(first)} * CHANNEL_RECORD_SIZE;
    std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(records->data()), records->size() * sizeof(ChannelRecord));
    if (!file.ReadAt(offset, bytes)) return false;  // 38 when the file holds fewer channels
  }
  if (extra != nullptr && extraSize > 0 && extraFile != nullptr && extraFile[0] != '\0') {
    std::string name = extraFile;
    // The name must stay within dir, so both kinds of separator and the two directory names are
    // refused.
    if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
      Fail(platform::ERR_INVALID_PARAMETER);
      return false;
    }
    // Zeroed at full size first: with extraSize 100 and a file of 60 bytes, bytes 60 to 99 reach
    // the caller as 0. A longer file is read up to extraSize.
    extraOut->assign(static_cast<size_t>(extraSize), 0);
    platform::File file;
    if (!file.OpenRead(Fields_Join(dir, name), true)) {
      return platform::GetLastError() == platform::ERR_FILE_NOT_FOUND;  // cleared, no failure
    }
    int64_t size = file.Size();
    if (size < 0) return false;
    size_t n = static_cast<size_t>(std::min<int64_t>(size, extraSize));
    if (n > 0 && !file.ReadAt(0, std::span(extraOut->data(), n))) return false;
  }
  return true;
}

// Brings a file time into the form of configTime. Parts below a millisecond are dropped, so
// 250999999 ns becomes 250 ms, and seconds are held within 0 and INT32_MAX.
Timestamp StampOf(int64_t seconds, int32_t nanoseconds) {
  Timestamp t{};
  t.seconds = seconds > INT32_MAX ? INT32_MAX : seconds < 0 ? 0 : static_cast<int32_t>(seconds);
  t.ms = static_cast<int16_t>(nanoseconds / 1000000);
  t.us = 0;
  return t;
}

int ReadChannels(const char* dir, int kind, ChannelRecord* records, int first, int count, void* extra, int extraSize,
                 const char* extraFile) {
  if (kind < KIND_AI || kind > KIND_CI || first < 0 || count < 0 || extraSize < 0 ||
      (count > 0 && records == nullptr)) {
    return Fail(platform::ERR_INVALID_PARAMETER);
  }
  const char* where = dir ? dir : ".";
  xml_SetContextFile(Fields_LastComponent(where).c_str());
  PluginHandle plugin = Plugin_Load(where);
  // Among the channel exports, two are looked up and never called.
  (void)Plugin_Find<Ex_Never_Called_fn>(plugin, "Ex_Get_Channel_Extra_FileName");
  (void)Plugin_Find<Ex_Never_Called_fn>(plugin, "Ex_Get_Channel_Extra_FileOffset");
  const bool xml = Plugin_Find<Ex_DoXml_fn>(plugin, "Ex_DoXml") != nullptr && Cfg_ReadXmlEnabled(where) == 1 &&
                   platform::PathExists(Fields_Join(where, std::string(Db_KindName(kind)) + ".xml"));
  // Everything is read into private buffers and handed over only whole.
  std::vector<ChannelRecord> got(static_cast<size_t>(count));
  std::vector<uint8_t> extraGot;
  bool ok;
  if (xml) {
    if (extra != nullptr && extraSize > 0) extraGot.assign(static_cast<size_t>(extraSize), 0);
    ok = ReadXml(where, kind, &got, first, count, extraGot.empty() ? nullptr : extraGot.data(), extraSize, plugin);
  } else {
    ok = ReadBinary(where, kind, records ? &got : nullptr, first, count, extra, extraSize, extraFile, &extraGot);
  }
  if (!ok) return -1;
  if (count > 0) std::memcpy(records, got.data(), got.size() * sizeof(ChannelRecord));
  if (!extraGot.empty()) std::memcpy(extra, extraGot.data(), extraGot.size());
  return 0;
}

}  // namespace

int Chan_Read(const char* dir, int kind, ChannelRecord* records, int first, int count, void* extra, int extraSize,
              const char* extraFile) {
  return Fields_NoThrow([&] { return ReadChannels(dir, kind, records, first, count, extra, extraSize, extraFile); });
}

int Chan_ReadCurrentDir(int kind, ChannelRecord* records, int first, int count) {
  return Fields_NoThrow(
      [&] { return Chan_Read(CurrentDir().c_str(), kind, records, first, count, nullptr, 0, nullptr); });
}

int Chan_RequireField(const char* presentList, const char* name) {
  return Fields_NoThrow([&] {
    std::string key = std::string(",") + (name ? name : "") + ",";
    if (presentList != nullptr && std::strstr(presentList, key.c_str()) != nullptr) return 0;
    XmlFail(std::string("<") + (name ? name : "") + "> Required");
    return -1;
  });
}

// Checks presence by the flags: a switched-off feature needs just its own switch element. The
// first failure ends the check and leaves its message in the XML error state.
int Chan_Validate(const char* presentList, const ChannelRecord* record) {
  auto req = [&](const char* name) { return Chan_RequireField(presentList, name) == 0; };
  const uint32_t f = record->flags;
  if (!req("Enable")) return -1;
  // Bit 0 is Enable in both layouts, so it can be tested before the layout is known. A disabled
  // channel needs nothing else.
  if ((f & 1u) == 0) return 0;
  if (!req("Tag") || !req("Description") || !req("Type") || !req("ErrorAlarmEnable")) return -1;
  // Here the record's own Type decides the layout, not the kind of the file.
  const bool digital = Chan_IsDigital(record->Type);
  const uint32_t errorAlarm = digital ? DigitalFlags::ErrorAlarmEnable : AnalogFlags::ErrorAlarmEnable;
  if ((f & errorAlarm) && (!req("ErrorAlarmDriveCommon") || !req("ErrorAlarmPriority") || !req("ErrorAlarmDelay"))) {
    return -1;
  }
  if (digital) {
    if (!req("EventEnable")) return -1;
    if ((f & DigitalFlags::EventEnable) && !req("EventState")) return -1;
    if (!req("LowStateText") || !req("HighStateText") || !req("AlarmEnable")) return -1;
    if ((f & DigitalFlags::AlarmEnable) && (!req("AlarmDriveCommon") || !req("AlarmState") || !req("AlarmPriority") ||
                                            !req("AlarmDelay") || !req("AlarmText"))) {
      return -1;
    }
    return 0;
  }
  const AnalogChannel& a = record->analog;
  if (!req("EventEnable")) return -1;
  if (f & AnalogFlags::EventEnable) {
    if (!req("LowEventLimit") || !req("HighEventLimit")) return -1;
    // Equal limits pass: 5 and 5 is accepted, 10 and 5 is not.
    if (a.LowEventLimit > a.HighEventLimit) {
      XmlFail("LowEventLimiit > HighEventLimit");
      return -1;
    }
  }
  if (!req("Units") || !req("MaximumUnits") || !req("MinimumUnits") || !req("ReferenceEnable") ||
      !req("SigChangeEnable")) {
    return -1;
  }
  if ((f & AnalogFlags::SigChangeEnable) && !req("SigChangeValue")) return -1;
  if (!req("ScalingEnable")) return -1;
  if ((f & AnalogFlags::ScalingEnable) && (!req("Gain") || !req("Offset"))) return -1;
  // Low and high alarms follow the same rules, so the flags and names of each side are kept as
  // data and one loop checks both.
  struct Side {
    uint32_t enable, warning, deadband;
    const char *enableName, *drive, *limit, *warningName, *warningLimit, *deadbandName, *deadbandValue, *priority,
        *delay, *text;
  } sides[2] = {
      {AnalogFlags::LowAlarmEnable, AnalogFlags::LowWarningEnable, AnalogFlags::LowAlarmDeadbandEnable,
       "LowAlarmEnable", "LowAlarmDriveCommon", "LowAlarmLimit", "LowWarningEnable", "LowWarningLimit",
       "LowAlarmDeadbandEnable", "LowAlarmDeadband", "LowAlarmPriority", "LowAlarmDelay", "LowAlarmText"},
      {AnalogFlags::HighAlarmEnable, AnalogFlags::HighWarningEnable, AnalogFlags::HighAlarmDeadbandEnable,
       "HighAlarmEnable", "HighAlarmDriveCommon", "HighAlarmLimit", "HighWarningEnable", "HighWarningLimit",
       "HighAlarmDeadbandEnable", "HighAlarmDeadband", "HighAlarmPriority", "HighAlarmDelay", "HighAlarmText"},
  };
  for (const Side& s : sides) {
    if (!req(s.enableName)) return -1;
    // Goes on to the other side, since a disabled low alarm says nothing about the high one.
    if ((f & s.enable) == 0) continue;
    if (!req(s.drive) || !req(s.limit) || !req(s.warningName)) return -1;
    if ((f & s.warning) && !req(s.warningLimit)) return -1;
    if (!req(s.deadbandName)) return -1;
    if ((f & s.deadband) && !req(s.deadbandValue)) return -1;
    if (!req(s.priority) || !req(s.delay) || !req(s.text)) return -1;
  }
  return 0;
}

namespace {

int ReloadIfChanged(int kind, ModuleHeader* module, void* extra, int extraSize, const char* extraFile) {
  if (module == nullptr || kind < KIND_AI || kind > KIND_CI) return Fail(platform::ERR_INVALID_PARAMETER);
  const std::string cwd = CurrentDir();
  const std::string name = Db_KindName(kind);
  std::string path = name + ".xml";
  if (!(Cfg_ReadXmlEnabled(".") == 1 && Plugin_DoesXml(cwd.c_str()) == 1 && platform::PathExists(path))) path = name;
  platform::File file;
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
  if (!file.OpenRead(path, true) || !file.WriteTime(&seconds, &nanoseconds)) return -1;
  file.Close();
  const Timestamp stamp = StampOf(seconds, nanoseconds);
  const bool wantExtra = extra != nullptr && extraSize > 0 && extraFile != nullptr && extraFile[0] != '\0';
  if (stamp.seconds == module->configTime.seconds && stamp.ms == module->configTime.ms && !wantExtra) return 0;

  const char code[3] = {module->moduleCode[0], module->moduleCode[1], '\0'};
  SharedBlock* conf = Db_GetConfBlock(code);
  if (conf == nullptr) return -1;
  const int count = module->channelCount;
  ChannelRecord* target = Db_GetChannelRecords(code);
  const uint64_t need = uint64_t{static_cast<uint32_t>(count)} * CHANNEL_RECORD_SIZE;
  if (target == nullptr || need > Shm_UserLength(conf)) return Fail(platform::ERR_BAD_SLOT);
  // Read whole first: a failed read leaves the block and configTime as they were.
  std::vector<ChannelRecord> records(static_cast<size_t>(count));
  if (Chan_Read(cwd.c_str(), kind, records.data(), 0, count, extra, extraSize, extraFile) != 0) return -1;
  if (Lock_Acquire(conf) != 0) return -1;
  std::memcpy(target, records.data(), need);
  module->configTime = stamp;
  Lock_Notify(conf, 0);
  Lock_Release(conf);
  return static_cast<int>(need);
}

}  // namespace

int Chan_ReloadIfChangedEx(int kind, ModuleHeader* module, void* extra, int extraSize, const char* extraFile) {
  return Fields_NoThrow([&] { return ReloadIfChanged(kind, module, extra, extraSize, extraFile); });
}

// Without extra data the file time alone decides whether anything is read.
int Chan_ReloadIfChanged(int kind, ModuleHeader* module) {
  return Chan_ReloadIfChangedEx(kind, module, nullptr, 0, nullptr);
}

namespace {

int ValidateWithConfig(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f, int32_t g) {
  const std::string cwd = CurrentDir();
  xml_SetContextFile(Fields_LastComponent(cwd.c_str()).c_str());
  std::string path = Plugin_LibraryPath(cwd.c_str());
  if (path.empty()) return 0;
  PluginHandle plugin = platform::DynamicLibrary::OpenAbsolute(path);
  auto* fn = Plugin_Find<Ex_ValidateChanWithConfig_fn>(plugin, "Ex_ValidateChanWithConfig");
  if (fn == nullptr) return 0;
  char message[kMessageSize] = "";
  if (fn(a, b, c, d, e, f, g, message, sizeof message) == -1) {
    message[kMessageSize - 1] = '\0';
    xml_SetError(-1, message);
    Event_Report(".", EVENTLOG_ERROR_TYPE, xml_GetErrorText());
    platform::SetLastError(platform::ERR_XML);
    return -1;
  }
  return 0;
}

}  // namespace

int Chan_ValidateWithConfig(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f, int32_t g) {
  return Fields_NoThrow([&] { return ValidateWithConfig(a, b, c, d, e, f, g); });
}
