// The suite's text configuration files as the server keeps them beside the
// device directories: "DATPROC.TXT" (processors), "DEVCAP.TXT" (devices) and
// "LOGCAP.TXT" (logger types), written from the same description as the
// shared tables, so that both describe one system.
#include <set>
#include <span>
#include <string>

#include "platform/file.h"
#include "tools/server_standin/standin.h"

namespace standin {

namespace {

const ModuleSpec* FindModule(const Description& d, const std::string& code) {
  for (const ModuleSpec& m : d.modules) {
    if (m.code == code) return &m;
  }
  return nullptr;
}

bool Write(const std::string& path, const std::string& text) {
  return platform::WriteWholeFile(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

std::string DatprocText(const Description& d) {
  std::string out = "* Data processors: name, print name, channels (A-code:count), run\n";
  for (const ProcessorSpec& p : d.processors) {
    std::string channels;
    if (p.name == "ALARM") {
      channels = "";  // the default alarm queue
    } else if (const ModuleSpec* m = p.moduleCode.empty() ? nullptr : FindModule(d, p.moduleCode)) {
      channels = "A-" + m->code + ":" + std::to_string(m->channelCount);
    }
    out += p.name + "," + p.printName + "," + channels + "," + (p.enabled ? "run" : "") + "\n";
  }
  return out;
}

std::string DevcapText(const Description& d) {
  std::string out = "* Devices: type, number, print name, module ranges (code:count)\n";
  for (const DeviceSpec& dev : d.devices) {
    std::string line = dev.typeName + "," + std::to_string(dev.number) + "," + dev.printName;
    for (const std::string& code : dev.moduleCodes) {
      const ModuleSpec* m = code.empty() ? nullptr : FindModule(d, code);
      if (m != nullptr) line += "," + m->code + ":" + std::to_string(m->channelCount);
    }
    out += line + "\n";
  }
  return out;
}

std::string LogcapText(const Description& d) {
  std::string out = "* Logger types\n";
  std::set<std::string> seen;
  for (const LoggerSpec& l : d.loggers) {
    if (seen.insert(l.loggerType).second) out += l.loggerType + "\n";
  }
  return out;
}

bool WriteTextConfigFiles(const Description& d, const std::string& root) {
  return Write(root + "/DATPROC.TXT", DatprocText(d)) && Write(root + "/DEVCAP.TXT", DevcapText(d)) &&
         Write(root + "/LOGCAP.TXT", LogcapText(d));
}

}  // namespace standin
