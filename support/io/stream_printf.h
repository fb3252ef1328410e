// Formatting into a new heap string.
#pragma once
#include <cstdarg>

// vasprintf: the length of the formatted text, with *out a new plain heap
// string (free()); -1 with *out NULL on failure.
int stream_vasprintf(char** out, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
