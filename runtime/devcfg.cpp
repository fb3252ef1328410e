// Device configuration reader: binary files, "config.xml" and the registry
// switches that choose between them.
#include "runtime/devcfg.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "runtime/debug.h"
#include "runtime/devcfg_xml.h"
#include "runtime/plugin.h"
#include "runtime/xmlfields.h"
#include "runtime/reg.h"

namespace {

// Gives the code to SetLastError and returns -1, so a caller can leave with "return Fail(code)".
int Fail(uint32_t code) {
  platform::SetLastError(code);
  return -1;
}

// A null directory means the current one. The separator is added only when missing: "/cfg/TAMUX_1"
// and "config" give "/cfg/TAMUX_1/config". An empty directory gives the bare name.
std::string Join(const char* dir, const char* name) {
  std::string path = dir ? dir : ".";
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

// Reads exactly out.size() bytes at the offset of the file; 38 when it ends first.
bool ReadExact(const std::string& path, uint64_t offset, std::span<uint8_t> out) {
  platform::File file;
  if (!file.OpenRead(path, true)) return false;
  return file.ReadAt(offset, out);  // 38 when the file ends first
}

// Runs four independent steps, each skipped when its output is not wanted. A failing step returns
// at once and does not undo the earlier ones, so after -1 some outputs may already hold new
// values. In "config", byte 0 is AutoEnable and the device block starts at byte 1.
int ReadBinary(const char* dir, void* config, int size, void* extra, int extraSize, const char* extraFile,
               uint8_t* autoEnable, uint8_t* saveOutputs, uint8_t* saveByTag, int32_t* saveRate) {
  const std::string configPath = Join(dir, "config");
  if (autoEnable != nullptr) {
    uint8_t b = 0;
    if (!ReadExact(configPath, 0, std::span(&b, 1))) return -1;
    *autoEnable = b;
  }
  if (saveOutputs != nullptr) {
    // Byte 0 is SaveOutputs, byte 1 SaveByTag, and bytes 2 to 5 SaveRate in the machine's byte
    // order. The rate sits at an odd place for an int32_t, hence the memcpy. On a little-endian
    // machine 01 00 E8 03 00 00 means saving on, by tag off, period 1000.
    uint8_t bytes[6];
    if (!ReadExact(Join(dir, "saveconfig"), 0, bytes)) return -1;
    int32_t rate;
    std::memcpy(&rate, bytes + 2, 4);
    uint8_t outputs = bytes[0];
    if (rate < 0) {
      // A negative period has no meaning: saving is off.
      Debug_Print("saveconfig: SaveRate %d out of range, saving off\r\n", static_cast<int>(rate));
      outputs = 0;
      rate = 0;
    }
    *saveOutputs = outputs;
    if (saveByTag) *saveByTag = bytes[1];
    if (saveRate) *saveRate = rate;
  }
  if (config != nullptr && size != 0) {
    if (size < 0) return Fail(platform::ERR_INVALID_PARAMETER);
    // A file shorter than 1 + size bytes gives what it holds and leaves the
    // rest of the caller's block unchanged (a file of an older, shorter
    // block).
    platform::File file;
    if (!file.OpenRead(configPath, true)) return -1;
    const int64_t fileSize = file.Size();
    if (fileSize < 0) return -1;
    // With size 704, a file of 705 bytes or more gives 704, and one of 301 bytes gives 300,
    // leaving the last 404 bytes of the block alone. A file of 0 or 1 byte gives 0, and the step
    // still succeeds.
    const size_t n = fileSize > 1 ? static_cast<size_t>(std::min<int64_t>(fileSize - 1, size)) : 0;
    // The bytes go through a buffer so that a failed read leaves the caller's block untouched.
    std::vector<uint8_t> block(n);
    if (n > 0 && !file.ReadAt(1, block)) return -1;
    if (n > 0) std::memcpy(config, block.data(), n);
  }
  if (extra != nullptr && extraSize != 0 && extraFile != nullptr && extraFile[0] != '\0') {
    if (extraSize < 0) return Fail(platform::ERR_INVALID_PARAMETER);
    std::string name = extraFile;
    // The extra file must be a plain name inside dir, so both kinds of separator are refused, as
    // are the two directory names.
    if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
      return Fail(platform::ERR_INVALID_PARAMETER);
    }
    const std::string path = Join(dir, extraFile);
    platform::File file;
    if (!file.OpenRead(path, true)) {
      uint32_t err = platform::GetLastError();
      // A missing extra file is no failure: the block becomes all zero. Other open errors do fail.
      if (err == platform::ERR_FILE_NOT_FOUND) {
        std::memset(extra, 0, static_cast<size_t>(extraSize));
        return 0;
      }
      return -1;
    }
    std::vector<uint8_t> block(static_cast<size_t>(extraSize), 0);
    int64_t offset = 0;
    PluginHandle plugin = Plugin_Load(dir);
    if (auto* fn = Plugin_Find<Ex_Get_Config_Extra_FileOffset_fn>(plugin, "Ex_Get_Config_Extra_FileOffset")) {
      // The plug-in sees the caller's block as it was on entry, because the file's bytes are
      // copied in only at the end. Without this export the offset stays 0.
      offset = fn(extra, extraSize);
      if (offset < 0) return Fail(platform::ERR_INVALID_PARAMETER);
    }
    // A shorter file leaves the rest of the block zero.
    int64_t fileSize = file.Size();
    if (fileSize < 0) return -1;
    if (fileSize > offset) {
      // With offset 100, extraSize 64 and a file of 130 bytes, 30 bytes are read and 34 stay zero.
      // A file ending at or before the offset gives a block of zeros.
      size_t n = static_cast<size_t>(std::min<int64_t>(fileSize - offset, extraSize));
      if (!file.ReadAt(static_cast<uint64_t>(offset), std::span(block.data(), n))) return -1;
    }
    std::memcpy(extra, block.data(), block.size());
  }
  return 0;
}

// The server a path names ("\\server\..." or "//server/..."), or "." for this computer.
std::string ServerOf(const char* path) {
  if (path == nullptr) return ".";
  std::string p = path;
  // "//srv/share" gives "srv". Without a separator after the name, as in "//srv", the path counts
  // as local.
  if (p.size() > 2 && (p.rfind("\\\\", 0) == 0 || p.rfind("//", 0) == 0)) {
    size_t end = p.find_first_of("/\\", 2);
    if (end != std::string::npos) return p.substr(2, end - 2);
  }
  return ".";
}

bool IsLocal(const std::string& server) {
  return server == "." || ::strcasecmp(server.c_str(), "localhost") == 0 || server == "127.0.0.1" ||
         platform::IsLocalComputer(server);
}

// A REG_SZ value of the server key (at most 10 bytes), or false.
bool ServerText(const char* path, const char* name, std::string* out) {
  if (!IsLocal(ServerOf(path))) return false;  // another computer's registry is not reachable here
  char value[11] = {};
  DWORD type = REG_SZ;
  DWORD size = 10;
  if (Reg_AccessServerValue(HKEY_LOCAL_MACHINE, SERVER_KEY, KEY_QUERY_VALUE, name, &type,
                            reinterpret_cast<BYTE*>(value), &size) != 0) {
    return false;
  }
  // The call's returned size marks the end of the text. The array has one byte more than was
  // offered, so a value filling all 10 bytes still gets its terminator.
  value[size < 10 ? size : 10] = '\0';
  *out = value;
  return true;
}

// The answer of a registry look-up; false (the default) when memory for
// its texts cannot be had.
template <typename Ask>
bool NoThrow(Ask&& ask) noexcept {
  try {
    return ask();
  } catch (...) {
    return false;
  }
}

bool IsXmlEdition() { return ::strcasecmp(Reg_GetProductName(), CFG_XML_EDITION) == 0; }

}  // namespace

