// Change history of the configuration.
#include "runtime/history.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <span>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/process.h"
#include "runtime/devcfg.h"
#include "runtime/module.h"
#include "runtime/path.h"
#include "runtime/plugin.h"
#include "runtime/xmlfields.h"
#include "support/structs/structs.h"
#include "support/util/typed_mem.h"

namespace {

constexpr size_t kMaxLine = 5000;
constexpr size_t kMaxUser = 32;
constexpr int kLockWaitMs = 5000;
constexpr const char* kLabel = "TEMPORARY";
constexpr const char* kFileName = "recent_history.txt";

void WriteLine(const char* user, int channel, const char* name, const char* oldText, const char* newText);

// State of the whole process: the cached on/off switch, with read telling whether it has been
// settled, and the one open history file with the source prefix that its lines carry.
struct History {
  bool read = false;
  uint8_t on = 0;
  platform::AppendFile file;
  std::string source;
} g;

std::string CurrentDir() {
  char cwd[4096];
  return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string(".");
}

// A null directory becomes ".", and a lone "/" is kept, so the result is never empty unless the
// input was.
std::string Trimmed(const char* dir) {
  std::string d = dir ? dir : ".";
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

bool IsRoot(const std::string& dir) {
  const char* root = Path_GetDirectory("KND_CURRENT_CONFIG");
  if (root == nullptr) return false;
  const std::string r = Trimmed(root);
  // The text is compared first, ignoring case; the resolved paths then catch links and relative
  // forms. A path that cannot be resolved counts as not the root.
  if (::strcasecmp(r.c_str(), dir.c_str()) == 0) return true;
  char a[PATH_MAX], b[PATH_MAX];
  return ::realpath(r.c_str(), a) != nullptr && ::realpath(dir.c_str(), b) != nullptr && std::string(a) == b;
}

// Every control character (C0, DEL and C1) becomes '?'.
std::string Clean(const char* text) {
  std::string s = text ? text : "";
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    // Tabs and line ends are replaced too, so a name or value cannot break the tab-separated
    // fields or start a new line.
    if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0)) c = '?';
  }
  return s;
}

// True when the directory holds the channel file of the kind, in the form
// that it reads.
bool HoldsChannelFile(const char* dir, const char* kindName, bool readsXml) {
  return platform::PathExists(Fields_Join(dir, std::string(kindName) + (readsXml ? ".xml" : "")));
}

// The source of the lines for kind1 as seen from the current directory: empty
// in the configuration root; else the directory's name, for a channel write
// in a directory whose name holds '_' followed by ".<KIND>.Channels" when the
// directory also holds the channel file of another kind, ".Channels"
// otherwise.
std::string SourceFor(const std::string& cwd, int kind1) {
  if (IsRoot(cwd)) return "";
  const std::string name = Fields_LastComponent(cwd.c_str());
  if (kind1 <= 0 || name.find('_') == std::string::npos) return name;
  const std::string own = Db_KindName(kind1 - 1);
  const bool readsXml = Cfg_ReadXmlEnabled(".") == 1 && Plugin_DoesXml(cwd.c_str()) == 1;
  for (const char* k : {"ai", "di", "ao", "do", "ci", "dc"}) {
    if (own == k || !HoldsChannelFile(".", k, readsXml)) continue;
    std::string upper = own;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name + "." + upper + ".Channels";
  }
  return name + ".Channels";
}

}  // namespace

// The root is the configured directory itself or else the parent of dir: "/cfg/mod_1" gives "/cfg"
// and "/mod" gives "/". A relative name without a slash, or a path ending in "." or "..", has no
// parent in its text, so "/.." is appended.
std::string Hist_RootOf(const char* dir) {
  const std::string d = Trimmed(dir);
  if (IsRoot(d)) return d;
  size_t sep = d.find_last_of('/');
  if (sep == std::string::npos || d.substr(sep + 1) == "." || d.substr(sep + 1) == "..") return d + "/..";
  return sep == 0 ? "/" : d.substr(0, sep);
}

