// The configuration-file items of "kandor-standin run": the changes a user
// makes with the configuration tool while the scanner runs, written into the
// device's directory as the tool writes them (whole, by temporary file and
// rename).
#include <charconv>
#include <span>
#include <string>
#include <vector>

#include "platform/file.h"
#include "runtime/module.h"
#include "tools/server_standin/standin.h"

namespace standin {

namespace {

// Takes the whole text or fails: parsing "12x" stops short of the end, and an empty text gives an
// error. Both lo and hi are allowed values. A number outside the range has already been stored in
// out, so out counts only after true.
bool ParseNumber(const std::string& text, long long lo, long long hi, long long& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && out >= lo && out <= hi;
}

DeviceSpec* FindDevice(Description& d, uint16_t number) {
  for (DeviceSpec& dev : d.devices)
    if (dev.number == number) return &dev;
  return nullptr;
}

// The kind whose module the device names with code, or -1.
int KindOf(const DeviceSpec& dev, const std::string& code) {
  for (int k = 0; k < DEVICE_KINDS; ++k)
    if (dev.moduleCodes[k] == code) return k;
  return -1;
}

// chan:CODE:N:KEY=VALUE
bool EditItem(Description& d, DeviceSpec& dev, const std::string& dir, const std::string& rest, std::string& error) {
  size_t c1 = rest.find(':');
  // Without a first colon c2 becomes npos too, so the one test below covers both missing
  // separators before any substr uses c1.
  size_t c2 = c1 == std::string::npos ? c1 : rest.find(':', c1 + 1);
  long long channel = 0;
  // For "A1:3:range=1" c1 is 2 and c2 is 4, so the channel text is the one character from 3, "3",
  // and the setting starts at 5.
  if (c2 == std::string::npos || !ParseNumber(rest.substr(c1 + 1, c2 - c1 - 1), 1, 65535, channel)) {
    error = "chan: takes CODE:CHANNEL:KEY=VALUE";
    return false;
  }
  std::string code = rest.substr(0, c1);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& ch : code) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const int kind = KindOf(dev, code);
  if (kind < 0) {
    error = "the device has no module " + code;
    return false;
  }
  // Items count channels from 1 and the description from 0, so channel 3 is edited as index 2. The
  // edit must come first, since the files below are generated from d.
  if (!EditChannel(d, code, static_cast<int>(channel - 1), rest.substr(c2 + 1), error)) return false;
  const std::string path = dir + "/" + Db_KindName(kind);
  if (!WriteChannelFile(d, code, path) || (dev.xml && !WriteChannelXml(d, code, path + ".xml"))) {
    error = "cannot write the channel file of " + code;
    return false;
  }
  return true;
}

// touch:FILE: the same bytes, a new write time.
bool TouchItem(const std::string& dir, const std::string& name, std::string& error) {
  // Only a single path component passes, so the joined path stays directly inside dir.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    error = "touch: takes a file name of the device's directory";
    return false;
  }
  std::vector<uint8_t> bytes;
  if (!platform::ReadWholeFile(dir + "/" + name, &bytes) ||
      !platform::WriteWholeFile(dir + "/" + name, std::span(bytes.data(), bytes.size()))) {
    error = "cannot rewrite " + name;
    return false;
  }
  return true;
}

}  // namespace

// Looks at the prefix alone: "interval:abc" is a file item here and fails later in DoFileItem.
bool IsFileItem(const std::string& item) {
  return item.rfind("chan:", 0) == 0 || item.rfind("touch:", 0) == 0 || item.rfind("interval:", 0) == 0;
}

// Changes stay in d, so a caller that passes the same description for each item has later files
// include the earlier edits.
bool DoFileItem(Description& d, uint16_t number, const std::string& dir, const std::string& item, std::string& error) {
  DeviceSpec* dev = FindDevice(d, number);
  if (dev == nullptr) {
    error = "no device " + std::to_string(number);
    return false;
  }
  if (item.rfind("chan:", 0) == 0) return EditItem(d, *dev, dir, item.substr(5), error);
  if (item.rfind("touch:", 0) == 0) return TouchItem(dir, item.substr(6), error);
  long long ms = 0;
  if (item.rfind("interval:", 0) != 0 || !ParseNumber(item.substr(9), 0, 0x7FFFFFFF, ms)) {
    error = "interval: takes a number of ms";
    return false;
  }
  dev->scanInterval = static_cast<uint32_t>(ms);
  // The file is rebuilt whole from the device's settings, not patched in place.
  if (!WriteConfigFile(*dev, dir)) {
    error = "cannot write config";
    return false;
  }
  return true;
}

}  // namespace standin
