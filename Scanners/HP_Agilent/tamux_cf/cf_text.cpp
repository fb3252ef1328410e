// The channel-settings text line: header, export of one channel's settings,
// and the strict import with its two small parsers.
#include "Scanners/HP_Agilent/tamux_cf/cf_text.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace {

// What a column of the line carries.
enum ColumnKind : uint8_t { COL_ID, COL_FUNC, COL_RANGE, COL_CODE, COL_DEL_MS, COL_RJT_VALUE, COL_RTD_VALUE };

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
    {COL_CODE, CDF_DEL_AUTO, nullptr},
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
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equality with ASCII case ignored (independent of the global locale).
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// Index of the value whose text-line text equals text (case ignored), or -1.
int FindValue(std::string_view text, const ChanDevValueList& list) {
  for (unsigned i = 0; i < list.count; ++i)
    if (EqualNoCase(text, list[i].text)) return static_cast<int>(i);
  return -1;
}

// An unsigned decimal number that fills the whole text and fits in 16 bits;
// an empty text is 0.
bool ParseU16(std::string_view text, uint16_t& out) {
  if (text.empty()) {
    out = 0;
    return true;
  }
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value, 10);
  if (ec != std::errc() || p != end || value > 0xFFFFu || !IsDigit(text.front())) return false;
  out = static_cast<uint16_t>(value);
  return true;
}

// A finite floating-point number that fills the whole text; an empty text is 0.
bool ParseFloat(std::string_view text, float& out) {
  if (text.empty()) {
    out = 0.0f;
    return true;
  }
  float value = 0.0f;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (ec != std::errc() || p != end || !std::isfinite(value)) return false;
  out = value;
  return true;
}

// A function text with a "%s" slot: the parts before and after it.
struct Slot {
  std::string_view before, after;
  bool present = false;
};

Slot FindSlot(const char* format) {
  std::string_view f(format);
  const size_t at = f.find("%s");
  if (at == std::string_view::npos) return {};
  return {f.substr(0, at), f.substr(at + 2), true};
}

// Decodes the FUNC column (and the RANGE column that the totalizers and the
// ranged functions need). False for any text that names no function.
bool DecodeFunction(std::string_view funcText, std::string_view rangeText, ChanDevSpecific& d) {
  for (unsigned f = 0; f < FUNC_COUNT; ++f) {
    const ChanDevFuncInfo& info = CHANDEV_FUNCS[f];
    const Slot slot = FindSlot(info.text);
    if (slot.present) {
      const size_t fixed = slot.before.size() + slot.after.size();
      if (funcText.size() < fixed || !EqualNoCase(funcText.substr(0, slot.before.size()), slot.before) ||
          !EqualNoCase(funcText.substr(funcText.size() - slot.after.size()), slot.after))
        continue;
      const std::string_view middle = funcText.substr(slot.before.size(), funcText.size() - fixed);
      const int rtd = FindValue(middle, ChanDev_Values(CDF_RTD_TYPE, f));
      if (rtd < 0) return false;
      d.Set(CDF_FUNC, f);
      d.Set(CDF_RTD_TYPE, static_cast<uint32_t>(rtd));
      return true;
    }
    if (!EqualNoCase(funcText, info.text)) continue;
    if (info.param != nullptr && !EqualNoCase(rangeText, info.param)) continue;
    d.Set(CDF_FUNC, f);
    if (ChanDev_RangeKind(f) != RANGE_KIND_NONE) {
      const int range = FindValue(rangeText, ChanDev_Values(CDF_RANGE, f));
      if (range < 0) return false;
      d.Set(CDF_RANGE, static_cast<uint32_t>(range));
    }
    return true;
  }
  return false;
}

// The ranges the channel dialog allows, which the instrument also keeps to.
constexpr unsigned DEL_MS_MAX = 60000;
constexpr float RJT_FIXED_MIN = -20.0f, RJT_FIXED_MAX = 80.0f;
constexpr unsigned RTD_OHMS_MIN = 49, RTD_OHMS_MAX = 2100;  // 0 stands for 100

// Decodes RJT_VALUE by the RJT_TYPE already decoded into d.
bool DecodeReference(std::string_view text, ChanDevSpecific& d) {
  switch (d.RJT_TYPE()) {
    case RJT_FIXED: {
      float t = 0.0f;
      if (!ParseFloat(text, t) || t < RJT_FIXED_MIN || t > RJT_FIXED_MAX) return false;
      d.SetRjtFixed(t);
      return true;
    }
    case RJT_EXTERNAL_SOFT: {
      if (text.empty()) return true;  // no reference: empty code, channel 0
      const std::string copy(text);
      char code[2] = {0, 0};
      int channel = 0;
      if (ParseChannelReference(copy.c_str(), code, &channel) != 0) return false;
      d.SetRjtReference(code, static_cast<uint16_t>(channel));
      return true;
    }
    default:
      return true;  // not used by the other reference kinds
  }
}

