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
#include "runtime/chanrec.h"
#include "runtime/module.h"
#include "runtime/timestamp.h"
#include "tools/server_standin/standin.h"

namespace standin {

namespace {

const ModuleSpec* FindModule(const Description& d, const std::string& code) {
  for (const ModuleSpec& m : d.modules)
    if (m.code == code) return &m;
  return nullptr;
}

bool Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  return platform::WriteWholeFile(path, std::span(bytes.data(), bytes.size()));
}

}  // namespace

bool IsDeviceModule(const Description& d, const std::string& code) {
  for (const DeviceSpec& dev : d.devices)
    for (const std::string& c : dev.moduleCodes)
      if (!c.empty() && c == code) return true;
  return false;
}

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
  std::memcpy(link.visaAddress, s.visaAddress.data(), std::min(s.visaAddress.size(), sizeof link.visaAddress - 1));
  std::vector<uint8_t> bytes(sizeof config);
  std::memcpy(bytes.data(), &config, sizeof config);
  return bytes;
}

std::vector<uint8_t> ChannelRecordBytes(const Description& d, const std::string& code) {
  const ModuleSpec* m = FindModule(d, code);
  std::vector<uint8_t> bytes(m ? static_cast<size_t>(m->channelCount) * CHANNEL_RECORD_SIZE : 0);
  for (const ChannelSpec& c : d.channels) {
    if (c.moduleCode != code || static_cast<size_t>(c.index + 1) * CHANNEL_RECORD_SIZE > bytes.size()) continue;
    std::memcpy(bytes.data() + static_cast<size_t>(c.index) * CHANNEL_RECORD_SIZE, c.record.data(), CHANNEL_RECORD_SIZE);
  }
  return bytes;
}

bool WriteConfigFile(const DeviceSpec& s, const std::string& dir) {
  std::vector<uint8_t> bytes{s.autoEnable};
  std::vector<uint8_t> config = DeviceConfigBytes(s);
  bytes.insert(bytes.end(), config.begin(), config.end());
  return Write(dir + "/config", bytes);
}

bool WriteChannelFile(const Description& d, const std::string& code, const std::string& path) {
  Timestamp now;
  Time_Now(&now);
  std::vector<uint8_t> bytes(sizeof now);
  std::memcpy(bytes.data(), &now, sizeof now);
  std::vector<uint8_t> records = ChannelRecordBytes(d, code);
  bytes.insert(bytes.end(), records.begin(), records.end());
  return Write(path, bytes);
}

bool WriteDeviceFiles(const Description& d, const DeviceSpec& s, const std::string& dir) {
  std::vector<uint8_t> save(6);
  save[0] = s.saveOutputs;
  save[1] = s.saveByTag;
  std::memcpy(save.data() + 2, &s.saveRate, 4);
  if (!WriteConfigFile(s, dir) || !Write(dir + "/saveconfig", save)) return false;
  for (int k = 0; k < DEVICE_KINDS; ++k) {
    if (s.moduleCodes[k].empty() || FindModule(d, s.moduleCodes[k]) == nullptr) continue;
    if (!WriteChannelFile(d, s.moduleCodes[k], dir + "/" + Db_KindName(k))) return false;
  }
  return true;
}

}  // namespace standin
