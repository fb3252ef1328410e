// Number formatting with the user's locale.
//
// The number itself is printed in the C locale and its '.' replaced by the
// user's decimal separator, so the text always carries the separator that the
// grouping step then looks for, whatever C-library locale the host process
// has set. Exponents have at least three digits ("1E+005"), as the suite's
// display programs have always shown them.
#include "runtime/numfmt.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/locale.h"

namespace {

constexpr size_t kBufSize = 1000;
// A float has at most 39 digits before the point, so with a sign, the point and 60 decimals it
// needs 101 characters; the width limit of 900 is the larger bound, and both leave room for the
// terminator in kBufSize.
constexpr int kMaxWidth = 900;
constexpr int kMaxPrecision = 60;

char g_text[kBufSize];

// Each setting has its own flag because 0 is also a valid cached answer, meaning the locale has
// none. Once read, a setting is kept, so later changes to the user's locale go unnoticed here.
struct LocaleCache {
  bool decimalRead = false, groupingRead = false, thousandRead = false, digitsRead = false;
  char decimal = 0, grouping = 0, thousand = 0;
  int digits = 0;
} g_loc;

bool ItemOf(LCTYPE item, platform::LocaleItem* out) {
  switch (item) {
    case LOCALE_SDECIMAL: *out = platform::LocaleItem::Decimal; return true;
    case LOCALE_STHOUSAND: *out = platform::LocaleItem::Thousand; return true;
    case LOCALE_SGROUPING: *out = platform::LocaleItem::Grouping; return true;
    case LOCALE_IDIGITS: *out = platform::LocaleItem::Digits; return true;
    case LOCALE_ILZERO: *out = platform::LocaleItem::LeadingZero; return true;
    default: return false;
  }
}

// Prints the value with "%<flags>*.*f" or "%<flags>*.*E" in the C locale,
// then gives it the locale's decimal separator and a three-digit exponent.
std::string Print(bool left, bool zero, bool exponent, int width, int precision, double value, char decimal) {
  std::string format = "%";
  if (left) format += '-';
  if (zero) format += '0';
  format += exponent ? "*.*E" : "*.*f";
  char buf[kBufSize];
  int n = platform::FormatDoubleC(buf, sizeof buf, format.c_str(), width, precision, value);
  std::string text(buf, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  if (exponent) {
    size_t e = text.find('E');
    // Infinity and NaN print without an 'E' and skip this step. The offset of 2 passes the 'E' and
    // the exponent's sign.
    if (e != std::string::npos && e + 2 < text.size()) {
      size_t digits = text.find_first_not_of("0123456789", e + 2);
      if (digits == std::string::npos) digits = text.size();
      size_t count = digits - (e + 2);
      if (count < 3) {
        text.insert(e + 2, 3 - count, '0');
        // Keep the field width: take the added digits from the padding.
        size_t extra = 3 - count;
        // Only blanks beyond the width are given up. Without padding the text stays too long,
        // which makes Fmt_FloatField try a lower precision.
        if (left) {
          while (extra > 0 && !text.empty() && text.back() == ' ' && static_cast<int>(text.size()) > width) {
            text.pop_back();
            extra--;
          }
        } else {
          while (extra > 0 && !text.empty() && text.front() == ' ' && static_cast<int>(text.size()) > width) {
            text.erase(0, 1);
            extra--;
          }
        }
      }
    }
  }
  if (decimal != 0 && decimal != '.') std::replace(text.begin(), text.end(), '.', decimal);
  return text;
}

// Inserts thousands separators into the spare blanks of the field.
void Group(std::string& text, bool left, char sep, char decimal) {
  int spare = 0;
  if (left) {
    for (size_t i = text.size(); i > 0 && text[i - 1] == ' '; i--) spare++;
  } else {
    for (size_t i = 0; i < text.size() && text[i] == ' '; i++) spare++;
  }
  // Each separator replaces one blank, so the field length never changes; without blanks the
  // number stays ungrouped.
  if (spare == 0) return;
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return;
  size_t end = text.find(decimal, first);
  if (end == std::string::npos) end = text.find(' ', first);
  if (end == std::string::npos) end = text.size();
  // Right-justified text loses its first blank before the insertion, shifting the digits left by
  // one, hence 4 instead of 3. With "   1234.5" the point is at 7 and the separator goes in at 3,
  // giving "  1,234.5". The blank test stops before a separator would lead the number.
  long point = static_cast<long>(end) - (left ? 3 : 4);
  while (spare > 0 && point > 0 && text[static_cast<size_t>(point)] != ' ') {
    size_t at = static_cast<size_t>(point);
    if (left) {
      text.pop_back();
      text.insert(at, 1, sep);
      point -= 3;
    } else {
      text.erase(0, 1);
      text.insert(at, 1, sep);
      point -= 4;
    }
    spare--;
  }
}

}  // namespace

char Loc_GetChar(LCTYPE item) {
  platform::LocaleItem which;
  if (!ItemOf(item, &which)) return 0;
  std::string text = platform::UserLocaleItem(which);
  return text.empty() ? 0 : text[0];
}

int Loc_GetNumber(LCTYPE item) {
  platform::LocaleItem which;
  if (!ItemOf(item, &which)) return 0;
  std::string text = platform::UserLocaleItem(which);
  int value = 0;
  for (size_t i = 0; i < text.size() && i < 5; i++) value = value * 10 + (text[i] - '0');
  return value;
}

// Tries fixed notation first. Text that overflows the width is reprinted with an exponent; text
// that fits and is not zero-padded may get separators and lose its leading zero.
const char* Fmt_FloatField(char justify, char pad, char thousandsSep, int width, int precision, const float* value) {
  if (!g_loc.decimalRead) {
    g_loc.decimal = Loc_GetChar(LOCALE_SDECIMAL);
    g_loc.decimalRead = true;
  }
  if (!g_loc.groupingRead) {
    g_loc.grouping = Loc_GetChar(LOCALE_SGROUPING);
    g_loc.groupingRead = true;
  }
  width = std::clamp(width, 0, kMaxWidth);
  precision = std::clamp(precision, 0, kMaxPrecision);
  const bool left = justify == '-';
  const bool zero = pad == '0';
  const double v = value ? static_cast<double>(*value) : 0.0;
  const char decimal = g_loc.decimal ? g_loc.decimal : '.';
  std::string text = Print(left, zero, false, width, precision, v, decimal);
  if (static_cast<int>(text.size()) > width) {
    // For 1234567 with width 8 and precision 2, "1234567.00" is too long, then "1.23E+006" has 9
    // characters, and precision 1 gives "1.2E+006", which fits.
    for (int p = precision;; p--) {
      text = Print(left, zero, true, width, p, v, decimal);
      if (static_cast<int>(text.size()) <= width || p == 0) break;
    }
  } else if (!zero) {
    // The grouping setting is compared as a character: '0' turns grouping off, while a missing
    // setting (0) does not.
    if (v > 999.0 && thousandsSep != 0 && g_loc.grouping != '0') Group(text, left, thousandsSep, decimal);
    if (v < 1.0 && Loc_GetNumber(LOCALE_ILZERO) == 0) {
      size_t i = text.find_first_not_of(' ');
      // Requiring the decimal separator after the zero keeps a bare "0" visible at precision 0. A
      // negative number starts with '-' and so keeps its zero.
      if (i != std::string::npos && i + 1 < text.size() && text[i] == '0' && text[i + 1] == decimal) {
        text[i] = ' ';
        // Moves the freed blank to the end, so "0.50  " becomes ".50   " and still starts at the
        // left edge.
        if (left) {
          text += ' ';
          text.erase(0, 1);
        }
      }
    }
  }
  size_t n = std::min(text.size(), kBufSize - 1);
  std::memcpy(g_text, text.data(), n);
  g_text[n] = '\0';
  return g_text;
}

const char* Fmt_FloatGrouped(char justify, char pad, int width, int precision, const float* value) {
  if (!g_loc.thousandRead) {
    g_loc.thousand = Loc_GetChar(LOCALE_STHOUSAND);
    g_loc.thousandRead = true;
  }
  return Fmt_FloatField(justify, pad, g_loc.thousand, width, precision, value);
}

const char* Fmt_FloatLocale(char justify, char pad, int width, const float* value) {
  if (!g_loc.digitsRead) {
    g_loc.digits = Loc_GetNumber(LOCALE_IDIGITS);
    g_loc.digitsRead = true;
  }
  int digits = g_loc.digits;
  // Reserves three characters beside the decimals: width 4 with 2 digits gives 1. The reduction is
  // made on a copy, so the cached count still serves wider fields.
  if (digits + 3 > width) digits = width < 3 ? 0 : width - 3;
  return Fmt_FloatGrouped(justify, pad, width, digits, value);
}
