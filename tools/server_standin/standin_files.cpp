// The device's configuration files as the configuration tool leaves them in
// its directory: "config", "saveconfig" and one channel file per kind, each
// written whole by temporary file and rename, so that a scanner never reads
// half of one.
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "devconfig.h"
#include "platform/file.h"
#include "runtime/chandesc.h"
#include "runtime/chanrec.h"
#include "runtime/module.h"
#include "runtime/timestamp.h"
#include "runtime/xml.h"
#include "support/util/typed_mem.h"
#include "tools/server_standin/standin.h"

namespace standin {

namespace {

// The result points into d.modules and holds only while that vector is unchanged; an undescribed
// code gives nullptr.
const ModuleSpec* FindModule(const Description& d, const std::string& code) {
  for (const ModuleSpec& m : d.modules)
    if (m.code == code) return &m;
  return nullptr;
}

bool Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  return platform::WriteWholeFile(path, std::span(bytes.data(), bytes.size()));
}

}  // namespace

// Empty slots in moduleCodes are skipped, so an empty code is never reported as a device's module.
bool IsDeviceModule(const Description& d, const std::string& code) {
  for (const DeviceSpec& dev : d.devices)
    for (const std::string& c : dev.moduleCodes)
      if (!c.empty() && c == code) return true;
  return false;
}

// The result is the in-memory image of DeviceConfig, so its layout and byte order are those of
// this build. A change to the struct changes the bytes in the file.
std::vector<uint8_t> DeviceConfigBytes(const DeviceSpec& s) {
  DeviceConfig config{};
  config.scanInterval = s.scanInterval;
  AdvanDevSpecific& link = config.advanDevSpecific;
  link.commType = s.commType;
  std::memcpy(link.port, s.port.data(), std::min(s.port.size(), sizeof link.port));
  link.gpibBoard = s.gpibBoard;
  link.gpibAddress = s.gpibAddress;
  link.speed = s.speed;
  link.parity = s.parity;
  link.flow = s.flow;
  // Copies at most one byte less than the field holds, so a long address is cut and the
  // terminating zero from the initialisation remains. The port above may fill its whole field.
  std::memcpy(link.visaAddress, s.visaAddress.data(), std::min(s.visaAddress.size(), sizeof link.visaAddress - 1));
  std::vector<uint8_t> bytes(sizeof config);
  std::memcpy(bytes.data(), &config, sizeof config);
  return bytes;
}

std::vector<uint8_t> ChannelRecordBytes(const Description& d, const std::string& code) {
  const ModuleSpec* m = FindModule(d, code);
  // The size follows the module's channel count, not the number of described channels; channels
  // without a description stay all zero. An unknown module gives no bytes.
  std::vector<uint8_t> bytes(m ? static_cast<size_t>(m->channelCount) * CHANNEL_RECORD_SIZE : 0);
  for (const ChannelSpec& c : d.channels) {
    // The record must end inside the buffer: with four channels, index 3 needs four records and
    // fits, while index 4 needs five and is skipped.
    if (c.moduleCode != code || static_cast<size_t>(c.index + 1) * CHANNEL_RECORD_SIZE > bytes.size()) continue;
    std::memcpy(bytes.data() + static_cast<size_t>(c.index) * CHANNEL_RECORD_SIZE, c.record.data(), CHANNEL_RECORD_SIZE);
  }
  return bytes;
}

bool WriteConfigFile(const DeviceSpec& s, const std::string& dir) {
  // The braces make a vector of one element, the autoEnable byte, not a vector of that length. The
  // DeviceConfig image therefore starts at offset 1.
  std::vector<uint8_t> bytes{s.autoEnable};
  std::vector<uint8_t> config = DeviceConfigBytes(s);
  bytes.insert(bytes.end(), config.begin(), config.end());
  return Write(dir + "/config", bytes);
}

// Puts the current time in front of the records, so each call gives the file a fresh stamp even
// when no record has changed.
bool WriteChannelFile(const Description& d, const std::string& code, const std::string& path) {
  Timestamp now;
  Time_Now(&now);
  std::vector<uint8_t> bytes(sizeof now);
  std::memcpy(bytes.data(), &now, sizeof now);
  std::vector<uint8_t> records = ChannelRecordBytes(d, code);
  bytes.insert(bytes.end(), records.begin(), records.end());
  return Write(path, bytes);
}

