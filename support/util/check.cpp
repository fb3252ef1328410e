// Consistency checks: report and stop.
#include "support/util/check.h"

#include <cstdio>
#include <cstdlib>

// Writes the failed expression with its place and aborts the process.
void support_check_failed(const char* expr, const char* file, int line) {
  std::fprintf(stderr, "consistency check failed: %s, file %s, line %d\n", expr, file, line);
  std::fflush(stderr);
  std::abort();
}
