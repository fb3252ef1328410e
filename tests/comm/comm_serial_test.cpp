// The serial layer and the RS-232 link over pseudo-terminals that the test
// drives from the master side.
#include <sys/stat.h>
#include <termios.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "comm_fixture.h"
#include "platform/error.h"
#include "platform/serial.h"
#include "tools/siminst/siminst_client.h"

namespace {

using commtest::Pty;
using commtest::SerialEnv;
using platform::SerialPort;

// Gives each test a fresh pseudo-terminal reachable as COM3. The link is closed in TearDown,
// before the members that it uses are destroyed.
class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    env_.Link("COM3", pty_.slave());
  }
  void TearDown() override { Comm_Close(); }

  int OpenLink(uint8_t parity = PARITY_NONE, uint8_t flow = FLOW_XONXOFF) {
    AdvanDevSpecific s = commtest::SerialSettings("COM3", 9600, parity, flow);
    return Comm_Open(&s);
  }

  SerialEnv env_;
  Pty pty_;
};

TEST(SerialPath, OnlyComNamesBecomeDevicePaths) {
  SerialEnv env;
  env.Link("COM12", "/dev/null");
  // Port n maps to ttyS(n - 1), so COM100 gives ttyS99, unless the serial directory has an entry
  // of that name, as for COM12. The number has one to three digits without a leading zero, and the
  // letters may be lower case. Paths are refused, even one that names a real device.
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"COM1", "/dev/ttyS0"},
      {"com2", "/dev/ttyS1"},
      {"COM100", "/dev/ttyS99"},
      {"COM12", env.dir() + "/COM12"},
      {"", ""},
      {"COM", ""},
      {"COM0", ""},
      {"COM01", ""},
      {"COM1000", ""},
      {"COM1x", ""},
      {"LPT1", ""},
      {"../COM1", ""},
      {"/dev/ttyS0", ""},
      {"COM-1", ""},
  };
  for (const auto& c : cases) {
    // Cleared for each name, so an error left by an earlier refusal cannot satisfy the check
    // below.
    platform::SetLastError(0);
    EXPECT_EQ(SerialPort::DevicePath(c.name), c.path) << c.name;
    if (c.path.empty()) {
      EXPECT_EQ(platform::GetLastError(), platform::ERR_FILE_NOT_FOUND) << c.name;
    }
  }
}

TEST(SerialOpen, RefusesWhatIsNotATerminalAndWritesNothing) {
  SerialEnv env;
  std::string file = env.dir() + "/plain.txt";
  { std::ofstream(file) << "keep"; }
  env.Link("COM5", file);
  // A character device like a serial port, but not a terminal, so being a device is not enough to
  // be accepted.
  env.Link("COM6", "/dev/null");
  // The name is valid and the link exists, but its target does not. The error is the same as for
  // "PRN", which is no COM name at all.
  env.Link("COM7", env.dir() + "/absent");

  struct Case {
    const char* port;
    uint32_t error;
  } cases[] = {{"COM5", platform::ERR_INVALID_FUNCTION},
               {"COM6", platform::ERR_INVALID_FUNCTION},
               {"COM7", platform::ERR_FILE_NOT_FOUND},
               {"PRN", platform::ERR_FILE_NOT_FOUND}};
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(Comm_OpenSerial(c.port, 9600, PARITY_NONE, FLOW_XONXOFF), nullptr) << c.port;
    EXPECT_EQ(static_cast<uint32_t>(errno), c.error) << c.port;
    EXPECT_EQ(platform::GetLastError(), c.error) << c.port;
  }
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The refused open must neither truncate the file nor leave any bytes in it.
  EXPECT_EQ(content, "keep");
}

TEST(SerialOpen, UnsupportedSpeedIsRefused) {
  commtest::PtyPort com3("COM3");
  ASSERT_TRUE(com3.pty.ok());
  // A rate without a standard setting, such as 12345, is refused and not rounded to a near one.
  for (int32_t speed : {0, -9600, 12345}) {
    EXPECT_EQ(Comm_OpenSerial("COM3", speed, PARITY_NONE, FLOW_XONXOFF), nullptr) << speed;
    EXPECT_EQ(errno, static_cast<int>(platform::ERR_INVALID_PARAMETER)) << speed;
  }
}

