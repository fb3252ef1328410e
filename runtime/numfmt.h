// Number formatting with the user's locale.
//
// Loc_GetChar and Loc_GetNumber read single settings of the user's number
// format; the Fmt_ operations print a float into a field of fixed width with
// the locale's decimal and thousands separators. Results point into one
// process-wide 1000-byte buffer, overwritten by each call (main thread only).
#pragma once
#include <cstddef>
#include <cstdint>

using LCTYPE = uint32_t;
constexpr LCTYPE LOCALE_SDECIMAL = 14;
constexpr LCTYPE LOCALE_STHOUSAND = 15;
constexpr LCTYPE LOCALE_SGROUPING = 16;
constexpr LCTYPE LOCALE_IDIGITS = 17;
constexpr LCTYPE LOCALE_ILZERO = 18;

// One character of a locale setting, in the locale's own encoding: a single
// byte, or every byte of a multi-byte character (the narrow no-break space
// that UTF-8 locales such as fr_FR.UTF-8 separate thousands with). Made from
// a plain char, so that callers pass ',' or 0 (none) as they always have.
struct LocChar {
  static constexpr size_t kMax = 7;  // bytes of the longest character kept
  char bytes[kMax + 1] = {};
  constexpr LocChar() = default;
  constexpr LocChar(char c) : bytes{c} {}  // NOLINT: implicit by design
  bool Empty() const { return bytes[0] == '\0'; }
  const char* Text() const { return bytes; }
  bool operator==(char c) const { return bytes[0] == c && (c == '\0' || bytes[1] == '\0'); }
  bool operator==(const LocChar& other) const;
};

// First character of the setting (all its bytes), empty when there is none.
LocChar Loc_GetChar(LCTYPE item);
// Decimal value of a numeric setting of up to 5 digits, 0 when there is none.
int Loc_GetNumber(LCTYPE item);

// The value in a field of the width with the precision: justify '-' is left,
// anything else right; pad '0' fills with zeros; thousandsSep 0 means no
// grouping. Too long a text turns into exponent form with fewer and fewer
// digits, padded within the field as the fixed form is; the last attempt
// stands even when it is still too long. The width is clamped to 0..900 and
// the precision to 0..60. Widths count characters: a multi-byte separator
// takes one place of the field and is written whole.
const char* Fmt_FloatField(char justify, char pad, LocChar thousandsSep, int width, int precision,
                           const float* value);
// Fmt_FloatField with the locale's thousands separator.
const char* Fmt_FloatGrouped(char justify, char pad, int width, int precision, const float* value);
// Fmt_FloatGrouped with the locale's number of fractional digits, reduced to
// fit the width.
const char* Fmt_FloatLocale(char justify, char pad, int width, const float* value);
