// Debug log: one CDebug per process, switched by registry values.
#include "runtime/debug.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/debugout.h"
#include "platform/error.h"
#include "platform/registry.h"
#include "runtime/reg.h"
#include "runtime/lock.h"
#include "runtime/module.h"
#include "runtime/shm.h"
#include "runtime/writers.h"

namespace {

// The counter channels as every counting program keeps them: read with
// Db_ReadValues and written back with Db_WriteCounterValues, both inside one
// hold of the module's lock so that another process's count is not lost.
int WriterCounterStore(const char* code, int channel, const std::function<float(float)>& update) {
  SharedBlock* values = Db_GetDataBlock(code);
  if (values == nullptr || Lock_Acquire(values) != 0) return -1;
  float value = 0.0f;
  int rc = Db_ReadValues(code, channel, channel, &value);
  if (rc == 0) {
    const float sum = update(value);
    rc = Db_WriteCounterValues(code, channel, channel, &sum);
  }
  Lock_Release(values);
  return rc;
}

std::unique_ptr<CDebug> g_debug;
DebugCounterUpdate g_counterStore = WriterCounterStore;

// Names of the counter pairs' values, rx and tx, after "<name>_Debug".
const char* const kRxNames[CDebug::COUNTER_PAIRS] = {"RxCount", "RxTimeoutCount", "RxCommErrorCount",
                                                     "RxCRCErrorCount", "RxGoodPacketCount"};
const char* const kTxNames[CDebug::COUNTER_PAIRS] = {"TxCount", "TxTimeoutCount", "TxCommErrorCount",
                                                     "TxCRCErrorCount", "TxGoodPacketCount"};

}  // namespace

void DebugKeyCloser::operator()(RegKeyObject* key) const { Reg_CloseKey(key); }

CDebug::CDebug(const char* name) {
  std::snprintf(name_, sizeof name_, "%s", name ? name : "");
  std::string path = std::string(MAKER_KEY) + "\\" + Reg_GetProductName();
  const SecurityAttributes* attributes = Reg_GetSecurityAttributes();
  HKEY key = nullptr;
  if (attributes == nullptr ||
      Reg_CreateKey(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, attributes, &key, nullptr) != 0) {
    return;  // inert: no sink ever turns on
  }
  key_.reset(key);
  line_.reserve(LINE_SIZE);
  if (Reg_WatchKey(key, &watch_) != 0) {
    watch_.reset();
  } else if (!watch_->StartNotifier([this] { changes_.fetch_add(1, std::memory_order_release); })) {
    pollWatch_ = true;
  }
  Reload();
}

CDebug::~CDebug() {
  watch_.reset();  // its thread first: it counts into changes_
  file_.reset();
  console_.reset();
  watch_.reset();
  key_.reset();
}

// Reads a string value "<name><suffix>" with a 261-byte buffer.
std::string CDebug::ReadString(const char* suffix, bool* ok) const {
  *ok = false;
  HKEY key = key_.get();
  if (key == nullptr) return {};
  std::string valueName = std::string(name_) + suffix;
  char buf[261];
  DWORD type = REG_SZ;
  DWORD size = sizeof buf;
  if (Reg_QueryValue(key, valueName.c_str(), &type, reinterpret_cast<BYTE*>(buf), &size) != 0) return {};
  buf[size < sizeof buf ? size : sizeof buf - 1] = '\0';
  *ok = true;
  return buf;
}

