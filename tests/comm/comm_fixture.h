// Shared pieces of the instrument link tests: a pseudo-terminal pair that a
// test drives from the master side, the serial directory, and settings.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "comm.h"
#include "testenv.h"
#include "tools/siminst/siminst_client.h"

namespace commtest {

// A pseudo-terminal; the link opens the slave, the test plays the peer.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) == 0) slave_ = name;
  }
  ~Pty() { CloseMaster(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return master_ >= 0 && !slave_.empty(); }
  int master() const { return master_; }
  const std::string& slave() const { return slave_; }
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  void Send(const std::string& bytes) const {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    (void)n;
  }

  // Collects what the link wrote until `until` appears or timeoutMs passes.
  std::string ReadUntil(const std::string& until, int timeoutMs = 3000) const {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.find(until) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      struct pollfd p {master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[256];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  // Whatever arrives within timeoutMs.
  std::string Drain(int timeoutMs = 200) const { return ReadUntil(std::string(1, '\0') + "never", timeoutMs); }

 private:
  int master_ = -1;
  std::string slave_;
};

// A fresh, isolated environment with its own serial directory.
class SerialEnv {
 public:
  SerialEnv() : dir_(iso_.dir() + "/serial") {
    std::filesystem::create_directories(dir_);
    ::setenv("KANDOR_SERIAL_DIR", dir_.c_str(), 1);
  }
  ~SerialEnv() { ::unsetenv("KANDOR_SERIAL_DIR"); }

  // Points <serial dir>/<port> at target.
  void Link(const std::string& port, const std::string& target) const {
    std::error_code ec;
    std::filesystem::remove(dir_ + "/" + port, ec);
    std::filesystem::create_symlink(target, dir_ + "/" + port);
  }
  const std::string& dir() const { return dir_; }
  const testenv::Isolated& iso() const { return iso_; }

 private:
  testenv::Isolated iso_;
  std::string dir_;
};

// An isolated serial directory with one port name pointing at a fresh
// pseudo-terminal.
struct PtyPort {
  explicit PtyPort(const char* port) {
    if (pty.ok()) env.Link(port, pty.slave());
  }
  SerialEnv env;
  Pty pty;
};

inline AdvanDevSpecific SerialSettings(const char* port, int32_t speed = 9600, uint8_t parity = PARITY_NONE,
                                       uint8_t flow = FLOW_XONXOFF) {
  AdvanDevSpecific s{};
  s.commType = COMM_RS232;
  std::strncpy(s.port, port, sizeof s.port);
  s.speed = speed;
  s.parity = parity;
  s.flow = flow;
  return s;
}

inline AdvanDevSpecific GpibSettings(int board, int address) {
  AdvanDevSpecific s{};
  s.commType = COMM_GPIB;
  s.gpibBoard = static_cast<uint8_t>(board);
  s.gpibAddress = static_cast<uint8_t>(address);
  return s;
}

inline AdvanDevSpecific VisaSettings(const std::string& resource) {
  AdvanDevSpecific s{};
  s.commType = COMM_VISA;
  std::strncpy(s.visaAddress, resource.c_str(), sizeof s.visaAddress - 1);
  return s;
}

// Comm_Write of a NUL-terminated command.
inline int Write(const char* command) { return Comm_Write(command, static_cast<int>(std::strlen(command))); }

// Sends *IDN? on the open link and checks the simulated instrument's answer.
inline void ExpectIdnAnswered() {
  ASSERT_EQ(Write("*IDN?"), 0) << errno;
  char buf[8400];
  ASSERT_EQ(Comm_Read(buf, sizeof buf), 0) << errno;
  EXPECT_EQ(std::string(buf).substr(0, std::strlen(siminst::kDefaultIdn)), siminst::kDefaultIdn);
  EXPECT_EQ(buf[std::strlen(buf) - 1], '\n');
}

// Reads the answer to *IDN? into a 10-byte buffer inside a larger one: the
// read fails with error, holds the first 9 bytes, and writes nothing past
// the 10. Returns what it holds.
inline std::string ExpectIdnCutToTenBytes(int error) {
  char buf[32];
  std::memset(buf, 0x5A, sizeof buf);
  EXPECT_EQ(Comm_Read(buf, 10), -1);
  EXPECT_EQ(errno, error);
  EXPECT_EQ(std::string(buf), std::string(siminst::kDefaultIdn).substr(0, 9));
  for (size_t i = 10; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0x5A) << "overrun at " << i;
  return std::string(buf, strnlen(buf, 10));
}

// Asks *IDN? and reads the answer into 10 bytes, then the rest of it: the
// bytes that did not fit wait for the next read, so the link stays in step.
inline void ExpectIdnCutThenRest(int error) {
  ASSERT_EQ(Write("*IDN?"), 0);
  std::string head = ExpectIdnCutToTenBytes(error);
  char rest[64];
  ASSERT_EQ(Comm_Read(rest, sizeof rest), 0);
  EXPECT_EQ(head + rest, std::string(siminst::kDefaultIdn) + "\n");
}

// Milliseconds a call took.
template <typename F>
long long TimeMs(F f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// With the instrument silenced, the answer to a query never comes: the read
// fails with error after the link's time-out of at least minMs, and leaves
// the buffer empty.
inline void ExpectSilentReadTimesOut(siminst::Simulator& sim, int error, long long minMs) {
  ASSERT_TRUE(sim.Silence(true));
  ASSERT_EQ(Write("*IDN?"), 0);
  char buf[64];
  int rc = 0;
  long long ms = TimeMs([&] { rc = Comm_Read(buf, sizeof buf); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(errno, error);
  EXPECT_STREQ(buf, "");
  EXPECT_GE(ms, minMs);
  EXPECT_LT(ms, minMs + 12000);
}

// After the instrument dropped its connections a query fails, at the write
// or at the read; returns the error number.
inline int ExpectQueryFailsAfterDrop(siminst::Simulator& sim) {
  char buf[64];
  // One answered query first: the instrument has taken the connection up
  // (accepted it), so the drop reaches it.
  EXPECT_EQ(Write("*IDN?"), 0);
  EXPECT_EQ(Comm_Read(buf, sizeof buf), 0);
  EXPECT_TRUE(sim.DropConnections());
  int rc = Write("*IDN?");
  if (rc == 0) rc = Comm_Read(buf, sizeof buf);
  int error = errno;
  EXPECT_EQ(rc, -1);
  EXPECT_NE(error, 0);
  return error;
}

// The instrument received "*IDN?" and "ABORT", times times over. The link
// has sent the last command when Comm_Close returns, but the instrument may
// not have logged it yet: wait for the log to fill, with a generous deadline.
inline void ExpectLogOfIdnAndAbort(siminst::Simulator& sim, size_t times = 1) {
  auto log = sim.Log();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (log.size() < 2 * times && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = sim.Log();
  }
  ASSERT_EQ(log.size(), 2 * times);
  for (size_t i = 0; i < times; ++i) {
    EXPECT_EQ(log[2 * i], "*IDN?");
    EXPECT_EQ(log[2 * i + 1], "ABORT");
  }
}

}  // namespace commtest
