// The VISA layer's resource strings, and the link over VISA to the simulated
// instrument's raw socket, pseudo-terminal and GPIB front ends.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "comm_fixture.h"
#include "platform/error.h"
#include "platform/visa.h"
#include "tools/siminst/siminst_client.h"

namespace {

namespace visa = platform::visa;
using Kind = visa::Resource::Kind;

// Fields that a kind doesn't use must come back as 0 or empty. Keywords match in any case, a
// missing board number reads as 0, and a missing VXI-11 device name becomes inst0. For a serial
// resource the board holds the port number, so ASRL3 gives 3.
TEST(VisaResource, ParsesTheOfferedForms) {
  struct Case {
    const char* text;
    Kind kind;
    int board;
    const char* host;
    const char* device;
    // A secondary address is stored with 96 added, as GPIB libraries expect it: "GPIB1::30::2"
    // gives 98. The value 0 stands for no secondary address.
    int port, primary, secondary;
  } cases[] = {
      {"TCPIP::192.168.0.5::inst0::INSTR", Kind::Vxi11, 0, "192.168.0.5", "inst0", 0, 0, 0},
      {"TCPIP1::dmm-7.lab::INSTR", Kind::Vxi11, 1, "dmm-7.lab", "inst0", 0, 0, 0},
      {"tcpip::127.0.0.1::gpib0,5::instr", Kind::Vxi11, 0, "127.0.0.1", "gpib0,5", 0, 0, 0},
      {"TCPIP0::127.0.0.1::5025::SOCKET", Kind::Socket, 0, "127.0.0.1", "", 5025, 0, 0},
      {"ASRL3::INSTR", Kind::Serial, 3, "", "", 0, 0, 0},
      {"GPIB::9::INSTR", Kind::Gpib, 0, "", "", 0, 9, 0},
      {"GPIB1::30::2::INSTR", Kind::Gpib, 1, "", "", 0, 30, 98},
  };
  for (const auto& c : cases) {
    visa::Resource r;
    // A failed parse ends the test here, so the fields below are compared only after a successful
    // one.
    ASSERT_TRUE(visa::ParseResource(c.text, &r)) << c.text;
    EXPECT_EQ(r.kind, c.kind) << c.text;
    EXPECT_EQ(r.board, c.board) << c.text;
    EXPECT_EQ(r.host, c.host) << c.text;
    EXPECT_EQ(r.deviceName, c.device) << c.text;
    EXPECT_EQ(r.port, c.port) << c.text;
    EXPECT_EQ(r.primary, c.primary) << c.text;
    EXPECT_EQ(r.secondary, c.secondary) << c.text;
  }
}

// Many entries sit just outside a limit: ports 0 and 65536, serial numbers 0 and 1000, GPIB
// primary address 31 where 30 parses above. Others put characters into the host that must not get
// through, such as a percent sign, a semicolon or a leading dash.
TEST(VisaResource, RefusesWhatDoesNotParse) {
  const char* bad[] = {
      "",
      "INSTR",
      "TCPIP::%s::inst0::INSTR",
      "TCPIP::host;rm -rf::INSTR",
      "TCPIP::::INSTR",
      "TCPIP::-h::INSTR",
      "TCPIP::127.0.0.1::0::SOCKET",
      "TCPIP::127.0.0.1::65536::SOCKET",
      "TCPIP::127.0.0.1::SOCKET",
      "TCPIP::127.0.0.1::hislip0::INSTR",
      "TCPIPx::127.0.0.1::INSTR",
      "TCPIP::127.0.0.1::inst0::INSTR::more",
      "ASRL::INSTR",
      "ASRL0::INSTR",
      "ASRL1000::INSTR",
      "ASRL1::SOCKET",
      "GPIB0::31::INSTR",
      "GPIB0::-1::INSTR",
      "GPIB0::9::31::INSTR",
      "GPIB0::INSTR",
      "USB0::0x0957::0x2007::MY1::INSTR",
      "COM1",
  };
  for (const char* text : bad) {
    visa::Resource r;
    EXPECT_FALSE(visa::ParseResource(text, &r)) << text;
  }
}

// The space in the host makes the name invalid, so the open must fail while parsing, before any
// connection is tried.
TEST(VisaLink, BadResourceFailsWithItsStatusAndLeavesNoSession) {
  testenv::Isolated iso;
  AdvanDevSpecific s = commtest::VisaSettings("TCPIP::no host::INSTR");
  EXPECT_EQ(Comm_Open(&s), -1);
  EXPECT_EQ(errno, visa::ERROR_INV_RSRC_NAME);
  // The last error is unsigned, so the signed status is cast before the two are compared.
  EXPECT_EQ(platform::GetLastError(), static_cast<uint32_t>(visa::ERROR_INV_RSRC_NAME));
  // The write must fail with a different error, the invalid handle, which shows that the failed
  // open left nothing to write to.
  EXPECT_EQ(commtest::Write("*IDN?"), -1);
  EXPECT_EQ(errno, static_cast<int>(platform::ERR_INVALID_HANDLE));
}

TEST(VisaLink, UnterminatedResourceFieldIsCutAtItsSize) {
  testenv::Isolated iso;
  AdvanDevSpecific s{};
  s.commType = COMM_VISA;
  // The field is filled to its last byte, so it has no terminating zero. The value given to spare
  // is four more 'A' bytes and brings no zero either.
  std::memset(s.visaAddress, 'A', sizeof s.visaAddress);
  s.spare = 0x41414141;
  EXPECT_EQ(Comm_Open(&s), -1);
  EXPECT_EQ(errno, visa::ERROR_INV_RSRC_NAME);
}

TEST(VisaLink, NobodyListeningFailsTheOpen) {
  testenv::Isolated iso;
  // A port that was free a moment ago.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which lets the kernel pick a free one. Only
  // getsockname tells which, as bind doesn't write it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int port = ntohs(a.sin_port);
  ::close(fd);
  AdvanDevSpecific s = commtest::VisaSettings("TCPIP::127.0.0.1::" + std::to_string(port) + "::SOCKET");
  EXPECT_EQ(Comm_Open(&s), -1);
  // The name is well formed here, so the refused connection gives "not found" and not the
  // invalid-name status.
  EXPECT_EQ(errno, visa::ERROR_RSRC_NFOUND);
}

TEST(VisaSession, ClosingTheManagerClosesItsSessions) {
  visa::Session rm = 0, stray = 0;
  ASSERT_EQ(visa::OpenDefaultRM(&rm), visa::SUCCESS);
  EXPECT_NE(rm, 0u);
  // 999 is still a valid port number, unlike 1000, so this gets past the parser and fails because
  // there is no such port. The failed open must leave stray at 0.
  EXPECT_EQ(visa::Open(rm, "ASRL999::INSTR", 0, 0, &stray), visa::ERROR_RSRC_NFOUND);
  EXPECT_EQ(stray, 0u);
  EXPECT_EQ(visa::Close(rm), visa::SUCCESS);
  // Once closed, the manager's handle is refused by a second Close and by Read, just like a number
  // that was never handed out.
  EXPECT_EQ(visa::Close(rm), visa::ERROR_INV_OBJECT);
  char buf[8];
  EXPECT_EQ(visa::Read(rm, buf, sizeof buf, nullptr), visa::ERROR_INV_OBJECT);
  EXPECT_EQ(visa::Write(12345, "x", ""), visa::ERROR_INV_OBJECT);
}

// The raw socket front end of the simulated instrument.
class VisaSocketTest : public ::testing::Test {
 protected:
  // The settings can be built only after the simulator has started, because its port is known only
  // then.
  void SetUp() override {
    siminst::Options opt;
    opt.tcp = true;
    ASSERT_TRUE(sim_.Start(opt)) << sim_.Error();
    settings_ = commtest::VisaSettings("TCPIP::127.0.0.1::" + std::to_string(sim_.tcpPort()) + "::SOCKET");
  }
  // This also runs when a test stops at a failed ASSERT, and while the simulator is still alive. A
  // test that has closed the link itself makes this a second close.
  void TearDown() override { Comm_Close(); }
  // Declared first, so it is set up before the simulator and taken down after it.
  testenv::Isolated iso_;
  siminst::Simulator sim_;
  AdvanDevSpecific settings_{};
};

TEST_F(VisaSocketTest, IdnIsAnsweredAndCloseSendsAbort) {
  ASSERT_EQ(Comm_Open(&settings_), 0);
  commtest::ExpectIdnAnswered();
  // Closed here and not left to TearDown, because the log checked next must already hold the abort
  // that closing sends.
  Comm_Close();
  commtest::ExpectLogOfIdnAndAbort(sim_);
}

TEST_F(VisaSocketTest, SilentInstrumentTimesOut) {
  ASSERT_EQ(Comm_Open(&settings_), 0);
  commtest::ExpectSilentReadTimesOut(sim_, visa::ERROR_TMO, 1900);
}

TEST_F(VisaSocketTest, ResponseLargerThanBufferFailsWithinIt) {
  ASSERT_EQ(Comm_Open(&settings_), 0);
  commtest::ExpectIdnCutThenRest(visa::SUCCESS_MAX_CNT);
}

TEST_F(VisaSocketTest, LostPeerFailsTheRead) {
  ASSERT_EQ(Comm_Open(&settings_), 0);
  int error = commtest::ExpectQueryFailsAfterDrop(sim_);
  EXPECT_EQ(error, visa::ERROR_CONN_LOST);
}

TEST(VisaOtherKinds, SerialAndGpibResourcesReachTheInstrument) {
  commtest::SerialEnv env;
  siminst::Options opt;
  opt.pty = true;
  opt.gpib = true;
  siminst::Simulator sim;
  ASSERT_TRUE(sim.Start(opt)) << sim.Error();
  ASSERT_TRUE(sim.LinkSerialPort(env.dir(), "COM8"));
  // The port link and the GPIB variables must be in place before the opens below, which look the
  // instrument up through them.
  sim.ExportGpibEnv();
  for (std::string resource : {std::string("ASRL8::INSTR"), "GPIB0::" + std::to_string(sim.gpibAddress()) + "::INSTR"}) {
    AdvanDevSpecific s = commtest::VisaSettings(resource);
    SCOPED_TRACE(resource);
    ASSERT_EQ(Comm_Open(&s), 0) << errno;
    commtest::ExpectIdnAnswered();
    Comm_Close();
  }
  ::unsetenv("KANDOR_GPIB_LIBRARY");
  ::unsetenv("KANDOR_SIMINST_GPIB");
}

}  // namespace
