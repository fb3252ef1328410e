// python3 as an independent oracle: evaluates an expression that yields bytes
// (the modules struct, binascii and base64 are imported) and returns them as
// lower-case hex. Inputs too large for a command line go through a file.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

namespace oracle {

// Quotes text for a POSIX shell.
inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The hex of the bytes the python expression evaluates to; "ERROR" when
// python fails.
inline std::string PyHex(const std::string& expr) {
  std::string script = "import struct, binascii, base64, sys\nsys.stdout.write((" + expr + ").hex())\n";
  std::string cmd = "python3 -c " + ShellQuote(script) + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "ERROR";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  return pclose(p) == 0 ? out : "ERROR: " + out;
}

// The same for many expressions in one python run, one result each.
inline std::vector<std::string> PyHexAll(const std::vector<std::string>& exprs) {
  std::string script = "import struct, binascii, base64, sys\n";
  for (const std::string& e : exprs) script += "sys.stdout.write((" + e + ").hex() + '\\n')\n";
  std::string cmd = "python3 -c " + ShellQuote(script) + " 2>&1";
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) all.append(buf, n);
  pclose(p);
  size_t start = 0;
  for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(all.substr(start, nl - start));
  out.resize(exprs.size(), "ERROR: " + all);
  return out;
}

inline std::string Hex(const void* data, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* b = static_cast<const unsigned char*>(data);
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += kDigits[b[i] >> 4];
    s += kDigits[b[i] & 15];
  }
  return s;
}

}  // namespace oracle
