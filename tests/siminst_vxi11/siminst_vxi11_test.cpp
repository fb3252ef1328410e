// The simulator's VXI-11 front end against independent clients: lxi (liblxi)
// and PyVISA with its pure-Python back end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "tools/siminst/siminst_client.h"
#include "testenv.h"
#include "tools/siminst/vxi11_xdr.h"

namespace {

using testenv::RunShell;

// The portmapper's line for the VXI-11 core program, empty when unregistered.
std::string Registration() {
  std::string out = RunShell("rpcinfo -p 127.0.0.1 2>/dev/null");
  // The result starts at the program number and runs to the end of its line, so it still holds the
  // protocol and port. If no newline follows, the length is clamped to the rest of the text.
  size_t at = out.find("395183");
  if (at == std::string::npos) return "";
  return out.substr(at, out.find('\n', at) - at);
}

class SimVxi11 : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, so no simulator is started and the test body does not run.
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
  // The stop has to be explicit: the fixture's simulator outlives the test body, so its own
  // clean-up would come too late for the check below.
  sim.Stop();
  EXPECT_EQ(Registration(), "");
}

TEST_F(SimVxi11, LxiGetsTheIdentity) {
  int status = -1;
  // The outer limit of 30 s ends a client that hangs despite its own 5 s time-out.
  std::string out = RunShell("timeout 30 lxi scpi --address 127.0.0.1 --timeout 5 '*IDN?' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find(siminst::kDefaultIdn), std::string::npos) << out;
  std::vector<std::string> log = sim.Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "*IDN?");
}

TEST_F(SimVxi11, PyvisaQueriesReadsTheErrorQueueAndSeesADrop) {
  // The script sends an unknown command and reads its error back, runs a two-channel scan, then
  // has the control socket drop the link. The next query must raise an error, and a newly opened
  // resource must work again.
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
  // mkstemp writes the final name into errPath, which is why that is a writable array. Only the
  // name is needed, since the shell opens the file again.
  int errFd = ::mkstemp(errPath);
  ASSERT_GE(errFd, 0);
  ::close(errFd);
  // The shell does not parse the expanded variable again, so the quotes and parentheses in the
  // script need no escaping.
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
  // In "#239" the 2 is the number of length digits and 39 the length: two readings of 15
  // characters, two channel numbers of 3 and three commas.
  std::string want = std::string(siminst::kDefaultIdn) + "\n-113,\"Undefined header\"\n" +
                     "#239+1.23450000E-02,101,+1.23450000E-02,102\n" + "dropped\n" + siminst::kDefaultIdn + "\n";
  EXPECT_EQ(out, want) << err;
  EXPECT_EQ(sim.State()["links"], "0") << "PyVISA destroyed its link";
}

namespace vx = sim::vxi11;
using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A raw VXI-11 core-channel client: its own TCP connection, found through
// the portmapper.
class RpcClient {
 public:
  // On failure clnt_create returns null, which ok() reports and Call turns into a failed call.
  RpcClient() : client_(clnt_create("127.0.0.1", vx::kDeviceCore, vx::kDeviceCoreVersion, "tcp")) {}
  ~RpcClient() { Close(); }
  // A copy would hold the same handle, and both destructors would destroy it.
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;
  bool ok() const { return client_ != nullptr; }
  // Closes the connection without destroying its links.
  void Close() {
    if (client_) clnt_destroy(client_);
    client_ = nullptr;
  }

  // create_link; the link id, -1 on failure.
  int32_t CreateLink() {
    char device[] = "inst0";
    vx::CreateLinkParms p{1, 0, 0, device};
    vx::CreateLinkResp r{};
    if (!Call(10, vx::XdrCreateLinkParms, &p, vx::XdrCreateLinkResp, &r, 5000) || r.error != vx::kNoError) return -1;
    return r.lid;
  }
  // device_write of the text with END; the device error, -1 on an RPC failure.
  int32_t Write(int32_t lid, std::string text) {
    vx::WriteParms p{lid, 2000, 0, vx::kFlagEnd, static_cast<u_int>(text.size()), text.data()};
    vx::WriteResp r{};
    return Call(11, vx::XdrWriteParms, &p, vx::XdrWriteResp, &r, 5000) ? r.error : -1;
  }
  // device_read with io_timeout; the device error, -1 on an RPC failure.
  int32_t Read(int32_t lid, uint32_t ioTimeoutMs, std::string* data) {
    // The flags are 0, so the termination character is not in force and the read does not stop at
    // a newline because of it.
    vx::ReadParms p{lid, 256, ioTimeoutMs, 0, 0, '\n'};
    vx::ReadResp r{};
    // The RPC waits 5 s longer than the device, so that the device's own time-out comes back as a
    // reply: with 3000 ms the client gives up only after 8000 ms.
    bool ok = Call(12, vx::XdrReadParms, &p, vx::XdrReadResp, &r, static_cast<int>(ioTimeoutMs) + 5000);
    if (ok && data) data->assign(r.data ? r.data : "", r.dataLen);
    // Decoding allocated the data because r started out zeroed; it may be freed only after the
    // copy above.
    if (ok) xdr_free(vx::Proc(vx::XdrReadResp), reinterpret_cast<char*>(&r));
    return ok ? r.error : -1;
  }
  int32_t DestroyLink(int32_t lid) {
    int32_t error = -1;
    return Call(23, vx::XdrLink, &lid, vx::XdrError, &error, 5000) ? error : -1;
  }

