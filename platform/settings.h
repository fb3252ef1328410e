// Settings of the platform layer. Every one comes from an environment variable
// with the prefix KANDOR_, so that tests run side by side in isolation.
#pragma once
#include <string>
#include <string_view>

namespace platform {

// $KANDOR_<name>, or the default when unset or empty.
std::string Setting(const char* name, const char* def);

// Prefix joined before every shared-memory object name ($KANDOR_SHM_PREFIX, default "kandor.").
std::string ShmPrefix();

// Whether the prefix is the current one, without allocating (for callers
// that keep what they made under it and look again on every use).
bool ShmPrefixIs(std::string_view prefix);

// Directory of mailslots, volatile registry keys and the debugger sink
// ($KANDOR_RUN_DIR, default /run/kandor). Created with mode 0770 on demand.
std::string RunDir();

// Whether dir is the current run directory, without allocating.
bool RunDirIs(std::string_view dir);

// Root of the registry store ($KANDOR_REGISTRY_DIR, default /var/lib/kandor/registry).
std::string RegistryDir();

// Creates a directory and its parents with the given mode; true when it exists afterwards.
bool MakeDirs(const std::string& path, unsigned mode);

}  // namespace platform
