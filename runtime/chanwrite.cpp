// Channel configuration writers.
#include "runtime/chanwrite.h"

#include <strings.h>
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
#include "runtime/cfgwrite.h"
#include "runtime/chandesc.h"
#include "runtime/chanread.h"
#include "runtime/chanrec.h"
#include "runtime/devcfg.h"
#include "runtime/history.h"
#include "runtime/module.h"
#include "runtime/plugin.h"
#include "runtime/timestamp.h"
#include "runtime/xml.h"
#include "runtime/xmlfields.h"
#include "runtime/xsd.h"

namespace {

// Stores the channel records of one device kind in its binary file, its XML file or both, as the
// plug-in and the configured mode decide, and logs what changed. A full write goes in a fixed
// order: check the arguments, read the stored channels for the history, build the XML in memory,
// patch the binary files, save the XML, then compare old and new per channel. The plug-in's
// exports give the hardware and extra data types and turn each record back into its written form,
// on copies, so the caller's records stay as they were. A separate path writes the matching XML
// schema.
constexpr uint64_t kStampSize = 8;
constexpr size_t kRecord = sizeof(ChannelRecord);
// Old extra data read for a ZARN family, per channel.
constexpr size_t kZarnExtraPerChannel = 2048;
// The largest extra data a plug-in may give one channel.
constexpr int32_t kMaxExtra = 1 << 20;

int Fail(uint32_t code) {
  platform::SetLastError(code);
  return -1;
}

// The exports a channel write uses.
struct ChannelExports {
  // A null pointer means the plug-in lacks that export, so each use tests it first. The functions
  // that build this object hold the PluginHandle in a local declared before it, so the handle
  // lasts as long as the pointers.
  Ex_Get_Channel_Hw_Type_fn* hwType;
  Ex_Undecorate_Channel_Hw_fn* undecorateHw;
  Ex_Get_Channel_Extra_Type_fn* extraType;
  Ex_Get_Channel_Extra_Size_fn* extraSize;
  Ex_Undecorate_Channel_Extra_fn* undecorateExtra;
  Ex_Get_Mixed_Channel_Type_fn* mixed;
  // Only the presence of Ex_DoXml counts here; it is not called. Without it a full write uses the
  // binary file alone, whatever the mode says.
  bool doXml;
  explicit ChannelExports(const PluginHandle& p)
      : hwType(Plugin_Find<Ex_Get_Channel_Hw_Type_fn>(p, "Ex_Get_Channel_Hw_Type")),
        undecorateHw(Plugin_Find<Ex_Undecorate_Channel_Hw_fn>(p, "Ex_Undecorate_Channel_Hw")),
        extraType(Plugin_Find<Ex_Get_Channel_Extra_Type_fn>(p, "Ex_Get_Channel_Extra_Type")),
        extraSize(Plugin_Find<Ex_Get_Channel_Extra_Size_fn>(p, "Ex_Get_Channel_Extra_Size")),
        undecorateExtra(Plugin_Find<Ex_Undecorate_Channel_Extra_fn>(p, "Ex_Undecorate_Channel_Extra")),
        mixed(Plugin_Find<Ex_Get_Mixed_Channel_Type_fn>(p, "Ex_Get_Mixed_Channel_Type")),
        doXml(Plugin_Find<Ex_DoXml_fn>(p, "Ex_DoXml") != nullptr) {}
};

int CheckArguments(const char* dir, int kind, const ChannelRecord* records, int first, int count, int extraSize) {
  // Null records are accepted with a count of 0, so a caller can write extra data alone.
  if (dir == nullptr || kind < KIND_AI || kind > KIND_CI || (count > 0 && records == nullptr)) {
    return Fail(platform::ERR_INVALID_PARAMETER);
  }
  if (first < 0 || count < 0 || extraSize < 0) return Fail(EINVAL);
  return 0;
}

// The record as its hardware type writes it: the plug-in's form copied back
// (a replacement shorter than a record is refused).
bool Undecorate(const ChannelExports& ex, int kind, int channel, ChannelRecord* rec) {
  if (ex.undecorateHw == nullptr) return true;
  ExBuffer buf{static_cast<int32_t>(kRecord), rec, 0};
  ex.undecorateHw(kind, channel, &buf);
  // An unchanged pointer means the plug-in edited rec in place or left it alone, and null counts
  // as no replacement; neither needs a copy or a free.
  if (buf.data == rec || buf.data == nullptr) return true;
  const bool fits = buf.size >= static_cast<int32_t>(kRecord);
  if (fits) std::memcpy(rec, buf.data, kRecord);
  // An owned replacement is released even when it is too short, so the refusal does not leak it.
  // The plug-in must have allocated it with malloc's family.
  if (buf.owned) std::free(buf.data);
  return fits;
}

// The extra data of one channel as its type writes it.
std::vector<uint8_t> UndecorateExtra(const ChannelExports& ex, int kind, int channel, const ChannelRecord* rec,
                                     std::vector<uint8_t> data) {
  if (ex.undecorateExtra == nullptr) return data;
  ExBuffer buf{static_cast<int32_t>(data.size()), data.data(), 0};
  ex.undecorateExtra(kind, channel, rec, &buf);
  // Moving the vector hands over its storage without relocating it, so buf.data stays valid when
  // the plug-in edited the bytes in place.
  return Fields_TakeBuffer(&buf, std::move(data));
}

// A running position in the extra data of all channels.
struct ExtraCursor {
  const uint8_t* pos;
  int64_t left;
  // The channel's extra data, at least as large as its type: in place when it
  // lies within what is left, else a zeroed block of that size.
  std::vector<uint8_t> Take(int32_t size, const structs_type* type) const {
    // The type may be larger than the size the plug-in reports, and the field writers read by
    // type. With size 40 and a type of 64 bytes, 64 are copied when 100 are left, but 64 zeros are
    // returned when only 50 are left. The size must not be negative, or the cast would make it
    // huge.
    const size_t need = std::max<size_t>(static_cast<size_t>(size), type ? type->size : 0);
    if (left > 0 && static_cast<int64_t>(need) <= left) return std::vector<uint8_t>(pos, pos + need);
    return std::vector<uint8_t>(need, 0);
  }
  void Advance(int32_t size) {
    // The position stops at the end of the data while left takes the full size: with 50 left and a
    // size of 64, pos moves 50 and left becomes -14. From then on At gives null and Take gives
    // zeros.
    const int64_t step = std::min<int64_t>(size, std::max<int64_t>(left, 0));
    pos += step;
    left -= size;
  }
  const void* At() const { return left > 0 ? pos : nullptr; }
};

bool IsZarn(const char* dir) { return ::strncasecmp(Fields_Family5(dir).c_str(), "ZARN", 4) == 0; }

// The history lines of one written channel: index is the channel's index for
// the plug-in, number its number in the lines (its position in the write,
// from 1).
void RecordChannel(const char* user, const ChannelExports& ex, int kind, int index, int number,
                   const ChannelRecord& before, const ChannelRecord& now) {
  if (std::memcmp(&before, &now, kRecord) == 0) return;
  ChannelRecord o = before, n = now;
  if (((o.Type ^ n.Type) & 1u) != 0) {
    // Between the analog and the digital layout: the old fields count as cleared.
    const uint32_t enable = o.flags & 1u;
    std::memset(reinterpret_cast<uint8_t*>(&o) + 28, 0, kRecord - 28);
    o.Type = n.Type;
    o.flags = enable;
  }
  const structs_type* hw = ex.hwType ? ex.hwType(kind, index, &n) : nullptr;
  ChannelDescriptor desc(Chan_IsDigital(n.Type), hw);
  if (!desc.valid()) return;
  if (hw != nullptr && (!Undecorate(ex, kind, index, &o) || !Undecorate(ex, kind, index, &n))) return;
  Hist_WriteLeafChanges(user, number, desc.type(), &n, &o, kRecord);
}

// Builds "<kind>.xml" in memory, every text checked, so that nothing is
// written when a field cannot be; false after the failure report. channels
// receives the number of channels the file holds.
bool BuildChannelXml(const char* dir, int kind, const ChannelRecord* records, int first, int count, const void* extra,
                     int extraSize, int merge, Fields_Document* out, int* channels) {
  PluginHandle plugin = Plugin_Load(dir);
  const ChannelExports ex(plugin);
  const std::string kindName = Db_KindName(kind);
  out->path = Fields_Join(dir, kindName + ".xml");
  out->doc = xml_CreateDocument();
  XmlDocument* doc = out->doc.get();
  xml_SetContextFile(Fields_LastComponent(dir).c_str());
  xml_SetContextSection("");
  XmlNode& root = out->root;
  // The stored channels by number: each record finds its element without a
  // walk over all of them, so that a merge takes time linear in the channels.
  XmlChildIndex stored;
  if (merge != 0 && platform::PathExists(out->path)) {
    xml_LoadFile(doc, out->path.c_str());
    root = xml_GetRootElement(doc);
    if (!root && xml_GetError() >= 0) xml_SetError(-1, "Root Element <Channels> not found");
    if (root) stored = XmlChildIndex(root, "Channel", "id");
  } else {
    root = Fields_NewDataDocument(doc, "Channels", dir, kindName.c_str());
  }
  const bool withExtra = extra != nullptr && extraSize > 0 && ex.extraSize != nullptr && ex.extraType != nullptr;
  ExtraCursor cursor{static_cast<const uint8_t*>(extra), extraSize};
  for (int i = 0; i < count && xml_GetError() >= 0; i++) {
    const int index = first + i;
    ChannelRecord copy = records[i];
    char section[64];
    std::snprintf(section, sizeof section, "%s Channel #%d", Chan_KindTitle(copy.Type), i + 1);
    xml_SetContextSection(section);
    const structs_type* hw = ex.hwType ? ex.hwType(kind, index, &copy) : nullptr;
    ChannelDescriptor desc(Chan_IsDigital(copy.Type), hw);
    if (!desc.valid()) {
      xml_SetError(-1, "hardware type larger than its field");
      break;
    }
    if (hw != nullptr && !Undecorate(ex, kind, index, &copy)) {
      xml_SetError(-1, "plug-in gave a hardware record shorter than a channel");
      break;
    }
    const int64_t number = static_cast<int64_t>(index) + 1;
    const std::string id = std::to_string(number);
    XmlNode ch = merge != 0 ? stored.Find(static_cast<double>(number)) : XmlNode();
    if (!ch) {
      ch = xml_CreateChildElement(doc, "Channel", root);
      xml_CreateAndAddAttributeNode(doc, "id", id.c_str(), ch);
      stored.Add(static_cast<double>(number), ch);
    }
    std::map<std::string, int> counts;
    Fields_WriteLeaves(doc, ch, desc.type(), &copy, kRecord, merge != 0, &counts);
    if (!withExtra || xml_GetError() < 0) continue;
    const int32_t size = ex.extraSize(kind, index, &records[i], cursor.At());
    if (size < 0 || size > kMaxExtra) {
      xml_SetError(-1, "channel extra size out of range");
      break;
    }
    if (const structs_type* type = ex.extraType(kind, index, &records[i])) {
      std::vector<uint8_t> data = UndecorateExtra(ex, kind, index, &records[i], cursor.Take(size, type));
      Fields_WriteLeaves(doc, ch, type, data.data(), data.size(), merge != 0, &counts);
    }
    cursor.Advance(size);
  }
  *channels = 0;
  for (XmlNode c = xml_FirstChild(root); c; c = xml_NextSibling(c)) {
    if (xml_getNodeType(c) == XML_NODE_ELEMENT && xml_getName(c) == "Channel") ++*channels;
  }
  Fields_Indent(out);
  if (xml_GetError() >= 0) return true;
  Fields_ReportXmlFailure();
  return false;
}

// The channel schema, for a file of at most maxChannels channels.
//
// A record's own Type chooses its layout in any kind's file (a DI record in
// "ai" is written with the digital fields), so the channel's fields after the
// first nine are a choice between the groups of both layouts: the kinds from
// kind to last, and the other layout's besides when the plug-in does not mix
// the layouts in one kind. The fields of the plug-in's extra data are
// optional: a write without extra data leaves them out.
int WriteChannelSchema(const char* dir, int kind, int maxChannels) {
  if (Cfg_WriteXmlMode(dir) == 0) return 0;
  PluginHandle plugin = Plugin_Load(dir);
  const ChannelExports ex(plugin);
  const std::string kindName = Db_KindName(kind);
  const std::string prefix = Fields_Family5(dir) + "_" + kindName;

  std::vector<int> groups = {kind};
  if (kind == KIND_AI && ex.mixed != nullptr && ex.mixed() == 1) groups.push_back(KIND_DI);
  const bool otherLayout = groups.size() == 1;
  if (otherLayout) groups.push_back((kind & 1) != 0 ? kind - 1 : kind == KIND_CI ? KIND_DI : kind + 1);

  XmlDocumentPtr doc = xml_CreateDocument();
  xml_SetContextFile(Fields_LastComponent(dir).c_str());
  xml_SetContextSection("Creating Schema");
  std::string path;
  Xsd_SchemaPath(dir, kindName.c_str(), &path);
  XmlNode schema = Xsd_NewSchemaDocument(doc.get(), prefix, Fields_Namespace(dir, kindName.c_str()));
  std::vector<int> written;
  for (size_t n = 0; n < groups.size(); n++) {
    const int g = groups[n];
    ChannelRecord zero{};
    zero.Type = static_cast<uint8_t>(g);
    ChannelDescriptor desc((g & 1) != 0, ex.hwType ? ex.hwType(kind, 0, &zero) : nullptr);
    if (!desc.valid()) {
      if (otherLayout && n == 1) continue;  // no record of that layout can be written
      xml_SetError(-1, "hardware type larger than its field");
    }
    const std::string name = std::string("Channel_") + Db_KindName(g)[0];
    const char* attrs[] = {"name", name.c_str(), nullptr};
    XmlNode seq = xml_CreateChildElement(doc.get(), "xs:sequence", Xsd_Element(doc.get(), schema, "xs:group", attrs));
    Xsd_WriteFields(doc.get(), seq, desc.type(), 9, 0);
    written.push_back(g);
  }
  const std::string most = std::to_string(maxChannels);
  const char* channels[] = {"name", "Channels", nullptr};
  const char* occurs[] = {"minOccurs", "1", "maxOccurs", most.c_str(), nullptr};
  const char* channel[] = {"name", "Channel", nullptr};
  const char* id[] = {"name", "id", "type", "xs:integer", "use", "required", nullptr};
  XmlNode el = Xsd_Element(doc.get(), schema, "xs:element", channels);
  XmlNode seq = Xsd_Element(doc.get(), xml_CreateChildElement(doc.get(), "xs:complexType", el), "xs:sequence", occurs);
  XmlNode type = xml_CreateChildElement(doc.get(), "xs:complexType", Xsd_Element(doc.get(), seq, "xs:element", channel));
  XmlNode fields = xml_CreateChildElement(doc.get(), "xs:sequence", type);
  ChannelRecord zero{};
  zero.Type = static_cast<uint8_t>(kind);
  ChannelDescriptor own((kind & 1) != 0, ex.hwType ? ex.hwType(kind, 0, &zero) : nullptr);
  Xsd_WriteFields(doc.get(), fields, own.type(), 0, 9);
  XmlNode choice = xml_CreateChildElement(doc.get(), "xs:choice", fields);
  for (int g : written) {
    const std::string ref = prefix + ":Channel_" + Db_KindName(g)[0];
    const char* attrs[] = {"ref", ref.c_str(), nullptr};
    Xsd_Element(doc.get(), choice, "xs:group", attrs);
  }
  if (ex.extraType != nullptr) {
    ChannelRecord cleared{};
    if (const structs_type* extraType = ex.extraType(kind, 0, &cleared)) {
      Xsd_WriteOptionalFields(doc.get(), fields, extraType, 0, 0);
    }
  }
  Xsd_Element(doc.get(), type, "xs:attribute", id);
  return Fields_Save(doc.get(), schema, path);
}

// Saves the document built and writes the channel schema when more than one
// channel was written (its result does not change the write's). The schema
// admits as many channels as the file holds: a merge may have added to the
// channels stored.
int SaveChannelXml(Fields_Document* built, const char* dir, int kind, int count, int channels) {
  if (Fields_Save(built) != 0) return -1;
  built->doc.reset();
  if (count > 1) WriteChannelSchema(dir, kind, std::max(count, channels));
  return 0;
}

int WriteChannelFile(const char* user, const char* dir, int kind, const ChannelRecord* records, int first, int count,
                     const void* extra, int extraSize, const char* extraFileName, int merge) {
  if (CheckArguments(dir, kind, records, first, count, extraSize) != 0) return -1;
  const bool haveRecords = records != nullptr && count > 0;
  const bool haveExtraFile = extra != nullptr && extraSize > 0 && extraFileName != nullptr && extraFileName[0] != '\0';
  if (haveExtraFile && !Cfg_IsPlainFileName(extraFileName)) return Fail(platform::ERR_INVALID_PARAMETER);
  const uint8_t* extraBytes = static_cast<const uint8_t*>(extra);

  PluginHandle plugin = Plugin_Load(dir);
  const ChannelExports ex(plugin);
  const int mode = Cfg_WriteXmlMode(dir);
  const bool writeBinary = !(ex.doXml && mode == 2);
  const bool writeXml = ex.doXml && (mode == 1 || mode == 2);
  const std::string kindName = Db_KindName(kind);

  // The stored channels, for the history: only a stored file that does not
  // parse (one the reader or the merge would load) stops the write.
  std::vector<ChannelRecord> old;
  std::vector<uint8_t> oldExtra;
  bool haveOld = false;
  if (Hist_IsEnabled(dir) != 0) {
    const bool loaded = ex.doXml && ((writeXml && merge != 0) || Cfg_ReadXmlEnabled(dir) == 1);
    if (loaded && !Fields_StoredXmlParses(Fields_Join(dir, kindName + ".xml"))) return -1;
    old.assign(static_cast<size_t>(count), ChannelRecord{});
    if (haveExtraFile) {
      oldExtra.assign(IsZarn(dir) ? static_cast<size_t>(count) * kZarnExtraPerChannel : static_cast<size_t>(extraSize),
                      0);
    }
    haveOld = haveRecords && Chan_Read(dir, kind, old.data(), first, count, oldExtra.empty() ? nullptr : oldExtra.data(),
                                       static_cast<int>(oldExtra.size()), extraFileName) == 0;
  }

  // The XML file is built first: a field it cannot carry stops the write
  // before any file is touched.
  Fields_Document built;
  int channels = 0;
  if (writeXml && !BuildChannelXml(dir, kind, records, first, count, extra, extraSize, merge, &built, &channels)) {
    return -1;
  }

  if (writeBinary && haveRecords) {
    Timestamp now{};
    Time_Now(&now);
    const uint8_t* stamp = reinterpret_cast<const uint8_t*>(&now);
    const platform::FilePatch patches[] = {
        {0, std::span(stamp, kStampSize)},
        {kStampSize + static_cast<uint64_t>(first) * kRecord,
         std::span(reinterpret_cast<const uint8_t*>(records), static_cast<size_t>(count) * kRecord)},
    };
    if (!platform::PatchFile(Fields_Join(dir, kindName), patches)) return -1;
    Hist_TouchRootConfig(dir);
  }
  if (writeBinary && haveExtraFile) {
    const platform::FilePatch patch[] = {{0, std::span(extraBytes, static_cast<size_t>(extraSize))}};
    if (!platform::PatchFile(Fields_Join(dir, extraFileName), patch)) return -1;
    Hist_TouchRootConfig(dir);
  }
  if (writeXml && SaveChannelXml(&built, dir, kind, count, channels) != 0) return -1;

  if (!haveOld) return 0;
  const bool extraChanged = haveExtraFile && (oldExtra.size() != static_cast<size_t>(extraSize) ||
                                              std::memcmp(oldExtra.data(), extra, static_cast<size_t>(extraSize)) != 0);
  if (std::memcmp(old.data(), records, static_cast<size_t>(count) * kRecord) == 0 && !extraChanged) return 0;
  if (Hist_Open(kind + 1) == 0) return 0;
  ExtraCursor now{extraBytes, extraSize}, before{oldExtra.data(), static_cast<int64_t>(oldExtra.size())};
  const bool compareExtra = haveExtraFile && ex.extraSize != nullptr && ex.extraType != nullptr;
  for (int i = 0; i < count; i++) {
    const int index = first + i;
    RecordChannel(user, ex, kind, index, i + 1, old[static_cast<size_t>(i)], records[i]);
    if (!compareExtra) continue;
    const int32_t newSize = ex.extraSize(kind, index, &records[i], now.At());
    const int32_t oldSize = ex.extraSize(kind, index, &old[static_cast<size_t>(i)], before.At());
    if (newSize < 0 || oldSize < 0 || newSize > kMaxExtra || oldSize > kMaxExtra) break;
    const structs_type* type = ex.extraType(kind, index, &records[i]);
    std::vector<uint8_t> n = now.Take(newSize, type), o = before.Take(oldSize, type);
    if (type != nullptr && (newSize != oldSize || n != o)) {
      o = UndecorateExtra(ex, kind, index, &old[static_cast<size_t>(i)], o);
      n = UndecorateExtra(ex, kind, index, &records[i], n);
      Hist_WriteLeafChanges(user, i + 1, type, n.data(), o.data(), std::min(n.size(), o.size()));
    }
    now.Advance(newSize);
    before.Advance(oldSize);
  }
  Hist_Close();
  return 0;
}

}  // namespace

