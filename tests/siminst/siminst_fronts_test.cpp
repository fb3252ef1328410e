// Smoke tests of the pseudo-terminal and GPIB front ends (the instrument-link
// tests exercise them in depth).
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "sim_fixture.h"

namespace {

// Reads from fd until a LF arrives or the time is up.
std::string ReadReply(int fd, int ms = 3000) {
  // Reading stops once a LF is anywhere in out, not just at its end, so bytes that follow the LF
  // in the same read are returned as well. When the time runs out, the part received so far comes
  // back, and the caller's comparison shows what was missing.
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 50 ms lets the loop look at the deadline again even when no data comes.
    // A time-out and a failed poll both simply retry.
    if (::poll(&p, 1, 50) <= 0) continue;
    char c[256];
    ssize_t n = ::read(fd, c, sizeof c);
    if (n > 0) out.append(c, static_cast<size_t>(n));
  }
  return out;
}

TEST(SimPty, AnswersOnTheSerialLineWithCrLf) {
  siminst::Options o;
  o.pty = true;
  siminst::Simulator sim;
  ASSERT_TRUE(sim.Start(o)) << sim.Error();
  ASSERT_EQ(sim.ptyPath().rfind("/dev/pts/", 0), 0u) << sim.ptyPath();

  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/siminst-serial-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ASSERT_TRUE(sim.LinkSerialPort(dir, "COM3"));
  std::string port = std::string(dir) + "/COM3";
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(::tcgetattr(fd, &t), 0);
  ::cfmakeraw(&t);
  // Raw mode turns off echo and the CR and LF translations of the line discipline, which would
  // otherwise alter the CR LF that the replies are compared with.
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);

  ASSERT_EQ(::write(fd, "*IDN?\r\n", 7), 7);
  EXPECT_EQ(ReadReply(fd), std::string(siminst::kDefaultIdn) + "\r\n");
  // The first line arms one bus-triggered scan of channel 101 and triggers it, the second reads it
  // back. In the reply, #2 announces two length digits and 19 the bytes: 15 for the value, one
  // comma, three for the channel.
  const std::string scan = "ROUT:SCAN (@101);:TRIG:SOUR BUS;:FORM:READ:CHAN 1;:INIT;*TRG\r\nR?\r\n";
  ASSERT_EQ(::write(fd, scan.data(), scan.size()), static_cast<ssize_t>(scan.size()));
  EXPECT_EQ(ReadReply(fd), "#219+1.23450000E-02,101\r\n");
  ASSERT_TRUE(sim.DropConnections());
  ASSERT_EQ(::write(fd, "*OPC?\r\n", 7), 7);
  EXPECT_EQ(ReadReply(fd), "1\r\n") << "a serial line has no connection to drop";
  EXPECT_EQ(sim.Log().back(), "*OPC?");
  ::close(fd);
  ::unlink(port.c_str());
  ::rmdir(dir);
}

