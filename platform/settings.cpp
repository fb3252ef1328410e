// Environment-driven settings of the platform layer.
#include "platform/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

// Looks up settings in the environment afresh on each call, with an empty variable counting as
// unset, and creates directory paths on demand.
std::string Setting(const char* name, const char* def) {
  std::string var = std::string("KANDOR_") + name;
  const char* v = std::getenv(var.c_str());
  if (v == nullptr || *v == '\0') return def ? def : "";
  return v;
}

std::string ShmPrefix() { return Setting("SHM_PREFIX", "kandor."); }

std::string RunDir() { return Setting("RUN_DIR", "/run/kandor"); }

std::string RegistryDir() { return Setting("REGISTRY_DIR", "/var/lib/kandor/registry"); }

bool MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  struct stat st {};
  // A directory that already exists is accepted with its mode unchanged.
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  auto slash = path.find_last_of('/');
  // The result can be ignored: if a parent is still missing, the mkdir below fails.
  if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash), mode);
  // EEXIST covers another process creating the path since the stat above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  ::chmod(path.c_str(), mode);
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace platform
