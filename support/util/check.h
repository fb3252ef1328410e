// Consistency checks of the support library.
//
// A check guards against malformed descriptors and misuse of the library's
// containers, never against bad input. It stays active in every build type
// (release builds define NDEBUG, so assert() is not used): a failed check
// writes the expression, the source file and the line to the standard error
// stream and stops the process.
#pragma once

[[noreturn]] void support_check_failed(const char* expr, const char* file, int line);

#define SUPPORT_CHECK(expr) ((expr) ? (void)0 : support_check_failed(#expr, __FILE__, __LINE__))
