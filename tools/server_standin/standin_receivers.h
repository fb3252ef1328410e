// Receivers of the suite's peers for the server stand-in: the alarm
// processor's mailslot "xalarms", the derived-value process's "derived" and a
// logger's own mailslot. Each binds the real mailslot, so what a scanner or a
// test sends arrives exactly as a peer would see it.
#pragma once
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "runtime/alarm.h"

namespace platform { class Mailslot; }

class StandinReceiver {
 public:
  ~StandinReceiver();
  StandinReceiver(const StandinReceiver&) = delete;
  StandinReceiver& operator=(const StandinReceiver&) = delete;

  // Binds a mailslot by name. nullptr with the last error set.
  static std::unique_ptr<StandinReceiver> Bind(const std::string& name);
  // The alarm processor's "xalarms", the derived-value process's "derived".
  static std::unique_ptr<StandinReceiver> BindAlarms();
  static std::unique_ptr<StandinReceiver> BindDerived();
  // The own mailslot of a logger whose LoggerRecord carries `pid`.
  static std::unique_ptr<StandinReceiver> BindLogger(uint32_t pid);

  // The next message as it arrived, waiting up to timeoutMs. False on time-out.
  bool NextRaw(std::vector<uint8_t>& out, int timeoutMs);
  // The next alarm message; false on time-out or when the message is not
  // exactly 296 bytes (raw keeps the bytes then).
  bool NextAlarm(AlarmMessage* out, int timeoutMs, std::vector<uint8_t>* raw = nullptr);
  // The next 4-byte notification code (logger notices).
  bool NextCode(uint32_t* out, int timeoutMs);
  // The next derived-value notice: the module code it carries.
  bool NextText(std::string* out, int timeoutMs);
  // True when nothing arrives within ms.
  bool Quiet(int ms);

  const std::string& name() const { return name_; }

 private:
  StandinReceiver() = default;
  std::unique_ptr<platform::Mailslot> slot_;
  std::string name_;
};

// One line describing an alarm message, for logs and the stand-in's output:
// e.g. "ALARM_RAISED AI ch 3 high prio 200 delay 5 value 101 by pc/user".
std::string Standin_DescribeAlarm(const AlarmMessage& msg);

// One line describing a logger notice, the code with its parts (200000 plus
// the net event count, bit 31 for significant changes) and their meaning:
// "code 2147683649 = 200000 +1 | 0x80000000: events +1, significant changes".
std::string Standin_DescribeNotice(uint32_t code);

// Shows what the peers receive while it lives: every alarm message on
// "xalarms", every derived-value notice and every notice to the given logger
// pids, one line each through `print` (called from the monitor's threads, one
// line at a time). Only the mailslots that could be bound are watched. The
// mailslots of ownerPids (owners of data modules) show each code that arrives.
class StandinMonitor {
 public:
  using Print = std::function<void(const std::string&)>;
  static std::unique_ptr<StandinMonitor> Start(Print print, const std::vector<uint32_t>& loggerPids,
                                               bool alarms = true, bool derived = true,
                                               const std::vector<uint32_t>& ownerPids = {});
  ~StandinMonitor();
  StandinMonitor(const StandinMonitor&) = delete;
  StandinMonitor& operator=(const StandinMonitor&) = delete;

  // The mailslots that could not be bound (another process receives there,
  // or the run directory refused), each with its error number.
  const std::vector<std::pair<std::string, uint32_t>>& unbound() const { return unbound_; }

 private:
  StandinMonitor() = default;
  void Watch(std::unique_ptr<StandinReceiver> rx, int kind, uint32_t pid);
  Print print_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::shared_ptr<std::mutex> printLock_;
  std::vector<std::pair<std::string, uint32_t>> unbound_;
};
