// System clock and time-zone set-up.
#include "platform/clock.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdlib>

namespace platform {

namespace {
CivilTime FromTm(const struct tm& tm, int ms) {
  return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms};
}
}  // namespace

// Local calendar time of CLOCK_REALTIME, with milliseconds.
CivilTime LocalNow() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  time_t sec = ts.tv_sec;
  ::localtime_r(&sec, &tm);
  return FromTm(tm, static_cast<int>(ts.tv_nsec / 1000000));
}

// The system's time zone on Linux is the zone file /etc/localtime. An
// inherited TZ wins (a site or a test chose it); otherwise TZ names that file
// in the C library's ":path" form, or UTC when there is none.
std::string ApplySystemTimeZone() {
  const char* inherited = std::getenv("TZ");
  if (inherited == nullptr) {
    struct stat st {};
    const char* tz = ::stat("/etc/localtime", &st) == 0 ? ":/etc/localtime" : "UTC0";
    ::setenv("TZ", tz, 1);
  }
  ::tzset();
  const char* now = std::getenv("TZ");
  return now != nullptr ? std::string(now) : std::string();
}

}  // namespace platform
