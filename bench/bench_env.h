// A directory of the benchmark's own for the run directory and the registry,
// made at the first call and removed at exit, so that a benchmark touches
// nothing of an installed system.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace bench {

inline const std::string& OwnDirectory() {
  static const std::string dir = [] {
    static char path[] = "/tmp/kandor-bench-XXXXXX";
    if (::mkdtemp(path) == nullptr) return std::string();
    ::setenv("KANDOR_RUN_DIR", (std::string(path) + "/run").c_str(), 1);
    ::setenv("KANDOR_REGISTRY_DIR", (std::string(path) + "/registry").c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    });
    return std::string(path);
  }();
  return dir;
}

}  // namespace bench
