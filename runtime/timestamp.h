// Time stamps and value arithmetic.
//
// A Timestamp counts calendar seconds (every day 86400 s) plus milliseconds and
// microseconds. It is stored in shared blocks, so its layout is fixed.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

struct Timestamp {
  int32_t seconds;  // since 1970-01-01 00:00:00 of a calendar date and time
  int16_t ms;       // 0 to 999
  int16_t us;       // 0 to 999; 0 in every stamp taken from the clock
};
static_assert(sizeof(Timestamp) == 8);
static_assert(offsetof(Timestamp, ms) == 4 && offsetof(Timestamp, us) == 6);

// A calendar date and time: year (e.g. 2026), month 1-12, day 1-31, hour,
// minute, second, milliseconds.
struct CalendarTime {
  int year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
  int ms;
};

// Current local date and time of the system clock. Written to out and out
// returned; with out nullptr a static stamp owned by the function is returned.
Timestamp* Time_Now(Timestamp* out);

// Converts a calendar date and time to a stamp. Years before 1970 count no
// whole years; the result saturates at the ends of the 32-bit seconds range.
void Time_FromSystemTime(const CalendarTime* t, Timestamp* out);

// Days in the month (1-12) of the year; 0 for a month outside 1-12.
int Time_DaysInMonth(int year, int month);

// a - b in milliseconds, saturated to the int32 range.
int32_t Time_DiffMs(const Timestamp* a, const Timestamp* b);

// a - b in microseconds.
int64_t Time_DiffUs(const Timestamp* a, const Timestamp* b);

// Fills a stamp from a seconds count and a microseconds count; whole seconds in
// the microseconds are carried into the seconds.
void Time_FromSecondsMicros(int64_t seconds, int64_t micros, Timestamp* out);

// Negative, 0 or positive as a is before, equal to or after b (seconds, then ms).
int Time_Compare(const Timestamp* a, const Timestamp* b);

// Adds milliseconds to t in place, carrying into the seconds.
void Time_AddMs(Timestamp* t, int64_t ms);

// The next point of the grid ref + k * period (ms) strictly after now; a
// period of 0 (or below) gives now. The result is a static stamp shared with
// Time_NextAlignedInDay: copy it at once.
const Timestamp* Time_NextOnGrid(const Timestamp* now, const Timestamp* ref, int64_t period);

// t + period, rounded down to a multiple of min(period, 60000) ms counted from
// the start of t's day; a period of 0 (or below) gives t. Static result as above.
const Timestamp* Time_NextAlignedInDay(const Timestamp* t, int64_t period);

// Gives the C library's local-time conversions the system's time zone. An
// inherited TZ is kept. Returns 0.
int Time_SetProcessTimeZone();

// Single-precision value operations. Infinite and NaN results pass through.
// Inline: the scan applies them to every channel.
inline float Val_Add(const float& a, const float& b) { return a + b; }
inline float Val_Subtract(const float& a, const float& b) { return a - b; }
inline float Val_Multiply(const float& a, const float& b) { return a * b; }
inline float Val_Divide(const float& a, const float& b) { return a / b; }
inline float Val_Negate(const float& a) { return -a; }
inline float Val_FromDouble(const double& x) { return static_cast<float>(x); }

// The "no value" word: the bit pattern 0x7FFFFFFF (a NaN). It is recognised by
// its bits only; a float comparison never matches it.
constexpr uint32_t VAL_NONE_BITS = 0x7FFFFFFFu;
inline float Val_None() { return std::bit_cast<float>(VAL_NONE_BITS); }
inline bool Val_IsNone(const float& v) { return std::bit_cast<uint32_t>(v) == VAL_NONE_BITS; }