int Cfg_IsOutsideCurrentConfig(const char* dir) {
  if (dir == nullptr) return 0;
  static const char kTail[] = "CURRENT_CONFIG";
  size_t n = std::strlen(dir);
  std::string d(dir, n);
  while (!d.empty() && (d.back() == '/' || d.back() == '\\')) d.pop_back();
  const size_t t = sizeof kTail - 1;
  // At least one character must precede the 14 of the tail, otherwise the index on the next line
  // would run below zero. So a bare "CURRENT_CONFIG" counts as outside, as does
  // "/x/OLD_CURRENT_CONFIG", while "/x/current_config/" does not.
  if (d.size() < t + 1) return 1;
  char sep = d[d.size() - t - 1];
  if ((sep == '\\' || sep == '/') && ::strcasecmp(d.c_str() + d.size() - t, kTail) == 0) return 0;
  return 1;
}

int Cfg_ReadXmlEnabled(const char* path) {
  std::string v;
  if (NoThrow([&] { return ServerText(path, "ReadXML", &v); })) {
    if (::strcasecmp(v.c_str(), "ON") == 0) return 1;
    if (::strcasecmp(v.c_str(), "OFF") == 0) return 0;
  }
  // Reached when the value cannot be read and also when it is neither ON nor OFF.
  return IsXmlEdition() ? 1 : 0;
}

