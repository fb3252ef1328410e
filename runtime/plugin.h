// Family plug-in loader.
//
// A device family may have a plug-in library that knows its configuration
// block, its channels' hardware area and any extra data (runtime/plugin_ex.h
// lists its exports). The library is optional: without it the blocks are
// plain bytes in binary files. Every configuration read or write loads the
// library and frees it at its end. It is loaded only by absolute path from the
// suite's binary directory (the directory key KND_BIN), never through the
// library search path.
#pragma once
#include <memory>
#include <string>

#include "platform/dynlib.h"
#include "runtime/plugin_ex.h"

using PluginHandle = std::unique_ptr<platform::DynamicLibrary>;

// The family's library name for a device directory: its last component cut
// at its last '_' ("TAMUX_1" gives "TAMUX"), numbered "zarn"/"welto"
// families shortened to that word, then the first five characters and
// "_ex.so".
std::string Plugin_LibraryName(const char* deviceDir);

// The absolute path Plugin_Load tries; "" when the binary directory cannot be
// resolved.
std::string Plugin_LibraryPath(const char* deviceDir);

// Loads the family's library; null when there is none (no failure).
PluginHandle Plugin_Load(const char* deviceDir);

// 1 when the family's library exports Ex_DoXml. The answer for the last
// directory asked is remembered.
int Plugin_DoesXml(const char* deviceDir);

// An export of the library, typed; null when the library or the export is missing.
template <typename Fn>
Fn* Plugin_Find(const PluginHandle& plugin, const char* name) {
  return plugin ? plugin->Bind<Fn>(name) : nullptr;
}