TEST(SerialOpen, PortIsHeldExclusivelyUntilClosed) {
  commtest::PtyPort com3("COM3");
  ASSERT_TRUE(com3.pty.ok());
  auto first = Comm_OpenSerial("COM3", 9600, PARITY_NONE, FLOW_XONXOFF);
  ASSERT_NE(first, nullptr);
  // The second open fails even within the same process, so the hold is not merely one between
  // processes.
  EXPECT_EQ(Comm_OpenSerial("COM3", 9600, PARITY_NONE, FLOW_XONXOFF), nullptr);
  EXPECT_EQ(errno, static_cast<int>(platform::ERR_ACCESS_DENIED));
  // Destroying the port object releases the port, and the next open of the same name succeeds.
  first.reset();
  EXPECT_NE(Comm_OpenSerial("COM3", 9600, PARITY_NONE, FLOW_XONXOFF), nullptr);
}

TEST(SerialOpen, PortNameIsTakenToSixCharacters) {
  SerialEnv env;
  Pty pty;
  ASSERT_TRUE(pty.ok());
  env.Link("COM100", pty.slave());
  // The settings field holds 6 characters without a terminator.
  AdvanDevSpecific s = commtest::SerialSettings("");
  std::memcpy(s.port, "COM100", 6);
  s.gpibBoard = '7';  // the byte after the field must not be read as part of the name
  // If the extra byte were taken in, the name would be "COM1007", whose four digits are refused,
  // and the open would fail.
  ASSERT_EQ(Comm_Open(&s), 0);
  Comm_Close();
}

// The codes of the settings become the port's framing and flow. The master
// side of a pseudo-terminal reports the slave's settings, except the data
// size and parity, which a pseudo-terminal does not keep: those are checked
// on the terminal settings the layer builds.
TEST(SerialOpen, ParityAndFlowCodesSetTheLine) {
  using P = platform::SerialSettings::Parity;
  using F = platform::SerialSettings::Flow;
  // No parity goes with 8 data bits, even and odd parity with 7. The last row uses codes outside
  // the known ones: they act like odd parity and RTS/CTS.
  struct Case {
    uint8_t parity, flow;
    int dataBits;
    P p;
    F f;
    tcflag_t size;
    bool parenb, parodd, xonxoff, rtscts;
  } cases[] = {
      {PARITY_NONE, FLOW_XONXOFF, 8, P::None, F::XonXoff, CS8, false, false, true, false},
      {PARITY_EVEN, FLOW_DTRDSR, 7, P::Even, F::DtrDsr, CS7, true, false, false, false},
      {PARITY_ODD, FLOW_RTSCTS, 7, P::Odd, F::RtsCts, CS7, true, true, false, true},
      {9, 7, 7, P::Odd, F::RtsCts, CS7, true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "parity " << int(c.parity) << " flow " << int(c.flow));
    // A new pseudo-terminal for each row keeps flags set by an earlier row from passing a later
    // check.
    commtest::PtyPort com4("COM4");
    ASSERT_TRUE(com4.pty.ok());
    const Pty& pty = com4.pty;
    auto port = Comm_OpenSerial("COM4", 19200, c.parity, c.flow);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->settings().speed, 19200);
    EXPECT_EQ(port->settings().dataBits, c.dataBits);
    EXPECT_EQ(port->settings().parity, c.p);
    EXPECT_EQ(port->settings().flow, c.f);

    struct termios t {};
    ASSERT_EQ(::tcgetattr(pty.master(), &t), 0);
    EXPECT_EQ((t.c_iflag & IXON) != 0, c.xonxoff);
    EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.xonxoff);
    // DTR/DSR flow has no flag among those checked: its row expects both the XON/XOFF and the
    // RTS/CTS flags to be clear.
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtscts);
    // One stop bit in each of the cases.
    EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B19200));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);  // raw
    // With output processing off, the CR and LF that end a command reach the line unchanged.
    EXPECT_EQ(t.c_oflag & OPOST, 0u);

    struct termios built {};
    // Builds the terminal settings from the port's own settings, without going through the device,
    // so the size and parity bits can be read here.
    ASSERT_TRUE(platform::SerialTermios(port->settings(), &built));
    EXPECT_EQ(built.c_cflag & CSIZE, c.size);
    EXPECT_EQ((built.c_cflag & PARENB) != 0, c.parenb);
    EXPECT_EQ((built.c_cflag & PARODD) != 0, c.parodd);
    EXPECT_EQ(built.c_iflag & INPCK, 0u);  // bytes pass as they arrive
  }
}

