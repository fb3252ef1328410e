// Serial-port list of the communication-settings dialog.
#include "Scanners/HP_Agilent/tamux_cf/cf_ports.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <strings.h>

#include "Scanners/HP_Agilent/tamux_cf/cf_limits.h"
#include "platform/registry.h"
#include "platform/serial.h"
#include "platform/settings.h"

namespace {

constexpr size_t kNameBuffer = 100;  // value name, NUL included
constexpr size_t kDataBuffer = 10;   // value data, NUL included

// Appends the registry's port names; false when the registry cannot be reached.
bool AddRegistryPorts(const std::string& computer, std::vector<std::string>& out) {
  std::unique_ptr<platform::RegKey> root;
  // Only a failed connection returns false, which makes Cf_ListSerialPorts skip the serial
  // directory too. A missing key or a failed value listing returns true, and the directory is
  // still scanned.
  if (platform::RegConnect(computer.c_str(), platform::RegRoot::LocalMachine, &root) != 0) return false;
  std::unique_ptr<platform::RegKey> key;
  if (root->Open(CF_SERIALCOMM_KEY, &key) != 0) return true;
  std::vector<std::string> names;
  if (key->ListValues(&names) != 0) return true;
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
  for (const std::string& name : names) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // The length test comes first, so a name of 100 or more characters is not queried. The break
    // ends the listing but keeps the ports already added.
    if (name.size() + 1 > kNameBuffer || key->Query(name, &type, &data) != 0) break;
    const auto* text = reinterpret_cast<const char*>(data.data());
    // Stops at the first NUL or at the end of the data, so a value stored without a terminator is
    // not read past its end.
    const std::string value(text, strnlen(text, data.size()));
    // The second test catches data of exactly 10 bytes without a NUL, which would need 11 with
    // one.
    if (data.size() > kDataBuffer || value.size() + 1 > kDataBuffer) break;
    // Unlike the breaks above, this passes over one value and goes on: "COM1234" fits the buffer
    // but exceeds the 6 characters of a port field.
    if (type != platform::REGTYPE_STRING || value.size() > CF_PORT_CHARS) continue;
    out.push_back(value);
  }
  return true;
}

// Number of a COMn name, 0 for any other name.
int PortNumber(const std::string& name) {
  // These tests must precede std::stoi, which throws when the text does not start with a number.
  if (name.size() < 4 || name.compare(0, 3, "COM") != 0 || platform::SerialPort::DevicePath(name).empty()) return 0;
  return std::stoi(name.substr(3));
}

// Appends the serial directory's COMn links that are not listed yet.
void AddSerialDirPorts(std::vector<std::string>& out) {
  const std::string dir = platform::Setting("SERIAL_DIR", "");
  if (dir.empty()) return;
  std::vector<std::pair<int, std::string>> found;
  std::error_code ec;
  // With the error code passed, a directory that cannot be opened gives an empty loop instead of
  // an exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_symlink(ec) || PortNumber(name) == 0) continue;
    if (std::find(out.begin(), out.end(), name) != out.end()) continue;
    found.emplace_back(PortNumber(name), name);
  }
  // Pairs compare by number first, so COM10 follows COM9; sorted as text it would come before
  // COM2.
  std::sort(found.begin(), found.end());
  for (auto& f : found) out.push_back(f.second);
}

}  // namespace

std::vector<std::string> Cf_ListSerialPorts(const std::string& computer) {
  std::vector<std::string> out;
  if (!AddRegistryPorts(computer, out)) return out;
  // The serial directory describes this machine, so it is left out for a remote computer.
  if (platform::IsLocalComputer(computer)) AddSerialDirPorts(out);
  return out;
}
