// The channel-settings text line: header, export of one channel's settings,
// the import and its two small parsers.
#include "Scanners/HP_Agilent/tamux_cf/cf_text.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace {

// What a column of the line carries.
enum ColumnKind : uint8_t { COL_ID, COL_FUNC, COL_RANGE, COL_CODE, COL_DEL_AUTO, COL_DEL_MS, COL_RJT_VALUE, COL_RTD_VALUE };

struct Column {
  ColumnKind kind;
  ChanDevField field;  // the coded field of a COL_CODE column
  const char* name;    // column name of the header; nullptr: the field's own name
};

// The columns in the order of the header and of every row.
constexpr Column COLUMNS[CF_LINE_FIELDS] = {
    {COL_ID, CDF_COUNT, "ID"},
    {COL_FUNC, CDF_FUNC, nullptr},
    {COL_RANGE, CDF_RANGE, nullptr},
    {COL_CODE, CDF_RES, nullptr},
    {COL_CODE, CDF_DCI_REST, nullptr},
    {COL_CODE, CDF_OFFSET_COMP, nullptr},
    {COL_CODE, CDF_EDGE_CNTT, nullptr},
    {COL_DEL_AUTO, CDF_DEL_AUTO, nullptr},
    {COL_DEL_MS, CDF_COUNT, "DEL_MS"},
    {COL_CODE, CDF_NPLC, nullptr},
    {COL_CODE, CDF_FRQ_LIM, nullptr},
    {COL_CODE, CDF_TH_UNIT, nullptr},
    {COL_CODE, CDF_TH_CHECK, nullptr},
    {COL_CODE, CDF_RJT_TYPE, nullptr},
    {COL_RJT_VALUE, CDF_COUNT, "RJT_VALUE"},
    {COL_RTD_VALUE, CDF_COUNT, "RTD_VALUE"},
};

const char* ColumnName(const Column& c) { return c.name != nullptr ? c.name : CHANDEV_BITS[c.field].name; }

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// White space as the C locale's isspace knows it.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equality with ASCII case ignored (independent of the global locale).
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

// Index of the value whose text-line text equals text (case ignored); 0 when
// none does, as for every list of the line.
unsigned FindValue(std::string_view text, const ChanDevValueList& list) {
  for (unsigned i = 0; i < list.count; ++i)
    if (EqualNoCase(text, list[i].text)) return i;
  return 0;
}

// The decimal integer at the start of a text, as the C library reads it
// (leading white space, a sign, digits up to the first other character;
// no digits: 0), kept in its low 16 bits.
uint16_t Number16(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint32_t value = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) value = (value * 10u + static_cast<uint32_t>(text[i] - '0')) & 0xFFFFu;
  return static_cast<uint16_t>(negative ? (0x10000u - value) & 0xFFFFu : value);
}

// True when the decimal integer at the start of a text is 0 (no digits count as 0).
bool NumberIsZero(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  for (; i < text.size() && IsDigit(text[i]); ++i)
    if (text[i] != '0') return false;
  return true;
}

// The floating-point number at the start of a text in the C locale (leading
// white space and a sign allowed); 0 when the text starts with none, or with
// one that is no finite float (nan, inf, beyond the float range).
float LeadingFloat(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i + 1 < text.size() && text[i] == '+' && text[i + 1] != '-' && text[i + 1] != '+') ++i;
  float value = 0.0f;
  auto [p, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value, std::chars_format::general);
  (void)p;
  if (ec != std::errc() || !std::isfinite(value)) return 0.0f;
  return value;
}

// The text before and after the "%s" of a function's text name ("TEMP RTD %s").
std::string_view SlotPrefix(unsigned func) {
  const std::string_view t(CHANDEV_FUNCS[func].text);
  return t.substr(0, t.find("%s"));
}
bool HasSlot(unsigned func) { return std::string_view(CHANDEV_FUNCS[func].text).find("%s") != std::string_view::npos; }

// FUNC, RTD_TYPE and RANGE from the FUNC and RANGE columns. A FUNC text not
// listed, and "TOT" with a RANGE text other than READ and RRES, leave FUNC 0.
void DecodeFunction(std::string_view funcText, std::string_view rangeText, ChanDevSpecific& d) {
  for (unsigned f = 0; f < FUNC_COUNT; ++f) {
    const ChanDevFuncInfo& info = CHANDEV_FUNCS[f];
    if (HasSlot(f)) {
      const std::string_view prefix = SlotPrefix(f);
      if (!StartsWithNoCase(funcText, prefix)) continue;
      d.Set(CDF_FUNC, f);
      d.Set(CDF_RTD_TYPE, FindValue(funcText.substr(prefix.size()), ChanDev_Values(CDF_RTD_TYPE, f)));
      return;
    }
    if (!EqualNoCase(funcText, info.text)) continue;
    if (info.param != nullptr) {  // the totalizers: the RANGE column names the mode
      if (!EqualNoCase(rangeText, info.param)) continue;
      d.Set(CDF_FUNC, f);
      return;
    }
    d.Set(CDF_FUNC, f);
    if (ChanDev_RangeKind(f) != RANGE_KIND_NONE) d.Set(CDF_RANGE, FindValue(rangeText, ChanDev_Values(CDF_RANGE, f)));
    return;
  }
}

