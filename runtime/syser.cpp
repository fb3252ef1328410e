// System-error reporting, reporting side only: the shared error table and the
// SYSER channel come later. Until then every text is shown on standard error
// as "SYSER <name>: <text>" so that a person (and a test) can see it.
#include "runtime/syser.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {
std::string gName;  // the registered name; empty before Syser_Register

// "SYSER <name>: " once registered, "SYSER: " before.
std::string Prefix() { return gName.empty() ? std::string("SYSER: ") : "SYSER " + gName + ": "; }
}  // namespace

void Syser_Register(int kind, const char* name) {
  (void)kind;
  gName = name ? std::string(name) : std::string();
  std::fprintf(stderr, "Syser_Register: the shared error table is not written yet (%s)\n", gName.c_str());
}

void Syser_SetError(const char* format, ...) {
  int saved = errno;
  char text[256] = {};
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  text[80] = '\0';  // the runtime shows at most 80 characters
  std::fprintf(stderr, "%s%s\n", Prefix().c_str(), text[0] == '\0' ? "cleared" : text);
  errno = saved;
}

void Syser_ClearError() {
  int saved = errno;
  std::fprintf(stderr, "%scleared\n", Prefix().c_str());
  errno = saved;
}
