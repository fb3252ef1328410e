// knd-debug-echo NAME: opens the debug log for NAME and passes each line read
// from standard input to it, answering "ok" on standard output after each, so
// that a person or a test can watch the log being switched through the
// registry while the process runs.
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/debug.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: knd-debug-echo NAME\n");
    return 1;
  }
  Debug_Open(argv[1]);
  char line[8192];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    Debug_PrintText(line);
    std::printf("ok\n");
    std::fflush(stdout);
  }
  Debug_Close();
  return 0;
}
