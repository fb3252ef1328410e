// The server requests against the stand-in's request server.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"
#include "runtime/module.h"
#include "runtime/shm.h"
#include "runtime/srv_requests.h"
#include "srv_support.h"

namespace {

// Runs the Srv_ request calls against a separate server process and compares return values,
// decoded records and the bytes the server reports having received. A test starts the server with
// a description and, where needed, a script of prepared replies, makes its calls, then waits for
// text in the server's output. A derived fixture writes configuration files and expects answers
// from them when the server is absent, silent or bypassed. Other tests look straight into the
// shared memory blocks that the server works on. Environment variables and registry switches are
// process-wide or shared state, so they are set before the calls that depend on them.
class SrvRequests : public srvtest::ServerTest {
 protected:
  // The confirm callback outlives a test object, so it is cleared on both sides of a test;
  // otherwise the declining one in LoggerBracket could answer for a later test.
  void SetUp() override { Srv_SetConfirmCallback(nullptr); }
  void TearDown() override { Srv_SetConfirmCallback(nullptr); }

  // The command goes through a shell, so callers must quote arguments that hold backslashes
  // themselves. A failed assertion leaves only this helper; the calling test carries on.
  void KndReg(const std::string& args) {
    std::string command = "'" + testenv::BinPath("knd-reg") + "' " + args + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
};

// The user and computer names are cut to the lengths at which the requests carry them, 32 and 15
// characters, so the expected bytes also match on machines with longer names.
std::string User() { return platform::UserName().substr(0, 32); }
std::string Computer() { return platform::ComputerName().substr(0, 15); }

TEST_F(SrvRequests, RequestBytes) {
  Start();
  ProcessorInfo pi[4] = {};
  ProcessorListEntry pl[4] = {};
  DeviceInfo di[4] = {};
  DeviceListEntry dl[4] = {};
  LoggerListEntry ll[4] = {};
  char name[25];
  char buf[64];
  uint32_t words[1] = {};
  const struct {
    std::function<int()> call;
    int result;
    std::string bytes;
  } cases[] = {
      {[&] { return Srv_ControlProcessor(".", "ALARM", 't'); }, 0, "CP,ALARM,T\\x00"},
      {[&] { return Srv_ControlProcessor(".", "ALARM", 300); }, 0, "CP,ALARM,300\\x00"},
      {[&] { return Srv_DisableProcessor(".", "DERIVED"); }, 0, "DP,DERIVED\\x00"},
      {[&] { return Srv_EnableProcessor(".", "DERIVED"); }, 0, "EP,DERIVED\\x00"},
      {[&] { return Srv_CountProcessors("."); }, 2, "QP,\\x00"},
      {[&] { return Srv_GetProcessorInfo(".", "*,4", pi, 4); }, 2, "IP,*,4\\x00"},
      {[&] { return Srv_GetProcessorList(".", "2", pl, 4); }, 1, "TP,2\\x00"},
      {[&] { return Srv_ControlDevice(".", "Demo unit", 'i'); }, 0, "CE,Demo unit,I\\x00"},
      {[&] { return Srv_DisableDevice(".", "Demo unit"); }, 0, "DE,Demo unit\\x00"},
      {[&] { return Srv_EnableDevice(".", "Demo unit"); }, 0, "EE,Demo unit\\x00"},
      {[&] { return Srv_RequestSE(".", "Demo unit", 20, buf); }, 0, "SE,Demo unit,20\\x00"},
      {[&] { return Srv_CountDevices("."); }, 1, "QE,\\x00"},
      {[&] { return Srv_GetDeviceInfo(".", "*,1", di, 4); }, 1, "IE,*,1\\x00"},
      {[&] { return Srv_GetDeviceList(".", "Demo unit", dl, 4); }, 1, "TE,Demo unit\\x00"},
      {[&] { return Srv_ControlLogger(".", "LOG1", 'f'); }, 0, "CL,LOG1,F\\x00"},
      {[&] { return Srv_DisableLogger(".", "LOG1"); }, 0, "DL,LOG1," + User() + "\\x00"},
      {[&] { return Srv_EnableLogger(".", "LOG1"); }, 0, "EL,LOG1," + User() + "\\x00"},
      {[&] { return Srv_GetLoggerName(".", 2, name); }, 1, "NL,2\\x00"},
      {[&] { return Srv_CountLoggers("."); }, 2, "QL\\x00"},
      {[&] { return Srv_GetLoggerList(".", "*,2", ll, 4); }, 2, "TL,*,2\\x00"},
      {[&] { return Srv_RequestRL(".", "r1"); }, 0, "RL,r1\\x00"},
      {[&] { return Srv_RequestML(".", "m1", "m2"); }, 0, "ML,m1,m2\\x00"},
      {[&] { return Srv_RequestXL(".", "x1", "x2"); }, 0, "XL,x1,x2\\x00"},
      {[&] { return Srv_RequestYL(".", "y1", "y2"); }, 0, "YL,y1,y2\\x00"},
      {[&] { return Srv_RequestCV(".", "c1", buf, sizeof buf); }, 0, "CV,c1\\x00"},
      {[&] { return Srv_RequestRV(".", "A1,1", buf, sizeof buf); }, 0, "RV,A1,1\\x00"},
      {[&] { return Srv_SetTextValue(".", "TXT1", u"h\u00e9"); }, 0,
       "SV,TXT1," + Computer() + "," + User() + ",h\\x00\\xE9\\x00\\x00\\x00"},
      {[&] { return Srv_SetFloatValue(".", "A12", 0.1f); }, 0, "FV,A12,0.1," + Computer() + "," + User() + "\\x00"},
      {[&] { return Srv_SetFloatValue(".", "A12", 0.001f); }, 0,
       "FV,A12,0.001," + Computer() + "," + User() + "\\x00"},
      {[&] { return Srv_SetFloatValue(".", "A12", -1e-5f); }, 0,
       "FV,A12,-1e-05," + Computer() + "," + User() + "\\x00"},
      {[&] { return Srv_SetFloatValue(".", "A12", 123456.789f); }, 0,
       "FV,A12,123457," + Computer() + "," + User() + "\\x00"},
      {[&] { return Srv_SetFloatValue(".", "A12", 2.5e9f); }, 0,
       "FV,A12,2.5e+09," + Computer() + "," + User() + "\\x00"},
      {[&] { return Srv_SetFloatValue(".", "A123456", 1.0f); }, -1,  // seven characters go; no such channel
       "FV,A123456,1," + Computer() + "," + User() + "\\x00"},
      {[&] { return Srv_RequestTC(".", "abcd", 1, words); }, 0, "TC,abcd\\x00"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    ++n;
    EXPECT_EQ(c.call(), c.result);
    EXPECT_TRUE(Saw("request 1." + std::to_string(n) + " (")) << Output();
    EXPECT_NE(Output().find("): " + c.bytes + "\n"), std::string::npos) << Output();
  }
  EXPECT_STREQ(name, "LOG2");
  EXPECT_STREQ(pi[1].name, "DERIVED");
  EXPECT_EQ(pi[1].channelCount, 8);
  EXPECT_EQ(std::memcmp(pi[1].moduleCode, "DV", 2), 0);
  EXPECT_EQ(pi[1].kind, 2);
  EXPECT_STREQ(di[0].dirName, "DEV1");
  EXPECT_EQ(std::memcmp(di[0].ranges[2].moduleCode, "B1", 2), 0);
  EXPECT_EQ(di[0].ranges[2].channelCount, 4);
  EXPECT_EQ(di[0].ranges[1].moduleCode[0], '\0');
  EXPECT_STREQ(ll[0].name, "LOG1");
  EXPECT_EQ(ll[0].active, 1);
  EXPECT_EQ(ll[1].active, 0);
  EXPECT_STREQ(ll[1].text, "hist");
  EXPECT_EQ(std::memcmp(words, "abcd", 4), 0);
}

TEST_F(SrvRequests, RefusedWithoutSending) {
  Start();
  errno = 5;
  EXPECT_EQ(Srv_ControlProcessor(".", "ALARM", 'X'), -1);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(Srv_ControlLogger(".", "LOG1", 'C'), -1);
  // A value name of eight characters is not the server's: 0, nothing sent.
  EXPECT_EQ(Srv_SetFloatValue(".", "ABCDEFGH", 1.0f), 0);
  EXPECT_EQ(Srv_SetTextValue(".", "ABCDEFGH", u"x"), 0);
  float v[3] = {1.0f, 2.0f, 3.0f};
  EXPECT_EQ(Srv_WriteChannelValues(".", "A1", 100000, 100002, v), 0);  // "A1100000" and on are too long
  EXPECT_EQ(Srv_DisableLogger(".", std::string(200, 'n').c_str()), -1);
  char buf[8];
  EXPECT_EQ(Srv_RequestSE(".", "x", 32766, buf), -1);
  EXPECT_EQ(Srv_CountProcessors("."), 2);
  ASSERT_TRUE(Saw("request 1.1 "));
  EXPECT_EQ(Count("request "), 1) << Output();
}

TEST_F(SrvRequests, LoggerBracket) {
  // The switch has to be on before the control call, since it decides whether loggers are disabled
  // and re-enabled around it.
  KndReg("add 'HKLM\\SOFTWARE\\Corvane\\Kandor' /v ReconfigureLoggers /d ON");
  ASSERT_EQ(Srv_ReconfigureLoggersOn("."), 1);
  Start();
  EXPECT_EQ(Srv_ControlProcessor(".", "ALARM", 'T'), 0);
  std::string u = User();
  // One control call becomes five requests: count the loggers, list them, disable the active one,
  // send the control, enable the logger again.
  const char* order[] = {"QL\\x00", "TL,*,2\\x00", "DL,LOG1,", "CP,ALARM,T\\x00", "EL,LOG1,"};
  ASSERT_TRUE(Saw("request 1.5 ")) << Output();
  std::string out = Output();
  // Each search starts where the previous text was found, so the loop checks the order of the
  // requests and not just their presence.
  size_t at = 0;
  for (const char* text : order) {
    size_t found = out.find(std::string("): ") + text, at);
    ASSERT_NE(found, std::string::npos) << text << "\n" << out;
    at = found;
  }
  EXPECT_EQ(Count("LOG2"), 0);  // the inactive logger is left alone
  // A numeric control is not bracketed.
  EXPECT_EQ(Srv_ControlProcessor(".", "ALARM", 300), 0);
  // "CP,ALARM,300" is 12 characters plus the zero byte, which makes 13. Number 1.6 follows
  // directly on the five bracketed requests.
  ASSERT_TRUE(Saw("request 1.6 (13 bytes): CP,ALARM,300\\x00"));
  // Declined: no "DL", yet the re-enable sends "EL" to the active logger.
  Srv_SetConfirmCallback([](const char* text, const char* caption) {
    // Returning 0 declines. Any other wording gets 1, which would let a second "DL" go out and
    // fail the count below, so this also pins both texts.
    return std::strcmp(text, "Do you wish to disable and re-enable loggers") == 0 &&
                   std::strcmp(caption, "Reconfigure Loggers") == 0
               ? 0
               : 1;
  });
  EXPECT_EQ(Srv_ControlDevice(".", "Demo unit", 'c'), 0);
  // Four requests follow 1.6: count, list, the device control and the enable, which ends at 1.10.
  ASSERT_TRUE(Saw("request 1.10 ")) << Output();
  EXPECT_EQ(Count("DL,LOG1"), 1);
  EXPECT_EQ(Count("EL,LOG1"), 2);
  KndReg("add 'HKLM\\SOFTWARE\\Corvane\\Kandor' /v ReconfigureLoggers /d OFF");
  EXPECT_EQ(Srv_ControlProcessor(".", "ALARM", 'C'), 0);
  // With the switch off, the same kind of control costs a single request, 1.11, and the callback
  // has no influence.
  ASSERT_TRUE(Saw("request 1.11 (11 bytes): CP,ALARM,C\\x00"));
}

TEST_F(SrvRequests, ReplyRecords) {
  std::string longName(40, 'n');
  // Each script line answers one request of its two-letter kind, in the order given. The calls
  // below must therefore stay in step with it: six for IP, two for TP, one each for TE and TL.
  Start(
      "IP reply 1,a,b,c:4\n"
      "IP reply 3,p1,P one,XY:16,1,;p2,P two,QZ:2,,D;modbus,M,MB:3,1,A\n"
      "IP reply 1,abcdefghijkl," +
      std::string(40, 'P') +
      ",XYZ:7,1,A\n"
      "IP reply 1,p1,P,XY:70000,1,A\n"
      "IP reply 5,a,b,XY:1,1,A;c,d,XY:1,1,A;e,f,XY:1,1,A\n"
      "IP reply 4\n"
      "TP reply 2,1,2,short,;3,300,x\n"
      "TP reply 1,7,8,short," +
      std::string(300, 'L') +
      "\n"
      "TE reply 1,1,2,-5,dev\n"
      "TL reply 1," +
      longName + longName + longName + longName + ",1,2,3,99,logtype\n");
  ProcessorInfo pi[2] = {};
  EXPECT_EQ(Srv_GetProcessorInfo(".", "*,2", pi, 2), -1);  // four fields
  ProcessorInfo three[3] = {};
  // Records are split at ';' and hold name, print name, code with channel count, run flag and
  // type. "p1,P one,XY:16,1," thus gives 16 channels, run 1 and an empty type.
  ASSERT_EQ(Srv_GetProcessorInfo(".", "*,3", three, 3), 3);
  EXPECT_EQ(three[0].kind, 6);  // empty type
  EXPECT_EQ(three[1].kind, 3);  // "D"
  EXPECT_EQ(three[2].kind, 6);  // "modb..." whatever the letter
  EXPECT_EQ(three[0].channelCount, 16);
  EXPECT_EQ(three[0].run, 1);
  EXPECT_STREQ(three[1].printName, "P two");
  EXPECT_EQ(three[1].run, 0);  // an empty number field is 0
  ProcessorInfo one[1] = {};
  ASSERT_EQ(Srv_GetProcessorInfo(".", "1", one, 1), 1);
  // Overlong text is shortened rather than refused: the name to 8 characters, the print name from
  // 40 to 24 and the code "XYZ" to two letters. A number that is too large, such as 70000, fails
  // the whole call instead.
  EXPECT_STREQ(one[0].name, "abcdefgh");
  EXPECT_EQ(std::strlen(one[0].printName), 24u);
  EXPECT_EQ(std::memcmp(one[0].moduleCode, "XY", 2), 0);
  EXPECT_EQ(Srv_GetProcessorInfo(".", "1", one, 1), -1);  // a count beyond 16 bits
  // More records than room: only the capacity is stored.
  ProcessorInfo guard[3] = {};
  // The third element lies just behind the capacity of 2 passed below. The fill pattern would be
  // overwritten if the third record of the reply were stored as well.
  std::memset(&guard[2], 0x5A, sizeof guard[2]);
  EXPECT_EQ(Srv_GetProcessorInfo(".", "*,5", guard, 2), 2);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&guard[2])[0], 0x5A);
  EXPECT_EQ(Srv_GetProcessorInfo(".", "*,5", guard, 2), -1);  // no comma
  ProcessorListEntry pl[2] = {};
  EXPECT_EQ(Srv_GetProcessorList(".", "*,2", pl, 2), -1);  // 300 does not fit 8 bits
  // The first record was stored before the second one failed, so a result of -1 does not mean that
  // the caller's array is untouched.
  EXPECT_STREQ(pl[0].text, "short");
  EXPECT_EQ(Srv_GetProcessorList(".", "*,1", pl, 2), 1);
  EXPECT_EQ(std::strlen(pl[0].text), 254u);
  DeviceListEntry dl[1] = {};
  EXPECT_EQ(Srv_GetDeviceList(".", "1", dl, 1), 1);
  EXPECT_EQ(dl[0].number3, -5);
  EXPECT_STREQ(dl[0].text, "dev");
  LoggerListEntry ll[1] = {};
  EXPECT_EQ(Srv_GetLoggerList(".", "1", ll, 1), 1);
  // The name in the reply is 4 x 40 = 160 characters long and is cut to 129.
  EXPECT_EQ(std::strlen(ll[0].name), 129u);
  EXPECT_EQ(ll[0].number4, 99);
  EXPECT_STREQ(ll[0].text, "logtype");
}

// Adds configuration files whose contents differ from the server's description, so a count tells
// which source answered: the files list three processors and two devices, the description two and
// one.
class SrvFallback : public SrvRequests {
 protected:
  void WriteFiles() {
    std::string dir = env_.dir() + "/config";
    std::ofstream(dir + "/DATPROC.TXT") << "* processors\nALARM,Alarm processor,,run\nCALC,Calculator,A-CA:16,run\n"
                                           "DERIVED,Derived values,D-DV:8\n";
    std::ofstream(dir + "/DEVCAP.TXT") << "TAMUX,1,Demo unit,AA:8\nTAMUX,2,Second unit,AB:4,,BB:2\n";
    // A line starting with '*' is a comment, so these four lines make three loggers.
    std::ofstream(dir + "/LOGCAP.TXT") << "hist\nrolling\n* none\ncsv\n";
  }
  // Ten calls that must give the same answers whether no server runs or one runs and stays silent.
  void Check() {
    EXPECT_EQ(Srv_CountProcessors("."), 3);
    EXPECT_EQ(Srv_CountDevices("."), 2);
    EXPECT_EQ(Srv_CountLoggers("."), 3);
    ProcessorInfo pi[4] = {};
    // Asking for four yields the three that exist; a shortfall is not an error.
    EXPECT_EQ(Srv_GetProcessorInfo(".", "*,4", pi, 4), 3);
    EXPECT_STREQ(pi[1].name, "CALC");
    EXPECT_EQ(pi[1].kind, 2);
    ProcessorInfo one[1] = {};
    // A number selects by position, counted from 1: "2" is CALC. Position 4 is past the end and
    // gives 0, not -1.
    EXPECT_EQ(Srv_GetProcessorInfo(".", "2", one, 1), 1);
    EXPECT_STREQ(one[0].name, "CALC");
    EXPECT_EQ(Srv_GetProcessorInfo(".", "4", one, 1), 0);
    ProcessorInfo byName[1] = {};
    // Text that is not a number is matched against names, here the print name without regard to
    // case.
    EXPECT_EQ(Srv_GetProcessorInfo(".", "derived values", byName, 1), 1);
    EXPECT_STREQ(byName[0].name, "DERIVED");
    ProcessorInfo prefix[1] = {};
    EXPECT_EQ(Srv_GetProcessorInfo(".", "derivatives", prefix, 1), 1);  // "DERIV" begins DERIVED
    EXPECT_STREQ(prefix[0].name, "DERIVED");
    EXPECT_EQ(Srv_GetProcessorInfo(".", "nothing", one, 1), 0);
    DeviceInfo di[2] = {};
    EXPECT_EQ(Srv_GetDeviceInfo(".", "*,2", di, 2), 2);
    // The directory name is joined from the type and number in the file, TAMUX and 2. The empty
    // field in the same line leaves range 1 blank, and BB stays in slot 2.
    EXPECT_STREQ(di[1].dirName, "TAMUX_2");
    EXPECT_EQ(di[1].ranges[1].moduleCode[0], '\0');
    EXPECT_EQ(di[1].ranges[2].channelCount, 2);
  }
};

TEST_F(SrvFallback, NoServer) {
  WriteFiles();
  Check();
  DeviceInfo di[2] = {};
  EXPECT_EQ(Srv_GetDeviceInfo(".", "*,0", di, 2), 0);
  ::setenv("KND_CURRENT_CONFIG", (env_.dir() + "/none").c_str(), 1);
  // A missing configuration file is an error, unlike a request that merely selects nothing, which
  // gives 0 above.
  EXPECT_EQ(Srv_CountDevices("."), -1);
}

TEST_F(SrvFallback, SilentServer) {
  WriteFiles();
  ::setenv("KANDOR_PIPE_TIMEOUT_MS", "300", 1);
  std::string faults;
  // Twelve silent answers cover the ten calls in Check, with two to spare. Each unanswered request
  // costs a time-out, which is why it is lowered to 300 ms from the fixture's 1500.
  for (int i = 0; i < 12; ++i) faults += "* silent\n";
  Start(faults);
  Check();
}

TEST_F(SrvFallback, ManyDevicesReadTheFileDirectly) {
  WriteFiles();
  Start();
  DeviceInfo di[400] = {};
  // The server knows one device, so a result of 2 can only come from the file.
  EXPECT_EQ(Srv_GetDeviceInfo(".", "*,400", di, 400), 2);
  EXPECT_EQ(Srv_GetDeviceInfo(".", "*,0", di, 400), 0);
  // Two processors is the server's answer, as the file has three. Being request 1.1, it also shows
  // that neither device call sent anything.
  EXPECT_EQ(Srv_CountProcessors("."), 2);
  ASSERT_TRUE(Saw("request 1.1 "));
  EXPECT_EQ(Count("request "), 1);
}

TEST_F(SrvRequests, ChannelValuesThroughTheSharedBlock) {
  Start();
  const float written[3] = {1.5f, -2.25f, 123456.789f};
  ASSERT_EQ(Srv_WriteChannelValues(".", "A1", 1, 3, written), 0);
  ASSERT_TRUE(Saw("FV,A13,123457,"));  // six significant digits
  SharedBlock* block = Shm_Open("qn_A1");
  ASSERT_NE(block, nullptr);
  auto* status =
      reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(block) + BLOCK_DATA_OFFSET + sizeof(ModuleHeader));
  auto* values = reinterpret_cast<float*>(status + 8);
  EXPECT_EQ(values[0], 1.5f);
  EXPECT_EQ(values[1], -2.25f);
  EXPECT_EQ(values[2], 123457.0f);
  float read[4] = {9, 9, 9, 9};
  ASSERT_EQ(Srv_ReadChannelValues(".", "A1", 1, 3, read), 0);
  EXPECT_EQ(read[0], 1.5f);
  EXPECT_EQ(read[2], 123457.0f);
  // A bad channel keeps the caller's value and the next one is still read
  // right behind its status word; a digital word gives bit 0.
  status[1] = 0x20;
  status[3] = 0x01;
  float again[4] = {0, 7, 0, 0};
  ASSERT_EQ(Srv_ReadChannelValues(".", "A1", 1, 4, again), 0);
  EXPECT_EQ(again[1], 7.0f);
  EXPECT_EQ(again[2], 123457.0f);
  EXPECT_EQ(again[3], 1.0f);
  ASSERT_TRUE(Saw("RV,A1,1,2,3,4\\x00"));
}

