// Time stamps and value arithmetic.
//
// A Timestamp counts calendar seconds (every day 86400 s) plus milliseconds and
// microseconds. It is stored in shared blocks, so its layout is fixed.
#pragma once
#include <cstddef>
#include <cstdint>

struct Timestamp {
  int32_t seconds;  // since 1970-01-01 00:00:00 of a calendar date and time
  int16_t ms;       // 0 to 999
  int16_t us;       // 0 to 999; 0 in every stamp taken from the clock
};
static_assert(sizeof(Timestamp) == 8);
static_assert(offsetof(Timestamp, ms) == 4 && offsetof(Timestamp, us) == 6);

// The operations (Time_Now, Time_DiffMs, Time_NextOnGrid, Val_Add, ...) are
// declared below by the time component.
