// A reply never carries bytes of an earlier one. The test plays an
// instrument that answers the first command with half a reply, lets the
// link's read time out, then sends the rest: the read fails, and the next
// command's reply is exactly its own. Over a raw socket and a serial line
// through VISA, and over the link's own serial port.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "comm_fixture.h"
#include "platform/visa.h"

namespace {

namespace visa = platform::visa;
using Clock = std::chrono::steady_clock;

// Reads from fd until a line feed ends what arrived (or 5 s pass).
std::string ReadLine(int fd) {
  std::string got;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (got.find('\n') == std::string::npos && Clock::now() < deadline) {
    struct pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c[256];
    ssize_t n = ::read(fd, c, sizeof c);
    if (n <= 0) break;
    got.append(c, static_cast<size_t>(n));
  }
  return got;
}

void SendAll(int fd, const std::string& bytes) {
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  ASSERT_EQ(n, static_cast<ssize_t>(bytes.size()));
}

// A TCP listener on 127.0.0.1 that takes one connection.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (peer_ >= 0) ::close(peer_);
    ::close(fd_);
  }
  int port() const { return port_; }
  int Accept() {
    struct pollfd p {fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) > 0) peer_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return peer_;
  }

 private:
  int fd_ = -1;
  int peer_ = -1;
  int port_ = 0;
};

// One exchange: the first command gets "abc", the read of it fails; then the
// rest "def\n" is sent and waited for at the link's side (arrived()); the
// second command's reply must be exactly its own.
void ExpectNoStaleBytes(int peer, const std::function<bool()>& arrived, int timeoutError) {
  ASSERT_EQ(commtest::Write("*IDN?"), 0);
  EXPECT_EQ(ReadLine(peer), "*IDN?\r\n");
  SendAll(peer, "abc");
  char buf[256];
  EXPECT_EQ(Comm_Read(buf, sizeof buf), -1);
  EXPECT_EQ(errno, timeoutError);
  SendAll(peer, "def\n");
  ASSERT_TRUE(arrived()) << "the rest never reached the link";

  ASSERT_EQ(commtest::Write("*IDN?"), 0);
  EXPECT_EQ(ReadLine(peer), "*IDN?\r\n");
  SendAll(peer, "HP,34970A,0,1\n");
  ASSERT_EQ(Comm_Read(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "HP,34970A,0,1\n");
}

TEST(StaleReply, TimedOutSocketReadLeavesNothingForTheNextReply) {
  testenv::Isolated iso;
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  AdvanDevSpecific s = commtest::VisaSettings("TCPIP::127.0.0.1::" + std::to_string(listener.port()) + "::SOCKET");
  ASSERT_EQ(Comm_Open(&s), 0);
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  // Loopback delivers a sent segment before send returns.
  ExpectNoStaleBytes(peer, [] { return true; }, visa::ERROR_TMO);
  Comm_Close();
}

// Two replies in one segment are read one by one; a command written after
// them finds nothing of them left.
TEST(StaleReply, RepliesArrivingTogetherAreReadOneByOne) {
  testenv::Isolated iso;
  Listener listener;
  AdvanDevSpecific s = commtest::VisaSettings("TCPIP::127.0.0.1::" + std::to_string(listener.port()) + "::SOCKET");
  ASSERT_EQ(Comm_Open(&s), 0);
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(commtest::Write("R? 2"), 0);
  EXPECT_EQ(ReadLine(peer), "R? 2\r\n");
  SendAll(peer, "+1.0\n+2.0\n+3.0\n");
  char buf[64];
  ASSERT_EQ(Comm_Read(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "+1.0\n");
  ASSERT_EQ(Comm_Read(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "+2.0\n");
  ASSERT_EQ(commtest::Write("*IDN?"), 0);
  EXPECT_EQ(ReadLine(peer), "*IDN?\r\n");
  SendAll(peer, "HP,34970A,0,1\n");
  ASSERT_EQ(Comm_Read(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "HP,34970A,0,1\n");
  Comm_Close();
}

TEST(StaleReply, TimedOutSerialVisaReadLeavesNothingForTheNextReply) {
  commtest::PtyPort com5("COM5");
  ASSERT_TRUE(com5.pty.ok());
  ASSERT_TRUE(com5.pty.OpenWatch());
  AdvanDevSpecific s = commtest::VisaSettings("ASRL5::INSTR");
  ASSERT_EQ(Comm_Open(&s), 0);
  ExpectNoStaleBytes(com5.pty.master(), [&] { return com5.pty.WaitQueued(4); }, visa::ERROR_TMO);
  Comm_Close();
}

// The link's own serial port: input queued before a command (a late reply)
// is dropped when the command goes.
TEST(StaleReply, SerialLinkDropsLeftOverInputBeforeACommand) {
  commtest::PtyPort com6("COM6");
  ASSERT_TRUE(com6.pty.ok());
  ASSERT_TRUE(com6.pty.OpenWatch());
  AdvanDevSpecific s = commtest::SerialSettings("COM6");
  ASSERT_EQ(Comm_Open(&s), 0);
  SendAll(com6.pty.master(), "+9.9E+37\r\n");
  ASSERT_TRUE(com6.pty.WaitQueued(10));
  ASSERT_EQ(commtest::Write("*IDN?"), 0);
  EXPECT_EQ(ReadLine(com6.pty.master()), "*IDN?\r\n");
  SendAll(com6.pty.master(), "HP,34970A,0,1\r\n");
  char buf[256];
  ASSERT_EQ(Comm_Read(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "HP,34970A,0,1\r\n");
  Comm_Close();
}

}  // namespace
