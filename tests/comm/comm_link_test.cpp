// Link-wide behaviour: precedence and reopening, "ABORT" on close, failures
// with nothing open, tick arithmetic and the debug-log traces.
#include <cerrno>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "comm_fixture.h"
#include "platform/error.h"
#include "runtime/debug.h"
#include "runtime/reg.h"

namespace {

using commtest::Pty;
using commtest::SerialEnv;

// The last row shows that a current tick just below the start counts as almost a full turn of the
// counter, not as a negative time.
TEST(CommElapsed, WrapsModulo32Bits) {
  struct Case {
    uint32_t start, now, elapsed;
  } cases[] = {
      {0, 0, 0},
      {100, 20100, 20000},
      {0xFFFFFFF0u, 0xFFFFFFFFu, 15},
      {0xFFFFFFF0u, 0x10u, 0x1F},  // one less than the true 0x20 across the wrap
      {1, 0, 0xFFFFFFFEu},
  };
  for (const auto& c : cases) EXPECT_EQ(Comm_ElapsedMs(c.start, c.now), c.elapsed) << c.start << " " << c.now;
}

TEST(CommNoLink, WriteAndReadFailWithInvalidHandle) {
  testenv::Isolated iso;
  Comm_Close();  // nothing open: nothing happens
  EXPECT_EQ(commtest::Write("*IDN?"), -1);
  EXPECT_EQ(errno, static_cast<int>(platform::ERR_INVALID_HANDLE));
  // The same code is reported through errno and through the platform's last error.
  EXPECT_EQ(platform::GetLastError(), platform::ERR_INVALID_HANDLE);
  char buf[16];
  EXPECT_EQ(Comm_Read(buf, sizeof buf), -1);
  EXPECT_EQ(errno, static_cast<int>(platform::ERR_INVALID_HANDLE));
  EXPECT_EQ(Comm_Write(nullptr, 3), -1);
  // The arguments are checked before the link: nothing is open here, yet the error is the invalid
  // parameter and not the invalid handle.
  EXPECT_EQ(Comm_Write("abc", -1), -1);
  EXPECT_EQ(errno, static_cast<int>(platform::ERR_INVALID_PARAMETER));
  EXPECT_EQ(Comm_Open(nullptr), -1);
}

class CommLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    // The link opens ports by name, so the name must point at the pseudo-terminal before a test
    // calls Comm_Open.
    env_.Link("COM2", pty_.slave());
    settings_ = commtest::SerialSettings("COM2");
  }
  // Closing sends "ABORT" on an open link, so it is done here, while pty_ still exists.
  void TearDown() override { Comm_Close(); }
  SerialEnv env_;
  Pty pty_;
  AdvanDevSpecific settings_{};
};

TEST_F(CommLinkTest, CloseSendsAbortOnceAndThenNothing) {
  ASSERT_EQ(Comm_Open(&settings_), 0);
  Comm_Close();
  EXPECT_EQ(pty_.ReadUntil("\n"), "ABORT\r\n");
  Comm_Close();
  // Drain normally waits out its 200 ms, since the text it looks for is not expected to come.
  EXPECT_EQ(pty_.Drain(), "");
  EXPECT_EQ(commtest::Write("*IDN?"), -1);
}

TEST_F(CommLinkTest, UnknownLinkKindClosesWhatWasOpen) {
  ASSERT_EQ(Comm_Open(&settings_), 0);
  for (uint8_t kind : {3, 255}) {
    // Only the kind differs from settings that work, so the refusal can come from nothing else.
    AdvanDevSpecific other = settings_;
    other.commType = kind;
    EXPECT_EQ(Comm_Open(&other), -1) << int(kind);
    EXPECT_EQ(commtest::Write("*IDN?"), -1) << int(kind);
  }
  EXPECT_EQ(pty_.Drain(), "");  // no "ABORT" goes to a serial link when it is reopened
  // The port was released: it opens again.
  EXPECT_EQ(Comm_Open(&settings_), 0);
}

TEST_F(CommLinkTest, ReopeningTheSamePortWorks) {
  ASSERT_EQ(Comm_Open(&settings_), 0);
  // A port is held exclusively, so this succeeds only if the first link is released before the new
  // one is opened.
  ASSERT_EQ(Comm_Open(&settings_), 0);
  ASSERT_EQ(commtest::Write("*RST"), 0);
  EXPECT_EQ(pty_.ReadUntil("\n"), "*RST\r\n");
}

TEST_F(CommLinkTest, FailedVisaOpenLeavesNoLink) {
  ASSERT_EQ(Comm_Open(&settings_), 0);
  AdvanDevSpecific visa = commtest::VisaSettings("NOT A RESOURCE");
  // The serial link is given up although the new one fails; the write below finds no link instead
  // of falling back to the old port.
  EXPECT_EQ(Comm_Open(&visa), -1);
  EXPECT_EQ(commtest::Write("*IDN?"), -1);
  EXPECT_EQ(errno, static_cast<int>(platform::ERR_INVALID_HANDLE));
  Comm_Close();
  EXPECT_EQ(pty_.Drain(), "");
}

// Every command is logged before it is sent and every serial response after
// it arrives; failures add their own lines.
TEST_F(CommLinkTest, DebugLogShowsCommandsResponsesAndFailures) {
  std::string logPath = env_.iso().dir() + "/comm.log";
  HKEY key = nullptr;
  std::string path = std::string("SOFTWARE\\Corvane\\") + Reg_GetProductName();
  ASSERT_EQ(Reg_CreateKey(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  // The size counts the terminating zero, as a REG_SZ value includes it.
  auto set = [&](const char* name, const std::string& value) {
    Reg_SetValue(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>(value.size() + 1));
  };
  set("COMMLOG_Debug", "ON");
  set("COMMLOG_DebugType", "FILE");
  set("COMMLOG_DebugFile", logPath);
  Reg_CloseKey(key);
  // The name is the prefix of the three values above, which must be in the registry before this
  // call.
  Debug_Open("COMMLOG");

  ASSERT_EQ(Comm_Open(&settings_), 0);
  ASSERT_EQ(commtest::Write("MEAS:VOLT:DC? (@101)"), 0);
  // Waits until the command has arrived, so the answer is sent after it as a real instrument would
  // do.
  pty_.ReadUntil("\n");
  pty_.Send("+1.5E+00%s\r\n");  // response text is printed as it stands
  char buf[64];
  ASSERT_EQ(Comm_Read(buf, sizeof buf), 0);
  // A bare line feed makes the read fail. The log then shows "Read failure" and no response line.
  pty_.Send("\n");
  EXPECT_EQ(Comm_Read(buf, sizeof buf), -1);
  Comm_Close();
  // Logging comes before sending, so the command appears in the log even though no link is open to
  // take it.
  EXPECT_EQ(commtest::Write("*IDN?"), -1);
  // Closed before the file is read back, so that the comparison sees the finished log.
  Debug_Close();

  std::ifstream in(logPath);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(),
            "MEAS:VOLT:DC? (@101)\r\n"
            "+1.5E+00%s\r\n"
            "Read failure\r\n"
            "ABORT\r\n"
            "*IDN?\r\n"
            "Write failure\r\n");
}

}  // namespace
