// Device configuration writers.
#include "runtime/cfgwrite.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "runtime/devcfg.h"
#include "runtime/history.h"
#include "runtime/plugin.h"
#include "runtime/xml.h"
#include "runtime/xmlfields.h"
#include "runtime/xsd.h"
#include "support/structs/structs.h"

namespace {

// Start offset of the extra block in its file when the plug-in exports no function for it: the
// block then goes in from byte 0.
constexpr int kNoExtraOffset = 0;

// Sets the error number and returns -1 in one expression, so that a failing check can be left with
// a single return statement.
int Fail(uint32_t code) {
  platform::SetLastError(code);
  return -1;
}

// The exports a device write uses.
struct DeviceExports {
  // Each pointer is null when the plug-in lacks that export, so it has to be tested before the
  // call. Without type or extraType a block has no known layout: it can still go into the binary
  // files, but contributes no XML elements, schema fields or history lines.
  Ex_Get_Config_Type_fn* type;
  Ex_Undecorate_Config_fn* undecorate;
  Ex_Get_Config_Extra_FileOffset_fn* extraOffset;
  Ex_Get_Config_Extra_Type_fn* extraType;
  Ex_Undecorate_Config_Extra_fn* undecorateExtra;
  // Only the presence of "Ex_DoXml" counts here. Without it WriteDeviceConfig stays with the
  // binary files, whatever the XML mode says.
  bool doXml;
  explicit DeviceExports(const PluginHandle& p)
      : type(Plugin_Find<Ex_Get_Config_Type_fn>(p, "Ex_Get_Config_Type")),
        undecorate(Plugin_Find<Ex_Undecorate_Config_fn>(p, "Ex_Undecorate_Config")),
        extraOffset(Plugin_Find<Ex_Get_Config_Extra_FileOffset_fn>(p, "Ex_Get_Config_Extra_FileOffset")),
        extraType(Plugin_Find<Ex_Get_Config_Extra_Type_fn>(p, "Ex_Get_Config_Extra_Type")),
        undecorateExtra(Plugin_Find<Ex_Undecorate_Config_Extra_fn>(p, "Ex_Undecorate_Config_Extra")),
        doXml(Plugin_Find<Ex_DoXml_fn>(p, "Ex_DoXml") != nullptr) {}
};

// A block as the plug-in hands it back for writing.
std::vector<uint8_t> Undecorated(std::vector<uint8_t> block, Ex_Undecorate_Config_fn* undecorate) {
  if (undecorate == nullptr) return block;
  // buf points into the vector's own storage, which stays in place when the vector is moved in the
  // return. The result can differ in size from the input, so callers go by the size of the
  // returned vector and not by the size they passed in. Taking block by value keeps the plug-in
  // away from the caller's bytes.
  ExBuffer buf{static_cast<int32_t>(block.size()), block.data(), 0};
  undecorate(&buf);
  return Fields_TakeBuffer(&buf, std::move(block));
}

// Same scheme as Undecorated, but the plug-in also sees the configuration block the extra data
// belongs to. That block is passed as stored, not undecorated.
std::vector<uint8_t> UndecoratedExtra(std::vector<uint8_t> extra, const void* config, int size,
                                      Ex_Undecorate_Config_Extra_fn* undecorate) {
  if (undecorate == nullptr) return extra;
  ExBuffer buf{static_cast<int32_t>(extra.size()), extra.data(), 0};
  undecorate(config, size, &buf);
  return Fields_TakeBuffer(&buf, std::move(extra));
}

const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }

// What the stored configuration held before the write.
struct OldConfig {
  // WriteDeviceConfig sizes both vectors to the lengths of the new data, which is what lets
  // RecordChanges compare them with memcmp. extra stays empty unless an extra file is being
  // written.
  std::vector<uint8_t> block, extra;
  uint8_t autoEnable = 0, saveOutputs = 0, saveByTag = 0;
  int32_t saveRate = 0;
};

const char* OnOff(uint8_t v) { return v != 0 ? "ON" : "OFF"; }

