// Notification codes from a writer to a receiving process's callback, in codes
// per second: through the mailslot (the receiver's drain thread and the
// delivery lock) with one open handle, and with a handle opened per code; beside a baseline of raw blocking
// datagram sends and receives on the same kind of socket pair. Each pass
// waits until the receiver has taken every code sent.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "platform/mailslot.h"
#include "platform/process.h"
#include "runtime/proc.h"
#include "bench_env.h"

namespace {

void UseOwnRunDir() { bench::OwnDirectory(); }

std::atomic<uint64_t> g_delivered{0};
void Count(uint32_t) { g_delivered.fetch_add(1, std::memory_order_relaxed); }

void WaitDelivered(uint64_t want) {
  while (g_delivered.load(std::memory_order_relaxed) < want) std::this_thread::yield();
}

// Codes through the own mailslot with one writer handle kept open.
void BM_CodeDelivery(benchmark::State& state) {
  UseOwnRunDir();
  g_delivered = 0;
  Proc_StartMailslot(Count);
  MailslotHandle slot = Proc_OpenMailslot(Proc_MailslotNameFor(platform::ProcessId(), 2));
  if (!slot) {
    state.SkipWithError("no mailslot");
    return;
  }
  uint8_t code[4] = {0x2C, 0x01, 0, 0};
  uint64_t sent = 0;
  for (auto _ : state) {
    if (Proc_WriteMailslot(slot.get(), code, 4) != 4) {
      state.SkipWithError("write failed");
      break;
    }
    ++sent;
  }
  WaitDelivered(sent);
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  slot.reset();
  Proc_StopMailslot();
}
BENCHMARK(BM_CodeDelivery)->UseRealTime();

// The same with the receiver's mailslot opened and closed for every code.
void BM_CodeDeliveryOpenPerCode(benchmark::State& state) {
  UseOwnRunDir();
  g_delivered = 0;
  Proc_StartMailslot(Count);
  std::string name = Proc_MailslotNameFor(platform::ProcessId(), 2);
  uint8_t code[4] = {0x2C, 0x01, 0, 0};
  uint64_t sent = 0;
  for (auto _ : state) {
    MailslotHandle slot = Proc_OpenMailslot(name.c_str());
    if (!slot || Proc_WriteMailslot(slot.get(), code, 4) != 4) {
      state.SkipWithError("send failed");
      break;
    }
    ++sent;
  }
  WaitDelivered(sent);
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  Proc_StopMailslot();
}
BENCHMARK(BM_CodeDeliveryOpenPerCode)->UseRealTime();

// Baseline: a bound datagram socket drained by a thread with blocking
// receives, and a connected socket sending with blocking sends.
void BM_RawDatagram(benchmark::State& state) {
  UseOwnRunDir();
  std::string path = std::string(::getenv("KANDOR_RUN_DIR")) + "/raw.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int rx = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int tx = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());
  if (::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::connect(tx, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  std::atomic<uint64_t> received{0};
  std::thread drain([&] {
    uint8_t buf[8];
    while (::recv(rx, buf, sizeof buf, 0) == 4) received.fetch_add(1, std::memory_order_relaxed);
  });
  uint8_t code[4] = {0x2C, 0x01, 0, 0};
  uint64_t sent = 0;
  for (auto _ : state) {
    if (::send(tx, code, 4, MSG_NOSIGNAL) != 4) {
      state.SkipWithError("send failed");
      break;
    }
    ++sent;
  }
  while (received.load(std::memory_order_relaxed) < sent) std::this_thread::yield();
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  uint8_t stop = 0;
  ::send(tx, &stop, 1, MSG_NOSIGNAL);  // a 1-byte message ends the drain
  drain.join();
  ::close(tx);
  ::close(rx);
  ::unlink(path.c_str());
}
BENCHMARK(BM_RawDatagram)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
