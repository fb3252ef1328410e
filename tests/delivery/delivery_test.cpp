// Codes, alarm-sized messages and debugger-output lines between real
// processes: a receiver that drains loses nothing however fast the writers
// are; one that stops draining fails the writer after the wait's bound.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/debugout.h"
#include "platform/error.h"
#include "platform/mailslot.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "runtime/proc.h"
#include "spawn.h"
#include "testenv.h"
#include "tools/server_standin/standin.h"
#include "tools/server_standin/standin_receivers.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

std::mutex gMu;
std::vector<uint32_t> gCodes;

void Record(uint32_t code) {
  std::lock_guard<std::mutex> lock(gMu);
  gCodes.push_back(code);
}

size_t CodeCount() {
  std::lock_guard<std::mutex> lock(gMu);
  return gCodes.size();
}

// A datagram socket bound at `path` that the test reads only when it wants:
// a receiver that has stopped draining.
class RawReceiver {
 public:
  explicit RawReceiver(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawReceiver() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // The next datagram, waiting up to timeoutMs; false when none came.
  bool Next(std::string& out, int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return false;
    out.assign(buf, static_cast<size_t>(n));
    return true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

std::vector<std::string> PeerArgs(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testenv::BinPath("tamux_delivery_peer")};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

class Delivery : public ::testing::Test {
 protected:
  testenv::Isolated env_;
};

// Four stand-in processes send 10,000 codes each, as fast as they can, to
// this process's mailslot: every code arrives, each writer's in its order.
TEST_F(Delivery, FourWritersOfTenThousandCodesLoseNothing) {
  {
    std::lock_guard<std::mutex> lock(gMu);
    gCodes.clear();
    gCodes.reserve(40000);
  }
  Proc_StartMailslot(Record);
  ASSERT_EQ(Proc_IsStarted(), 1);
  constexpr int kWriters = 4, kCodes = 10000;
  std::vector<std::unique_ptr<standin::Child>> writers;
  for (int w = 1; w <= kWriters; ++w) {
    std::vector<std::string> argv = {"kandor-standin", "send", std::to_string(platform::ProcessId())};
    for (int i = 0; i < kCodes; ++i) argv.push_back(std::to_string(w * 100000 + i));
    writers.push_back(standin::Child::Spawn(testenv::BinPath("kandor-standin"), argv));
    ASSERT_TRUE(writers.back());
  }
  for (auto& writer : writers) {
    int status = -1;
    ASSERT_TRUE(writer->Wait(120000, &status));
    EXPECT_EQ(status, 0) << writer->Output().substr(0, 2000);
  }
  EXPECT_TRUE(standin::WaitUntil([] { return CodeCount() >= kWriters * kCodes; }, 30000)) << CodeCount();
  Proc_StopMailslot();
  std::lock_guard<std::mutex> lock(gMu);
  EXPECT_EQ(gCodes.size(), static_cast<size_t>(kWriters * kCodes));
  std::vector<int> next(kWriters + 1, 0);
  int outOfOrder = 0;
  for (uint32_t code : gCodes) {
    int w = static_cast<int>(code / 100000), i = static_cast<int>(code % 100000);
    ASSERT_GE(w, 1);
    ASSERT_LE(w, kWriters);
    if (i != next[w]) ++outOfOrder;
    next[w] = i + 1;
  }
  EXPECT_EQ(outOfOrder, 0);
  for (int w = 1; w <= kWriters; ++w) EXPECT_EQ(next[w], kCodes) << w;
}

// 1,000 alarm-sized messages in one burst to the alarm processor's mailslot.
TEST_F(Delivery, ABurstOfAThousandAlarmMessagesLosesNone) {
  auto alarms = StandinReceiver::BindAlarms();
  ASSERT_TRUE(alarms);
  delivery::Spawned peer(PeerArgs({"burst", "xalarms", "1000", std::to_string(ALARM_MESSAGE_SIZE)}), -1, -1);
  ASSERT_GT(peer.pid(), 0);
  int status = -1;
  ASSERT_TRUE(peer.Wait(60000, &status));
  EXPECT_EQ(status, 0) << "writes failed";
  std::vector<uint8_t> bytes;
  for (uint32_t i = 0; i < 1000; ++i) {
    ASSERT_TRUE(alarms->NextRaw(bytes, 10000)) << "message " << i << " lost";
    ASSERT_EQ(bytes.size(), ALARM_MESSAGE_SIZE);
    uint32_t index;
    std::memcpy(&index, bytes.data(), 4);
    EXPECT_EQ(index, i);
  }
  EXPECT_TRUE(alarms->Quiet(100));
}

// A receiver that takes nothing: the writer waits the bound once, fails with
// 1460, and does not wait again for that receiver until a write gets through.
TEST_F(Delivery, AReceiverThatStopsDrainingFailsTheWriterAfterTheBound) {
  ASSERT_TRUE(platform::MakeDirs(platform::RunDir() + "/mailslot", 0770));
  RawReceiver rx(platform::MailslotSocketPath("stalled.slt"));
  ASSERT_TRUE(rx.bound());
  constexpr int kBound = platform::kMailslotWriteWaitMs;

  // Another process: the queue fills, the next write waits the bound, the rest fail at once.
  std::string errPath = env_.dir() + "/peer.err";
  int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(errFd, 0);
  auto t0 = Clock::now();
  delivery::Spawned peer(PeerArgs({"burst", "stalled.slt", "40", "4"}), -1, errFd);
  ::close(errFd);
  int status = -1;
  ASSERT_TRUE(peer.Wait(60000, &status));
  long long took = MsSince(t0);
  EXPECT_GT(status, 0);
  EXPECT_LT(status, 40);
  EXPECT_GE(took, kBound - 100);
  EXPECT_LT(took, kBound + 3000) << "a hung receiver cost more than one wait";
  std::vector<uint32_t> got;
  std::string msg;
  while (rx.Next(msg, 0)) {
    uint32_t v;
    std::memcpy(&v, msg.data(), 4);
    got.push_back(v);
  }
  ASSERT_EQ(static_cast<int>(got.size()), 40 - status);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i);
  {
    FILE* f = std::fopen(errPath.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[256];
    int timeouts = 0;
    while (std::fgets(line, sizeof line, f)) timeouts += std::strstr(line, "(error 1460)") != nullptr;
    std::fclose(f);
    EXPECT_EQ(timeouts, status);
  }

  // In this process, timed write by write.
  auto writer = platform::MailslotWriter::Open("stalled.slt");
  ASSERT_TRUE(writer);
  uint32_t v = 7;
  int accepted = 0;
  while (writer->Write(&v, 4) == 4) ASSERT_LT(++accepted, 1000);  // fills the queue, then waits the bound
  EXPECT_EQ(platform::GetLastError(), platform::ERR_TIMEOUT);
  t0 = Clock::now();
  EXPECT_EQ(writer->Write(&v, 4), -1);
  EXPECT_EQ(platform::GetLastError(), platform::ERR_TIMEOUT);
  EXPECT_LT(MsSince(t0), 500) << "waited again for a receiver known to be stuck";
  ASSERT_TRUE(rx.Next(msg, 1000));
  EXPECT_EQ(writer->Write(&v, 4), 4) << "room again: the write goes through";
  t0 = Clock::now();
  EXPECT_EQ(writer->Write(&v, 4), -1);
  took = MsSince(t0);
  EXPECT_GE(took, kBound - 100) << "after a write got through, a full queue is waited for again";
  EXPECT_LT(took, kBound + 2000);
}

// The debugger output: nothing bound drops the lines at once; a bound
// receiver that keeps draining gets all 10,000 lines in their order.
TEST_F(Delivery, DebuggerOutputDeliversEveryLineToADrainingReceiver) {
  int status = -1;
  {
    delivery::Spawned unheard(PeerArgs({"debug", "1000"}), -1, -1);
    ASSERT_TRUE(unheard.Wait(30000, &status));
    EXPECT_EQ(status, 0);
  }
  RawReceiver rx(platform::DebuggerSocketPath());
  ASSERT_TRUE(rx.bound());
  std::vector<std::string> lines;  // the drain thread's until it is joined
  std::atomic<size_t> count{0};
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    std::string line;
    while (!stop) {
      if (!rx.Next(line, 50)) continue;
      lines.push_back(line);
      ++count;
    }
  });
  constexpr int kLines = 10000;
  delivery::Spawned peer(PeerArgs({"debug", std::to_string(kLines)}), -1, -1);
  bool ended = peer.Wait(60000, &status);
  bool all = standin::WaitUntil([&] { return !ended || status != 0 || count >= kLines; }, 30000);
  stop = true;
  drain.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(all);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(lines[i], "line " + std::to_string(i) + "\r\n") << i;
}

}  // namespace
