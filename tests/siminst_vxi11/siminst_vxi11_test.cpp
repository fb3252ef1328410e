// The simulator's VXI-11 front end against independent clients: lxi (liblxi)
// and PyVISA with its pure-Python back end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/siminst/siminst_client.h"

namespace {

// Runs a shell command and returns its standard output.
std::string RunShell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

// The portmapper's line for the VXI-11 core program, empty when unregistered.
std::string Registration() {
  std::string out = RunShell("rpcinfo -p 127.0.0.1 2>/dev/null");
  size_t at = out.find("395183");
  if (at == std::string::npos) return "";
  return out.substr(at, out.find('\n', at) - at);
}

class SimVxi11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!siminst::EnsurePortmapper()) GTEST_SKIP() << "no portmapper (rpcbind) running, and it cannot be started here";
    siminst::Options o;
    o.vxi11 = true;
    o.timer = false;
    ASSERT_TRUE(sim.Start(o)) << sim.Error();
    ASSERT_NE(sim.vxi11Port(), 0);
  }
  siminst::Simulator sim;
};

TEST_F(SimVxi11, RegistersWithThePortmapperAndUnregistersOnExit) {
  std::string line = Registration();
  EXPECT_NE(line.find("tcp"), std::string::npos) << line;
  EXPECT_NE(line.find(std::to_string(sim.vxi11Port())), std::string::npos) << line;
  sim.Stop();
  EXPECT_EQ(Registration(), "");
}

TEST_F(SimVxi11, LxiGetsTheIdentity) {
  int status = -1;
  std::string out = RunShell("timeout 30 lxi scpi --address 127.0.0.1 --timeout 5 '*IDN?' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find(siminst::kDefaultIdn), std::string::npos) << out;
  std::vector<std::string> log = sim.Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "*IDN?");
}

TEST_F(SimVxi11, PyvisaQueriesReadsTheErrorQueueAndSeesADrop) {
  const char* script =
      "import pyvisa\n"
      "rm = pyvisa.ResourceManager('@py')\n"
      "i = rm.open_resource('TCPIP::127.0.0.1::INSTR')\n"
      "i.timeout = 5000\n"
      "i.read_termination = '\\n'\n"
      "i.write_termination = '\\n'\n"
      "print(i.query('*IDN?'))\n"
      "i.write('NO:SUCH:COMMAND')\n"
      "print(i.query('SYST:ERR?'))\n"
      "i.write('ROUT:SCAN (@101,102);:FORM:READ:CHAN 1;:TRIG:SOUR BUS;:INIT;*TRG')\n"
      "print(i.query('R?'))\n"
      "import os, socket\n"
      "c = socket.socket(socket.AF_UNIX)\n"
      "c.connect(os.environ['SIMINST_CONTROL'])\n"
      "c.sendall(b'drop\\n')\n"
      "assert c.recv(100).startswith(b'OK')\n"
      "try:\n"
      "    i.query('*IDN?')\n"
      "    print('link survived the drop')\n"
      "except pyvisa.errors.VisaIOError:\n"
      "    print('dropped')\n"
      "i = rm.open_resource('TCPIP::127.0.0.1::INSTR')\n"
      "i.read_termination = '\\n'\n"
      "print(i.query('*IDN?'))\n"
      "i.close()\n"
      "rm.close()\n";
  // Warnings of optional PyVISA back ends go to standard error, kept apart.
  char errPath[] = "/tmp/siminst-pyvisa-XXXXXX";
  int errFd = ::mkstemp(errPath);
  ASSERT_GE(errFd, 0);
  ::close(errFd);
  std::string cmd = std::string("timeout 60 /usr/bin/python3 -c \"$SIMINST_SCRIPT\" 2>") + errPath;
  ::setenv("SIMINST_SCRIPT", script, 1);
  ::setenv("SIMINST_CONTROL", sim.controlPath().c_str(), 1);
  int status = -1;
  std::string out = RunShell(cmd, &status);
  ::unsetenv("SIMINST_SCRIPT");
  ::unsetenv("SIMINST_CONTROL");
  std::string err = RunShell(std::string("cat ") + errPath);
  ::unlink(errPath);
  EXPECT_EQ(status, 0) << out << err;
  std::string want = std::string(siminst::kDefaultIdn) + "\n-113,\"Undefined header\"\n" +
                     "#239+1.23450000E-02,101,+1.23450000E-02,102\n" + "dropped\n" + siminst::kDefaultIdn + "\n";
  EXPECT_EQ(out, want) << err;
  EXPECT_EQ(sim.State()["links"], "0") << "PyVISA destroyed its link";
}

}  // namespace
