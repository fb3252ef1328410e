// Channel configuration record: split texts, length limits, name forms.
#include "runtime/chanrec.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/reg.h"

namespace {

// Copies at most n characters of text into a place of n bytes, NUL-padded.
void PutPiece(char* place, size_t n, const char* text) {
  size_t len = strnlen(text, n);
  std::memcpy(place, text, len);
  std::memset(place + len, 0, n - len);
}

// Writes the pieces of a split text: piece i takes the characters that follow
// the earlier pieces; a piece with nothing left gets a NUL at its start.
void SetSplit(const char* text, char* const places[], const size_t widths[], int count) {
  if (text == nullptr) text = "";
  size_t len = std::strlen(text);
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    if (i == 0 || len > at) {
      PutPiece(places[i], widths[i], text + (at < len ? at : len));
    } else {
      places[i][0] = '\0';
    }
    at += widths[i];
  }
}

// Joins the pieces into buf (each with its place's NUL fill), NUL at the end.
const char* GetSplit(char* buf, const char* const places[], const size_t widths[], int count) {
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    std::memcpy(buf + at, places[i], widths[i]);
    at += widths[i];
  }
  buf[at] = '\0';
  return buf;
}

// A limit from the server key: the value counts when it reads as a REG_DWORD
// within 1..maximum.
int GetLimit(const char* valueName, int maximum) {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    DWORD type = REG_DWORD;
    uint32_t value = 0;
    DWORD size = sizeof value;
    if (Reg_AccessServerValue(root, SERVER_KEY, KEY_QUERY_VALUE, valueName, &type,
                              reinterpret_cast<BYTE*>(&value), &size) != 0) {
      continue;
    }
    if (type == REG_DWORD && size == sizeof value && value >= 1 && value <= static_cast<uint32_t>(maximum)) {
      return static_cast<int>(value);
    }
    return maximum;
  }
  return maximum;
}

// Appends at most n characters of a component, a lone blank when it is empty.
void AppendComponent(std::string* out, const std::string& comp, size_t n) {
  *out += comp.empty() ? std::string(" ") : comp.substr(0, n);
}

}  // namespace

const char* Chan_GetTag(const ChannelRecord* rec) {
  static char buf[16];
  const char* places[] = {rec->Tag, rec->analog.Tag2, rec->analog.Tag3};
  const size_t widths[] = {8, 4, 3};
  return GetSplit(buf, places, widths, 3);
}

const char* Chan_GetDescription(const ChannelRecord* rec) {
  static char buf[33];
  const char* places[] = {rec->Description, rec->analog.Description2};
  const size_t widths[] = {16, 16};
  return GetSplit(buf, places, widths, 2);
}

const char* Chan_GetUnits(const ChannelRecord* rec) {
  static char buf[9];
  const char* places[] = {rec->analog.Units, rec->analog.Units2};
  const size_t widths[] = {4, 4};
  return GetSplit(buf, places, widths, 2);
}

void Chan_SetTag(ChannelRecord* rec, const char* text) {
  char* places[] = {rec->Tag, rec->analog.Tag2, rec->analog.Tag3};
  const size_t widths[] = {8, 4, 3};
  SetSplit(text, places, widths, 3);
}

void Chan_SetDescription(ChannelRecord* rec, const char* text) {
  char* places[] = {rec->Description, rec->analog.Description2};
  const size_t widths[] = {16, 16};
  SetSplit(text, places, widths, 2);
}

void Chan_SetUnits(ChannelRecord* rec, const char* text) {
  char* places[] = {rec->analog.Units, rec->analog.Units2};
  const size_t widths[] = {4, 4};
  SetSplit(text, places, widths, 2);
}

int Chan_GetTagSize() { return GetLimit("TagSize", 15); }
int Chan_GetDescSize() { return GetLimit("DescSize", 32); }
int Chan_GetUnitsSize() { return GetLimit("UnitsSize", 8); }

const char* Chan_ShortName(const LoggerRecord* logger, const char* name) {
  static char buf[48];
  if (name == nullptr) return "";
  if (std::strlen(name) <= 15) return name;
  std::string work(name, strnlen(name, 129));
  auto fallback = [&]() {
    std::snprintf(buf, sizeof buf, "%.47s", work.c_str());
    return buf;
  };
  const char* type = reinterpret_cast<const char*>(logger);
  if (type == nullptr || ::strncasecmp(type, "resub", 5) != 0) return fallback();
  size_t us[5];
  int count = 0;
  for (size_t i = 0; i < work.size() && count < 5; ++i) {
    if (work[i] == '_') us[count++] = i;
  }
  if (count < 3) return fallback();
  auto comp = [&](int k) {  // component k (1-based) between underscore k-1 and k
    size_t start = us[k - 1] + 1;
    size_t end = k < count ? us[k] : work.size();
    return work.substr(start, end - start);
  };
  std::string out;
  AppendComponent(&out, comp(1), 2);
  out += '_';
  AppendComponent(&out, comp(2), 12);
  out.resize(47, ' ');
  if (count < 4) return fallback();
  std::string desc;
  if (count == 5 && us[4] + 1 < work.size()) {
    desc += '_';
    AppendComponent(&desc, comp(3), 14);
    desc += '_';
    AppendComponent(&desc, comp(4), 14);
    desc += '_';
    desc += work[us[4] + 1];
  } else {
    desc += '_';
    AppendComponent(&desc, comp(3), 15);
    desc += '_';
    AppendComponent(&desc, comp(4), 15);
  }
  out.replace(15, desc.size(), desc);
  std::snprintf(buf, sizeof buf, "%s", out.c_str());
  return buf;
}

const char* Chan_ExportName(const LoggerRecord* logger, const char* name) {
  static char buf[48];
  std::memset(buf, 0, sizeof buf);
  std::snprintf(buf, sizeof buf, "EXP %.43s", Chan_ShortName(logger, name));
  return buf;
}

const char* Chan_KindTitle(int kind) {
  static const char titles[7][16] = {"ANALOG INPUTS",   "DIGITAL INPUTS", "ANALOG OUTPUTS", "DIGITAL OUTPUTS",
                                     "COUNTER INPUTS",  "DIAGNOSTICS",    "DIAGNOSTICS"};
  if (kind < 0 || kind > 6) return "";
  return titles[kind];
}
