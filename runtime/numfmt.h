// Number formatting with the user's locale.
//
// Loc_GetChar and Loc_GetNumber read single settings of the user's number
// format; the Fmt_ operations print a float into a field of fixed width with
// the locale's decimal and thousands separators. Results point into one
// process-wide 1000-byte buffer, overwritten by each call (main thread only).
#pragma once
#include <cstdint>

using LCTYPE = uint32_t;
constexpr LCTYPE LOCALE_SDECIMAL = 14;
constexpr LCTYPE LOCALE_STHOUSAND = 15;
constexpr LCTYPE LOCALE_SGROUPING = 16;
constexpr LCTYPE LOCALE_IDIGITS = 17;
constexpr LCTYPE LOCALE_ILZERO = 18;

// First character of the setting, 0 when there is none.
char Loc_GetChar(LCTYPE item);
// Decimal value of a numeric setting of up to 5 digits, 0 when there is none.
int Loc_GetNumber(LCTYPE item);

// The value in a field of the width with the precision: justify '-' is left,
// anything else right; pad '0' fills with zeros; thousandsSep 0 means no
// grouping. Too long a text turns into exponent form with fewer and fewer
// digits; the last attempt stands even when it is still too long. The width is
// clamped to 0..900 and the precision to 0..60.
const char* Fmt_FloatField(char justify, char pad, char thousandsSep, int width, int precision, const float* value);
// Fmt_FloatField with the locale's thousands separator.
const char* Fmt_FloatGrouped(char justify, char pad, int width, int precision, const float* value);
// Fmt_FloatGrouped with the locale's number of fractional digits, reduced to
// fit the width.
const char* Fmt_FloatLocale(char justify, char pad, int width, const float* value);
