// Event-log sink over syslog or an append-only file.
#include "platform/eventlog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "platform/error.h"
#include "platform/process.h"
#include "platform/settings.h"

namespace platform {

std::string EventLogLine(EventType type, uint32_t eventId, const std::string& text) {
  const char* kind = type == EventType::Error ? "error" : type == EventType::Warning ? "warning" : "information";
  std::string clean = text;
  for (char& c : clean) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // A user that cannot be looked up leaves the event without one.
  const std::string user = UserName();
  return std::string(kind) + " event " + std::to_string(eventId) + (user.empty() ? "" : " user " + user) + ": " +
         clean;
}

int EventLogWrite(const std::string& source, EventType type, uint32_t eventId, const std::string& text) {
  std::string line = EventLogLine(type, eventId, text);
  std::string file = Setting("EVENTLOG_FILE", "");
  if (file.empty()) {
    // syslog keeps the ident pointer: hold the text for the process's life.
    static std::mutex lock;
    static std::string ident;
    std::lock_guard<std::mutex> guard(lock);
    // openlog is called again only when the source changes. The lock is held through the syslog
    // call too; otherwise another thread could replace ident between the two and the entry would
    // go out under the wrong source.
    if (ident != source) {
      ident = source;
      ::openlog(ident.c_str(), LOG_PID, LOG_USER);
    }
    int prio = type == EventType::Error ? LOG_ERR : type == EventType::Warning ? LOG_WARNING : LOG_INFO;
    ::syslog(prio, "%s", line.c_str());
    return 0;
  }
  // The stamp stays empty when the local time cannot be had; the entry is still written and then
  // begins with a blank.
  char stamp[32] = "";
  time_t now = ::time(nullptr);
  struct tm tmv {};
  if (::localtime_r(&now, &tmv)) ::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
  std::string entry = std::string(stamp) + " " + source + "[" + std::to_string(::getpid()) + "]: " + line + "\n";
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0640);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return -1;
  }
  // One write per entry, so that entries of several processes never mix.
  ssize_t n = ::write(fd, entry.data(), entry.size());
  // close may change errno, so the result of write is kept first.
  int e = errno;
  ::close(fd);
  // A short write counts as a failure but sets no errno, hence EIO for it.
  if (n != static_cast<ssize_t>(entry.size())) {
    SetLastErrorFromErrno(n < 0 ? e : EIO);
    return -1;
  }
  return 0;
}

}  // namespace platform