void RecordSetting(const char* user, const char* name, int32_t before, int32_t now, bool onOff) {
  if (before == now) return;
  // 16 bytes hold any 32-bit number: the longest, -2147483648, takes 11 characters and the
  // terminator.
  char a[16], b[16];
  std::snprintf(a, sizeof a, "%d", before);
  std::snprintf(b, sizeof b, "%d", now);
  Hist_Write(user, 0, name, onOff ? OnOff(static_cast<uint8_t>(before)) : a, onOff ? OnOff(static_cast<uint8_t>(now)) : b);
}

// Compares old and new values part by part and records only what differs. config must be null when
// no block was written, and extraRead may be true only when old.extra holds extraSize bytes. It
// returns nothing: when the history cannot be opened, the configuration write still counts as
// done.
void RecordChanges(const char* user, const OldConfig& old, const DeviceExports& ex,
                   const void* config, int size, const void* extra, int extraSize, bool extraRead,
                   const uint8_t* autoEnable, const uint8_t* saveOutputs, const uint8_t* saveByTag,
                   const int32_t* saveRate) {
  if (Hist_Open(0) == 0) return;
  if (autoEnable) RecordSetting(user, "AutoEnable", old.autoEnable, *autoEnable, true);
  if (saveOutputs) {
    RecordSetting(user, "SaveOutputs", old.saveOutputs, *saveOutputs, true);
    RecordSetting(user, "SaveByTag", old.saveByTag, *saveByTag, true);
    RecordSetting(user, "SaveRate", old.saveRate, *saveRate, false);
  }
  const structs_type* type = nullptr;
  // The raw bytes are compared first, so an unchanged block costs no plug-in call. The layout is
  // chosen from the new block and then applied to both versions.
  if (config != nullptr && size > 0 && std::memcmp(old.block.data(), config, static_cast<size_t>(size)) != 0 &&
      ex.type != nullptr && (type = ex.type(config, size)) != nullptr) {
    std::vector<uint8_t> before = Undecorated(old.block, ex.undecorate);
    std::vector<uint8_t> now = Undecorated(std::vector<uint8_t>(Bytes(config), Bytes(config) + size), ex.undecorate);
    // Undecorating may give the two versions different lengths. The shorter one limits the
    // comparison: with 120 old and 100 new bytes, only the first 100 are read from either.
    Hist_WriteLeafChanges(user, 0, type, now.data(), before.data(), std::min(before.size(), now.size()));
  }
  if (extraRead && std::memcmp(old.extra.data(), extra, static_cast<size_t>(extraSize)) != 0 &&
      ex.extraType != nullptr && (type = ex.extraType(config, size, extra, extraSize)) != nullptr) {
    std::vector<uint8_t> now = UndecoratedExtra(std::vector<uint8_t>(Bytes(extra), Bytes(extra) + extraSize), config,
                                                size, ex.undecorateExtra);
    // The old extra data is undecorated against the old block, the one it was stored with. With a
    // size of 0 there is no old block, and config is passed instead.
    const void* oldConfig = old.block.empty() ? config : old.block.data();
    std::vector<uint8_t> before = UndecoratedExtra(old.extra, oldConfig, size, ex.undecorateExtra);
    Hist_WriteLeafChanges(user, 0, type, now.data(), before.data(), std::min(before.size(), now.size()));
  }
  Hist_Close();
}

// Hands all changes to one file over in a single call. With nothing left to write it reports
// success and does not touch the file.
bool Patch(const std::string& path, std::initializer_list<platform::FilePatch> patches) {
  std::vector<platform::FilePatch> list;
  for (const platform::FilePatch& p : patches) {
    // An empty span stands for a part the caller left out. For a block without AutoEnable only the
    // patch at offset 1 remains, so byte 0 is not among the bytes to write.
    if (!p.bytes.empty()) list.push_back(p);
  }
  return list.empty() || platform::PatchFile(path, list);
}