uint8_t Hist_IsEnabled(const char* dir) {
  if (!g.read) {
    g.read = true;
    uint8_t first = 0;
    try {
      const std::string root = Hist_RootOf(dir);
      g.on = Cfg_ReadConfigDir(root.c_str(), &first, 1, nullptr, 0, nullptr) == 0 ? first : 0;
    } catch (...) {
      g.on = 0;  // a failed read leaves the switch off
    }
  }
  return g.on;
}

uint8_t Hist_IsEnabled() { return Hist_IsEnabled(CurrentDir().c_str()); }

void Hist_SetEnabled(int on) {
  g.read = true;
  g.on = static_cast<uint8_t>(on != 0);
}

int Hist_Open(int kind1) {
  if (g.file.IsOpen()) return 1;
  try {
    // Where and in whose name, from the current directory: the configuration
    // tool changes into the device's directory before it writes.
    const std::string cwd = CurrentDir();
    if (!g.file.Open(IsRoot(cwd) ? kFileName : std::string("../") + kFileName)) return 0;
    g.source = SourceFor(cwd, kind1);
    return 1;
  } catch (...) {
    Hist_Close();
    return 0;
  }
}

void Hist_Close() {
  g.file.Close();
  g.source.clear();
}

void Hist_Write(const char* user, int channel, const char* name, const char* oldText, const char* newText) {
  if (!g.file.IsOpen() && Hist_Open(0) == 0) return;
  try {
    WriteLine(user, channel, name, oldText, newText);
  } catch (...) {
    // A line that cannot be made is dropped, as one that is too long.
  }
}

namespace {

void WriteLine(const char* user, int channel, const char* name, const char* oldText, const char* newText) {
  std::string who = user != nullptr && user[0] != '\0' ? std::string(user) : platform::UserName();
  if (who.size() > kMaxUser) who.resize(kMaxUser);
  const platform::CivilTime t = platform::LocalNow();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d\t%02d:%02d:%02d\t", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  std::string line = stamp + Clean(who.c_str()) + "\t";
  if (!g.source.empty()) line += Clean(g.source.c_str()) + ".";
  if (channel != 0) line += std::to_string(channel) + ".";
  line += Clean(name) + " " + Clean(oldText) + " -> " + Clean(newText) + "\r\n";
  if (line.size() > kMaxLine) return;
  g.file.Append(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()), kLockWaitMs);
}

}  // namespace

int Hist_TouchRootConfig(const char* dir) {
  return Fields_NoThrow([&] { return platform::TouchFile(Fields_Join(Hist_RootOf(dir).c_str(), "config")) ? 0 : -1; });
}

int Hist_TouchRootConfig() { return Hist_TouchRootConfig(CurrentDir().c_str()); }

int Hist_WriteLeafChanges(const char* user, int channel, const structs_type* type, const void* newData,
                          const void* oldData, size_t size) {
  int lines = 0;
  std::vector<std::string> leaves;
  try {
    leaves = Fields_LeafNames(type, newData);
  } catch (...) {
    return 0;  // no field's text can be made
  }
  for (const std::string& leaf : leaves) {
    void* at = const_cast<void*>(newData);
    const structs_type* lt = structs_resolve_path(type, leaf.c_str(), &at, 0);
    const size_t offset = static_cast<size_t>(static_cast<const uint8_t*>(at) - static_cast<const uint8_t*>(newData));
    if (lt == nullptr || offset > size || lt->size > size - offset) continue;
    char* now = structs_get_text(type, leaf.c_str(), newData, kLabel);
    char* before = structs_get_text(type, leaf.c_str(), oldData, kLabel);
    if (now != nullptr && before != nullptr && ::strcasecmp(now, before) != 0) {
      Hist_Write(user, channel, leaf.c_str(), before, now);
      lines++;
    }
    if (now) typed_mem_release(kLabel, now);
    if (before) typed_mem_release(kLabel, before);
  }
  return lines;
}