 private:
  // P and R tie each XDR routine to the type of its argument at compile time, before the casts
  // below discard the types.
  template <typename P, typename R>
  bool Call(rpcproc_t proc, bool_t (*in)(XDR*, P*), P* params, bool_t (*out)(XDR*, R*), R* result, int timeoutMs) {
    if (!client_) return false;
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return clnt_call(client_, proc, vx::Proc(in), reinterpret_cast<caddr_t>(params), vx::Proc(out),
                     reinterpret_cast<caddr_t>(result), tv) == RPC_SUCCESS;
  }
  CLIENT* client_;
};

// Waits up to 10 s for the simulator to report `links` open links.
bool WaitForLinks(siminst::Simulator& sim, const std::string& links) {
  // The server notices a closed connection in its own time, hence the polling. The limit is
  // checked only between polls.
  for (auto t0 = Clock::now(); MsSince(t0) < 10000; std::this_thread::sleep_for(std::chrono::milliseconds(20)))
    if (sim.State()["links"] == links) return true;
  return false;
}

// A client that goes away without destroy_link leaves no link behind.
TEST_F(SimVxi11, LinksOfAClosedConnectionAreDestroyed) {
  RpcClient kept, gone;
  ASSERT_TRUE(kept.ok() && gone.ok());
  int32_t lid = kept.CreateLink();
  ASSERT_GE(lid, 0);
  ASSERT_GE(gone.CreateLink(), 0);
  ASSERT_GE(gone.CreateLink(), 0);
  // Two of the three links belong to the connection about to close; the one left afterwards must
  // be that of the other client.
  EXPECT_EQ(sim.State()["links"], "3");
  gone.Close();
  EXPECT_TRUE(WaitForLinks(sim, "1")) << sim.State()["links"];
  EXPECT_EQ(kept.DestroyLink(lid), vx::kNoError);
  EXPECT_TRUE(WaitForLinks(sim, "0")) << sim.State()["links"];
}

// A silenced instrument answers device_read with the time-out error once
// io_timeout has passed; meanwhile other clients create, use and destroy
// links without waiting for it.
TEST_F(SimVxi11, SilencedReadTimesOutWhileOtherLinksAreServed) {
  RpcClient slow, other;
  ASSERT_TRUE(slow.ok() && other.ok());
  int32_t slowLid = slow.CreateLink();
  ASSERT_GE(slowLid, 0);
  ASSERT_TRUE(sim.Silence(true));
  ASSERT_EQ(slow.Write(slowLid, "*IDN?\n"), vx::kNoError);
  // -2 is not a value Read returns for an RPC failure, so it shows that the thread stored no
  // result.
  std::atomic<int32_t> readError{-2};
  std::atomic<long long> readMs{0};
  std::thread reader([&] {
    auto t0 = Clock::now();
    readError = slow.Read(slowLid, 3000, nullptr);
    readMs = MsSince(t0);
  });
  // Nothing tells when the read reached the instrument; give it time to.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto t0 = Clock::now();
  int32_t lid = other.CreateLink();
  // Until the join, the checks are EXPECT: a failing ASSERT would return and destroy a joinable
  // thread, which terminates the process.
  EXPECT_GE(lid, 0);
  EXPECT_EQ(other.DestroyLink(lid), vx::kNoError);
  lid = other.CreateLink();
  EXPECT_GE(lid, 0);
  // The read began about 200 ms earlier and lasts 3000 ms, so calls queued behind it would need
  // about 2800 ms, well over this limit.
  EXPECT_LT(MsSince(t0), 1500) << "core calls waited for the silenced read";
  // Ending the silence lets the other client get its answer, but the slow read is still expected
  // to time out.
  EXPECT_TRUE(sim.Silence(false));
  EXPECT_EQ(other.Write(lid, "*IDN?\n"), vx::kNoError);
  std::string reply;
  EXPECT_EQ(other.Read(lid, 2000, &reply), vx::kNoError);
  EXPECT_EQ(reply, std::string(siminst::kDefaultIdn) + "\n");
  reader.join();
  EXPECT_EQ(readError, vx::kIoTimeout);
  // The lower bound leaves 100 ms of tolerance; the upper one is the point at which the RPC itself
  // would give up.
  EXPECT_GE(readMs, 2900);
  EXPECT_LT(readMs, 8000);
  EXPECT_EQ(slow.DestroyLink(slowLid), vx::kNoError);
  EXPECT_EQ(other.DestroyLink(lid), vx::kNoError);
}

}  // namespace
