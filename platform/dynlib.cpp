// Shared libraries loaded at run time through the dynamic loader.
#include "platform/dynlib.h"

#include <dlfcn.h>

#include "platform/error.h"

namespace platform {

namespace {
thread_local std::string tLoadMessage;
}

const std::string& LastLoadMessage() { return tLoadMessage; }

// Opens the library now, binding every symbol at once, and keeps its
// symbols private to it.
std::unique_ptr<DynamicLibrary> DynamicLibrary::Open(const std::string& path) {
  if (path.empty()) {
    tLoadMessage = "empty library path";
    SetLastError(ERR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* msg = ::dlerror();
    tLoadMessage = msg ? msg : "dlopen failed";
    SetLastError(ERR_MOD_NOT_FOUND);
    return nullptr;
  }
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle, path));
}

// Refuses anything but an absolute path before the loader sees it.
std::unique_ptr<DynamicLibrary> DynamicLibrary::OpenAbsolute(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    tLoadMessage = "not an absolute path: " + path;
    SetLastError(ERR_INVALID_PARAMETER);
    return nullptr;
  }
  return Open(path);
}

DynamicLibrary::~DynamicLibrary() { ::dlclose(handle_); }

// Looks the name up in this library only.
void* DynamicLibrary::Symbol(const char* name) const {
  ::dlerror();
  void* p = ::dlsym(handle_, name);
  if (p == nullptr) {
    const char* msg = ::dlerror();
    tLoadMessage = msg ? msg : std::string("no symbol ") + name;
    SetLastError(ERR_PROC_NOT_FOUND);
  }
  return p;
}

}  // namespace platform

std::string platform::ModulePathOf(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}