// The stand-in library, loaded the way the driver loads the GPIB library.
class SimGpib : public ::testing::Test {
 protected:
  // The environment has to be exported before dlopen, which takes the library's path from it.
  void SetUp() override {
    siminst::Options o;
    o.gpib = true;
    o.gpibAddress = 7;
    ASSERT_TRUE(sim.Start(o)) << sim.Error();
    sim.ExportGpibEnv();
    lib = ::dlopen(std::getenv("KANDOR_GPIB_LIBRARY"), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    ibdev = reinterpret_cast<int (*)(int, int, int, int, int, int)>(::dlsym(lib, "ibdev"));
    ibonl = reinterpret_cast<int (*)(int, int)>(::dlsym(lib, "ibonl"));
    ibwrt = reinterpret_cast<int (*)(int, const void*, long)>(::dlsym(lib, "ibwrt"));
    ibrd = reinterpret_cast<int (*)(int, void*, long)>(::dlsym(lib, "ibrd"));
    // The status names are variables, not functions: dlsym gives their addresses, so a test sees
    // the current value by dereferencing after each call.
    ibsta = static_cast<int*>(::dlsym(lib, "ibsta"));
    iberr = static_cast<int*>(::dlsym(lib, "iberr"));
    ibcnt = static_cast<int*>(::dlsym(lib, "ibcnt"));
    ibcntl = static_cast<long*>(::dlsym(lib, "ibcntl"));
    ASSERT_TRUE(ibdev && ibonl && ibwrt && ibrd && ibsta && iberr && ibcnt && ibcntl);
  }
  // GoogleTest runs TearDown even after a fatal failure in SetUp, so lib may still be null here.
  void TearDown() override {
    if (lib) ::dlclose(lib);
    ::unsetenv("KANDOR_SIMINST_GPIB");
    ::unsetenv("KANDOR_GPIB_LIBRARY");
  }

  // Cuts the buffer to the count that ibrd left in ibcntl, so a comparison sees just the bytes
  // received and no padding.
  std::string Read(int ud, long size = 8400) {
    std::string buf(static_cast<size_t>(size), '\0');
    ibrd(ud, buf.data(), size);
    buf.resize(static_cast<size_t>(*ibcntl));
    return buf;
  }

  static constexpr int ERR = 0x8000, TIMO = 0x4000, END = 0x2000, CMPL = 0x0100;
  static constexpr int ENOL = 2, EARG = 4, EABO = 6;
  siminst::Simulator sim;
  void* lib = nullptr;
  int (*ibdev)(int, int, int, int, int, int) = nullptr;
  int (*ibonl)(int, int) = nullptr;
  int (*ibwrt)(int, const void*, long) = nullptr;
  int (*ibrd)(int, void*, long) = nullptr;
  int* ibsta = nullptr;
  int* iberr = nullptr;
  int* ibcnt = nullptr;
  long* ibcntl = nullptr;
};

TEST_F(SimGpib, WritesAndReadsThroughTheStandIn) {
  // The 7 is the address given to the simulator in SetUp; 12 is the time-out code for three
  // seconds.
  int ud = ibdev(0, 7, 0, 12, 1, 0);
  ASSERT_GE(ud, 0);
  int st = ibwrt(ud, "*IDN?", 5);
  EXPECT_EQ(st & ERR, 0);
  EXPECT_EQ(*ibcnt, 5);
  std::string reply = Read(ud);
  EXPECT_EQ(reply, std::string(siminst::kDefaultIdn) + "\n");
  EXPECT_NE(*ibsta & END, 0) << "EOI with the last byte";
  EXPECT_EQ(sim.Log().back(), "*IDN?") << "one ibwrt is one message, without terminator";

  // A short buffer takes the reply in pieces; END only with the last.
  ibwrt(ud, "*IDN?", 5);
  // Ten bytes are fewer than the reply holds. The rest stays pending, and the next Read goes on at
  // offset 10.
  std::string head = Read(ud, 10);
  EXPECT_EQ(head, "HEWLETT-PA");
  EXPECT_EQ(*ibsta & END, 0);
  EXPECT_EQ(Read(ud), std::string(siminst::kDefaultIdn).substr(10) + "\n");
  // A new message before the reply was read discards it.
  ibwrt(ud, "*IDN?", 5);
  // Nothing reads between the two writes, so only the answer to *OPC? is left and the lost reply
  // is recorded as an error.
  ibwrt(ud, "*OPC?", 5);
  EXPECT_EQ(Read(ud), "1\n");
  EXPECT_EQ(sim.Errors().back(), "-410,\"Query INTERRUPTED\"");
  EXPECT_NE(ibonl(ud, 0) & CMPL, 0);
  EXPECT_NE(ibwrt(ud, "*IDN?", 5) & ERR, 0) << "descriptor off line";
}

TEST_F(SimGpib, ReportsAbsentListenersTimeOutsAndBadArguments) {
  // The simulator listens at 7, so address 8 has no listener. That shows only when the write
  // addresses it.
  int other = ibdev(0, 8, 0, 12, 1, 0);
  ASSERT_GE(other, 0) << "ibdev does not address the device";
  EXPECT_NE(ibwrt(other, "*IDN?", 5) & ERR, 0);
  EXPECT_EQ(*iberr, ENOL);

  int ud = ibdev(0, 7, 0, 9, 1, 0);  // T100ms
  ASSERT_GE(ud, 0);
  // The temporary string lives until the end of the full expression, so the buffer stays valid
  // during the call.
  int st = ibrd(ud, std::string(100, '\0').data(), 100);
  EXPECT_EQ(st & (ERR | TIMO), ERR | TIMO) << "nothing to read";
  EXPECT_EQ(*iberr, EABO);
  EXPECT_EQ(*ibcnt, 0);
  EXPECT_EQ(sim.Errors().back(), "-420,\"Query UNTERMINATED\"");

  ASSERT_TRUE(sim.Silence(true));
  ibwrt(ud, "*IDN?", 5);
  EXPECT_NE(ibrd(ud, std::string(100, '\0').data(), 100) & TIMO, 0) << "silent instrument";
  ASSERT_TRUE(sim.Silence(false));

  // A dropped connection is made again on the next call.
  ASSERT_TRUE(sim.DropConnections());
  ibwrt(ud, "*OPC?", 5);
  // The first write may meet the broken connection or already have a new one; both are accepted,
  // with one repeat.
  if (*ibsta & ERR) ibwrt(ud, "*OPC?", 5);
  EXPECT_EQ(Read(ud), "1\n");

  EXPECT_EQ(ibdev(0, 31, 0, 12, 1, 0), -1);
  EXPECT_EQ(*iberr, EARG);
  ::setenv("KANDOR_SIMINST_GPIB", "/nonexistent/gpib.sock", 1);
  // TearDown removes the changed variable again, but within this test it stays, so this check
  // comes last.
  EXPECT_EQ(ibdev(0, 7, 0, 12, 1, 0), -1) << "no simulator behind the socket";
}

}  // namespace