// Srv_WriteChannelValues passes over the channels whose names are too long
// and stops at the first failure.
TEST_F(SrvRequests, WriteChannelValuesCarriesOnAndStops) {
  Start("FV reply 0\nFV reply 0\n");
  const float v[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  EXPECT_EQ(Srv_WriteChannelValues(".", "A1", 99998, 100001, v), 0);
  ASSERT_TRUE(Saw("request 1.2 (")) << Output();
  EXPECT_NE(Output().find("FV,A199998,1,"), std::string::npos) << Output();
  EXPECT_NE(Output().find("FV,A199999,2,"), std::string::npos) << Output();
  // A one-letter code keeps channel 100000 within seven characters.
  EXPECT_EQ(Srv_WriteChannelValues(".", "B", 100000, 100000, v), -1);  // sent; the server has no such channel
  ASSERT_TRUE(Saw("request 1.3 (")) << Output();
  EXPECT_NE(Output().find("FV,B100000,1,"), std::string::npos) << Output();
  // Channels 7 to 10 of an eight-channel module: 9 fails, 10 is never sent.
  EXPECT_EQ(Srv_WriteChannelValues(".", "A1", 7, 10, v), -1);
  EXPECT_EQ(errno, 2);
  ASSERT_TRUE(Saw("request 1.6 (")) << Output();
  EXPECT_EQ(Count("FV,A1"), 5) << Output();
  EXPECT_EQ(Count("FV,A110,"), 0) << Output();
  EXPECT_EQ(Count("request "), 6) << Output();
}

TEST_F(SrvRequests, ReadValuesReplyShorterThanItsChannels) {
  Start(std::string("RV reply 0\n"));
  float v[2] = {};
  EXPECT_EQ(Srv_ReadChannelValues(".", "A1", 1, 2, v), -1);
  // The reply's result code is 0, yet it carries no values for the two channels, so the call must
  // fail rather than leave them unset.
  EXPECT_EQ(platform::GetLastError(), platform::ERR_INVALID_DATA);
}

TEST_F(SrvRequests, DataModulesOfTheDemoDatabase) {
  ::setenv("SIMINST_VISA", "TCPIP::127.0.0.1::5025::SOCKET", 1);
  std::string demo = std::string(KANDOR_TEST_SOURCE_DIR) + "/tools/server_standin/demo.db";
  Start("", false, FileText(demo));
  char out[512];
  EXPECT_EQ(Srv_ListDataModules(".", out, sizeof out), 4);
  // Each entry holds print name, module code, channel count and a final flag, and ends with ';'.
  // The leading number here equals the return value.
  EXPECT_STREQ(out, "4,Demo data unit,A1,8,1;Alarm processor,AL,8,1;Derived values,DV,8,1;System errors,SY,8,1;");
  char small[20];
  EXPECT_EQ(Srv_ListDataModules(".", small, sizeof small), -1);
  // A list that does not fit is reported as an error rather than returned cut short.
  EXPECT_EQ(platform::GetLastError(), platform::ERR_MORE_DATA);
}

TEST_F(SrvRequests, DataModulesOfATwoRangeDevice) {
  Start();
  char out[512];
  // The device gives one entry per range, so four entries are returned, while the text begins with
  // 3, which matches one device plus two processors. With two ranges, the print name gets a suffix
  // to tell them apart.
  EXPECT_EQ(Srv_ListDataModules(".", out, sizeof out), 4);
  EXPECT_STREQ(out,
               "3,Demo unit ANALOG INPUTS,A1,8,1;Demo unit ANALOG OUTPUTS,B1,4,1;Alarm processor,AL,8,1;"
               "Derived values,DV,8,1;");
}

}  // namespace

