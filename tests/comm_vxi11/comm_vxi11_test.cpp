// The instrument link over VXI-11 (through the system portmapper) to the
// simulated instrument.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "comm/comm_fixture.h"
#include "platform/error.h"
#include "platform/visa.h"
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
    settings_ = commtest::VisaSettings("TCPIP::127.0.0.1::inst0::INSTR");
  }
  void TearDown() override { Comm_Close(); }

  testenv::Isolated iso_;
  siminst::Simulator sim_;
  AdvanDevSpecific settings_{};
};

TEST_F(Vxi11Test, IdnIsAnsweredAndCloseSendsAbort) {
  for (const char* resource : {"TCPIP::127.0.0.1::inst0::INSTR", "TCPIP0::127.0.0.1::INSTR"}) {
    SCOPED_TRACE(resource);
    AdvanDevSpecific s = commtest::VisaSettings(resource);
    ASSERT_EQ(Comm_Open(&s), 0) << errno;
    commtest::ExpectIdnAnswered();
    Comm_Close();
  }
  commtest::ExpectLogOfIdnAndAbort(sim_, 2);
}

TEST_F(Vxi11Test, SilentInstrumentTimesOut) {
  ASSERT_EQ(Comm_Open(&settings_), 0);
  commtest::ExpectSilentReadTimesOut(sim_, visa::ERROR_TMO, 1900);
}

TEST_F(Vxi11Test, ResponseLargerThanBufferStaysWithinIt) {
  ASSERT_EQ(Comm_Open(&settings_), 0);
  commtest::ExpectIdnCutThenRest(visa::SUCCESS_MAX_CNT);
  commtest::ExpectIdnAnswered();
}

TEST_F(Vxi11Test, LostLinkFailsTheTransfer) {
  ASSERT_EQ(Comm_Open(&settings_), 0);
  int error = commtest::ExpectQueryFailsAfterDrop(sim_);
  EXPECT_TRUE(error == visa::ERROR_CONN_LOST || error == visa::ERROR_IO) << error;
}

TEST_F(Vxi11Test, NoSuchServerFailsTheOpen) {
  sim_.Stop();
  ASSERT_EQ(Comm_Open(&settings_), -1);
  EXPECT_EQ(errno, visa::ERROR_RSRC_NFOUND);
}

}  // namespace
