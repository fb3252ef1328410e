// Receivers of "xalarms", "derived" and logger mailslots for the stand-in.
#include "tools/server_standin/standin_receivers.h"

#include <cstdio>
#include <cstring>

#include "platform/error.h"
#include "platform/mailslot.h"
#include "platform/process.h"
#include "runtime/proc.h"

namespace {

// Room for any message a peer might send, so that a wrong size is seen
// rather than dropped.
constexpr size_t kMaxMessage = 4096;

// The table has eight entries and the index is not checked beyond the mask, so ALARM_BITS_KIND
// must leave only 0 to 7; a wider mask needs more names here.
const char* KindName(uint32_t kind) {
  static const char* const names[] = {"ALARM_RAISED",   "ALARM_ENDED",   "ALARM_TEXT",    "ALARM_SYSTEM",
                                      "WARNING_RAISED", "WARNING_ENDED", "ALARM_MODULE6", "ALARM_MODULE7"};
  return names[kind & ALARM_BITS_KIND];
}

}  // namespace

// Defined here and not in the header because destroying slot_ needs the full Mailslot type, which
// the header only forward-declares.
StandinReceiver::~StandinReceiver() {
  if (slot_) slot_->Close();
}

// Binds the named mailslot.
std::unique_ptr<StandinReceiver> StandinReceiver::Bind(const std::string& name) {
  std::unique_ptr<platform::Mailslot> slot = platform::Mailslot::Create(name, kMaxMessage);
  // Returns at once, so that the error left by the failed Create is still the last one when
  // StandinMonitor::Start reads it.
  if (!slot) return nullptr;
  std::unique_ptr<StandinReceiver> r(new StandinReceiver());
  r->slot_ = std::move(slot);
  r->name_ = name;
  return r;
}

std::unique_ptr<StandinReceiver> StandinReceiver::BindAlarms() { return Bind("xalarms"); }
std::unique_ptr<StandinReceiver> StandinReceiver::BindDerived() { return Bind("derived"); }

std::unique_ptr<StandinReceiver> StandinReceiver::BindLogger(uint32_t pid) {
  return Bind(Proc_MailslotNameFor(pid, platform::PlatformFamily()));
}

bool StandinReceiver::NextRaw(std::vector<uint8_t>& out, int timeoutMs) { return slot_->Read(out, timeoutMs); }

// False has two meanings. After a time-out *raw is left untouched; after a message that does not
// parse it holds the bytes. A caller that must tell them apart should pass an empty vector.
bool StandinReceiver::NextAlarm(AlarmMessage* out, int timeoutMs, std::vector<uint8_t>* raw) {
  std::vector<uint8_t> bytes;
  if (!slot_->Read(bytes, timeoutMs)) return false;
  // Parsing comes before the move below, which takes the contents of bytes away.
  bool ok = Alarm_Parse(bytes.data(), bytes.size(), out) == 0;
  if (raw != nullptr) *raw = std::move(bytes);
  return ok;
}

bool StandinReceiver::NextCode(uint32_t* out, int timeoutMs) {
  std::vector<uint8_t> bytes;
  // A message of another size has already been taken from the mailslot here, so it is lost and the
  // result looks like a time-out.
  if (!slot_->Read(bytes, timeoutMs) || bytes.size() != 4) return false;
  std::memcpy(out, bytes.data(), 4);
  return true;
}

bool StandinReceiver::NextText(std::string* out, int timeoutMs) {
  std::vector<uint8_t> bytes;
  if (!slot_->Read(bytes, timeoutMs)) return false;
  // Copies each byte as it came, so a NUL sent with the text becomes part of the string; an empty
  // message gives an empty string and true.
  out->assign(bytes.begin(), bytes.end());
  return true;
}

// A message that breaks the quiet is consumed and dropped; a later Next call will not return it.
bool StandinReceiver::Quiet(int ms) {
  std::vector<uint8_t> bytes;
  return !slot_->Read(bytes, ms);
}

// Describes a message in one line.
std::string Standin_DescribeAlarm(const AlarmMessage& msg) {
  const uint32_t bits = msg.alarmBits;
  const uint32_t kind = bits & ALARM_BITS_KIND;
  char value[32];
  uint32_t valueBits;
  // The marker for "no value" is a bit pattern, so the bits are compared; comparing the float
  // itself would convert the marker to a number first.
  std::memcpy(&valueBits, &msg.value, 4);
  if (valueBits == ALARM_VALUE_NONE) {
    std::snprintf(value, sizeof value, "none");
  } else {
    std::snprintf(value, sizeof value, "%g", static_cast<double>(msg.value));
  }
  char line[512];
  // The module code is cut at two characters and needs no NUL, but computer, user and text are
  // read up to theirs. A line too long for the buffer is truncated.
  std::snprintf(line, sizeof line, "%s %.2s ch %u%s%s%s%s prio %u delay %u value %s by %s/%s%s%s%s",
                KindName(kind), msg.moduleCode, static_cast<unsigned>(msg.channel & 0x7FFF),
                (msg.channel & ALARM_CHANNEL_BAD) ? " bad" : "", (bits & ALARM_BITS_ANALOG) ? " analog" : "",
                (bits & ALARM_BITS_HIGH) ? " high" : "", (bits & ALARM_BITS_DRIVE_COMMON) ? " drive-common" : "",
                static_cast<unsigned>((bits >> ALARM_BITS_PRIORITY_SHIFT) & 0xFF), static_cast<unsigned>(msg.delay),
                value, msg.computer, msg.user, msg.text[0] ? " text \"" : "", msg.text, msg.text[0] ? "\"" : "");
  return line;
}