int Cfg_WriteXmlMode(const char* path) {
  std::string v;
  // Unlike ReadXML, the edition's default applies only when the value cannot be read. A readable
  // text other than XML or BOTH means binary only, even in the XML edition.
  if (!NoThrow([&] { return ServerText(path, "WriteXML", &v); })) return IsXmlEdition() ? 2 : 0;
  if (::strcasecmp(v.c_str(), "XML") == 0) return 2;
  if (::strcasecmp(v.c_str(), "BOTH") == 0) return 1;
  return 0;
}

int Cfg_ExcelCompatibleXsd(const char* path) {
  if (!NoThrow([&] { return IsLocal(ServerOf(path)); })) return 1;
  DWORD value = 0;
  DWORD type = REG_DWORD;
  DWORD size = sizeof value;
  if (Reg_AccessServerValue(HKEY_LOCAL_MACHINE, SERVER_KEY, KEY_QUERY_VALUE, "ExcelCompatibleXSD", &type,
                            reinterpret_cast<BYTE*>(&value), &size) != 0 ||
      type != REG_DWORD || size != sizeof value) {
    return 1;
  }
  return static_cast<int>(value);
}

namespace {

int ReadDeviceConfig(const char* dir, void* config, int size, void* extra, int extraSize, const char* extraFile,
                     uint8_t* autoEnable, uint8_t* saveOutputs, uint8_t* saveByTag, int32_t* saveRate) {
  // Checked before either reader runs, because the XML reader writes through both pointers without
  // testing them.
  if (saveOutputs != nullptr && (saveByTag == nullptr || saveRate == nullptr)) {
    return Fail(platform::ERR_INVALID_PARAMETER);
  }
  const char* where = dir ? dir : ".";
  bool xml = false;
  {
    PluginHandle plugin = Plugin_Load(where);
    // Among the configuration exports, one is looked up and never called.
    (void)Plugin_Find<Ex_Never_Called_fn>(plugin, "Ex_Get_Config_Extra_FileName");
    // The tests run left to right, so the registry and the file are asked only for a plug-in that
    // exports Ex_DoXml and a directory outside CURRENT_CONFIG. The export's presence is the
    // answer; it is not called here. Without a "config.xml" the binary files are used.
    xml = Plugin_Find<Ex_DoXml_fn>(plugin, "Ex_DoXml") != nullptr && Cfg_IsOutsideCurrentConfig(where) == 1 &&
          Cfg_ReadXmlEnabled(where) == 1 && platform::PathExists(Join(where, "config.xml"));
  }
  // The choice is final: a failing XML read is returned as it is, with no second try on the binary
  // files.
  if (xml) {
    return Cfg_ReadDeviceConfigXml(where, config, size, extra, extraSize, autoEnable, saveOutputs, saveByTag,
                                   saveRate);
  }
  return ReadBinary(where, config, size, extra, extraSize, extraFile, autoEnable, saveOutputs, saveByTag, saveRate);
}

}  // namespace

int Cfg_ReadDeviceConfigFull(const char* dir, void* config, int size, void* extra, int extraSize,
                             const char* extraFile, uint8_t* autoEnable, uint8_t* saveOutputs, uint8_t* saveByTag,
                             int32_t* saveRate) {
  return Fields_NoThrow([&] {
    return ReadDeviceConfig(dir, config, size, extra, extraSize, extraFile, autoEnable, saveOutputs, saveByTag,
                            saveRate);
  });
}

// With AutoEnable not wanted, an empty binary "config" succeeds here and leaves the block
// unchanged.
int Cfg_ReadConfigDir(const char* dir, void* config, int size, void* extra, int extraSize, const char* extraFile) {
  return Cfg_ReadDeviceConfigFull(dir, config, size, extra, extraSize, extraFile, nullptr, nullptr, nullptr, nullptr);
}

int Cfg_ReadConfig(void* config, int size) {
  char cwd[4096];
  // The full path matters: the CURRENT_CONFIG test looks at the last component, and "." would
  // count as outside whatever the directory is.
  if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(platform::SetLastErrorFromErrno());
  return Cfg_ReadDeviceConfigFull(cwd, config, size, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
}

int Cfg_ReadSaveConfig(uint8_t* saveOutputs, uint8_t* saveByTag, int32_t* saveRate) {
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(platform::SetLastErrorFromErrno());
  // The null block and zero size skip the block steps, so in binary form only "saveconfig" is
  // read. All three pointers are needed once saveOutputs is given.
  return Cfg_ReadDeviceConfigFull(cwd, nullptr, 0, nullptr, 0, nullptr, nullptr, saveOutputs, saveByTag, saveRate);
}
