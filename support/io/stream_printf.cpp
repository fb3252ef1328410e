// Formatting into a new heap string, over the C library's vasprintf.
#include "support/io/stream_printf.h"

#include <cstdio>

int stream_vasprintf(char** out, const char* format, va_list args) {
  int n = vasprintf(out, format, args);
  if (n < 0) *out = nullptr;
  return n;
}
