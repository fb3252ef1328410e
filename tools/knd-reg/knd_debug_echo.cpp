// knd-debug-echo NAME: opens the debug log for NAME and passes each line read
// from standard input to it, answering "ok" on standard output after each, so
// that a person or a test can watch the log being switched through the
// registry while the process runs. A line that is only "?" is not logged: it
// answers "on" or "off", whether the log is on as the next line would find
// it (a registry change the process has noticed counts, one it has not yet
// noticed does not).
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
    if (std::strcmp(line, "?\n") == 0) {
      // An empty text writes nothing, but takes in a noticed change first.
      Debug_PrintText("");
      const CDebug* debug = Debug_Object();
      std::printf("%s\n", debug != nullptr && debug->IsOn() ? "on" : "off");
    } else {
      Debug_PrintText(line);
      std::printf("ok\n");
    }
    std::fflush(stdout);
  }
  Debug_Close();
  return 0;
}
