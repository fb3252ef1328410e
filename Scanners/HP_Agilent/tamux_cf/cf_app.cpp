// Start-up of the library, the application object of the host, messages,
// the string table and the help-file path.
#include "Scanners/HP_Agilent/tamux_cf/cf_app.h"

#include "platform/dynlib.h"

#include <cstdio>

// The host defines and exports this object when it has one; the weak
// reference leaves its address null otherwise.
extern "C" __attribute__((weak)) TamuxCfApp tamux_cf_app;

namespace {

// File name of the module this code was linked into (the shared library,
// or the program when the objects are linked into one).
std::string ModuleFileName() {
  static const int anchor = 0;
  return platform::ModulePathOf(&anchor);
}

// Module-level state filled when the library is loaded.
struct LibraryState {
  std::string helpFile;
  LibraryState() : helpFile(Cf_HelpFilePath(ModuleFileName())) {}
};

LibraryState& State() {
  static LibraryState state;
  return state;
}

// Library start-up: the help path is computed when the library is loaded,
// so that later calls only read it.
[[maybe_unused]] const LibraryState& g_loaded = State();

}  // namespace

// Returns the host's application object, or nullptr.
const TamuxCfApp* Cf_App() { return &tamux_cf_app; }

// Shows a message through the host's callback, else on standard error.
void Cf_ShowMessage(const char* text, unsigned kind) {
  if (text == nullptr) return;
  const TamuxCfApp* app = Cf_App();
  if (app != nullptr && app->showMessage != nullptr) {
    app->showMessage(text, kind);
    return;
  }
  std::fprintf(stderr, "tamux_cf: %s\n", text);
}

// Looks a string-table entry up by id.
const char* Cf_LoadString(int id) {
  switch (id) {
    case IDS_PASTE_TYPES:
      return "Error - Can not paste channels of different types.";
    default:
      return nullptr;
  }
}

// Replaces the file name's extension by "chm".
std::string Cf_HelpFilePath(const std::string& modulePath) {
  if (modulePath.empty()) return {};
  const size_t slash = modulePath.find_last_of('/');
  const size_t dot = modulePath.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return modulePath + ".chm";
  return modulePath.substr(0, dot + 1) + "chm";
}

// Returns the help path computed at load time.
const std::string& Cf_HelpFile() { return State().helpFile; }

// The help file and the topic, joined as the help viewer takes them.
std::string Cf_HelpTopicUrl(const std::string& helpFile, const char* topic) {
  if (helpFile.empty()) return {};
  return "ms-its:" + helpFile + (topic != nullptr ? topic : "");
}