// RJT_VALUE by the RJT_TYPE already decoded into d.
void DecodeReference(std::string_view text, ChanDevSpecific& d) {
  switch (d.RJT_TYPE()) {
    case RJT_FIXED:
      d.SetRjtFixed(LeadingFloat(text));
      return;
    case RJT_EXTERNAL_SOFT: {
      const std::string copy(text);
      char code[2] = {0, 0};
      int channel = 0;
      if (copy.size() >= 2 && ParseChannelReference(copy.c_str(), code, &channel) == 0)
        d.SetRjtReference(code, static_cast<uint16_t>(channel));
      return;  // otherwise channel 0 and an empty code, as the zeroed area holds
    }
    default:
      return;  // not used by the other reference kinds
  }
}

// Splits the line at its first 15 separators; the last field is the rest of
// the line. Returns the number of separators found.
int SplitFields(std::string_view line, std::string_view sep, std::array<std::string_view, CF_LINE_FIELDS>& out) {
  size_t start = 0;
  for (int i = 0; i < CF_LINE_FIELDS - 1; ++i) {
    const size_t at = line.find(sep, start);
    if (at == std::string_view::npos) return i;
    out[i] = line.substr(start, at - start);
    start = at + sep.size();
  }
  out[CF_LINE_FIELDS - 1] = line.substr(start);
  return CF_LINE_FIELDS - 1;
}

// Appends a decimal number in the C locale.
void AppendNumber(std::string& out, unsigned value) {
  char buf[16];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, p);
}

// A fixed temperature as "%f" writes it in the C locale. A temperature that
// six decimals would change (1.0000001) is written with the shortest fixed
// text that reads back to the same float, so an export never alters it.
void AppendFixedTemperature(std::string& out, float t) {
  char buf[128];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<double>(t), std::chars_format::fixed, 6);
  if (ec != std::errc()) return;
  if (std::isfinite(t)) {
    float back = 0.0f;
    std::from_chars(buf, p, back, std::chars_format::general);
    if (std::bit_cast<uint32_t>(back) != std::bit_cast<uint32_t>(t)) {
      auto r = std::to_chars(buf, buf + sizeof buf, t, std::chars_format::fixed);
      if (r.ec != std::errc()) return;
      p = r.ptr;
    }
  }
  out.append(buf, p);
}

// The RJT_VALUE column: the fixed temperature, the reference "%1.2s%d", or nothing.
void FormatReference(const ChanDevSpecific& d, std::string& out) {
  switch (d.RJT_TYPE()) {
    case RJT_FIXED:
      AppendFixedTemperature(out, d.RjtFixed());
      return;
    case RJT_EXTERNAL_SOFT: {
      char buf[16];
      const int n = ChanDev_FormatReference(d, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
      return;
    }
    default:
      return;
  }
}

// The text of a coded field's stored value; "" when it has none.
const char* CodeText(ChanDevField field, unsigned func, uint32_t code) {
  const ChanDevValueList list = ChanDev_Values(field, func);
  return list.Has(code) ? list[code].text : "";
}

// The FUNC column, the RTD slot filled with the RTD_TYPE text.
void FormatFunction(const ChanDevSpecific& d, std::string& out) {
  const unsigned f = d.FUNC();
  if (f >= FUNC_COUNT) return;
  if (!HasSlot(f)) {
    out += CHANDEV_FUNCS[f].text;
    return;
  }
  const std::string_view text(CHANDEV_FUNCS[f].text);
  out.append(SlotPrefix(f)).append(CodeText(CDF_RTD_TYPE, f, d.RTD_TYPE())).append(text.substr(text.find("%s") + 2));
}

// The RANGE column: the range text, the totalizer's mode, or nothing.
void FormatRange(const ChanDevSpecific& d, std::string& out) {
  const unsigned f = d.FUNC();
  if (f >= FUNC_COUNT) return;
  if (CHANDEV_FUNCS[f].param != nullptr) {
    out += CHANDEV_FUNCS[f].param;
    return;
  }
  if (ChanDev_RangeKind(f) != RANGE_KIND_NONE) out += CodeText(CDF_RANGE, f, d.RANGE());
}

void FormatColumn(const Column& col, const ChanDevSpecific& d, std::string& out) {
  switch (col.kind) {
    case COL_ID: AppendNumber(out, d.ID); return;
    case COL_FUNC: FormatFunction(d, out); return;
    case COL_RANGE: FormatRange(d, out); return;
    case COL_CODE:
    case COL_DEL_AUTO: out += CodeText(col.field, d.FUNC(), d.Get(col.field)); return;
    case COL_DEL_MS: AppendNumber(out, d.DEL_MS); return;
    case COL_RJT_VALUE: FormatReference(d, out); return;
    case COL_RTD_VALUE: AppendNumber(out, d.RTD_VALUE); return;
  }
}

}  // namespace

