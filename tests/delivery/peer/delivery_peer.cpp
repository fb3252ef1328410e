// Peer process for the delivery tests. Usage:
//   tamux_delivery_peer burst NAME COUNT SIZE   COUNT messages of SIZE bytes to
//       mailslot NAME through one handle, back to back, as the alarm writer
//       sends; each carries its index in its first 4 bytes (little-endian)
//   tamux_delivery_peer debug COUNT             COUNT debugger-output lines
//       "line N\r\n", back to back
// Each failed write is reported on standard error with its error number; the
// exit status is the number of failures (at most 100).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/debugout.h"
#include "platform/error.h"
#include "platform/mailslot.h"
#include "platform/process.h"
#include "runtime/proc.h"

namespace {

int Burst(const char* name, int count, int size) {
  if (size < 4) return 100;
  MailslotHandle slot = Proc_OpenMailslot(name);
  if (!slot) {
    std::fprintf(stderr, "cannot open %s (error %d)\n", name, errno);
    return 100;
  }
  std::vector<uint8_t> message(static_cast<size_t>(size), 0x5A);
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    for (int b = 0; b < 4; ++b) message[b] = static_cast<uint8_t>(static_cast<uint32_t>(i) >> (8 * b));
    if (Proc_WriteMailslot(slot.get(), message.data(), static_cast<uint32_t>(size)) != size) {
      std::fprintf(stderr, "message %d not sent (error %u)\n", i, platform::GetLastError());
      ++failures;
    }
  }
  return failures;
}

int Debug(int count) {
  for (int i = 0; i < count; ++i) platform::DebuggerOutput("line " + std::to_string(i) + "\r\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::PrepareProcess();
  std::string mode = argc > 1 ? argv[1] : "";
  int failures = 100;
  if (mode == "burst" && argc == 5) failures = Burst(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  else if (mode == "debug" && argc == 3) failures = Debug(std::atoi(argv[2]));
  else std::fprintf(stderr, "usage: tamux_delivery_peer burst NAME COUNT SIZE | debug COUNT\n");
  return std::min(failures, 100);
}
