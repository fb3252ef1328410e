// Number formatting with the user's locale.
//
// The number itself is printed in the C locale and its '.' replaced by the
// user's decimal separator, so the text always carries the separator that the
// grouping step then looks for, whatever C-library locale the host process
// has set. Exponents have at least three digits ("1E+005"), as the suite's
// display programs have always shown them.
//
// The text is handled as a row of characters, each one or more bytes, so that
// a separator of several bytes counts as one place of the field and is never
// cut.
#include "runtime/numfmt.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/locale.h"

namespace {

constexpr size_t kBufSize = 1000;
// A float has at most 39 digits before the point, so with a sign, the point and 60 decimals it
// needs 101 characters; the width limit of 900 is the larger bound, and both leave room for the
// terminator in kBufSize.
constexpr int kMaxWidth = 900;
constexpr int kMaxPrecision = 60;

char g_text[kBufSize];

struct LocaleCache {
  bool decimalRead = false, groupingRead = false, thousandRead = false, digitsRead = false;
  LocChar decimal, grouping, thousand;
  int digits = 0;
} g_loc;

// A text as its characters, one string each.
using Cells = std::vector<std::string>;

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

std::string PrintC(const char* format, int width, int precision, double value) {
  char buf[kBufSize];
  int n = platform::FormatDoubleC(buf, sizeof buf, format, width, precision, value);
  return std::string(buf, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// The exponent form: printed without a field, the exponent widened to three
// digits, then padded to the width as printf pads the fixed form (blanks
// after a left-justified text, zeros after the sign of a zero-filled one,
// blanks before it otherwise; a text without digits is padded with blanks).
std::string PrintExponent(bool left, bool zero, int width, int precision, double value) {
  std::string text = PrintC("%*.*E", 0, precision, value);
  size_t e = text.find('E');
  if (e != std::string::npos && e + 2 < text.size()) {
    size_t digits = text.find_first_not_of("0123456789", e + 2);
    if (digits == std::string::npos) digits = text.size();
    if (digits - (e + 2) < 3) text.insert(e + 2, 3 - (digits - (e + 2)), '0');
  }
  if (static_cast<int>(text.size()) >= width) return text;
  const size_t pad = static_cast<size_t>(width) - text.size();
  if (left) return text + std::string(pad, ' ');
  if (zero && text.find_first_of("0123456789") != std::string::npos) {
    const size_t sign = text[0] == '-' || text[0] == '+' ? 1 : 0;
    return text.insert(sign, pad, '0');
  }
  return std::string(pad, ' ') + text;
}

// The value in the C locale's form, as characters with the decimal separator.
Cells Print(bool left, bool zero, bool exponent, int width, int precision, double value, const LocChar& decimal) {
  std::string text;
  if (exponent) {
    text = PrintExponent(left, zero, width, precision, value);
  } else {
    std::string format = "%";
    if (left) format += '-';
    if (zero) format += '0';
    format += "*.*f";
    text = PrintC(format.c_str(), width, precision, value);
  }
  Cells cells;
  cells.reserve(text.size());
  for (char c : text) cells.push_back(c == '.' ? std::string(decimal.Text()) : std::string(1, c));
  return cells;
}

int Width(const Cells& cells) { return static_cast<int>(cells.size()); }

// Inserts thousands separators into the spare blanks of the field.
void Group(Cells& text, bool left, const std::string& sep, const std::string& decimal) {
  const std::string blank = " ";
  int spare = 0;
  if (left) {
    for (size_t i = text.size(); i > 0 && text[i - 1] == blank; i--) spare++;
  } else {
    for (size_t i = 0; i < text.size() && text[i] == blank; i++) spare++;
  }
  if (spare == 0) return;
  auto first = std::find_if(text.begin(), text.end(), [&](const std::string& c) { return c != blank; });
  if (first == text.end()) return;
  auto end = std::find(first, text.end(), decimal);
  if (end == text.end()) end = std::find(first, text.end(), blank);
  long point = static_cast<long>(end - text.begin()) - (left ? 3 : 4);
  while (spare > 0 && point > 0 && text[static_cast<size_t>(point)] != blank) {
    if (left) {
      text.pop_back();
      text.insert(text.begin() + point, sep);
      point -= 3;
    } else {
      text.erase(text.begin());
      text.insert(text.begin() + point, sep);
      point -= 4;
    }
    spare--;
  }
}

// Copies the characters into the formatter buffer, whole characters only.
const char* Store(const Cells& cells) {
  size_t n = 0;
  for (const std::string& c : cells) {
    if (n + c.size() > kBufSize - 1) break;
    std::memcpy(g_text + n, c.data(), c.size());
    n += c.size();
  }
  g_text[n] = '\0';
  return g_text;
}

}  // namespace

bool LocChar::operator==(const LocChar& other) const { return std::strcmp(bytes, other.bytes) == 0; }

LocChar Loc_GetChar(LCTYPE item) {
  platform::LocaleItem which;
  if (!ItemOf(item, &which)) return LocChar();
  std::string first = platform::FirstCharacter(platform::UserLocaleItem(which));
  LocChar c;
  if (first.size() <= LocChar::kMax) std::memcpy(c.bytes, first.data(), first.size());
  return c;
}

int Loc_GetNumber(LCTYPE item) {
  platform::LocaleItem which;
  if (!ItemOf(item, &which)) return 0;
  std::string text = platform::UserLocaleItem(which);
  int value = 0;
  for (size_t i = 0; i < text.size() && i < 5; i++) value = value * 10 + (text[i] - '0');
  return value;
}

const char* Fmt_FloatField(char justify, char pad, LocChar thousandsSep, int width, int precision,
                           const float* value) {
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
  const LocChar decimal = g_loc.decimal.Empty() ? LocChar('.') : g_loc.decimal;
  Cells text = Print(left, zero, false, width, precision, v, decimal);
  if (Width(text) > width) {
    for (int p = precision;; p--) {
      text = Print(left, zero, true, width, p, v, decimal);
      if (Width(text) <= width || p == 0) break;
    }
  } else if (!zero) {
    if (v > 999.0 && !thousandsSep.Empty() && g_loc.grouping.bytes[0] != '0')
      Group(text, left, thousandsSep.Text(), decimal.Text());
    if (v < 1.0 && Loc_GetNumber(LOCALE_ILZERO) == 0) {
      auto i = std::find_if(text.begin(), text.end(), [](const std::string& c) { return c != " "; });
      if (i != text.end() && i + 1 != text.end() && *i == "0" && *(i + 1) == decimal.Text()) {
        *i = " ";
        if (left) {
          text.push_back(" ");
          text.erase(text.begin());
        }
      }
    }
  }
  return Store(text);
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