void CDebug::Reload() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!key_) return;
  uint32_t savedError = platform::GetLastError();
  // The counts are taken before the values are read and marked as seen only
  // once the sinks are set: a print on another thread meanwhile still sees a
  // change and waits for this reload, and a change from here on is seen again.
  const uint64_t changes = changes_.load(std::memory_order_acquire);
  const uint64_t writes = platform::RegWriteCount();
  if (watch_) watch_->Rearm();
  bool ok = false;
  std::string onText = ReadString("_Debug", &ok);
  int on = (ok && ::strncasecmp(onText.c_str(), "ON", 2) == 0) ? 1 : 0;
  if (on != enabled_) {
    enabled_ = on;
    if (on) {
      sinks_ = SINK_DEBUGGER;
      line_.clear();
      std::string type = ReadString("_DebugType", &ok);
      if (ok && type.find("CON") != std::string::npos) sinks_ |= SINK_CONSOLE;
      if (ok && type.find("FILE") != std::string::npos) sinks_ |= SINK_FILE;
    } else {
      sinks_ = 0;
    }
    if (sinks_ & SINK_FILE) {
      std::string path = ReadString("_DebugFile", &ok);
      if (!file_ && ok && !path.empty()) file_ = platform::DebugFile::Open(path);
    } else {
      file_.reset();
    }
    if (sinks_ & SINK_CONSOLE) {
      if (!console_) console_ = platform::DebugConsole::Open();
    } else {
      console_.reset();
    }
    // Every counter pair is emptied first, also when the log goes off.
    for (int i = 0; i < COUNTER_PAIRS; ++i) {
      rxCode_[i][0] = txCode_[i][0] = '\0';
      rxChannel_[i] = txChannel_[i] = 0;
      if (!on) continue;
      std::string tag = ReadString((std::string("_Debug") + kRxNames[i]).c_str(), &ok);
      if (ok) ParseCounterTag(tag.c_str(), rxCode_[i], &rxChannel_[i]);
      tag = ReadString((std::string("_Debug") + kTxNames[i]).c_str(), &ok);
      if (ok) ParseCounterTag(tag.c_str(), txCode_[i], &txChannel_[i]);
    }
  }
  seenChanges_.store(changes, std::memory_order_release);
  seenWrites_.store(writes, std::memory_order_release);
  platform::SetLastError(savedError);
}

// Keeps the caller's error number across a log line: failure paths log
// after setting it, and their callers read it afterwards.
class ErrorKeeper {
 public:
  ErrorKeeper() : last_(platform::GetLastError()), errno_(errno) {}
  ~ErrorKeeper() {
    platform::SetLastError(last_);
    errno = errno_;
  }
  ErrorKeeper(const ErrorKeeper&) = delete;
  ErrorKeeper& operator=(const ErrorKeeper&) = delete;

 private:
  uint32_t last_;
  int errno_;
};

// True when the settings may have changed since the last reload: the watch
// thread saw a change, or this process wrote to the registry.
bool CDebug::Changed() const {
  if (!key_) return false;
  if (changes_.load(std::memory_order_acquire) != seenChanges_.load(std::memory_order_acquire)) return true;
  if (platform::RegWriteCount() != seenWrites_.load(std::memory_order_acquire)) return true;
  return pollWatch_ && watch_->Signalled();
}

void CDebug::Print(const char* text) {
  if (text == nullptr || !Active()) return;
  ErrorKeeper keep;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (Changed()) Reload();
  if (sinks_ == 0) return;
  size_t len = std::strlen(text);
  if ((sinks_ & SINK_CONSOLE) && console_) console_->Write(text, len);
  if ((sinks_ & SINK_FILE) && file_) file_->Write(text, len);
  if (!(sinks_ & SINK_DEBUGGER)) return;
  constexpr size_t kMax = LINE_SIZE - 1;
  if (line_.empty()) {
    line_ = name_;
    line_ += " : ";
    if (line_.size() > kMax) line_.resize(kMax);
  }
  if (line_.size() + len < kMax) {
    line_.append(text, len);
  } else if (line_.size() < kMax) {
    size_t room = kMax - line_.size();
    line_.append(text + (len > room ? len - room : 0), len > room ? room : len);
  }
  if (len > 0 && text[len - 1] == '\n') {
    if (line_.size() > 2 && line_.back() != '\n') line_.replace(line_.size() - 2, 2, "\r\n");
    platform::DebuggerOutput(line_);
    line_.clear();
  }
}

int CDebug::IsOn() const {
  return sinks_.load() != 0 ? 1 : 0;
}

