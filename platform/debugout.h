// Sinks of the debug log: the debug file, the console and the debugger output.
//
// The console is standard error. The debugger output is a datagram per line
// sent to the Unix socket $KANDOR_RUN_DIR/debug when something is bound
// there (a full receiver is waited for within the mailslot writers' bound),
// and dropped otherwise, as debugger output is with no debugger attached.
#pragma once
#include <memory>
#include <string>

namespace platform {

// A debug file named by a setting. Opened without following a symbolic link in
// any component of its path; a file that exists already is appended to, never
// truncated, and refused unless it is a regular file of the process's user.
class DebugFile {
 public:
  // nullptr (last error set) when the file cannot be opened.
  static std::unique_ptr<DebugFile> Open(const std::string& path);
  ~DebugFile();
  DebugFile(const DebugFile&) = delete;
  DebugFile& operator=(const DebugFile&) = delete;

  // Writes the bytes as they are; failures are ignored.
  void Write(const char* data, size_t n);
  // True when the file was made by this open.
  bool Created() const { return created_; }

 private:
  DebugFile() = default;
  int fd_ = -1;
  bool created_ = false;
};

// The console sink: standard error.
class DebugConsole {
 public:
  static std::unique_ptr<DebugConsole> Open();
  void Write(const char* data, size_t n);

 private:
  DebugConsole() = default;
};

// Sends one line to the debugger output. Keeps errno and the last error.
void DebuggerOutput(const std::string& line);

// Path of the debugger output socket.
std::string DebuggerSocketPath();

}  // namespace platform
