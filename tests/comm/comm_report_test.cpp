// What the scanner tells an operator when the link does not open: the link
// with its device, library or resource, the error number in words, and the
// usual remedy; the error number itself is left as the open set it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "comm_fixture.h"
#include "platform/error.h"
#include "scan_report.h"
#include "testenv.h"

namespace {

using commtest::SerialEnv;

// Opens the link, expects the failure, and describes it.
std::string FailedOpen(const AdvanDevSpecific& s, uint32_t expected) {
  EXPECT_EQ(Comm_Open(&s), -1);
  const int error = errno;
  EXPECT_EQ(error, static_cast<int>(expected));
  std::string text = Comm_DescribeOpenFailure(s, static_cast<uint32_t>(error));
  EXPECT_EQ(errno, error);  // describing it keeps the number
  EXPECT_EQ(platform::GetLastError(), expected);
  return text;
}

TEST(CommReport, AMissingGpibLibraryNamesItselfAndItsSetting) {
  testenv::Isolated iso;
  const std::string lib = iso.dir() + "/libgpib-missing.so.0";
  ::setenv("KANDOR_GPIB_LIBRARY", lib.c_str(), 1);
  std::string text = FailedOpen(commtest::GpibSettings(0, 9), 126);
  ::unsetenv("KANDOR_GPIB_LIBRARY");
  EXPECT_EQ(text.find("cannot open the GPIB board 0, address 9 (library " + lib +
                      " (named by KANDOR_GPIB_LIBRARY)): error 126 (library not found or not loadable); the GPIB "
                      "library " + lib + " cannot be used ("),
            0u)
      << text;
  EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;  // the loader's own words
  EXPECT_NE(text.find("; KANDOR_GPIB_LIBRARY names the library to load"), std::string::npos) << text;
}

TEST(CommReport, SerialFailuresNameTheDevice) {
  SerialEnv env;
  env.Link("COM3", env.dir() + "/no-such-tty");
  EXPECT_EQ(FailedOpen(commtest::SerialSettings("COM3", 19200, PARITY_EVEN, FLOW_RTSCTS), 2),
            "cannot open the serial port COM3 (" + env.dir() + "/COM3, 19200 baud, parity 1: even, 7 data bits, "
            "flow 2: RTS/CTS): error 2 (not found); there is no device " + env.dir() +
            "/COM3 (KANDOR_SERIAL_DIR/COMn, a symbolic link, may name another)");
  EXPECT_EQ(FailedOpen(commtest::SerialSettings("LPT1"), 2),
            "cannot open the serial port LPT1 (not a COMn name, 9600 baud, parity 0: none, 8 data bits, flow 0: "
            "XON/XOFF): error 2 (not found); a port is named COM1, COM2, ...");
  // Without a link of its own COMn is /dev/ttyS(n-1).
  EXPECT_NE(Comm_DescribeLink(commtest::SerialSettings("COM12")).find("(/dev/ttyS11, "), std::string::npos);
}

// A port the user may not open: access denied, with the device and the
// group that grants it. Run as an unprivileged user (uid 65534 when the test
// runs as root, whom no mode keeps out).
TEST(CommReport, APortTheUserMayNotOpenNamesTheGroup) {
  commtest::PtyPort port("COM4");
  ASSERT_TRUE(port.pty.ok());
  ASSERT_EQ(::chmod(port.pty.slave().c_str(), 0600), 0);
  ::chmod(port.env.iso().dir().c_str(), 0755);
  ::chmod(port.env.dir().c_str(), 0755);
  const std::string want = "cannot open the serial port COM4 (" + port.env.dir() +
                           "/COM4, 9600 baud, parity 0: none, 8 data bits, flow 0: XON/XOFF): error 5 (access "
                           "denied); the user needs read and write access to " + port.env.dir() +
                           "/COM4 (on Debian the group dialout) and no other program may hold the port";
  const int status = testenv::AsUnprivileged([&] {
    if (::geteuid() != 0 && ::access(port.pty.slave().c_str(), R_OK | W_OK) == 0 &&
        ::chmod(port.pty.slave().c_str(), 0) != 0)
      return 4;
    AdvanDevSpecific s = commtest::SerialSettings("COM4");
    if (Comm_Open(&s) != -1 || errno != 5) return 5;
    return Comm_DescribeOpenFailure(s, 5) == want ? 0 : 6;
  });
  EXPECT_EQ(status, 0) << "99: privileges; 4..6: mode, open, text";
}

TEST(CommReport, VisaAndUnknownLinks) {
  testenv::Isolated iso;
  std::string text = FailedOpen(commtest::VisaSettings("USB0::1::2::INSTR"), 0xBFFF0012u);
  EXPECT_EQ(text.find("cannot open the VISA resource USB0::1::2::INSTR: error 3221159954 (invalid VISA resource "
                      "name); resources here are TCPIP"),
            0u)
      << text;
  AdvanDevSpecific other{};
  other.commType = 7;
  EXPECT_EQ(Comm_DescribeLink(other), "link type 7 (none: 0 is GPIB, 1 serial, 2 VISA)");
}

}  // namespace
