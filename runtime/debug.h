// Debug log.
//
// Every process can write a debug log of the commands it sends, the replies it
// receives and its traces. One CDebug object per process, made by Debug_Open
// with the device's directory name. The log is switched at run time by the
// registry values "<name>_Debug", "<name>_DebugType" and "<name>_DebugFile"
// under HKLM\SOFTWARE\Corvane\<product>. Up to three sinks: the console
// (standard error), a file and the debugger output (a datagram per line).
//
// Registry changes are noticed without a system call on the print path: a
// thread of the key's watch waits on its change handle (inotify) and raises a
// flag, and the registry's count of this process's own writes shows those at
// once. The first print after a change reloads the settings. A print with the
// log off and no change tests two flags and a counter and formats nothing.
#pragma once
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct RegKeyObject;

namespace platform {
class RegWatch;
class DebugFile;
class DebugConsole;
}  // namespace platform

// Closes the registry key of the debug settings.
struct DebugKeyCloser {
  void operator()(RegKeyObject* key) const;
};

class CDebug {
 public:
  enum : uint8_t { SINK_CONSOLE = 1, SINK_FILE = 2, SINK_DEBUGGER = 4 };
  enum { COUNTER_PAIRS = 5, NAME_SIZE = 132, LINE_SIZE = 5000 };

  explicit CDebug(const char* name);
  ~CDebug();
  CDebug(const CDebug&) = delete;
  CDebug& operator=(const CDebug&) = delete;

  // Reads the registry values and switches the sinks when the on/off state changed.
  void Reload();
  // Writes the text unchanged to the console and file sinks and assembles debugger lines.
  void Print(const char* text);
  // 1 when any sink is on.
  int IsOn() const;
  // True when a print may write something: a sink is on or the settings
  // changed since the last reload. Costs no system call and no lock.
  bool Active() const {
    return sinks_.load(std::memory_order_relaxed) != 0 || Changed();
  }
  // Adds an amount to counter pair index (0..4), rx or tx side.
  void AddRx(int index, unsigned amount);
  void AddTx(int index, unsigned amount);
  // Parses a counter tag ("AB12"): 1 and code/channel set when valid, else 0 with "" / 0.
  static int ParseCounterTag(const char* text, char code[5], int16_t* channel);

  // Read-only views for tests and diagnostics.
  uint8_t Sinks() const { return sinks_.load(); }
  int Enabled() const { return enabled_; }
  const char* Name() const { return name_; }
  const char* RxCode(int i) const { return rxCode_[i]; }
  int16_t RxChannel(int i) const { return rxChannel_[i]; }
  const char* TxCode(int i) const { return txCode_[i]; }
  int16_t TxChannel(int i) const { return txChannel_[i]; }

 private:
  void AddCount(const char* code, int16_t channel, unsigned amount);
  std::string ReadString(const char* suffix, bool* ok) const;
  bool Changed() const;

  std::unique_ptr<platform::DebugFile> file_;
  std::unique_ptr<platform::DebugConsole> console_;
  std::atomic<uint8_t> sinks_{0};
  char rxCode_[COUNTER_PAIRS][5] = {};
  int16_t rxChannel_[COUNTER_PAIRS] = {};
  char txCode_[COUNTER_PAIRS][5] = {};
  int16_t txChannel_[COUNTER_PAIRS] = {};
  int enabled_ = 0;
  std::unique_ptr<RegKeyObject, DebugKeyCloser> key_;
  char name_[NAME_SIZE] = {};
  std::string line_;  // debugger line being assembled, at most LINE_SIZE - 1 characters
  std::unique_ptr<platform::RegWatch> watch_;
  std::atomic<uint64_t> changes_{0};      // counted by the watch's thread
  std::atomic<uint64_t> seenChanges_{0};  // changes_ when the last reload began
  std::atomic<uint64_t> seenWrites_{0};   // the process's registry writes then
  bool pollWatch_ = false;                // no watch thread: the handle is polled at each print
  mutable std::recursive_mutex lock_;  // counters and sinks, for callers on other threads
};

// Deletes any existing object and creates a new one for name.
void Debug_Open(const char* name);
// Deletes the object.
void Debug_Close();
// The process's object, or nullptr when none is open.
CDebug* Debug_Object();
// printf-style print (C locale numbers). Never pass outside text as the
// format; use Debug_PrintText or "%s". Returns 0.
int Debug_Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints the text unchanged. Returns 0.
int Debug_PrintText(const char* text);
// Prints each byte as "0x%02x ".
void Debug_Dump(const void* data, size_t n);

// Store of the counter channels: applies update to the f32 value of channel
// `channel` (1-based) of the module `code`, reading and writing it under one
// hold of the module's lock. 0 on success, -1 when the value cannot be read
// (nothing is written then). The store at start reads and writes through the
// value writers (Db_ReadValues, Db_WriteCounterValues); nullptr makes counting
// do nothing.
using DebugCounterUpdate = std::function<int(const char* code, int channel, const std::function<float(float)>& update)>;
void Debug_SetCounterStore(DebugCounterUpdate store);

void Debug_AddRxCount(unsigned amount);
void Debug_AddRxTimeoutCount(unsigned amount);
void Debug_AddRxCommErrorCount(unsigned amount);
void Debug_AddRxCRCErrorCount(unsigned amount);
void Debug_AddRxGoodPacketCount(unsigned amount);
void Debug_AddTxCount(unsigned amount);
void Debug_AddTxTimeoutCount(unsigned amount);
void Debug_AddTxCommErrorCount(unsigned amount);
void Debug_AddTxCRCErrorCount(unsigned amount);
void Debug_AddTxGoodPacketCount(unsigned amount);
