// Environment-driven settings of the platform layer.
#include "platform/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

// Looks up KANDOR_ environment variables afresh on each call and caches nothing, so a changed
// environment takes effect at the next call. Current hands back a raw pointer, which lets the two
// comparison functions avoid building a string. MakeDirs is separate and works on the file system.
std::string Setting(const char* name, const char* def) {
  std::string var = std::string("KANDOR_") + name;
  const char* v = std::getenv(var.c_str());
  if (v == nullptr || *v == '\0') return def ? def : "";
  return v;
}

namespace {

// The environment's text of the variable, or def when unset or empty.
const char* Current(const char* variable, const char* def) {
  const char* v = std::getenv(variable);
  return v == nullptr || *v == '\0' ? def : v;
}

constexpr char kShmPrefixDefault[] = "kandor.";
constexpr char kRunDirDefault[] = "/run/kandor";

}  // namespace

std::string ShmPrefix() { return Current("KANDOR_SHM_PREFIX", kShmPrefixDefault); }

bool ShmPrefixIs(std::string_view prefix) { return prefix == Current("KANDOR_SHM_PREFIX", kShmPrefixDefault); }

std::string RunDir() { return Current("KANDOR_RUN_DIR", kRunDirDefault); }

bool RunDirIs(std::string_view dir) { return dir == Current("KANDOR_RUN_DIR", kRunDirDefault); }

std::string RegistryDir() { return Setting("REGISTRY_DIR", "/var/lib/kandor/registry"); }

bool MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  auto slash = path.find_last_of('/');
  // Parents come first: "/a/b/c" recurses to "/a/b" and then "/a", where slash is 0 and ends it.
  // The result can be ignored because mkdir below fails when a parent is missing.
  if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash), mode);
  // EEXIST passes because another process may create the path after the stat above; the final stat
  // decides.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  ::chmod(path.c_str(), mode);
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace platform
