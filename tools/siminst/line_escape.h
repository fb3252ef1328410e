// Escaping of one control-socket line: \\, \r, \n and \xHH for other
// control bytes, so that any received command fits on one line.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>

namespace siminst {

inline std::string EscapeLine(const std::string& raw) {
  std::string out;
  for (unsigned char c : raw) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

inline std::string UnescapeLine(const std::string& escaped) {
  std::string out;
  for (size_t i = 0; i < escaped.size(); ++i) {
    char c = escaped[i];
    if (c != '\\' || i + 1 >= escaped.size()) {
      out += c;
      continue;
    }
    char k = escaped[++i];
    if (k == 'r') {
      out += '\r';
    } else if (k == 'n') {
      out += '\n';
    } else if (k == 'x' && i + 2 < escaped.size()) {
      out += static_cast<char>(std::strtol(escaped.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += k;
    }
  }
  return out;
}

}  // namespace siminst
