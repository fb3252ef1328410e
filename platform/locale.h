// Locale settings of the platform layer.
//
// The user's number format comes from the locale the environment names for
// numbers (LC_ALL, LC_NUMERIC, LANG), read without changing the process's own
// C-library locale. Settings that the C library does not keep, and overrides
// for tests, come from KANDOR_LOCALE_DECIMAL, KANDOR_LOCALE_THOUSAND,
// KANDOR_LOCALE_GROUPING ("3;0" style), KANDOR_LOCALE_DIGITS (default 2) and
// KANDOR_LOCALE_LZERO (default 1).
#pragma once
#include <cstddef>
#include <string>

namespace platform {

enum class LocaleItem { Decimal, Thousand, Grouping, Digits, LeadingZero };

// The setting as the classic locale service gives it: "." or ",", "3;0", "2",
// "1"; "" when there is none.
std::string UserLocaleItem(LocaleItem item);

// The bytes of the first character of a setting's text, read in the
// character set of the locale the environment names for numbers (all bytes of
// a multi-byte character); "" for an empty text, the first byte alone when
// the text does not begin with a whole character of that set.
std::string FirstCharacter(const std::string& text);

// snprintf of one double with a "%*.*f"-style format (width and precision as
// arguments) in the C locale, whatever locale the process has set. Returns
// what snprintf returns.
int FormatDoubleC(char* buf, size_t size, const char* format, int width, int precision, double value);

}  // namespace platform
