// The GPIB link: a driver library that is missing or incomplete, and the
// simulated instrument through the stand-in driver library.
#include <cerrno>

#include <gtest/gtest.h>

#include "comm_fixture.h"
#include "platform/error.h"
#include "platform/gpib.h"
#include "tools/siminst/siminst_client.h"

namespace {

class GpibLibraryTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ended the test early. The variable belongs to the process, so leaving
  // it set would point later tests at this library path.
  void TearDown() override {
    Comm_Close();
    ::unsetenv("KANDOR_GPIB_LIBRARY");
  }
  testenv::Isolated iso_;
};

TEST_F(GpibLibraryTest, MissingLibraryOrCallFailsTheOpen) {
  // The first library file does not exist; the second loads but lacks a needed call. Both must
  // fail at the open and not at the first transfer.
  struct Case {
    std::string library;
    uint32_t error;
  } cases[] = {
      {iso_.dir() + "/absent/libgpib.so.0", platform::ERR_MOD_NOT_FOUND},
      {testenv::LibPath("libgpib_partial.so"), platform::ERR_PROC_NOT_FOUND},
  };
  // The second pass expects a different error, so a failed load must not be remembered for the
  // next open.
  for (const auto& c : cases) {
    ::setenv("KANDOR_GPIB_LIBRARY", c.library.c_str(), 1);
    AdvanDevSpecific s = commtest::GpibSettings(0, 9);
    errno = 0;
    EXPECT_EQ(Comm_Open(&s), -1) << c.library;
    EXPECT_EQ(static_cast<uint32_t>(errno), c.error) << c.library;
    EXPECT_EQ(commtest::Write("*IDN?"), -1);  // nothing is open
    EXPECT_EQ(errno, static_cast<int>(platform::ERR_INVALID_HANDLE));
  }
}

TEST_F(GpibLibraryTest, WrappersWithoutDriverFail) {
  ::setenv("KANDOR_GPIB_LIBRARY", (iso_.dir() + "/none.so").c_str(), 1);
  EXPECT_EQ(Gpib_Open(0, 9, 0, platform::GPIB_T3s, 1, 0), -1);
  EXPECT_EQ(errno, static_cast<int>(platform::ERR_MOD_NOT_FOUND));
  // Closing an invalid handle, locking and unlocking have no result to check here: the test passes
  // if they return.
  Gpib_Close(-1, 0);
  Gpib_Lock();  // no mutex: nothing to wait for
  Gpib_Unlock();
}

class GpibSimTest : public ::testing::Test {
 protected:
  // The simulator has to run before its environment is exported and its address is read, and both
  // must be done before a test calls Comm_Open.
  void SetUp() override {
    siminst::Options opt;
    opt.gpib = true;
    ASSERT_TRUE(sim_.Start(opt)) << sim_.Error();
    sim_.ExportGpibEnv();
    settings_ = commtest::GpibSettings(0, sim_.gpibAddress());
  }
  void TearDown() override {
    Comm_Close();
    ::unsetenv("KANDOR_GPIB_LIBRARY");
    ::unsetenv("KANDOR_SIMINST_GPIB");
  }
  testenv::Isolated iso_;
  // Declared after iso_ and therefore destroyed before it, so the simulator goes while its
  // isolated environment still exists.
  siminst::Simulator sim_;
  AdvanDevSpecific settings_{};
};

TEST_F(GpibSimTest, IdnIsAnsweredAndCloseSendsAbort) {
  ASSERT_EQ(Comm_Open(&settings_), 0);
  commtest::ExpectIdnAnswered();
  Comm_Close();
  commtest::ExpectLogOfIdnAndAbort(sim_);  // sent without a terminator: EOI ends each
}

TEST_F(GpibSimTest, SilentInstrumentTimesOut) {
  ASSERT_EQ(Comm_Open(&settings_), 0);
  commtest::ExpectSilentReadTimesOut(sim_, static_cast<int>(platform::ERR_TIMEOUT), 2500);  // T3s
}

TEST_F(GpibSimTest, ResponseLargerThanBufferFailsWithinIt) {
  ASSERT_EQ(Comm_Open(&settings_), 0);
  ASSERT_EQ(commtest::Write("*IDN?"), 0);
  commtest::ExpectIdnCutToTenBytes(static_cast<int>(platform::ERR_MORE_DATA));
}

TEST_F(GpibSimTest, LostInstrumentFailsTheTransfer) {
  ASSERT_EQ(Comm_Open(&settings_), 0);
  // The failure may surface at the write or at the read, so the returned error number is not
  // compared with a particular code.
  commtest::ExpectQueryFailsAfterDrop(sim_);
}

TEST_F(GpibSimTest, WrongAddressGetsNoResponse) {
  // The modulo keeps the address within 0 to 30: 30 becomes 0, not 31.
  AdvanDevSpecific s = commtest::GpibSettings(0, (sim_.gpibAddress() + 1) % 31);
  char buf[64];
  // The chain stops at the first call that fails, whichever it is, so the errno checked below
  // belongs to that call.
  bool answered = Comm_Open(&s) == 0 && commtest::Write("*IDN?") == 0 && Comm_Read(buf, sizeof buf) == 0;
  EXPECT_FALSE(answered);
  EXPECT_NE(errno, 0);
}

}  // namespace
