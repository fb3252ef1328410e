// The stand-in's pipe server as a long-running service: descriptors given
// back, requests that stop half-way, connections it cannot take, and the
// values it writes into the shared blocks.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/error.h"
#include "platform/pipe.h"
#include "runtime/lock.h"
#include "runtime/module.h"
#include "runtime/shm.h"
#include "runtime/srv_requests.h"
#include "srv_support.h"

namespace {

using srvtest::Ask;

constexpr char kPipe[] = "\\\\.\\pipe\\kandor";

class StandinServe : public srvtest::ServerTest {
 protected:
  // The values block of module A1: status words, then values.
  uint32_t* Status() {
    SharedBlock* b = Shm_Open("qn_A1");
    return b ? reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(b) + BLOCK_DATA_OFFSET + sizeof(ModuleHeader))
             : nullptr;
  }
  float* Values() { return reinterpret_cast<float*>(Status() + 8); }

  // The number of descriptors the server holds.
  int Descriptors() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(server_->pid()) + "/fd")) {
      (void)e;
      ++n;
    }
    return n;
  }
};

// A raw connection to the request pipe, for bytes no client would send.
class RawConnection {
 public:
  RawConnection() {
    std::string path = platform::PipeSocketPath(kPipe);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::vector<uint8_t>& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // True when the server has closed its end (end of file within 10 s).
  bool ClosedByPeer() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_DONTWAIT) == 0;
  }

 private:
  int fd_ = -1;
};

// Each finished connection gives its descriptor back: three hundred clients
// one after the other are all answered under a limit of 128 descriptors.
TEST_F(StandinServe, SequentialConnectionsUnderADescriptorLimit) {
  fileLimit_ = 128;
  Start();
  int answered = 0;
  while (answered < 300 && Ask(".", "QP,") == 2) {
    ++answered;
    Srv_CloseAll();
  }
  EXPECT_EQ(answered, 300);
  ASSERT_TRUE(Saw("connection 300 closed")) << Output();
  EXPECT_EQ(Count("cannot accept"), 0);
}

// A request that stops after part of its header, or after its length with
// too little of the body, costs its connection after the pipe time-out; a
// connection that merely waits between requests is kept.
TEST_F(StandinServe, RequestCutShortTimesOut) {
  ::setenv("KANDOR_PIPE_TIMEOUT_MS", "300", 1);  // the server's time-out
  Start();
  ::setenv("KANDOR_PIPE_TIMEOUT_MS", "10000", 1);  // this process's, as a client
  auto idle = platform::PipeClient::Open(kPipe);
  ASSERT_TRUE(idle);
  ASSERT_TRUE(Saw("connection 1 open"));
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"half a header", {0x04, 0x00}},
      {"a length of 10 and 3 bytes", {0x0A, 0x00, 0x00, 0x00, 'Q', 'P', ','}},
  };
  int id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection raw;
    ASSERT_TRUE(raw.ok());
    std::string conn = "connection " + std::to_string(++id);
    ASSERT_TRUE(Saw(conn + " open")) << Output();
    ASSERT_TRUE(raw.Send(c.bytes));
    EXPECT_TRUE(Saw(conn + ": request not complete within 300 ms (error 1460)")) << Output();
    EXPECT_TRUE(Saw(conn + " closed")) << Output();
    EXPECT_TRUE(raw.ClosedByPeer());
  }
  // The idle connection has waited longer than the time-out, and still
  // serves a request.
  char reply[16];
  size_t got = 0;
  ASSERT_TRUE(idle->Transact("QP,", 4, reply, sizeof reply, &got)) << platform::GetLastError();
  EXPECT_STREQ(reply, "2");
  EXPECT_EQ(Count("connection 1 closed"), 0);
}

// With no descriptor left for a connection, the server says so, tries again
// after a pause, and serves the clients that come once descriptors are free
// again.
TEST_F(StandinServe, AcceptFailureIsReportedAndRetried) {
  Start();
  // A limit a few descriptors above what the server holds now.
  int limit = Descriptors() + 4;
  rlimit lim{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
  ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);
  std::vector<std::unique_ptr<platform::PipeClient>> held;
  for (int i = 0; i < 12; ++i) {
    held.push_back(platform::PipeClient::Open(kPipe));
    ASSERT_TRUE(held.back()) << platform::GetLastError();
  }
  ASSERT_TRUE(Saw("cannot accept a connection on \\\\.\\pipe\\kandor (error 4: no descriptor left for it); "
                  "retrying every 250 ms"))
      << Output();
  held.clear();
  ASSERT_TRUE(Saw("accepting connections again after ")) << Output();
  EXPECT_EQ(Ask(".", "QP,"), 2);
  // Each run of failures is reported once, and so is its end.
  EXPECT_EQ(Count("cannot accept"), Count("accepting connections again")) << Output();
}

// "FV" refuses what is not a finite number, and leaves the channel as it was.
TEST_F(StandinServe, FloatValueMustBeFinite) {
  Start();
  ASSERT_EQ(Srv_SetFloatValue(".", "A12", 2.5f), 0);
  ASSERT_NE(Status(), nullptr);
  uint32_t status = Status()[1];
  const struct {
    const char* value;
    float sent;
  } cases[] = {{"nan", NAN}, {"inf", INFINITY}, {"-inf", -INFINITY}, {"infinity", 0}, {"NaN", 0}, {"-nan", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string reply;
    EXPECT_EQ(Ask(".", std::string("FV,A12,") + c.value + ",host,user", &reply), -1);
    EXPECT_EQ(errno, 13);
    if (c.sent != 0) {
      EXPECT_EQ(Srv_SetFloatValue(".", "A12", c.sent), -1);
      EXPECT_EQ(errno, 13);
    }
    EXPECT_EQ(Values()[1], 2.5f);
    EXPECT_EQ(Status()[1], status);
  }
  EXPECT_EQ(Srv_SetFloatValue(".", "A12", -0.0f), 0);
  EXPECT_EQ(Values()[1], 0.0f);
}

// "FV" writes the module under its lock: while another process holds the
// lock, no reply comes, and the value lands once the lock is free.
TEST_F(StandinServe, FloatValueWaitsForTheModuleLock) {
  Start();
  SharedBlock* block = Shm_Open("qn_A1");
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(Lock_Acquire(block), 0);
  ::setenv("KANDOR_PIPE_TIMEOUT_MS", "300", 1);  // this process's wait for the reply
  EXPECT_EQ(Srv_SetFloatValue(".", "A13", 7.5f), -1);
  EXPECT_EQ(platform::GetLastError(), platform::ERR_TIMEOUT);
  EXPECT_NE(Values()[2], 7.5f);
  Lock_Release(block);
  EXPECT_TRUE(standin::WaitUntil([&] { return Values()[2] == 7.5f; }, 10000));
  EXPECT_EQ(Status()[2] & 0xA0u, 0x80u);  // a good analog value
  ::setenv("KANDOR_PIPE_TIMEOUT_MS", "1500", 1);
  EXPECT_EQ(Srv_SetFloatValue(".", "A13", 8.5f), 0);
  EXPECT_EQ(Values()[2], 8.5f);
}

}  // namespace
