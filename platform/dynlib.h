// Shared libraries loaded at run time.
#pragma once
#include <memory>
#include <string>

namespace platform {

// A shared library opened with dlopen and closed when the object goes.
class DynamicLibrary {
 public:
  // Opens the library at path (a bare name is searched for the way the
  // dynamic linker does). Null on failure, with the last error 126
  // (module not found) and the loader's message in LastLoadMessage().
  static std::unique_ptr<DynamicLibrary> Open(const std::string& path);

  // Opens only an absolute path, never one found through a search path:
  // a relative or bare name fails with the last error 87.
  static std::unique_ptr<DynamicLibrary> OpenAbsolute(const std::string& path);

  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Address of the named function or data symbol; null with the last error
  // 127 (procedure not found) when the library does not export it.
  void* Symbol(const char* name) const;

  // Typed form of Symbol for functions and data.
  template <typename T>
  T* Bind(const char* name) const {
    return reinterpret_cast<T*>(Symbol(name));
  }

  const std::string& path() const { return path_; }

 private:
  DynamicLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* handle_;
  std::string path_;
};

// File name of the loaded module (shared library or program) that holds the
// given address; empty when the loader does not know it.
std::string ModulePathOf(const void* address);

// The dynamic loader's text for the last failed Open on this thread.
const std::string& LastLoadMessage();

// Windows-style codes for loader failures.
constexpr unsigned ERR_MOD_NOT_FOUND = 126;
constexpr unsigned ERR_PROC_NOT_FOUND = 127;

}  // namespace platform
