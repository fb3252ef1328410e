// The instrument link over VXI-11 (through the system portmapper) to the
// simulated instrument.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "comm.h"
#include "platform/error.h"
#include "platform/visa.h"
#include "testenv.h"
#include "tools/siminst/siminst_client.h"

namespace {

namespace visa = platform::visa;

// The portmapper answers, started here when it is not running and we may.
bool PortmapperUp() {
  if (std::system("rpcinfo -p 127.0.0.1 >/dev/null 2>&1") == 0) return true;
  if (std::system("rpcbind -w >/dev/null 2>&1") != 0) return false;
  for (int i = 0; i < 50; ++i) {
    if (std::system("rpcinfo -p 127.0.0.1 >/dev/null 2>&1") == 0) return true;
    ::usleep(100000);
  }
  return false;
}

class Vxi11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PortmapperUp()) GTEST_SKIP() << "no portmapper (rpcbind) and it cannot be started here";
    siminst::Options opt;
    opt.vxi11 = true;
    ASSERT_TRUE(sim_.Start(opt)) << sim_.Error();
    settings_ = Settings("TCPIP::127.0.0.1::inst0::INSTR");
  }
  void TearDown() override { Comm_Close(); }

  static AdvanDevSpecific Settings(const char* resource) {
    AdvanDevSpecific s{};
    s.commType = COMM_VISA;
    std::strncpy(s.visaAddress, resource, sizeof s.visaAddress - 1);
    return s;
  }
  static int Write(const char* c) { return Comm_Write(c, static_cast<int>(std::strlen(c))); }

  testenv::Isolated iso_;
  siminst::Simulator sim_;
  AdvanDevSpecific settings_{};
};

TEST_F(Vxi11Test, IdnIsAnsweredAndCloseSendsAbort) {
  for (const char* resource : {"TCPIP::127.0.0.1::inst0::INSTR", "TCPIP0::127.0.0.1::INSTR"}) {
    AdvanDevSpecific s = Settings(resource);
    ASSERT_EQ(Comm_Open(&s), 0) << resource << " " << errno;
    ASSERT_EQ(Write("*IDN?"), 0) << resource;
    char buf[8400];
    ASSERT_EQ(Comm_Read(buf, sizeof buf), 0) << resource << " " << errno;
    EXPECT_EQ(std::string(buf).substr(0, std::strlen(siminst::kDefaultIdn)), siminst::kDefaultIdn) << resource;
    Comm_Close();
  }
  auto log = sim_.Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "*IDN?");
  EXPECT_EQ(log[1], "ABORT");
}

TEST_F(Vxi11Test, SilentInstrumentTimesOut) {
  ASSERT_EQ(Comm_Open(&settings_), 0);
  ASSERT_TRUE(sim_.Silence(true));
  ASSERT_EQ(Write("*IDN?"), 0);
  char buf[64];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Comm_Read(buf, sizeof buf), -1);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(errno, visa::ERROR_TMO);
  EXPECT_GE(ms, 1900);
  EXPECT_LT(ms, 15000);
}

TEST_F(Vxi11Test, ResponseLargerThanBufferStaysWithinIt) {
  ASSERT_EQ(Comm_Open(&settings_), 0);
  ASSERT_EQ(Write("*IDN?"), 0);
  char buf[32];
  std::memset(buf, 0x5A, sizeof buf);
  int rc = Comm_Read(buf, 10);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(errno, visa::SUCCESS_MAX_CNT);
  EXPECT_EQ(std::string(buf), std::string(siminst::kDefaultIdn).substr(0, 9));
  for (size_t i = 10; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0x5A) << "overrun at " << i;
  // The rest of the response is still there, and the link stays in step.
  char rest[64];
  ASSERT_EQ(Comm_Read(rest, sizeof rest), 0);
  EXPECT_EQ(std::string(buf) + rest, std::string(siminst::kDefaultIdn) + "\n");
  ASSERT_EQ(Write("*IDN?"), 0);
  ASSERT_EQ(Comm_Read(rest, sizeof rest), 0);
  EXPECT_EQ(std::string(rest), std::string(siminst::kDefaultIdn) + "\n");
}

TEST_F(Vxi11Test, LostLinkFailsTheTransfer) {
  ASSERT_EQ(Comm_Open(&settings_), 0);
  ASSERT_TRUE(sim_.DropConnections());
  char buf[64];
  int w = Write("*IDN?");
  int r = w == 0 ? Comm_Read(buf, sizeof buf) : -1;
  EXPECT_EQ(r, -1);
  EXPECT_NE(errno, 0);
}

TEST_F(Vxi11Test, NoSuchServerFailsTheOpen) {
  sim_.Stop();
  ASSERT_EQ(Comm_Open(&settings_), -1);
  EXPECT_EQ(errno, visa::ERROR_RSRC_NFOUND);
}

}  // namespace