TEST_F(SerialTest, CommandGoesWithCrLfAndResponseComesBack) {
  ASSERT_EQ(OpenLink(), 0);
  ASSERT_EQ(commtest::Write("*IDN?"), 0);
  EXPECT_EQ(pty_.ReadUntil("\n"), "*IDN?\r\n");
  pty_.Send("HEWLETT-PACKARD,34970A,0,13-2-2\r\n");
  char buf[8400];
  ASSERT_EQ(Comm_Read(buf, sizeof buf), 0);
  // The line end stays in the text handed to the caller; it is not stripped.
  EXPECT_STREQ(buf, "HEWLETT-PACKARD,34970A,0,13-2-2\r\n");
}

TEST_F(SerialTest, ResponseInPiecesIsJoined) {
  ASSERT_EQ(OpenLink(), 0);
  // The pauses split the line over several reads of the port, so a read that returned the first
  // piece as the whole answer would fail here.
  std::thread peer([this] {
    pty_.Send("+1.23");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pty_.Send("E+00,");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pty_.Send("101\r\n");
  });
  char buf[64];
  // EXPECT and not ASSERT: leaving the test here would destroy a thread that has not been joined,
  // which ends the whole program.
  EXPECT_EQ(Comm_Read(buf, sizeof buf), 0);
  peer.join();
  EXPECT_STREQ(buf, "+1.23E+00,101\r\n");
}

TEST_F(SerialTest, ResponseLargerThanBufferFailsWithinIt) {
  ASSERT_EQ(OpenLink(), 0);
  pty_.Send(std::string(40, 'x') + "\r\n");
  char buf[32];
  std::memset(buf, 0x5A, sizeof buf);
  // Only 16 of the 32 bytes are offered. The read stores 15 characters and the terminator, and the
  // 0x5A bytes behind them reveal any write past the limit.
  EXPECT_EQ(Comm_Read(buf, 16), -1);
  EXPECT_EQ(errno, static_cast<int>(platform::ERR_MORE_DATA));
  EXPECT_EQ(std::string(buf), std::string(15, 'x'));
  for (size_t i = 16; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0x5A) << "overrun at " << i;
}

TEST_F(SerialTest, LineFeedAloneIsNoResponse) {
  ASSERT_EQ(OpenLink(), 0);
  pty_.Send("\n");
  char buf[64];
  EXPECT_EQ(Comm_Read(buf, sizeof buf), -1);
  EXPECT_NE(errno, 0);
}

TEST_F(SerialTest, TinyBuffersNeverOverrun) {
  ASSERT_EQ(OpenLink(), 0);
  char buf[4] = {'a', 'b', 'c', 'd'};
  // With size 0 there is no room even for a terminator, so the buffer must stay untouched.
  EXPECT_EQ(Comm_Read(buf, 0), -1);
  EXPECT_EQ(errno, static_cast<int>(platform::ERR_INVALID_PARAMETER));
  EXPECT_EQ(buf[0], 'a');
  pty_.Send("ok\r\n");
  // One byte has room for the terminator alone: the read fails, but the buffer holds a valid empty
  // string.
  EXPECT_EQ(Comm_Read(buf, 1), -1);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], 'b');
}