int Chan_WriteChannelFileFull(const char* user, const char* dir, int kind, const ChannelRecord* records, int first,
                              int count, const void* extra, int extraSize, const char* extraFileName, int merge) {
  return Fields_NoThrow([&] {
    return WriteChannelFile(user, dir, kind, records, first, count, extra, extraSize, extraFileName, merge);
  });
}

int Chan_WriteChannelFile(const char* user, const char* dir, int kind, const ChannelRecord* records, int first,
                          int count, const void* extra, int extraSize, const char* extraFileName) {
  // The final 1 merges into a stored XML file, keeping channels outside the range. The binary file
  // is patched the same way with or without a merge.
  return Chan_WriteChannelFileFull(user, dir, kind, records, first, count, extra, extraSize, extraFileName, 1);
}

int Chan_ReplaceChannelFile(const char* user, const char* dir, int kind, const ChannelRecord* records, int first,
                            int count, const void* extra, int extraSize, const char* extraFileName) {
  // The 0 starts a new XML document, so it ends up holding only the channels passed here.
  return Chan_WriteChannelFileFull(user, dir, kind, records, first, count, extra, extraSize, extraFileName, 0);
}

int Chan_WriteChannels(int kind, const ChannelRecord* records, int first, int count) {
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(platform::SetLastErrorFromErrno());
  // Writes with no user name and no extra data, merging into any stored XML.
  return Chan_WriteChannelFile(nullptr, cwd, kind, records, first, count, nullptr, 0, nullptr);
}

namespace {

int WriteChannelXml(const char* dir, int kind, const ChannelRecord* records, int first, int count, const void* extra,
                    int extraSize, int merge) {
  if (CheckArguments(dir, kind, records, first, count, extraSize) != 0) return -1;
  Fields_Document built;
  int channels = 0;
  if (!BuildChannelXml(dir, kind, records, first, count, extra, extraSize, merge, &built, &channels)) return -1;
  return SaveChannelXml(&built, dir, kind, count, channels);
}

}  // namespace

int Chan_WriteChannelXml(const char*, const char* dir, int kind, const ChannelRecord* records, int first, int count,
                         const void* extra, int extraSize, int merge) {
  return Fields_NoThrow([&] { return WriteChannelXml(dir, kind, records, first, count, extra, extraSize, merge); });
}

int Chan_WriteChannelSchema(const char*, const char* dir, int kind, const ChannelRecord*, int, int count) {
  if (dir == nullptr || kind < KIND_AI || kind > KIND_CI) return Fail(platform::ERR_INVALID_PARAMETER);
  return Fields_NoThrow([&] { return WriteChannelSchema(dir, kind, count); });
}
