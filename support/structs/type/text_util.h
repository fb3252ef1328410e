// Text helpers of the descriptor types: the C locale whatever the process set
// (the library may run inside another program), white space and hex digits.
#pragma once
#include <locale.h>

// A C locale for the *_l conversions, made once.
locale_t structs_c_locale();
// White space of the C locale.
inline bool structs_is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// True when only white space is left.
inline bool structs_only_space(const char* s) {
  while (structs_is_space(*s)) s++;
  return *s == '\0';
}
// The value of a hexadecimal digit (either case), or -1.
inline int structs_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