namespace {

TEST_F(SrvRequests, RegistrySwitches) {
  const struct {
    const char* value;
    int desktop;
  } cases[] = {{"ON", 1}, {"on", 1}, {"ONX", 0}, {"OFF", 0}, {"", 0}};
  // The whole value is compared, ignoring case, so "ONX" does not count as on. No server is
  // started, as these switches are read from the registry.
  for (const auto& c : cases) {
    SetServerValue("PANEL From Desktop", c.value);
    EXPECT_EQ(Srv_FromDesktopFlag(".", "PANEL"), c.desktop) << c.value;
  }
  SetServerValue("PANEL From Desktop", "ON");
  EXPECT_EQ(Srv_FromDesktopFlag("otherbox", "PANEL"), 0);  // that computer's registry is out of reach
  EXPECT_EQ(Srv_FromDesktopFlag("http://otherbox/", "PANEL"), 0);
  EXPECT_EQ(Srv_FromDesktopFlag(platform::ComputerName().c_str(), "PANEL"), 1);
  SetServerValue("ReconfigureLoggers", "on");
  EXPECT_EQ(Srv_ReconfigureLoggersOn("."), 1);
  EXPECT_EQ(Srv_ReconfigureLoggersOn("\\\\otherbox"), 0);
  // The same name gave 0 for the desktop flag above. The two switches treat URL servers
  // differently, so they cannot share one rule.
  EXPECT_EQ(Srv_ReconfigureLoggersOn("http://otherbox/"), 1);  // a URL server: this computer's value
  SetServerValue("ReconfigureLoggers", "OFF");
  EXPECT_EQ(Srv_ReconfigureLoggersOn("."), 0);
}

TEST_F(SrvRequests, EnableAndDisableActOnTheSharedTables) {
  Start();
  SharedBlock* procs = Shm_Open("qn_datproc");
  SharedBlock* logs = Shm_Open("qn_loggers");
  ASSERT_NE(procs, nullptr);
  ASSERT_NE(logs, nullptr);
  // The records begin four bytes into the block's data, and adding 1 steps to the second
  // processor. The name check below confirms this layout before the fields are trusted.
  auto* derived = reinterpret_cast<ProcessorRecord*>(reinterpret_cast<uint8_t*>(procs) + BLOCK_DATA_OFFSET + 4) + 1;
  auto* log1 = reinterpret_cast<LoggerRecord*>(reinterpret_cast<uint8_t*>(logs) + BLOCK_DATA_OFFSET + 4);
  ASSERT_STREQ(derived->name, "DERIVED");
  EXPECT_EQ(Srv_DisableProcessor(".", "DERIVED"), 0);
  // This process maps the same block as the server, so the effect of a request shows here without
  // asking the server again.
  EXPECT_EQ(derived->enabled, 0);
  EXPECT_EQ(Srv_EnableProcessor(".", "DERIVED"), 0);
  EXPECT_EQ(derived->enabled, 1);
  EXPECT_EQ(Srv_DisableLogger(".", "LOG1"), 0);
  EXPECT_EQ(log1->active, 0);
  EXPECT_EQ(Srv_EnableLogger(".", "LOG1"), 0);
  EXPECT_EQ(log1->active, 1);
  // Cleared first, so the 2 seen afterwards must come from the failed call.
  errno = 0;
  EXPECT_EQ(Srv_DisableProcessor(".", "NOSUCH"), -1);
  EXPECT_EQ(errno, 2);
}

}  // namespace