// Splits the line at exactly 15 separators. False for any other count.
bool SplitFields(std::string_view line, std::string_view sep, std::array<std::string_view, CF_LINE_FIELDS>& out) {
  size_t start = 0;
  for (int i = 0; i < CF_LINE_FIELDS - 1; ++i) {
    const size_t at = line.find(sep, start);
    if (at == std::string_view::npos) return false;
    out[i] = line.substr(start, at - start);
    start = at + sep.size();
  }
  out[CF_LINE_FIELDS - 1] = line.substr(start);
  return out[CF_LINE_FIELDS - 1].find(sep) == std::string_view::npos;
}

// Appends a decimal number in the C locale.
void AppendNumber(std::string& out, unsigned value) {
  char buf[16];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, p);
}

// The RJT_VALUE column of an area; false when the stored value cannot be
// written so that the import reads it back.
bool FormatReference(const ChanDevSpecific& d, std::string& out) {
  switch (d.RJT_TYPE()) {
    case RJT_FIXED: {
      const float t = d.RjtFixed();
      if (!std::isfinite(t)) return false;
      // Six decimals as a rule; a temperature that six decimals would change
      // (1.0000001) is written with the shortest fixed text that reads back
      // to the same float.
      char buf[128];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<double>(t), std::chars_format::fixed, 6);
      if (ec != std::errc()) return false;
      float back = 0.0f;
      if (!ParseFloat(std::string_view(buf, static_cast<size_t>(p - buf)), back) ||
          std::bit_cast<uint32_t>(back) != std::bit_cast<uint32_t>(t)) {
        auto r = std::to_chars(buf, buf + sizeof buf, t, std::chars_format::fixed);
        if (r.ec != std::errc()) return false;
        p = r.ptr;
      }
      out.append(buf, p);
      return true;
    }
    case RJT_EXTERNAL_SOFT: {
      if (d.RjtChannel() == 0) return true;  // no reference
      if (!IsLetter(d.RjtModule()[0]) || !IsLetter(d.RjtModule()[1])) return false;
      char buf[16];
      const int n = ChanDev_FormatReference(d, buf, sizeof buf);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
      out.append(buf, static_cast<size_t>(n));
      return true;
    }
    default:
      return true;
  }
}

// The text of a coded field's stored value; nullptr when it has none.
const char* CodeText(ChanDevField field, unsigned func, uint32_t code) {
  const ChanDevValueList list = ChanDev_Values(field, func);
  return list.Has(code) ? list[code].text : nullptr;
}

// Appends the FUNC column, filling the RTD slot; false for a code without a function.
bool FormatFunction(const ChanDevSpecific& d, std::string& out) {
  const unsigned f = d.FUNC();
  if (f >= FUNC_COUNT) return false;
  const Slot slot = FindSlot(CHANDEV_FUNCS[f].text);
  if (!slot.present) {
    out += CHANDEV_FUNCS[f].text;
    return true;
  }
  const char* rtd = CodeText(CDF_RTD_TYPE, f, d.RTD_TYPE());
  if (rtd == nullptr) return false;
  out.append(slot.before).append(rtd).append(slot.after);
  return true;
}

// Appends the RANGE column: the range text, the totalizer parameter or nothing.
bool FormatRange(const ChanDevSpecific& d, std::string& out) {
  const unsigned f = d.FUNC();
  if (CHANDEV_FUNCS[f].param != nullptr) {
    out += CHANDEV_FUNCS[f].param;
    return true;
  }
  if (ChanDev_RangeKind(f) == RANGE_KIND_NONE) return true;
  const char* text = CodeText(CDF_RANGE, f, d.RANGE());
  if (text == nullptr) return false;
  out += text;
  return true;
}

// Appends one column of a channel's row; false when the stored value has no text.
bool FormatColumn(const Column& col, const ChanDevSpecific& d, std::string& out) {
  switch (col.kind) {
    case COL_ID:
      AppendNumber(out, d.ID);
      return true;
    case COL_FUNC:
      return FormatFunction(d, out);
    case COL_RANGE:
      return FormatRange(d, out);
    case COL_CODE: {
      const char* text = CodeText(col.field, d.FUNC(), d.Get(col.field));
      if (text == nullptr) return false;
      out += text;
      return true;
    }
    case COL_DEL_MS:
      AppendNumber(out, d.DEL_MS);
      return true;
    case COL_RJT_VALUE:
      return FormatReference(d, out);
    case COL_RTD_VALUE:
      AppendNumber(out, d.RTD_VALUE);
      return true;
  }
  return false;
}

}  // namespace

// Looks text up in a NULL-terminated list, case ignored.
int FindTextIndex(const char* text, const char* const list[]) {
  if (text == nullptr || list == nullptr) return -1;
  for (int i = 0; list[i] != nullptr; ++i)
    if (EqualNoCase(text, list[i])) return i;
  return -1;
}

