// Locale settings over newlocale/nl_langinfo_l.
#include "platform/locale.h"

#include <langinfo.h>
#include <locale.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "platform/settings.h"

namespace platform {

namespace {

// The environment's numeric locale, made once; the C locale when the
// environment names none that exists.
locale_t UserNumericLocale() {
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) l = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// The character set of the locale named for numbers: its LC_CTYPE, named as
// the environment names LC_NUMERIC (LC_ALL, LC_NUMERIC, LANG), since the
// numeric settings are kept in the character set of the locale they come from.
locale_t NumericCharsetLocale() {
  static locale_t loc = [] {
    const char* name = "C";
    for (const char* var : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
      const char* v = std::getenv(var);
      if (v != nullptr && *v != '\0') {
        name = v;
        break;
      }
    }
    locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) l = ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

locale_t CLocale() {
  static locale_t loc = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// glibc's grouping is a byte string of group sizes; the classic form is
// their decimal digits separated by ';' ("3;0" for groups of three).
std::string GroupingText(const char* g) {
  if (g == nullptr || *g == '\0' || static_cast<unsigned char>(*g) == CHAR_MAX) return "0";
  std::string text;
  for (; *g != '\0' && static_cast<unsigned char>(*g) != CHAR_MAX; g++) {
    if (!text.empty()) text += ';';
    text += std::to_string(static_cast<int>(static_cast<unsigned char>(*g)));
  }
  return text + ";0";
}

}  // namespace

std::string UserLocaleItem(LocaleItem item) {
  locale_t loc = UserNumericLocale();
  switch (item) {
    case LocaleItem::Decimal:
      return Setting("LOCALE_DECIMAL", loc ? ::nl_langinfo_l(RADIXCHAR, loc) : ".");
    case LocaleItem::Thousand:
      return Setting("LOCALE_THOUSAND", loc ? ::nl_langinfo_l(THOUSEP, loc) : "");
    case LocaleItem::Grouping: {
      std::string g = Setting("LOCALE_GROUPING", "");
      if (!g.empty()) return g;
      return GroupingText(loc ? ::nl_langinfo_l(GROUPING, loc) : nullptr);
    }
    case LocaleItem::Digits:
      return Setting("LOCALE_DIGITS", "2");
    case LocaleItem::LeadingZero:
      return Setting("LOCALE_LZERO", "1");
  }
  return "";
}

std::string FirstCharacter(const std::string& text) {
  if (text.empty()) return "";
  locale_t loc = NumericCharsetLocale();
  if (loc == static_cast<locale_t>(nullptr)) return text.substr(0, 1);
  locale_t old = ::uselocale(loc);
  std::mbstate_t state{};
  size_t n = std::mbrlen(text.data(), text.size(), &state);
  ::uselocale(old);
  if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) n = 1;
  return text.substr(0, n);
}

int FormatDoubleC(char* buf, size_t size, const char* format, int width, int precision, double value) {
  locale_t c = CLocale();
  locale_t old = c ? ::uselocale(c) : static_cast<locale_t>(nullptr);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::snprintf(buf, size, format, width, precision, value);
#pragma GCC diagnostic pop
  if (c) ::uselocale(old);
  return n;
}

}  // namespace platform
