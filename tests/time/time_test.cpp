// Time stamps, the two schedules and the single-precision value operations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "platform/clock.h"
#include "runtime/timestamp.h"

namespace {

// Compares the time functions with hand-worked results, mostly through tables that hold inputs
// beside the wanted stamp. T fills in a stamp's seconds, milliseconds and microseconds directly.
// Secs goes through Time_FromSystemTime itself, so expected values built on it lean on the
// calendar tests, which check that function against literal seconds and against std::chrono. The
// two schedule functions hand back a pointer to one shared result, so their table tests copy it
// before the next call.
Timestamp T(int32_t s, int16_t ms, int16_t us = 0) { return Timestamp{s, ms, us}; }

int32_t Secs(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  CalendarTime c{y, mo, d, h, mi, s, 0};
  Timestamp t{};
  Time_FromSystemTime(&c, &t);
  return t.seconds;
}

// A stamp at the given time of day on 2026-03-10.
Timestamp AtDay(int h, int mi, int s, int ms) {
  return T(Secs(2026, 3, 10) + h * 3600 + mi * 60 + s, static_cast<int16_t>(ms));
}

// 2000-03-01 is day 11017 (10957 days to the year 2000, then 31 + 29), and 11017 * 86400 =
// 951868800. The 2038 row is the largest int32_t, so later dates must stop there instead of
// wrapping to negative seconds.
TEST(TimeFromSystemTime, CalendarCases) {
  struct Case {
    CalendarTime c;
    int32_t seconds;
  } cases[] = {
      {{1970, 1, 1, 0, 0, 0, 0}, 0},
      {{2000, 3, 1, 0, 0, 0, 0}, 951868800},   // 2000 is a leap year
      {{1900, 3, 1, 0, 0, 0, 0}, 59 * 86400},  // no whole years before 1970
      {{2024, 2, 29, 12, 30, 15, 0}, 1709209815},
      {{2038, 1, 19, 3, 14, 7, 0}, 2147483647},
      {{2100, 1, 1, 0, 0, 0, 0}, std::numeric_limits<int32_t>::max()},  // saturates
  };
  for (const Case& k : cases) {
    // The stamp starts with nonzero parts, so a zero in us shows that the function wrote the
    // field.
    Timestamp t{1, 2, 3};
    Time_FromSystemTime(&k.c, &t);
    EXPECT_EQ(t.seconds, k.seconds) << k.c.year << "-" << k.c.month << "-" << k.c.day;
    EXPECT_EQ(t.us, 0);
  }
  CalendarTime huge{2147483647, 1, 1, 0, 0, 0, 999};
  Timestamp t{};
  Time_FromSystemTime(&huge, &t);  // returns at once, saturated
  EXPECT_EQ(t.seconds, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(t.ms, 999);
}

// The count of days agrees with the civil calendar on the first and last
// days of every month that a stamp can hold.
TEST(TimeFromSystemTime, EveryMonthAgreesWithTheCalendar) {
  using namespace std::chrono;
  // 2037 is the last full year, since an int32_t count of seconds runs out on 2038-01-19. First
  // and last days together catch a wrong month length, February 29 included.
  for (int y = 1970; y <= 2037; ++y) {
    for (unsigned m = 1; m <= 12; ++m) {
      const year_month_day first{year{y} / month{m} / day{1}};
      const year_month_day last{year_month_day_last{year{y}, month_day_last{month{m}}}};
      for (const year_month_day& d : {first, last}) {
        const auto days = sys_days{d}.time_since_epoch().count();
        EXPECT_EQ(Secs(y, static_cast<int>(m), static_cast<int>(static_cast<unsigned>(d.day()))), days * 86400)
            << y << "-" << m << "-" << static_cast<unsigned>(d.day());
      }
    }
  }
}

TEST(TimeDaysInMonth, LeapRules) {
  EXPECT_EQ(Time_DaysInMonth(2023, 2), 28);
  EXPECT_EQ(Time_DaysInMonth(2024, 2), 29);
  EXPECT_EQ(Time_DaysInMonth(1900, 2), 28);
  EXPECT_EQ(Time_DaysInMonth(2000, 2), 29);
  EXPECT_EQ(Time_DaysInMonth(2026, 4), 30);
  EXPECT_EQ(Time_DaysInMonth(2026, 12), 31);
  EXPECT_EQ(Time_DaysInMonth(2026, 0), 0);
  EXPECT_EQ(Time_DaysInMonth(2026, 13), 0);
}

// The smaller part may need a borrow: 10.200 - 9.900 is 1 * 1000 + (200 - 900) = 300. Thirty days
// are 2592000000 ms, more than an int32_t holds, so the result sticks at the limit on the side of
// the sign.
TEST(TimeDiff, BorrowDaysAndSaturation) {
  struct Case {
    Timestamp a, b;
    int32_t ms;
  } cases[] = {
      {T(10, 200), T(9, 900), 300},
      {T(9, 900), T(10, 200), -300},
      {T(86400 * 3, 5), T(86400 * 2 + 86399, 995), 10},  // across midnight
      {T(30 * 86400, 0), T(0, 0), std::numeric_limits<int32_t>::max()},  // beyond 24 days
      {T(0, 0), T(30 * 86400, 0), std::numeric_limits<int32_t>::min()},
      {T(std::numeric_limits<int32_t>::max(), 999), T(std::numeric_limits<int32_t>::min(), 0),
       std::numeric_limits<int32_t>::max()},
  };
  for (const Case& k : cases) EXPECT_EQ(Time_DiffMs(&k.a, &k.b), k.ms) << k.a.seconds << " " << k.b.seconds;

  Timestamp a = T(100, 1, 2), b = T(99, 999, 999);
  EXPECT_EQ(Time_DiffUs(&a, &b), 1003);
  Timestamp hi = T(std::numeric_limits<int32_t>::max(), 0), lo = T(std::numeric_limits<int32_t>::min(), 0);
  // The seconds differ by 2^32 - 1, so they must be widened to 64 bits before the subtraction.
  // Unlike the millisecond difference, this one is not clamped to 32 bits.
  EXPECT_EQ(Time_DiffUs(&hi, &lo), 4294967295LL * 1000000);
}

TEST(TimeCompareAndAdd, Cases) {
  Timestamp a = T(5, 10), b = T(5, 20), c = T(6, 0);
  EXPECT_LT(Time_Compare(&a, &b), 0);
  EXPECT_GT(Time_Compare(&c, &b), 0);
  EXPECT_EQ(Time_Compare(&a, &a), 0);
  Timestamp big = T(std::numeric_limits<int32_t>::max(), 0), small = T(std::numeric_limits<int32_t>::min(), 0);
  EXPECT_GT(Time_Compare(&big, &small), 0);  // no wrap in the difference

  // 800 + 1500 = 2300 ms carries two seconds and leaves 300; 199 stops just short of a carry and
  // 200 just reaches it. Past the last second the stamp stays at the largest seconds with 999 ms.
  struct Case {
    Timestamp t;
    int64_t add;
    Timestamp want;
  } cases[] = {
      {T(100, 800), 1500, T(102, 300)},
      {T(100, 800), 199, T(100, 999)},
      {T(100, 800), 200, T(101, 0)},
      {T(100, 800, 7), 0, T(100, 800, 7)},
      {T(100, 800), 86400000LL * 365 * 20, T(100 + 86400 * 365 * 20, 800)},
      {T(std::numeric_limits<int32_t>::max() - 1, 0), 5000, T(std::numeric_limits<int32_t>::max(), 999)},
  };
  for (Case k : cases) {
    Time_AddMs(&k.t, k.add);
    EXPECT_EQ(k.t.seconds, k.want.seconds);
    EXPECT_EQ(k.t.ms, k.want.ms);
    EXPECT_EQ(k.t.us, k.want.us);
  }
}

TEST(TimeFromSecondsMicros, SplitsAndCarries) {
  Timestamp t{};
  Time_FromSecondsMicros(1000, 123456, &t);
  EXPECT_EQ(t.seconds, 1000);
  EXPECT_EQ(t.ms, 123);
  EXPECT_EQ(t.us, 456);
  Time_FromSecondsMicros(1000, 2500001, &t);  // whole seconds carried, ms stays below 1000
  EXPECT_EQ(t.seconds, 1002);
  EXPECT_EQ(t.ms, 500);
  EXPECT_EQ(t.us, 1);
}

// The result is the first grid point strictly after now: 2.5 periods after ref gives the third,
// and standing on a point gives the following one. With ref an hour ahead the result is now plus
// one period, so its 900 ms stay. Twenty years of elapsed milliseconds exceed 32 bits, so a
// difference clamped as in Time_DiffMs would not do here.
TEST(TimeNextOnGrid, Cases) {
  const Timestamp ref = T(1000000, 250);
  struct Case {
    const char* what;
    Timestamp now;
    int64_t period;
    Timestamp want;
  } cases[] = {
      {"now on ref", ref, 1000, T(1000001, 250)},
      {"2.5 periods", T(1000002, 750), 1000, T(1000003, 250)},
      {"borrow a second", T(1000005, 100), 1000, T(1000005, 250)},
      {"ref an hour ahead", T(1000000 - 3600, 900), 7000, T(1000000 - 3600 + 7, 900)},
      {"period 0", T(1000005, 100), 0, T(1000005, 100)},
      {"years elapsed", T(1000000 + 20 * 365 * 86400 + 1, 250), 86400000, T(1000000 + 20 * 365 * 86400 + 86400, 250)},
      {"long period", T(1000000 + 10, 250), 40LL * 86400000, T(1000000 + 40 * 86400, 250)},
  };
  for (const Case& k : cases) {
    Timestamp got = *Time_NextOnGrid(&k.now, &ref, k.period);
    EXPECT_EQ(got.seconds, k.want.seconds) << k.what;
    EXPECT_EQ(got.ms, k.want.ms) << k.what;
  }
}

// A period of 90 s acts as one minute: from 12:00:03.500 the answer is 12:01:00, not 12:01:30. A
// period of one day keeps the time of day, so noon leads to noon of the next day and not to
// midnight.
TEST(TimeNextAlignedInDay, Cases) {
  const int32_t nextDay = Secs(2026, 3, 11);
  struct Case {
    const char* what;
    Timestamp t;
    int64_t period;
    Timestamp want;
  } cases[] = {
      {"10 s", AtDay(12, 0, 3, 500), 10000, AtDay(12, 0, 10, 0)},
      {"5 min", AtDay(12, 0, 3, 500), 300000, AtDay(12, 5, 0, 0)},
      {"90 s steps by a minute", AtDay(12, 0, 3, 500), 90000, AtDay(12, 1, 0, 0)},
      {"10 s at day end", AtDay(23, 59, 55, 0), 10000, T(nextDay, 0)},
      {"20 s at day end", AtDay(23, 59, 55, 0), 20000, T(nextDay, 0)},
      {"20 s before day end", AtDay(23, 59, 35, 0), 20000, AtDay(23, 59, 40, 0)},
      {"period 0", AtDay(1, 2, 3, 4), 0, AtDay(1, 2, 3, 4)},
      {"one day", AtDay(12, 0, 0, 0), 86400000, T(nextDay + 12 * 3600, 0)},
      {"sub-second", AtDay(12, 0, 0, 130), 250, AtDay(12, 0, 0, 250)},
  };
  for (const Case& k : cases) {
    Timestamp got = *Time_NextAlignedInDay(&k.t, k.period);
    EXPECT_EQ(got.seconds, k.want.seconds) << k.what;
    EXPECT_EQ(got.ms, k.want.ms) << k.what;
  }
}

// Both functions write to the same place, so the grid result of 501 s behind a is gone after the
// second call. A caller that needs both must copy the first.
TEST(TimeSchedules, ShareOneResult) {
  Timestamp now = T(500, 0);
  const Timestamp* a = Time_NextOnGrid(&now, &now, 1000);
  const Timestamp* b = Time_NextAlignedInDay(&now, 60000);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b->seconds, 540);
}

TEST(TimeNow, MatchesTheLocalClock) {
  Timestamp own{};
  Timestamp* p = Time_Now(&own);
  EXPECT_EQ(p, &own);
  platform::CivilTime c = platform::LocalNow();
  CalendarTime cal{c.year, c.month, c.day, c.hour, c.minute, c.second, c.ms};
  Timestamp direct{};
  Time_FromSystemTime(&cal, &direct);
  EXPECT_LE(std::abs(Time_DiffMs(&direct, &own)), 2000);
  EXPECT_EQ(own.us, 0);
  EXPECT_GE(own.ms, 0);
  EXPECT_LT(own.ms, 1000);
  Timestamp* s = Time_Now(nullptr);
  EXPECT_NE(s, nullptr);
  EXPECT_EQ(Time_Now(nullptr), s);
}

// An inherited TZ gives way to the computer's zone; KANDOR_TIME_ZONE names
// another one. JST-9 needs no zone files: 9 hours east of UTC, no summer time.
TEST(TimeSetProcessTimeZone, TheComputersZoneWhateverTzWasInherited) {
  // The text is copied because the pointer from getenv may go stale once setenv changes the
  // variable, and the old value is put back at the end.
  const char* old = std::getenv("TZ");
  std::string saved = old != nullptr ? old : "";
  struct stat st {};
  const std::string computer = ::stat("/etc/localtime", &st) == 0 ? ":/etc/localtime" : "UTC0";
  for (const char* inherited : {"EST5EDT", "Asia/Tokyo", ""}) {
    if (*inherited) ::setenv("TZ", inherited, 1); else ::unsetenv("TZ");
    EXPECT_EQ(Time_SetProcessTimeZone(), 0);
    ASSERT_NE(std::getenv("TZ"), nullptr) << inherited;
    EXPECT_EQ(std::string(std::getenv("TZ")), computer) << inherited;
  }
  ::setenv("KANDOR_TIME_ZONE", "JST-9", 1);
  ::setenv("TZ", "EST5EDT", 1);
  EXPECT_EQ(Time_SetProcessTimeZone(), 0);
  EXPECT_STREQ(std::getenv("TZ"), "JST-9");
  // localtime_r need not read TZ again by itself, so hour 9 for time 0 shows that
  // Time_SetProcessTimeZone also made the C library take up the new zone.
  time_t t = 0;
  struct tm tm {};
  ::localtime_r(&t, &tm);
  EXPECT_EQ(tm.tm_hour, 9);
  ::unsetenv("KANDOR_TIME_ZONE");
  if (old != nullptr) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

TEST(ValueOps, SinglePrecisionAndSpecials) {
  const float a = 16777216.0f, one = 1.0f;
  EXPECT_EQ(Val_Add(a, one), 16777216.0f);  // f32, not double: 2^24 + 1 rounds back
  EXPECT_EQ(Val_Subtract(one, a), -16777215.0f);
  EXPECT_EQ(Val_Multiply(3.0f, 0.5f), 1.5f);
  EXPECT_EQ(Val_Negate(2.5f), -2.5f);
  EXPECT_EQ(Val_FromDouble(0.1), 0.1f);
  const float zero = 0.0f, minusOne = -1.0f;
  // Division by zero follows the IEEE rules: infinity with the sign of the dividend, and NaN for 0
  // / 0.
  float q = Val_Divide(one, zero);
  EXPECT_TRUE(std::isinf(q));
  EXPECT_GT(q, 0.0f);
  EXPECT_TRUE(std::isinf(Val_Divide(minusOne, zero)));
  EXPECT_LT(Val_Divide(minusOne, zero), 0.0f);
  EXPECT_TRUE(std::isnan(Val_Divide(zero, zero)));
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(std::isnan(Val_Subtract(inf, inf)));
  EXPECT_TRUE(std::isinf(Val_FromDouble(1e300)));
}

TEST(ValueOps, NoValuePatternIsMatchedByBits) {
  float none = Val_None();
  // All exponent and mantissa bits are set, which makes this pattern a NaN, so the check has to
  // look at the bits. An ordinary quiet NaN has other bits and must not be taken for it.
  EXPECT_EQ(std::bit_cast<uint32_t>(none), 0x7FFFFFFFu);
  EXPECT_TRUE(Val_IsNone(none));
  EXPECT_FALSE(none == none);  // a float compare never finds it
  EXPECT_FALSE(Val_IsNone(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_FALSE(Val_IsNone(0.0f));
  float copy = none;
  EXPECT_TRUE(Val_IsNone(copy));
}

}  // namespace
