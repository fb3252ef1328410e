// Directory keys: environment, registry indirection, defaults under the root.
#include "runtime/path.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/error.h"
#include "platform/registry.h"
#include "platform/settings.h"
#include "runtime/reg.h"
#include "runtime/srv_transport.h"

namespace {

constexpr size_t kBuf = 260;
constexpr uint32_t ERR_FILENAME_EXCED_RANGE = 206;

char g_keyValue[kBuf];
char g_root[kBuf];
char g_fallback[kBuf];
char g_server[kBuf];

// Copies a text into a result buffer; false (errno 206) when it does not fit.
bool Store(char* buf, const std::string& text) {
  if (text.size() >= kBuf) {
    platform::SetLastError(ERR_FILENAME_EXCED_RANGE);
    return false;
  }
  std::memcpy(buf, text.c_str(), text.size() + 1);
  return true;
}

bool StartsWithNoCase(const char* text, const char* prefix) {
  return ::strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// The name without a leading "KND_" (any case).
const char* StripKnd(const char* name) { return StartsWithNoCase(name, "KND_") ? name + 4 : name; }

bool IsSpecialKey(const char* bare) {
  return ::strcasecmp(bare, "REPLAY_OPTIONS") == 0 || ::strcasecmp(bare, "EXPORTED_DATA") == 0 ||
         ::strcasecmp(bare, "EXPORTED_IMAGES") == 0;
}

// Joins a directory and a name with one '/'.
std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool Writable(const std::string& path) { return Path_CheckAccess(path.c_str(), GENERIC_WRITE) == 1; }

// Root of the indirection "%\Root\Key\Value%".
bool RootByName(const std::string& name, HKEY* root) {
  static const struct {
    const char* name;
    HKEY (*key)();
  } table[] = {
      {"ClassesRoot", [] { return HKEY_CLASSES_ROOT; }},   {"CurrentUser", [] { return HKEY_CURRENT_USER; }},
      {"LocalMachine", [] { return HKEY_LOCAL_MACHINE; }}, {"Users", [] { return HKEY_USERS; }},
      {"PerformanceData", [] { return HKEY_PERFORMANCE_DATA; }},
      {"CurrentConfig", [] { return HKEY_CURRENT_CONFIG; }}, {"DynData", [] { return HKEY_DYN_DATA; }},
  };
  for (const auto& t : table) {
    if (::strcasecmp(name.c_str(), t.name) == 0) {
      *root = t.key();
      return true;
    }
  }
  return false;
}

// Resolves "%\Root\Key\Value%" into the key-value buffer; the environment
// value itself when it is no indirection or the value cannot be read.
const char* Indirect(const char* env) {
  std::string inner(env + 1, std::strlen(env) - 2);
  if (inner.size() > 256 || inner.empty() || inner[0] != '\\') return env;
  size_t second = inner.find('\\', 1);
  if (second == std::string::npos) return env;
  std::string rootName = inner.substr(1, second - 1);
  std::string rest = inner.substr(second + 1);
  size_t last = rest.rfind('\\');
  if (last == std::string::npos) return env;
  HKEY root = nullptr;
  if (!RootByName(rootName, &root)) return env;
  std::string keyPath = rest.substr(0, last);
  std::string valueName = rest.substr(last + 1);
  DWORD type = REG_SZ;
  DWORD size = kBuf;
  if (Reg_AccessServerValue(root, keyPath.c_str(), KEY_QUERY_VALUE, valueName.c_str(), &type,
                            reinterpret_cast<BYTE*>(g_keyValue), &size) != 0) {
    return env;
  }
  g_keyValue[size < kBuf ? size : kBuf - 1] = '\0';
  return g_keyValue;
}

// The local directory of a name copied into the server result buffer.
const char* LocalIntoServer(const char* name) {
  const char* dir = Path_GetDirectory(name);
  if (dir == nullptr || !Store(g_server, dir)) return nullptr;
  return g_server;
}

}  // namespace

char Path_GetSystemDrive() { return '/'; }

const char* Path_GetRootFor(const char* productName) {
  std::string product = productName ? productName : "";
  std::string def = platform::Setting("ROOT", "");
  if (def.empty()) {
    std::string lower = product;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    def = "/var/lib/" + lower;
  }
  if (!Store(g_root, def)) g_root[0] = '\0';
  char value[kBuf];
  DWORD type = REG_SZ;
  DWORD size = kBuf;
  if (Reg_AccessServerValue(HKEY_LOCAL_MACHINE, SERVER_KEY, KEY_QUERY_VALUE, "Root:", &type,
                            reinterpret_cast<BYTE*>(value), &size) == 0) {
    value[size < kBuf ? size : kBuf - 1] = '\0';
    std::memcpy(g_root, value, kBuf);
  }
  return g_root;
}

const char* Path_GetRoot() { return Path_GetRootFor(Reg_GetProductName()); }

const char* Path_GetKeyValue(const char* name) {
  if (name == nullptr || std::strlen(name) + 7 > 256) {
    platform::SetLastError(platform::ERR_INVALID_PARAMETER);
    errno = EINVAL;
    return nullptr;
  }
  std::string key = name;
  if (StartsWithNoCase(name, "QN9_")) key = "KND_" + key.substr(4);
  const char* env = std::getenv(key.c_str());
  if (env == nullptr) {
    std::string bare = StripKnd(key.c_str());
    for (char& c : bare) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!Store(g_keyValue, Join(Path_GetRoot(), bare))) return nullptr;
    return g_keyValue;
  }
  size_t n = std::strlen(env);
  if (n >= 2 && env[0] == '%' && env[n - 1] == '%') return Indirect(env);
  return env;
}

