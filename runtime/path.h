// Directory keys.
//
// The suite names its directories by keys KND_* (KND_CURRENT_CONFIG,
// KND_SAVED_VALUES, KND_BIN, ...). A key's text comes from the environment,
// from a registry value by indirection ("%\Root\Key\Value%"), or by default
// from the root directory of the installation plus the key name.
//
// On Linux paths use '/'. The root directory defaults to $KANDOR_ROOT, else
// /var/lib/<product name in lower case>; the registry value "Root:" of the
// server key replaces it. Only the key name part of a default directory is
// upper-cased (the file system is case-sensitive).
//
// Results point into per-operation buffers, valid until the next call of the
// same operation (main thread only).
#pragma once
#include <cstdint>

// Rights asked of Path_CheckAccess.
constexpr uint32_t GENERIC_READ = 0x80000000u;
constexpr uint32_t GENERIC_WRITE = 0x40000000u;
constexpr uint32_t GENERIC_EXECUTE = 0x20000000u;
constexpr uint32_t GENERIC_ALL = 0x10000000u;

// Text of a directory key; NULL with errno 22 for a name of 250 characters or
// more, NULL with errno 206 when the default path would not fit its buffer.
const char* Path_GetKeyValue(const char* name);
// Directory of a key; the special keys (REPLAY_OPTIONS, EXPORTED_DATA,
// EXPORTED_IMAGES) get a directory that exists and, if possible, is writable.
const char* Path_GetDirectory(const char* name);
// Directory of a key as seen for a server given by name, share or URL.
const char* Path_GetServerDirectory(const char* server, const char* name);
const char* Path_GetRoot();
const char* Path_GetRootFor(const char* productName);
// The "drive" of the system directory: '/' here (no drive letters).
char Path_GetSystemDrive();
// 1 when this process may access the path with the GENERIC_* rights asked.
int Path_CheckAccess(const char* path, uint32_t desiredAccess);