int CDebug::ParseCounterTag(const char* text, char code[5], int16_t* channel) {
  std::memset(code, 0, 5);
  *channel = 0;
  if (text == nullptr) return 0;
  size_t len = std::strlen(text);
  if (len > 7 || len == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  size_t i = 0;
  char letters[3] = {};
  while (i < len && std::isalpha(static_cast<unsigned char>(text[i]))) {
    if (i == 2) return 0;
    letters[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    ++i;
  }
  if (i == len) return 0;
  long value = 0;
  for (size_t j = i; j < len; ++j) {
    if (text[j] < '0' || text[j] > '9') return 0;
    value = value * 10 + (text[j] - '0');
  }
  if (value < 1 || value > 10000) return 0;
  std::memcpy(code, letters, 3);
  *channel = static_cast<int16_t>(value);
  return 1;
}

// Adds to a counter channel: read, add modulo 2^32, write back as f32, all
// inside one hold of the store's lock (and of this object's).
void CDebug::AddCount(const char* code, int16_t channel, unsigned amount) {
  if (channel == 0 || !g_counterStore) return;
  g_counterStore(code, channel, [amount](float value) {
    double v = value;
    uint32_t n = 0;
    if (v >= 0 && std::isfinite(v)) n = static_cast<uint32_t>(std::fmod(std::trunc(v), 4294967296.0));
    return static_cast<float>(static_cast<uint32_t>(n + amount));
  });
}

void CDebug::AddRx(int index, unsigned amount) {
  if (index < 0 || index >= COUNTER_PAIRS) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  AddCount(rxCode_[index], rxChannel_[index], amount);
}

void CDebug::AddTx(int index, unsigned amount) {
  if (index < 0 || index >= COUNTER_PAIRS) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  AddCount(txCode_[index], txChannel_[index], amount);
}

void Debug_Open(const char* name) {
  g_debug.reset();
  try {
    g_debug = std::make_unique<CDebug>(name);
  } catch (const std::bad_alloc&) {
    g_debug.reset();
  }
}

void Debug_Close() { g_debug.reset(); }

CDebug* Debug_Object() { return g_debug.get(); }

// Nothing is formatted while the log is off. A text is formatted once into a
// buffer on the stack; only a longer one (a whole reply) is formatted again
// into a buffer of the thread's that grows once and is kept.
int Debug_Print(const char* format, ...) {
  CDebug* debug = g_debug.get();
  if (debug == nullptr || format == nullptr || !debug->Active()) return 0;
  va_list ap;
  va_start(ap, format);
  va_list copy;
  va_copy(copy, ap);
  char small[1024];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    debug->Print(small);
  } else if (n >= 0) {
    thread_local std::string big;
    big.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, ap);
    debug->Print(big.c_str());
  }
  va_end(ap);
  return 0;
}

int Debug_PrintText(const char* text) {
  if (g_debug) g_debug->Print(text);
  return 0;
}

void Debug_Dump(const void* data, size_t n) {
  if (!g_debug || data == nullptr || !g_debug->Active()) return;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x ", p[i]);
    g_debug->Print(buf);
  }
}

void Debug_SetCounterStore(DebugCounterUpdate store) { g_counterStore = std::move(store); }

void Debug_AddRxCount(unsigned amount) { if (g_debug) g_debug->AddRx(0, amount); }
void Debug_AddRxTimeoutCount(unsigned amount) { if (g_debug) g_debug->AddRx(1, amount); }
void Debug_AddRxCommErrorCount(unsigned amount) { if (g_debug) g_debug->AddRx(2, amount); }
void Debug_AddRxCRCErrorCount(unsigned amount) { if (g_debug) g_debug->AddRx(3, amount); }
void Debug_AddRxGoodPacketCount(unsigned amount) { if (g_debug) g_debug->AddRx(4, amount); }
void Debug_AddTxCount(unsigned amount) { if (g_debug) g_debug->AddTx(0, amount); }
void Debug_AddTxTimeoutCount(unsigned amount) { if (g_debug) g_debug->AddTx(1, amount); }
void Debug_AddTxCommErrorCount(unsigned amount) { if (g_debug) g_debug->AddTx(2, amount); }
void Debug_AddTxCRCErrorCount(unsigned amount) { if (g_debug) g_debug->AddTx(3, amount); }
void Debug_AddTxGoodPacketCount(unsigned amount) { if (g_debug) g_debug->AddTx(4, amount); }
