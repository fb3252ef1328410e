// The instrument link over VXI-11 (through the system portmapper) to the
// simulated instrument.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "comm/comm_fixture.h"
#include "platform/error.h"
#include "platform/visa.h"
#include "tools/siminst/siminst_client.h"

namespace {

namespace visa = platform::visa;

class Vxi11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Started for this process's length when none runs and we may.
    if (!siminst::EnsurePortmapper()) GTEST_SKIP() << "no portmapper (rpcbind) and it cannot be started here";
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

// A silenced instrument that answers again is reached by reopening the
// link, as the scanner does on each initialisation retry.
TEST_F(Vxi11Test, ReopenAfterSilenceAnswers) {
  ASSERT_EQ(Comm_Open(&settings_), 0);
  commtest::ExpectIdnAnswered();
  commtest::ExpectSilentReadTimesOut(sim_, visa::ERROR_TMO, 1900);
  ASSERT_TRUE(sim_.Silence(false));
  Comm_Close();
  ASSERT_EQ(Comm_Open(&settings_), 0) << errno;
  commtest::ExpectIdnAnswered();
}

// Several reads time out in a row, on one link or each on a fresh link as
// the scanner's retries make them; once the instrument answers, the link
// works again.
TEST_F(Vxi11Test, RepeatedTimeOutsThenRecovery) {
  for (bool reopen : {false, true}) {
    SCOPED_TRACE(reopen ? "reopened each time" : "one link");
    ASSERT_EQ(Comm_Open(&settings_), 0);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      commtest::ExpectSilentReadTimesOut(sim_, visa::ERROR_TMO, 1900);
      if (reopen) {
        ASSERT_EQ(Comm_Open(&settings_), 0) << errno;
      }
    }
    ASSERT_TRUE(sim_.Silence(false));
    commtest::ExpectIdnAnswered();
  }
}

// A read that waits long on a silenced instrument holds up only its own
// link: another client opens a link meanwhile, and once the instrument
// answers again that link is answered while the slow read still waits.
TEST_F(Vxi11Test, LongReadOfAnotherLinkDoesNotBlockOpen) {
  visa::Session rm = 0, slow = 0;
  ASSERT_EQ(visa::OpenDefaultRM(&rm), visa::SUCCESS);
  ASSERT_EQ(visa::Open(rm, "TCPIP::127.0.0.1::INSTR", 0, 0, &slow), visa::SUCCESS);
  ASSERT_EQ(visa::SetTimeout(slow, 8000), visa::SUCCESS);
  ASSERT_TRUE(sim_.Silence(true));
  ASSERT_EQ(visa::Write(slow, "*IDN?", "\n"), visa::SUCCESS);
  std::atomic<bool> started{false};
  visa::Status slowStatus = visa::SUCCESS;
  std::thread reader([&] {
    char buf[64];
    size_t n = 0;
    started = true;
    slowStatus = visa::Read(slow, buf, sizeof buf, &n);
  });
  while (!started) std::this_thread::yield();
  // Nothing tells when the read reached the instrument; give it time to.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long long ms = commtest::TimeMs([&] { EXPECT_EQ(Comm_Open(&settings_), 0) << errno; });
  EXPECT_LT(ms, 1500);
  EXPECT_TRUE(sim_.Silence(false));
  commtest::ExpectIdnAnswered();
  reader.join();
  EXPECT_EQ(slowStatus, visa::ERROR_TMO);
  visa::Close(rm);
}

// Every open releases the link before it; more reopens than the VXI-11
// library has sessions leave one link, which answers.
TEST_F(Vxi11Test, ReopensLeakNoSession) {
  constexpr int kMoreThanLibrarySessions = 1100;
  for (int i = 0; i < kMoreThanLibrarySessions; ++i) ASSERT_EQ(Comm_Open(&settings_), 0) << "open " << i << ": " << errno;
  commtest::ExpectIdnAnswered();
  EXPECT_EQ(sim_.State()["links"], "1");
}

}  // namespace