// Describes a logger notice: the net event count and the significant-change bit.
std::string Standin_DescribeNotice(uint32_t code) {
  bool changes = (code & ALARM_LOGGER_SIGCHANGE) != 0;
  // The flag bit must go before the subtraction. A net count below zero wraps as unsigned and the
  // cast restores its sign: 199998 - 200000 gives -2.
  int32_t events = static_cast<int32_t>((code & ~ALARM_LOGGER_SIGCHANGE) - ALARM_LOGGER_BASE);
  char line[128];
  std::snprintf(line, sizeof line, "code %u = %u %+d%s: events %+d%s", static_cast<unsigned>(code),
                static_cast<unsigned>(ALARM_LOGGER_BASE), static_cast<int>(events), changes ? " | 0x80000000" : "",
                static_cast<int>(events), changes ? ", significant changes" : "");
  return line;
}

std::unique_ptr<StandinMonitor> StandinMonitor::Start(Print print, const std::vector<uint32_t>& loggerPids,
                                                      bool alarms, bool derived,
                                                      const std::vector<uint32_t>& ownerPids) {
  std::unique_ptr<StandinMonitor> m(new StandinMonitor());
  // print_ and printLock_ must be set before the first Watch, whose thread may use them
  // immediately.
  m->print_ = std::move(print);
  m->printLock_ = std::make_shared<std::mutex>();
  // The kind passed here selects the decoding in Watch: 0 alarm, 1 derived, 2 logger, 3 owner. A
  // failed bind is recorded and the rest go on, so Start still returns a monitor.
  auto watch = [&](const std::string& name, int kind, uint32_t pid) {
    if (auto rx = StandinReceiver::Bind(name))
      m->Watch(std::move(rx), kind, pid);
    else
      m->unbound_.emplace_back(name, platform::GetLastError());
  };
  if (alarms) watch("xalarms", 0, 0);
  if (derived) watch("derived", 1, 0);
  for (uint32_t pid : loggerPids) watch(Proc_MailslotNameFor(pid, platform::PlatformFamily()), 2, pid);
  for (uint32_t pid : ownerPids) watch(Proc_MailslotNameFor(pid, platform::PlatformFamily()), 3, pid);
  return m;
}

// One thread per mailslot, each reading with a short time-out so that it
// notices the stop.
void StandinMonitor::Watch(std::unique_ptr<StandinReceiver> rx, int kind, uint32_t pid) {
  threads_.emplace_back([this, kind, pid, rx = std::shared_ptr<StandinReceiver>(std::move(rx))] {
    std::vector<uint8_t> bytes;
    while (!stop_.load()) {
      if (!rx->NextRaw(bytes, 100)) continue;
      std::string line;
      AlarmMessage msg;
      // Messages that fail their kind's check fall through to the last branch, so a 3-byte logger
      // notice is still shown, by its length.
      if (kind == 0 && Alarm_Parse(bytes.data(), bytes.size(), &msg) == 0) {
        line = "xalarms: " + Standin_DescribeAlarm(msg);
      } else if (kind == 2 && bytes.size() == 4) {
        uint32_t code;
        std::memcpy(&code, bytes.data(), 4);
        line = "logger " + std::to_string(pid) + ": " + Standin_DescribeNotice(code);
      } else if (kind == 3 && bytes.size() == 4) {
        uint32_t code;
        std::memcpy(&code, bytes.data(), 4);
        line = "owner " + std::to_string(pid) + ": code " + std::to_string(code) +
               (code == NOTIFY_VALUES_WRITTEN ? " (values written)" : "");
      } else if (kind == 1) {
        line = "derived: " + std::string(bytes.begin(), bytes.end());
      } else {
        line = rx->name() + ": message of " + std::to_string(bytes.size()) + " bytes";
      }
      // Held while print_ runs, which keeps lines from different threads apart. print_ must not
      // destroy the monitor, as the destructor joins the calling thread.
      std::lock_guard<std::mutex> hold(*printLock_);
      print_(line);
    }
  });
}

StandinMonitor::~StandinMonitor() {
  // Set before the joins, or the loops would never end. Each thread sees it after its current
  // read, of up to 100 ms, and prints a message it has already taken.
  stop_ = true;
  for (std::thread& t : threads_) t.join();
}