// Reads a channel number: 1-5 digits (1 to 65535) or exactly "1K".
int ParseChannelNumber(const char* text, int* number) {
  if (text == nullptr || number == nullptr) return -1;
  const std::string_view t(text);
  if (t.size() == 2 && t[0] == '1' && (t[1] == 'K' || t[1] == 'k')) {
    *number = 1000;
    return 0;
  }
  if (t.empty() || t.size() > 5) return -1;
  int value = 0;
  for (char c : t) {
    if (!IsDigit(c)) return -1;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 0xFFFF) return -1;
  *number = value;
  return 0;
}

// Reads a module code of two letters and a channel number, skipping
// characters that are neither letters nor digits.
int ParseChannelReference(const char* text, char code[2], int* channel) {
  if (text == nullptr || code == nullptr || channel == nullptr || *text == '\0') return -1;
  char letters[2] = {0, 0};
  int nLetters = 0;
  std::string number;  // the digits, and a letter that follows them
  for (const char* p = text; *p != '\0'; ++p) {
    const char c = *p;
    if (IsLetter(c) && number.empty()) {
      if (nLetters == 2) return -1;
      letters[nLetters++] = c;
    } else if (IsDigit(c) || IsLetter(c)) {
      if (nLetters == 0) return -1;  // a digit before the code
      if (number.size() > 5) return -1;
      number += c;
    }
  }
  int value = 0;
  if (nLetters != 2 || ParseChannelNumber(number.c_str(), &value) != 0) return -1;
  code[0] = letters[0];
  code[1] = letters[1];
  *channel = value;
  return 0;
}

int ParseChannelLine(const char* line, const char* separator, ChanDevSpecific* out) {
  std::string why;
  return Cf_ParseChannelLine(line, separator, out, &why);
}

// Reads every field of a line into a fresh area; *out changes only when all
// were read and every number lies in the range the channel dialog allows.
int Cf_ParseChannelLine(const char* line, const char* separator, ChanDevSpecific* out, std::string* why) {
  *why = "no line";
  if (line == nullptr || separator == nullptr || out == nullptr || *separator == '\0') return 0;
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return 0;

  std::array<std::string_view, CF_LINE_FIELDS> fields;
  if (!SplitFields(text, separator, fields)) {
    *why = "not 16 fields between separators";
    return 0;
  }
  auto bad = [&](int column, const char* rule) {
    *why = std::string(ColumnName(COLUMNS[column])) + " '" + std::string(fields[column]) + "' " + rule;
    return 0;
  };

  ChanDevSpecific d;
  std::memset(&d, 0, sizeof d);
  for (int i = 0; i < CF_LINE_FIELDS; ++i) {
    const Column& col = COLUMNS[i];
    const std::string_view field = fields[i];
    switch (col.kind) {
      case COL_ID:
        if (!ParseU16(field, d.ID)) return bad(i, "is not a number from 0 to 65535");
        break;
      case COL_FUNC:
        if (!DecodeFunction(field, fields[i + 1], d)) return bad(i, "with this RANGE is not a function of this family");
        break;
      case COL_RANGE:
        break;  // decoded with FUNC
      case COL_CODE: {
        if (col.field == CDF_DEL_AUTO && field.empty()) break;  // automatic
        const int code = FindValue(field, ChanDev_Values(col.field, d.FUNC()));
        if (code < 0) return bad(i, "is not one of its texts");
        d.Set(col.field, static_cast<uint32_t>(code));
        break;
      }
      case COL_DEL_MS:
        if (!ParseU16(field, d.DEL_MS) || d.DEL_MS > DEL_MS_MAX) return bad(i, "is not a delay from 0 to 60000 ms");
        break;
      case COL_RJT_VALUE:
        if (!DecodeReference(field, d))
          return bad(i, d.RJT_TYPE() == RJT_FIXED ? "is not a fixed temperature from -20 to 80"
                                                  : "is not a module code and channel number");
        break;
      case COL_RTD_VALUE:
        if (!ParseU16(field, d.RTD_VALUE) || (d.RTD_VALUE != 0 && (d.RTD_VALUE < RTD_OHMS_MIN || d.RTD_VALUE > RTD_OHMS_MAX)))
          return bad(i, "is not an R0 from 49 to 2100 ohms (or 0 for 100)");
        break;
    }
  }
  *out = d;
  why->clear();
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

// One channel's row; -1 and an empty text when a stored code has no text or
// a field would contain the separator (the line could not be read back).
int Cf_FormatChannel(const ChanDevSpecific& d, const char* separator, std::string& out) {
  out.clear();
  const std::string_view sep(separator);
  std::string field;
  for (int i = 0; i < CF_LINE_FIELDS; ++i) {
    field.clear();
    if (!FormatColumn(COLUMNS[i], d, field) || field.find(sep) != std::string::npos) {
      out.clear();
      return -1;
    }
    if (i > 0) out += sep;
    out += field;
  }
  return 0;
}