const char* Path_GetDirectory(const char* name) {
  const char* text = Path_GetKeyValue(name);
  if (text == nullptr) return nullptr;
  const char* bare = StripKnd(name);
  if (!IsSpecialKey(bare)) return text;
  std::string dir = text;
  platform::MakeDirs(dir, 0770);
  if (Writable(dir)) return text;
  // Not writable: a per-user folder, each level created as needed.
  std::string base = platform::UserDataDir();
  if (base.empty()) return text;
  for (const std::string& level : {std::string("Corvane"), std::string(Reg_GetProductName()), std::string(bare)}) {
    base = Join(base, level);
    if (base.size() >= kBuf) return text;
    if (!Writable(base)) platform::MakeDirs(base, 0700);
  }
  Store(g_fallback, base);
  return g_fallback;
}

const char* Path_GetServerDirectory(const char* server, const char* name) {
  if (name == nullptr) return nullptr;
  if (Srv_IsLocal(server)) return LocalIntoServer(name);
  if (Srv_ClassifyServer(server) == SRV_KIND_FILE) {
    if (::strcasecmp(name, "KND_LOGGED_DATA") == 0) return server;
    if (StartsWithNoCase(server, "PROVIDER=") || ::strcasecmp(name, "KND_CURRENT_CONFIG") == 0) {
      return LocalIntoServer(name);
    }
    // Search upward from the URL's path for a directory of the key's name
    // that holds files. The "file://" part is no directory here and is left out.
    std::string text = server;
    if (StartsWithNoCase(server, "file://")) text.erase(0, 7);
    std::string leaf = std::strncmp(name, "KND_", 4) == 0 ? name + 4 : name;
    while (true) {
      size_t sep = text.rfind('\\');
      if (sep == std::string::npos) sep = text.rfind('/');
      if (sep == std::string::npos) return LocalIntoServer(name);
      std::string candidate = text.substr(0, sep + 1) + leaf;
      if (candidate.size() < kBuf && platform::DirHoldsFile(candidate)) {
        Store(g_server, candidate);
        return g_server;
      }
      text.resize(sep);
    }
  }
  // Another computer.
  if (const char* env = std::getenv(name); env != nullptr && std::strlen(env) >= 2) return env;
  std::string path = std::strncmp(name, "KND_", 4) == 0
                         ? "//" + std::string(server) + "/" + Reg_GetProductName() + "/" + (name + 4)
                         : "//" + std::string(server) + "/" + name;
  if (!Store(g_server, path)) return nullptr;
  const char* bare = StripKnd(name);
  if (!IsSpecialKey(bare)) return g_server;
  // A special directory must be writable. "//server/..." names no network
  // share here (it is "/server/..." to the file system), so nothing is
  // created there and the local directory of the bare name serves.
  return LocalIntoServer(bare);
}

int Path_CheckAccess(const char* path, uint32_t desiredAccess) {
  if (path == nullptr || path[0] == '\0') return 0;
  bool all = (desiredAccess & GENERIC_ALL) != 0;
  bool read = all || (desiredAccess & (GENERIC_READ | 0x0001u)) != 0;
  bool write = all || (desiredAccess & (GENERIC_WRITE | 0x0002u | 0x0004u)) != 0;
  bool exec = all || (desiredAccess & (GENERIC_EXECUTE | 0x0020u)) != 0;
  return platform::CheckFileAccess(path, read, write, exec) ? 1 : 0;
}
