// Time stamps and value arithmetic.
//
// All stamp arithmetic is done in 64 bits and the seconds saturate at the ends
// of the int32 range, so no input can wrap a result into the past.
#include "runtime/timestamp.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "platform/clock.h"

namespace {

constexpr int64_t kDayMs = 86400LL * 1000;

Timestamp gNow;   // result of Time_Now(nullptr)
Timestamp gGrid;  // shared result of the two schedules

int32_t SaturateSeconds(int64_t s) {
  return static_cast<int32_t>(std::clamp<int64_t>(s, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// Floor division and its non-negative remainder.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Sets seconds and ms of t from a count of milliseconds since 1970; us is kept.
void SetFromMs(Timestamp* t, int64_t totalMs) {
  int64_t s = FloorDiv(totalMs, 1000);
  int64_t ms = FloorMod(totalMs, 1000);
  if (s > std::numeric_limits<int32_t>::max()) {
    ms = 999;
  } else if (s < std::numeric_limits<int32_t>::min()) {
    ms = 0;
  }
  t->seconds = SaturateSeconds(s);
  t->ms = static_cast<int16_t>(ms);
}

int64_t TotalMs(const Timestamp* t) { return static_cast<int64_t>(t->seconds) * 1000 + t->ms; }

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

// Current local time of the system clock as a stamp (us is always 0).
Timestamp* Time_Now(Timestamp* out) {
  platform::CivilTime now = platform::LocalNow();
  CalendarTime c{now.year, now.month, now.day, now.hour, now.minute, now.second, now.ms};
  Timestamp* t = out != nullptr ? out : &gNow;
  Time_FromSystemTime(&c, t);
  return t;
}

// Days since 1970-01-01 counted by whole years, whole months and the day:
// the years from 1970 (none before it) to at most 2200 by their leap days,
// every year after 2200 as 366 days (every result there saturates anyway),
// the months before the month (at most 12) by the table.
void Time_FromSystemTime(const CalendarTime* c, Timestamp* out) {
  // Leap years from year 1 to y.
  auto leaps = [](int64_t y) { return y / 4 - y / 100 + y / 400; };
  static constexpr int kDaysBefore[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
  int64_t days = 0;
  const int lastYear = std::clamp(c->year, 1970, 2200);
  days += 365LL * (lastYear - 1970) + leaps(lastYear - 1) - leaps(1969);
  if (c->year > lastYear) days += 366LL * (c->year - lastYear);
  const int months = std::clamp(c->month - 1, 0, 12);
  days += kDaysBefore[months] + (months >= 2 && IsLeapYear(c->year) ? 1 : 0);
  days += c->day - 1;
  int64_t s = days * 86400 + static_cast<int64_t>(c->hour) * 3600 + static_cast<int64_t>(c->minute) * 60 + c->second;
  out->seconds = SaturateSeconds(s);
  out->ms = static_cast<int16_t>(std::clamp(c->ms, 0, 999));
  out->us = 0;
}

// Days of the month by the table, February 29 in leap years.
int Time_DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

// Difference in ms; beyond about 24 days the result saturates.
int32_t Time_DiffMs(const Timestamp* a, const Timestamp* b) {
  int64_t d = TotalMs(a) - TotalMs(b);
  return static_cast<int32_t>(
      std::clamp<int64_t>(d, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Difference in microseconds; cannot overflow for any two stamps.
int64_t Time_DiffUs(const Timestamp* a, const Timestamp* b) {
  return (static_cast<int64_t>(a->seconds) - b->seconds) * 1000000 + (static_cast<int64_t>(a->ms) - b->ms) * 1000 +
         (a->us - b->us);
}

// Stamp of seconds plus microseconds; whole seconds in micros are carried.
void Time_FromSecondsMicros(int64_t seconds, int64_t micros, Timestamp* out) {
  int64_t carry = FloorDiv(micros, 1000000);
  int64_t rest = FloorMod(micros, 1000000);
  int64_t s = std::clamp<int64_t>(seconds, -(1LL << 40), 1LL << 40) + carry;
  out->seconds = SaturateSeconds(s);
  out->ms = static_cast<int16_t>(rest / 1000);
  out->us = static_cast<int16_t>(rest % 1000);
}

// Orders by seconds, then ms.
int Time_Compare(const Timestamp* a, const Timestamp* b) {
  if (a->seconds != b->seconds) return a->seconds < b->seconds ? -1 : 1;
  return a->ms - b->ms;
}

// Adds ms in place with the carry into seconds.
void Time_AddMs(Timestamp* t, int64_t ms) {
  if (ms > std::numeric_limits<int64_t>::max() / 4) ms = std::numeric_limits<int64_t>::max() / 4;
  if (ms < std::numeric_limits<int64_t>::min() / 4) ms = std::numeric_limits<int64_t>::min() / 4;
  SetFromMs(t, TotalMs(t) + ms);
}

// Next grid point ref + k * period strictly after now. The elapsed time is
// taken in 64-bit ms, so any two stamps and any period work.
const Timestamp* Time_NextOnGrid(const Timestamp* now, const Timestamp* ref, int64_t period) {
  gGrid = *now;
  if (period <= 0) return &gGrid;
  int64_t elapsed = std::max<int64_t>(0, TotalMs(now) - TotalMs(ref));
  int64_t r = elapsed % period;
  Time_AddMs(&gGrid, period - r);
  return &gGrid;
}

// t + period, rounded down to a multiple of min(period, 60000) ms from the
// start of t's day.
const Timestamp* Time_NextAlignedInDay(const Timestamp* t, int64_t period) {
  gGrid = *t;
  if (period <= 0) return &gGrid;
  if (period > std::numeric_limits<int64_t>::max() / 4) period = std::numeric_limits<int64_t>::max() / 4;
  int64_t dayStartMs = FloorDiv(t->seconds, 86400) * kDayMs;
  int64_t x = FloorMod(t->seconds, 86400) * 1000 + t->ms + period;
  int64_t step = std::min<int64_t>(period, 60000);
  x -= FloorMod(x, step);
  SetFromMs(&gGrid, dayStartMs + x);
  gGrid.us = 0;
  return &gGrid;
}

// The scanner calls this once at start-up.
int Time_SetProcessTimeZone() {
  platform::ApplySystemTimeZone();
  return 0;
}