TEST_F(SerialTest, LostPeerEndsTheReadAtOnce) {
  ASSERT_EQ(OpenLink(), 0);
  pty_.CloseMaster();
  char buf[64];
  int rc = 0;
  // The loss must be noticed as such: the bound of 5 seconds is well below the 20 seconds the link
  // waits for a response that does not end.
  long long ms = commtest::TimeMs([&] { rc = Comm_Read(buf, sizeof buf); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(errno, static_cast<int>(platform::ERR_BROKEN_PIPE));
  EXPECT_LT(ms, 5000);
  EXPECT_EQ(commtest::Write("*IDN?"), -1);
  // The link still counts as open after the loss, so the write reports the broken pipe and not an
  // invalid handle.
  EXPECT_EQ(errno, static_cast<int>(platform::ERR_BROKEN_PIPE));
}

// XOFF from the peer holds output back; the write ends with a time-out and
// goes through once XON arrives.
TEST(SerialFlow, WriteHeldBackByXoffTimesOut) {
  commtest::PtyPort com3("COM3");
  ASSERT_TRUE(com3.pty.ok());
  const Pty& pty = com3.pty;
  ASSERT_TRUE(com3.pty.OpenWatch());
  auto port = Comm_OpenSerial("COM3", 9600, PARITY_NONE, FLOW_XONXOFF);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(pty.SendXoff());
  // This calls the port directly, with a time-out of 300 ms. The port adds no line end of its own,
  // so the text carries CR LF and its length is 7. The lower bound of 250 leaves some room for
  // timer rounding.
  long long ms = commtest::TimeMs([&] { EXPECT_FALSE(port->Write("*IDN?\r\n", 7, 300)); });
  EXPECT_EQ(platform::GetLastError(), platform::ERR_TIMEOUT);
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 3000);
  // 0x11 is the XON character, which lets output flow again.
  pty.Send("\x11");
  EXPECT_TRUE(port->Write("*IDN?\r\n", 7, 3000));
  // Searches for the command instead of comparing the whole text, so bytes that arrive ahead of it
  // do not matter.
  EXPECT_NE(pty.ReadUntil("*IDN?\r\n").find("*IDN?\r\n"), std::string::npos);
}

// The link's own bounds: 20 seconds for a held-back write and for a
// response that never ends.
TEST_F(SerialTest, SlowHeldBackCommandTimesOutAfterTwentySeconds) {
  ASSERT_TRUE(pty_.OpenWatch());
  ASSERT_EQ(OpenLink(), 0);
  ASSERT_TRUE(pty_.SendXoff());
  int rc = 0;
  long long ms = commtest::TimeMs([&] { rc = commtest::Write("*IDN?"); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(errno, static_cast<int>(platform::ERR_TIMEOUT));
  // One second below the nominal 20 allows for coarse timing; the upper bound leaves room for a
  // loaded machine.
  EXPECT_GE(ms, 19000);
  EXPECT_LT(ms, 30000);
  // Releases the output before TearDown: the "ABORT" that Comm_Close sends would otherwise be held
  // back as well.
  pty_.Send("\x11");
}

TEST_F(SerialTest, SlowResponseWithoutLineEndTimesOutAfterTwentySeconds) {
  ASSERT_EQ(OpenLink(), 0);
  // Text without a line feed is not a complete response, so the read keeps waiting for the rest
  // and in the end fails, although bytes have arrived.
  pty_.Send("+1.0E+00");
  char buf[64];
  int rc = 0;
  long long ms = commtest::TimeMs([&] { rc = Comm_Read(buf, sizeof buf); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(errno, static_cast<int>(platform::ERR_TIMEOUT));
  EXPECT_GE(ms, 19000);
  EXPECT_LT(ms, 30000);
}

TEST(SerialSim, IdnIsAnsweredOverThePseudoTerminal) {
  SerialEnv env;
  siminst::Options opt;
  opt.pty = true;
  // Declared after env and so destroyed first, while the serial directory still exists.
  siminst::Simulator sim;
  ASSERT_TRUE(sim.Start(opt)) << sim.Error();
  // Needs the running simulator, and must come before the open, which looks up COM1 in the serial
  // directory.
  ASSERT_TRUE(sim.LinkSerialPort(env.dir(), "COM1"));
  AdvanDevSpecific s = commtest::SerialSettings("COM1", 9600, PARITY_NONE, FLOW_RTSCTS);
  ASSERT_EQ(Comm_Open(&s), 0) << errno;
  ASSERT_EQ(commtest::Write("*IDN?"), 0);
  char buf[8400];
  ASSERT_EQ(Comm_Read(buf, sizeof buf), 0) << errno;
  // Compares the whole answer, so the CR LF that ends it on the serial link is checked too.
  EXPECT_EQ(std::string(buf), std::string(siminst::kDefaultIdn) + "\r\n");
  Comm_Close();
  // Checked only after the close, because the close is what sends the "ABORT" expected in the log.
  commtest::ExpectLogOfIdnAndAbort(sim);
}

}  // namespace