// The channel file's XML form: a Channel element per described channel (and
// always channel 1), with one child element per field of the record's
// descriptor in its text form.
bool WriteChannelXml(const Description& d, const std::string& code, const std::string& path) {
  static const char* kLabel = "standin-xml";
  const std::vector<uint8_t> bytes = ChannelRecordBytes(d, code);
  const size_t count = bytes.size() / CHANNEL_RECORD_SIZE;
  std::vector<bool> described(count, count > 0);
  // A module without records has no element 0 to mark; its file then holds only the empty root
  // element.
  if (count > 0) {
    std::fill(described.begin(), described.end(), false);
    described[0] = true;
    for (const ChannelSpec& c : d.channels)
      if (c.moduleCode == code && c.index < count) described[c.index] = true;
  }
  // The error state is checked just once, after the whole tree is built, so an error left from
  // earlier work must be cleared first.
  xml_ClearError();
  XmlDocumentPtr doc = xml_CreateDocument();
  XmlNode root = xml_CreateChildElement(doc.get(), "Channels", xml_DocumentNode(doc.get()));
  for (size_t i = 0; i < count; ++i) {
    if (!described[i]) continue;
    ChannelRecord rec;
    std::memcpy(&rec, bytes.data() + i * CHANNEL_RECORD_SIZE, sizeof rec);
    XmlNode ch = xml_CreateChildElement(doc.get(), "Channel", root);
    xml_CreateAndAddAttributeNode(doc.get(), "id", std::to_string(i + 1).c_str(), ch);
    // The descriptor depends on whether this record's type is digital, so it is made anew for each
    // record, and the field elements can differ between channels.
    ChannelDescriptor desc(Chan_IsDigital(rec.Type), nullptr);
    char** names = nullptr;
    // Fills names with an allocated array of allocated strings. Each string is released in the
    // loop and the array after it, because the loop still reads names[j] from it; the releases use
    // the same label.
    int n = structs_list_leaves(desc.type(), &rec, &names, kLabel);
    for (int j = 0; j < n; ++j) {
      char* text = structs_get_text(desc.type(), names[j], &rec, kLabel);
      XmlNode field = xml_CreateChildElement(doc.get(), names[j], ch);
      // A field without a text form still gets its element, with empty text.
      xml_CreateAndAddTextNode(doc.get(), text ? text : "", field);
      if (text) typed_mem_release(kLabel, text);
      typed_mem_release(kLabel, names[j]);
    }
    if (names) typed_mem_release(kLabel, names);
  }
  // Returning before the save leaves a file already at path untouched when building the tree
  // failed.
  if (xml_GetError() < 0) return false;
  const std::string text = xml_SaveToString(doc.get());
  return platform::WriteWholeFile(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool WriteDeviceFiles(const Description& d, const DeviceSpec& s, const std::string& dir) {
  // The layout of "saveconfig" is six bytes: saveOutputs at 0, saveByTag at 1 and the four bytes
  // of saveRate from 2, in the machine's own byte order.
  std::vector<uint8_t> save(6);
  save[0] = s.saveOutputs;
  save[1] = s.saveByTag;
  std::memcpy(save.data() + 2, &s.saveRate, 4);
  // The first failed write ends the work; files written before it stay in the directory.
  if (!WriteConfigFile(s, dir) || !Write(dir + "/saveconfig", save)) return false;
  for (int k = 0; k < DEVICE_KINDS; ++k) {
    // A kind gets no channel file when its slot is empty or its code has no module in the
    // description, and this does not count as a failure.
    if (s.moduleCodes[k].empty() || FindModule(d, s.moduleCodes[k]) == nullptr) continue;
    const std::string path = dir + "/" + Db_KindName(k);
    if (!WriteChannelFile(d, s.moduleCodes[k], path)) return false;
    if (s.xml && !WriteChannelXml(d, s.moduleCodes[k], path + ".xml")) return false;
  }
  return true;
}

}  // namespace standin
