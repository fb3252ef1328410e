// The scanner's debug log during a stand-in run. The run follows each request
// by the scanner's own traces ("serving 300 (scan)"), which the debug log
// carries: the log is switched on in the registry as a person would with
// knd-reg, written to a file of the run that the stand-in reads, and, when
// the person asks for it, to the scanner's standard error as well.
#pragma once
#include <memory>
#include <string>
#include <vector>

namespace standin {

class ScannerTrace {
 public:
  // Switches on the debug log of the scanner whose device directory is
  // dirName: "<dirName>_Debug" ON, "<dirName>_DebugType" FILE (CON FILE with
  // console) and "<dirName>_DebugFile" the file. Null with a message naming
  // the store and the cause when the registry cannot be written.
  static std::unique_ptr<ScannerTrace> Start(const std::string& dirName, const std::string& file, bool console,
                                             std::string& error);
  // Puts the three values back as they were (removes those that were not
  // there) and removes the file.
  ~ScannerTrace();
  ScannerTrace(const ScannerTrace&) = delete;
  ScannerTrace& operator=(const ScannerTrace&) = delete;

  // Waits until text has appeared count times in the log. False when the
  // time runs out or a stop is requested.
  bool WaitFor(const std::string& text, int timeoutMs, int count);

  const std::string& file() const { return file_; }

 private:
  ScannerTrace() = default;
  void ReadNew();
  struct Saved {
    std::string name;
    bool present = false;
    unsigned type = 0;
    std::vector<unsigned char> data;
  };
  std::string dirName_, file_, text_;
  long long read_ = 0;
  std::vector<Saved> saved_;
};

}  // namespace standin
