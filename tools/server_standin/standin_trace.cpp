// The scanner's debug log during a stand-in run.
#include "tools/server_standin/standin_trace.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/error.h"
#include "platform/settings.h"
#include "runtime/reg.h"
#include "tools/server_standin/standin.h"
#include "tools/server_standin/standin_stop.h"

namespace standin {

namespace {

// The product's key, where the debug values of every device live.
std::string KeyPath() { return std::string(MAKER_KEY) + "\\" + Reg_GetProductName(); }

}  // namespace

// "_Debug" comes last in the list, so the log's destination is already set when the log is
// switched on. Any failed step leaves rc nonzero, which skips the remaining values and ends in the
// error message.
std::unique_ptr<ScannerTrace> ScannerTrace::Start(const std::string& dirName, const std::string& file, bool console,
                                                  std::string& error) {
  std::unique_ptr<ScannerTrace> t(new ScannerTrace());
  t->dirName_ = dirName;
  t->file_ = file;
  HKEY key = nullptr;
  LONG rc = Reg_CreateKey(HKEY_LOCAL_MACHINE, KeyPath().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  const std::pair<const char*, std::string> values[] = {
      {"_DebugType", console ? "CON FILE" : "FILE"}, {"_DebugFile", file}, {"_Debug", "ON"}};
  for (const auto& [suffix, text] : values) {
    if (rc != 0) break;
    Saved s;
    s.name = dirName + suffix;
    DWORD type = 0, size = 0;
    // The first query passes no buffer and only learns the size; the second fetches the bytes. A
    // value that does not exist stays present = false, which tells the destructor to delete it.
    if (Reg_QueryValue(key, s.name.c_str(), &type, nullptr, &size) == 0) {
      s.data.resize(size);
      s.present = Reg_QueryValue(key, s.name.c_str(), &type, s.data.data(), &size) == 0;
      s.data.resize(size);
      s.type = type;
    }
    // The size counts the terminating NUL, as REG_SZ data does: "ON" is written as 3 bytes.
    rc = Reg_SetValue(key, s.name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                      static_cast<DWORD>(text.size() + 1));
    // Recorded only after a successful write, so the destructor touches just what was changed: if
    // the second write fails, only "_DebugType" is put back.
    if (rc == 0) t->saved_.push_back(std::move(s));
  }
  if (key != nullptr) Reg_CloseKey(key);
  if (rc != 0) {
    error = "cannot switch on the scanner's debug log (HKLM\\" + KeyPath() + " /v " + dirName +
            "_Debug) in the registry store $KANDOR_REGISTRY_DIR (" + platform::RegistryDir() +
            "): " + platform::DescribeError(static_cast<uint32_t>(rc)) +
            "; the run follows the scanner's requests by that log: the store must be writable by this user "
            "(or set KANDOR_REGISTRY_DIR to a directory of one's own)";
    return nullptr;  // the destructor puts back what was written
  }
  return t;
}

ScannerTrace::~ScannerTrace() {
  HKEY key = nullptr;
  if (!saved_.empty() &&
      Reg_CreateKey(HKEY_LOCAL_MACHINE, KeyPath().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) == 0) {
    // "_Debug" first, so that a scanner still watching switches off before its file goes.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->present)
        Reg_SetValue(key, it->name.c_str(), 0, it->type, it->data.data(), static_cast<DWORD>(it->data.size()));
      else
        Reg_DeleteValue(key, it->name.c_str());
    }
    Reg_CloseKey(key);
  }
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a file that was never created is
  // no error.
  if (!file_.empty()) std::filesystem::remove(file_, ec);
}

// Appends what the scanner wrote since the last read.
void ScannerTrace::ReadNew() {
  // Opened anew on each poll. The scanner may not have created the file yet, so a failed open just
  // leaves the work to the next poll.
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  in.seekg(read_);
  char buf[8192];
  // The last block is usually short, which fails the read but still leaves a byte count: 10000 new
  // bytes arrive as 8192 and then 1808.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text_.append(buf, static_cast<size_t>(in.gcount()));
    read_ += in.gcount();
  }
}

// The count runs over the whole log since the start, not since this call. To wait for one more
// occurrence, pass the number already seen plus one.
bool ScannerTrace::WaitFor(const std::string& text, int timeoutMs, int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    ReadNew();
    if (CountOf(text_, text) >= count) return true;
    // Checked after the log was read, so even a timeout of 0 looks once.
    if (std::chrono::steady_clock::now() >= deadline || !SleepUnlessStopped(5)) return false;
  }
}

}  // namespace standin
