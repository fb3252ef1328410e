// A writer of its own process for the tests of whole-file replacement, so
// that a test may hold it inside a write ($KANDOR_TEST_HOLD) and kill it:
//   tamux_replace_peer file PATH TEXT      the file replaced whole with TEXT
//   tamux_replace_peer channels DIR COUNT  COUNT analog channels written into
//                                          DIR's "ai" by the configuration writer
// Exit status 0, or the last error of the failed write (1 for a bad call).
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/process.h"
#include "runtime/chanrec.h"
#include "runtime/chanwrite.h"
#include "runtime/module.h"

int main(int argc, char** argv) {
  platform::PrepareProcess();
  if (argc != 4) return 1;
  const std::string what = argv[1];
  bool ok = false;
  if (what == "file") {
    ok = platform::WriteWholeFile(argv[2], std::span(reinterpret_cast<const uint8_t*>(argv[3]), std::strlen(argv[3])));
  } else if (what == "channels") {
    std::vector<ChannelRecord> records(static_cast<size_t>(std::atoi(argv[3])));
    for (size_t i = 0; i < records.size(); ++i) {
      records[i].Type = TYPE_AI;
      records[i].flags = AnalogFlags::Enable;
      Chan_SetTag(&records[i], ("PEER_" + std::to_string(i)).c_str());
    }
    ok = Chan_WriteChannelFile(nullptr, argv[2], KIND_AI, records.data(), 0, static_cast<int>(records.size()), nullptr,
                               0, nullptr) == 0;
  } else {
    return 1;
  }
  return ok ? 0 : platform::ExitStatusFor(platform::GetLastError());
}