// Builds "config.xml" in memory (elements it does not name kept), every text
// checked, so that nothing is written when a field cannot be; false after the
// failure report.
bool BuildConfigXml(const char* dir, const void* config, int size, const void* extra, int extraSize,
                    const uint8_t* autoEnable, const uint8_t* saveOutputs, const uint8_t* saveByTag,
                    const int32_t* saveRate, Fields_Document* out) {
  const bool haveConfig = config != nullptr && size > 0;
  PluginHandle plugin = Plugin_Load(dir);
  const DeviceExports ex(plugin);
  out->path = Fields_Join(dir, "config.xml");
  out->doc = xml_CreateDocument();
  XmlDocument* doc = out->doc.get();
  xml_SetContextFile(Fields_LastComponent(dir).c_str());
  xml_SetContextSection("Dev/Proc Config");
  XmlNode& root = out->root;
  // A result of 1 leads to a new document with an empty "Configs" root. The error has to be
  // cleared first, because the checks further down would take it for a failure of this build.
  if (xml_LoadFile(doc, out->path.c_str()) == 1) {
    xml_ClearError();
    root = Fields_NewDataDocument(doc, "Configs", dir, nullptr);
  } else {
    root = xml_GetRootElement(doc);
    // An error already set by the load is kept, as it tells more than the missing root. The
    // function does not return here: the negative error makes it skip the plug-in's blocks and
    // fail at the final check.
    if (!root && xml_GetError() >= 0) xml_SetError(-1, "Root Element <Configs> not found");
  }
  // An existing section is reused, which is how elements this write does not name survive.
  XmlNode section = xml_FindByName(root, "Config");
  if (!section) section = xml_CreateChildElement(doc, "Config", root);

  // One map serves all the calls below, so a name that occurs in both the block and the extra data
  // counts on from the first instead of starting again.
  std::map<std::string, int> counts;  // elements of each name written so far
  if (autoEnable || saveOutputs) {
    ConfigSettings& s = g_configSettings;
    // The settings object is global, so values from an earlier call are wiped before the given
    // ones are filled in.
    s = {};
    if (autoEnable) s.AutoEnable = static_cast<int8_t>(*autoEnable);
    if (saveOutputs) {
      // saveByTag and saveRate are used without a test of their own: both callers have already
      // refused a saveOutputs that comes without them.
      s.SaveOutputs = static_cast<int8_t>(*saveOutputs);
      s.SaveByTag = static_cast<int8_t>(*saveByTag);
      s.SaveRate = static_cast<uint32_t>(*saveRate);
    }
    // AutoEnable is the first leaf, the save settings the others.
    if (autoEnable) Fields_WriteLeaves(doc, section, &ConfigSettingsType, &s, sizeof s, true, &counts, 0, 1);
    // Starts at leaf 1, past AutoEnable; the final 0 sets no limit, so the rest of the leaves
    // follow. Two separate calls let either group be written while the other keeps its stored
    // elements.
    if (saveOutputs) Fields_WriteLeaves(doc, section, &ConfigSettingsType, &s, sizeof s, true, &counts, 1, 0);
  }
  if (haveConfig && ex.type != nullptr && xml_GetError() >= 0) {
    if (const structs_type* type = ex.type(config, size)) {
      // The type is asked for with the block as passed in; only the copy made here is undecorated,
      // and its values become the element texts.
      std::vector<uint8_t> data =
          Undecorated(std::vector<uint8_t>(Bytes(config), Bytes(config) + size), ex.undecorate);
      Fields_WriteLeaves(doc, section, type, data.data(), data.size(), true, &counts);
    }
  }
  // Extra data goes into the XML even when no extra file name was given. The name matters only for
  // the binary file and the history.
  if (extra != nullptr && extraSize > 0 && ex.extraType != nullptr && xml_GetError() >= 0) {
    if (const structs_type* type = ex.extraType(config, size, extra, extraSize)) {
      std::vector<uint8_t> data = UndecoratedExtra(std::vector<uint8_t>(Bytes(extra), Bytes(extra) + extraSize),
                                                   config, size, ex.undecorateExtra);
      Fields_WriteLeaves(doc, section, type, data.data(), data.size(), true, &counts);
    }
  }
  Fields_Indent(out);
  // One test covers the load, the root and every element written above.
  if (xml_GetError() >= 0) return true;
  Fields_ReportXmlFailure();
  return false;
}