// Looks text up in a NULL-terminated list, case ignored; 0 when it is not there.
int FindTextIndex(const char* text, const char* const list[]) {
  if (text == nullptr || list == nullptr) return 0;
  for (int i = 0; list[i] != nullptr; ++i)
    if (EqualNoCase(text, list[i])) return i;
  return 0;
}

// Digits, with K right after a 1 for the form 1K; nothing else.
int ParseChannelNumber(const char* text, int* number) {
  if (text == nullptr || number == nullptr || *text == '\0') return -1;
  int digits = 0, value = 0;
  bool oneK = false;
  char previous = '\0';
  for (const char* p = text; *p != '\0'; previous = *p++) {
    if (IsDigit(*p)) {
      if (++digits > 5) return -1;
      value = value * 10 + (*p - '0');
    } else if ((*p == 'K' || *p == 'k') && previous == '1') {
      oneK = true;
    } else {
      return -1;
    }
  }
  *number = oneK ? 1000 : value;
  return 0;
}

// Letters (the module code), then digits (the channel), then at most the K
// of the form 1K; characters that are neither letters nor digits are skipped.
int ParseChannelReference(const char* text, char code[2], int* channel) {
  if (text == nullptr || code == nullptr || channel == nullptr || *text == '\0') return -1;
  char letters[2] = {0, 0};
  int nLetters = 0, digits = 0, value = 0;
  char lastDigit = '\0';
  bool oneK = false;
  for (const char* p = text; *p != '\0'; ++p) {
    const char c = *p;
    if (IsLetter(c)) {
      if (digits == 0) {
        if (nLetters == 2) return -1;  // a third letter
        letters[nLetters++] = c;
      } else if ((c == 'K' || c == 'k') && lastDigit == '1') {
        oneK = true;
      } else {
        return -1;  // any other letter after the digits
      }
    } else if (IsDigit(c)) {
      if (nLetters == 0) return -1;  // a digit before the code
      if (++digits > 5) return -1;   // a sixth digit
      value = value * 10 + (c - '0');
      lastDigit = c;
    }
  }
  if (nLetters == 0 || digits == 0) return -1;
  code[0] = letters[0];
  code[1] = letters[1];
  *channel = oneK ? 1000 : value;
  return 0;
}

int Cf_CountSeparators(const char* line, const char* separator) {
  if (line == nullptr || separator == nullptr || *separator == '\0') return 0;
  std::array<std::string_view, CF_LINE_FIELDS> fields;
  return SplitFields(line, separator, fields);
}

// Reads the fields in header order into a zeroed area.
int ParseChannelLine(const char* line, const char* separator, ChanDevSpecific* out) {
  if (out == nullptr) return 0;
  std::memset(out, 0, sizeof *out);
  if (line == nullptr || separator == nullptr || *separator == '\0' || *line == '\0') return 0;

  std::array<std::string_view, CF_LINE_FIELDS> fields;
  if (SplitFields(line, separator, fields) != CF_LINE_FIELDS - 1) return 0;

  ChanDevSpecific d;
  std::memset(&d, 0, sizeof d);
  for (int i = 0; i < CF_LINE_FIELDS; ++i) {
    const Column& col = COLUMNS[i];
    const std::string_view field = fields[i];
    switch (col.kind) {
      case COL_ID: d.ID = Number16(field); break;
      case COL_FUNC: DecodeFunction(field, fields[i + 1], d); break;
      case COL_RANGE: break;  // decoded with FUNC
      case COL_CODE: d.Set(col.field, FindValue(field, ChanDev_Values(col.field, d.FUNC()))); break;
      case COL_DEL_AUTO:  // empty: automatic (stored 0); the number 0: fixed (stored 1)
        d.Set(CDF_DEL_AUTO, !field.empty() && NumberIsZero(field) ? 1u : 0u);
        break;
      case COL_DEL_MS: d.DEL_MS = Number16(field); break;
      case COL_RJT_VALUE: DecodeReference(field, d); break;
      case COL_RTD_VALUE: d.RTD_VALUE = Number16(field); break;  // the rest of the line
    }
  }
  *out = d;
  return 1;
}

// The header: the column names joined by the separator.
std::string Cf_FormatHeader(const char* separator) {
  std::string out;
  for (int i = 0; i < CF_LINE_FIELDS; ++i) {
    if (i > 0) out += separator;
    out += ColumnName(COLUMNS[i]);
  }
  return out;
}

// One channel's row: every column for every function, joined by the separator.
std::string Cf_FormatChannel(const ChanDevSpecific& d, const char* separator) {
  std::string out;
  for (int i = 0; i < CF_LINE_FIELDS; ++i) {
    if (i > 0) out += separator;
    FormatColumn(COLUMNS[i], d, out);
  }
  return out;
}
