// System clock and time-zone set-up.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

// A broken-down calendar time with milliseconds.
struct CivilTime {
  int year;    // e.g. 2026
  int month;   // 1-12
  int day;     // 1-31
  int hour;    // 0-23
  int minute;  // 0-59
  int second;  // 0-60
  int ms;      // 0-999
};

// Current local date and time of the system clock.
CivilTime LocalNow();

// Makes the C library use the computer's time zone, whatever TZ the process
// inherited: TZ is set to the zone file /etc/localtime, or to UTC when there
// is none. $KANDOR_TIME_ZONE, when set, names another zone in TZ's own forms
// ("Asia/Tokyo", "JST-9"), for tests. Returns the TZ text now in effect.
std::string ApplySystemTimeZone();

}  // namespace platform
