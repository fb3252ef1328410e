// System clock and time-zone set-up.
#include "platform/clock.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdlib>

#include "platform/settings.h"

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

// The computer's time zone on Linux is the zone file /etc/localtime. An
// inherited TZ is not kept: two processes of the suite started from different
// environments would otherwise stamp the same moment hours apart.
std::string ApplySystemTimeZone() {
  std::string tz = Setting("TIME_ZONE", "");
  if (tz.empty()) {
    struct stat st {};
    tz = ::stat("/etc/localtime", &st) == 0 ? ":/etc/localtime" : "UTC0";
  }
  ::setenv("TZ", tz.c_str(), 1);
  ::tzset();
  return tz;
}

}  // namespace platform