// Saves the document built, then the device schema when config is given (its
// result does not change the write's).
int SaveConfigXml(Fields_Document* built, const char* user, const char* dir, const void* config, int size,
                  const void* extra, int extraSize) {
  if (Fields_Save(built) != 0) return -1;
  // The document is released before the schema writer creates its own, so built cannot be saved
  // again after this.
  built->doc.reset();
  // A write of the common settings alone leaves the schema as it is.
  if (config != nullptr && size > 0) Cfg_WriteConfigSchema(user, dir, config, size, extra, extraSize);
  return 0;
}

}  // namespace

// The name is joined to the device directory, so it must not lead out of it. Both kinds of slash
// are refused: "extra.bin" and "a..b" pass, "sub/x" and ".." do not.
bool Cfg_IsPlainFileName(const char* name) {
  if (name == nullptr) return false;
  std::string n = name;
  return !n.empty() && n != "." && n != ".." && n.find_first_of("/\\") == std::string::npos;
}

namespace {

int WriteDeviceConfig(const char* user, const char* dir, const void* config, int size, const void* extra, int extraSize,
                      const char* extraFileName, const uint8_t* autoEnable, const uint8_t* saveOutputs,
                      const uint8_t* saveByTag, const int32_t* saveRate) {
  if (dir == nullptr || (saveOutputs != nullptr && (saveByTag == nullptr || saveRate == nullptr))) {
    return Fail(platform::ERR_INVALID_PARAMETER);
  }
  // Must come before the sizes are cast to size_t, where -1 would turn into a huge length.
  if (size < 0 || extraSize < 0) return Fail(EINVAL);
  const bool haveConfig = config != nullptr && size > 0;
  const bool haveExtra = extra != nullptr && extraSize > 0;
  const bool haveExtraFile = haveExtra && extraFileName != nullptr && extraFileName[0] != '\0';
  if (haveExtraFile && !Cfg_IsPlainFileName(extraFileName)) return Fail(platform::ERR_INVALID_PARAMETER);

  PluginHandle plugin = Plugin_Load(dir);
  const DeviceExports ex(plugin);
  const int mode = Cfg_WriteXmlMode(dir);
  // True when the call returns 0. Such a directory gets the binary files only, whatever the mode.
  const bool root = Cfg_IsOutsideCurrentConfig(dir) == 0;
  // For a plug-in with XML support outside the root case, mode 0 writes binary, 1 both and 2 XML
  // only. In all other cases binary is written, so at least one form is always stored.
  const bool writeBinary = !(ex.doXml && !root && mode == 2);
  const bool writeXml = ex.doXml && !root && (mode == 1 || mode == 2);

  // The stored configuration, for the history. Only a stored file that does
  // not parse (one the reader or the merge would load) stops the write; one
  // that cannot be read otherwise (missing, or lacking a field) just gives no
  // old values.
  OldConfig old;
  bool haveOld = false;
  if (Hist_IsEnabled(dir) != 0) {
    const bool loaded = ex.doXml && !root && (writeXml || Cfg_ReadXmlEnabled(dir) == 1);
    if (loaded && !Fields_StoredXmlParses(Fields_Join(dir, "config.xml"))) return -1;
    old.block.assign(static_cast<size_t>(size), 0);
    if (haveExtraFile) old.extra.assign(static_cast<size_t>(extraSize), 0);
    // Has to run before any file is changed. Only the parts about to be written are asked for, and
    // a result other than 0 means that no history is recorded.
    haveOld = Cfg_ReadDeviceConfigFull(dir, haveConfig ? old.block.data() : nullptr, size,
                                       haveExtraFile ? old.extra.data() : nullptr, extraSize, extraFileName,
                                       autoEnable ? &old.autoEnable : nullptr, saveOutputs ? &old.saveOutputs : nullptr,
                                       saveOutputs ? &old.saveByTag : nullptr,
                                       saveOutputs ? &old.saveRate : nullptr) == 0;
  }

  // The XML file is built first: a field it cannot carry stops the write
  // before any file is touched.
  Fields_Document built;
  if (writeXml && !BuildConfigXml(dir, config, size, extra, extraSize, autoEnable, saveOutputs, saveByTag, saveRate,
                                  &built)) {
    return -1;
  }

  if (writeBinary) {
    const uint8_t* noBytes = nullptr;
    std::span<const uint8_t> autoBytes(autoEnable ? autoEnable : noBytes, autoEnable ? 1 : 0);
    std::span<const uint8_t> block(haveConfig ? Bytes(config) : noBytes, haveConfig ? static_cast<size_t>(size) : 0);
    // AutoEnable is byte 0 and the block follows: 100 bytes of block fill bytes 1 to 100.
    if (!Patch(Fields_Join(dir, "config"), {{0, autoBytes}, {1, block}})) return -1;
    if (saveOutputs) {
      // Byte 0 is SaveOutputs, byte 1 SaveByTag, and bytes 2 to 5 hold the rate in the machine's
      // byte order. On a little-endian machine a rate of 1000 gives E8 03 00 00. The rate is
      // copied with memcpy because offset 2 is not aligned for a 32-bit number.
      uint8_t save[6] = {*saveOutputs, *saveByTag};
      std::memcpy(save + 2, saveRate, 4);
      if (!Patch(Fields_Join(dir, "saveconfig"), {{0, save}})) return -1;
    }
    if (haveExtraFile) {
      int64_t offset = ex.extraOffset ? ex.extraOffset(extra, extraSize) : kNoExtraOffset;
      // Checked before the cast to uint64_t, which would turn a negative offset into an enormous
      // one.
      if (offset < 0) return Fail(EINVAL);
      std::span<const uint8_t> bytes(Bytes(extra), static_cast<size_t>(extraSize));
      if (!Patch(Fields_Join(dir, extraFileName), {{static_cast<uint64_t>(offset), bytes}})) return -1;
    }
  }
  Hist_TouchRootConfig(dir);
  if (writeXml && SaveConfigXml(&built, user, dir, config, size, extra, extraSize) != 0) return -1;
  // Comes last, so a write that failed earlier records no changed values.
  if (haveOld) {
    // config is passed as null when no block was written, which makes RecordChanges skip the block
    // comparison.
    RecordChanges(user, old, ex, haveConfig ? config : nullptr, size, extra, extraSize, haveExtraFile, autoEnable,
                  saveOutputs, saveByTag, saveRate);
  }
  return 0;
}

}  // namespace

