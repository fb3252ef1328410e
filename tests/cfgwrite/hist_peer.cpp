// Prints the history switch as a fresh process reads it for the directory
// given (its first call reads the root's configuration block).
#include <cstdio>

#include "runtime/history.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::printf("%d\n", Hist_IsEnabled(argv[1]));
  std::printf("%d\n", Hist_IsEnabled("/nowhere/else"));  // read once: the same answer
  return 0;
}
