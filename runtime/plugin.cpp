// Family plug-in loader.
#include "runtime/plugin.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "runtime/path.h"
#include "runtime/txtcfg.h"

namespace {

// Finds, opens and queries the optional plug-in library of a device directory. The family name
// taken from the directory gives a file name, which is joined to the KND_BIN directory; when that
// library does not open, DATPROC.TXT beside the device directories can select a shared processor
// library instead. Plugin_DoesXml loads through the same path and keeps its last answer in one
// process-wide entry.
struct DoesXmlCache {
  bool valid = false;
  std::string dir;
  int answer = 0;
} g_cache;

// Numbered families share one library: "zarn12" -> "zarn"; "zarnX" stays.
std::string ShortenNumbered(const std::string& family) {
  for (const char* word : {"zarn", "welto"}) {
    size_t n = std::strlen(word);
    // The length test comes first so that family[n] is a real character; plain "zarn" stays as it
    // is. The result keeps the caller's case: "ZARN12" gives "ZARN".
    if (family.size() > n && ::strncasecmp(family.c_str(), word, n) == 0 &&
        std::isdigit(static_cast<unsigned char>(family[n]))) {
      return family.substr(0, n);
    }
  }
  return family;
}

// The family's name as the loader compares it: the directory's last
// component cut at its last '_', numbered families shortened.
std::string FamilyName(const char* deviceDir) {
  std::string dir = deviceDir ? deviceDir : "";
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  size_t sep = dir.find_last_of("/\\");
  std::string family = sep == std::string::npos ? dir : dir.substr(sep + 1);
  size_t us = family.rfind('_');
  if (us != std::string::npos) family.resize(us);
  return ShortenNumbered(family);
}

// A processor of the suite without a plug-in of its own: "DATPROC.TXT" beside
// the device directories decides whether the user processor plug-in serves it.
PluginHandle ProcessorPlugin(const char* deviceDir) {
  std::string dir = deviceDir ? deviceDir : "";
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  size_t sep = dir.find_last_of("/\\");
  std::string list = sep == std::string::npos ? "./DATPROC.TXT" : dir.substr(0, sep) + "/DATPROC.TXT";
  if (TxtLoader_Open(list.c_str()) < 0) return nullptr;
  const std::string family = FamilyName(deviceDir);
  char* fields[5];
  int offsets[5];
  PluginHandle plugin;
  int n;
  while ((n = TxtLoader_NextFields(fields, offsets, 5)) > 0) {
    // Five characters are compared, as many as the library name keeps, so "TAMUXA" matches a
    // "TAMUX" row. A shorter family must match in full, since the comparison includes its
    // terminator.
    if (::strncasecmp(fields[0], family.c_str(), 5) != 0) continue;
    ProcessorInfo info{};
    if (Txt_ParseProcessorLine(list.c_str(), fields, offsets, n, &info, nullptr) == 1 && info.run == 0) {
      const char* bin = Path_GetDirectory("KND_BIN");
      if (bin != nullptr && bin[0] == '/') {
        std::string path = std::string(bin) + (info.kind == 2 ? "/pimra_ex.so" : "/pimrd_ex.so");
        plugin = platform::DynamicLibrary::OpenAbsolute(path);
      }
    }
    // The first matching row decides, even when it does not parse or its run value rules it out.
    break;
  }
  TxtLoader_Close();
  return plugin;
}

}  // namespace

std::string Plugin_LibraryName(const char* deviceDir) { return FamilyName(deviceDir).substr(0, 5) + "_ex.so"; }

std::string Plugin_LibraryPath(const char* deviceDir) {
  // An empty family leaves just the suffix "_ex.so", which counts as no library.
  std::string name = Plugin_LibraryName(deviceDir);
  // A family name must not lead anywhere else.
  if (name == "_ex.so" || name.find_first_of("/\\") != std::string::npos || name[0] == '.') return "";
  const char* bin = Path_GetDirectory("KND_BIN");
  if (bin == nullptr || bin[0] != '/') return "";
  std::string path = bin;
  if (path.back() != '/') path += '/';
  return path + name;
}

PluginHandle Plugin_Load(const char* deviceDir) {
  try {
    std::string path = Plugin_LibraryPath(deviceDir);
    if (path.empty()) return nullptr;
    PluginHandle plugin = platform::DynamicLibrary::OpenAbsolute(path);
    if (plugin) return plugin;
    return ProcessorPlugin(deviceDir);
  } catch (...) {
    return nullptr;  // memory for a name: no library, as when none is found
  }
}

int Plugin_DoesXml(const char* deviceDir) {
  try {
    std::string dir = deviceDir ? deviceDir : "";
    if (g_cache.valid && ::strcasecmp(g_cache.dir.c_str(), dir.c_str()) == 0) return g_cache.answer;
    PluginHandle plugin = Plugin_Load(deviceDir);
    int answer = Plugin_Find<Ex_DoXml_fn>(plugin, "Ex_DoXml") != nullptr ? 1 : 0;
    g_cache = {true, dir, answer};
    return answer;
  } catch (...) {
    g_cache.valid = false;
    return 0;
  }
}