int Cfg_WriteDeviceConfigFull(const char* user, const char* dir, const void* config, int size, const void* extra,
                              int extraSize, const char* extraFileName, const uint8_t* autoEnable,
                              const uint8_t* saveOutputs, const uint8_t* saveByTag, const int32_t* saveRate) {
  // The work allocates strings and vectors, which can throw, while callers expect only 0 or -1.
  return Fields_NoThrow([&] {
    return WriteDeviceConfig(user, dir, config, size, extra, extraSize, extraFileName, autoEnable, saveOutputs,
                             saveByTag, saveRate);
  });
}

int Cfg_WriteDeviceConfig(const char* user, const char* dir, const void* config, int size, const void* extra,
                          int extraSize, const char* extraFileName) {
  // With null settings, byte 0 of "config" and the whole of "saveconfig" are left out of the
  // write.
  return Cfg_WriteDeviceConfigFull(user, dir, config, size, extra, extraSize, extraFileName, nullptr, nullptr,
                                   nullptr, nullptr);
}

int Cfg_WriteConfig(const void* config, int size) {
  char cwd[4096];
  // Also taken when the path does not fit into the 4096 bytes.
  if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(platform::SetLastErrorFromErrno());
  return Cfg_WriteDeviceConfigFull(nullptr, cwd, config, size, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
}

namespace {

// Unlike WriteDeviceConfig, this writes the XML file without asking for the mode, the "Ex_DoXml"
// export or the kind of directory, and it records no history. The schema step still follows the
// mode.
int WriteConfigXml(const char* user, const char* dir, const void* config, int size, const void* extra, int extraSize,
                   const uint8_t* autoEnable, const uint8_t* saveOutputs, const uint8_t* saveByTag,
                   const int32_t* saveRate) {
  if (dir == nullptr || (saveOutputs != nullptr && (saveByTag == nullptr || saveRate == nullptr))) {
    return Fail(platform::ERR_INVALID_PARAMETER);
  }
  if (size < 0 || extraSize < 0) return Fail(EINVAL);
  Fields_Document built;
  if (!BuildConfigXml(dir, config, size, extra, extraSize, autoEnable, saveOutputs, saveByTag, saveRate, &built)) {
    return -1;
  }
  return SaveConfigXml(&built, user, dir, config, size, extra, extraSize);
}

}  // namespace

int Cfg_WriteConfigXml(const char* user, const char* dir, const void* config, int size, const void* extra,
                       int extraSize, const uint8_t* autoEnable, const uint8_t* saveOutputs, const uint8_t* saveByTag,
                       const int32_t* saveRate) {
  return Fields_NoThrow([&] {
    return WriteConfigXml(user, dir, config, size, extra, extraSize, autoEnable, saveOutputs, saveByTag, saveRate);
  });
}

namespace {

int WriteConfigSchema(const char* dir, const void* config, int size, const void* extra, int extraSize) {
  if (dir == nullptr) return Fail(platform::ERR_INVALID_PARAMETER);
  if (size < 0 || extraSize < 0) return Fail(EINVAL);
  // Mode 0 counts as success, and the plug-in is not even loaded.
  if (Cfg_WriteXmlMode(dir) == 0) return 0;
  PluginHandle plugin = Plugin_Load(dir);
  const DeviceExports ex(plugin);
  XmlDocumentPtr doc = xml_CreateDocument();
  xml_SetContextFile(Fields_LastComponent(dir).c_str());
  xml_SetContextSection("Creating Schema");
  std::string path;
  Xsd_SchemaPath(dir, nullptr, &path);
  XmlNode schema = Xsd_NewSchemaDocument(doc.get(), Fields_Family5(dir), Fields_Namespace(dir, nullptr));
  // Attribute lists are name and value pairs, ended by a null pointer.
  const char* configs[] = {"name", "Configs", nullptr};
  const char* occurs[] = {"minOccurs", "1", "maxOccurs", "2", nullptr};
  const char* config1[] = {"name", "Config", nullptr};
  XmlNode el = Xsd_Element(doc.get(), schema, "xs:element", configs);
  // The nesting is Configs, complexType, sequence, Config, complexType, sequence; the fields go
  // into the innermost sequence. The occurrence limits sit on the outer one, so one or two Config
  // elements are valid.
  XmlNode seq = Xsd_Element(doc.get(), xml_CreateChildElement(doc.get(), "xs:complexType", el), "xs:sequence", occurs);
  XmlNode cfg = Xsd_Element(doc.get(), seq, "xs:element", config1);
  XmlNode fields =
      xml_CreateChildElement(doc.get(), "xs:sequence", xml_CreateChildElement(doc.get(), "xs:complexType", cfg));
  // The common settings are optional: a write of the block alone leaves them
  // out of the file.
  Xsd_WriteOptionalFields(doc.get(), fields, &ConfigSettingsType, 0, 0);
  if (config != nullptr && size > 0 && ex.type != nullptr) {
    // An xs:sequence fixes the order of its elements, so settings, block and extra data must be
    // declared in the order in which BuildConfigXml writes them. Nothing is undecorated here,
    // since the schema takes the layout and not the values.
    if (const structs_type* type = ex.type(config, size)) Xsd_WriteFields(doc.get(), fields, type, 0, 0);
  }
  if (extra != nullptr && extraSize > 0 && ex.extraType != nullptr) {
    if (const structs_type* type = ex.extraType(config, size, extra, extraSize)) {
      Xsd_WriteFields(doc.get(), fields, type, 0, 0);
    }
  }
  return Fields_Save(doc.get(), schema, path);
}

}  // namespace

// The user name is accepted but not used: writing a schema adds no history lines.
int Cfg_WriteConfigSchema(const char*, const char* dir, const void* config, int size, const void* extra,
                          int extraSize) {
  return Fields_NoThrow([&] { return WriteConfigSchema(dir, config, size, extra, extraSize); });
}
