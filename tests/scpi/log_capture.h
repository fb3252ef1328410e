// Switches the process's debug log on into a file of the test's own
// directory, so that tests can read the texts the scanner prints.
#pragma once
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/debug.h"
#include "runtime/reg.h"

class LogCapture {
 public:
  // Opens the debug log for name with the file sink at dir/debug.log.
  LogCapture(const std::string& dir, const char* name = "scpitest") : path_(dir + "/debug.log") {
    const std::string keyPath = std::string(MAKER_KEY) + "\\" + Reg_GetProductName();
    HKEY key = nullptr;
    if (Reg_CreateKey(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) == 0) {
      Set(key, std::string(name) + "_Debug", "ON");
      Set(key, std::string(name) + "_DebugType", "FILE");
      Set(key, std::string(name) + "_DebugFile", path_);
      Reg_CloseKey(key);
    }
    Debug_Open(name);
  }
  ~LogCapture() { Debug_Close(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything printed since the last Take().
  std::string Take() {
    const std::string all = All();
    std::string fresh = all.substr(mark_ < all.size() ? mark_ : all.size());
    mark_ = all.size();
    return fresh;
  }

 private:
  static void Set(HKEY key, const std::string& name, const std::string& text) {
    Reg_SetValue(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>(text.size() + 1));
  }
  std::string All() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string path_;
  size_t mark_ = 0;
};
