// The scanner configured through its device's files, end to end: start-up
// from "config" (also a short one), "saveconfig" and the channel file,
// start-up failures, reconfiguration after a file change, initial values of
// relative channels and output values kept across restarts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devconfig.h"
#include "platform/process.h"
#include "python_oracle.h"
#include "runtime/lock.h"
#include "runtime/plugin.h"
#include "runtime/reg.h"
#include "runtime/writers.h"
#include "e2e_support.h"

namespace {

using e2e::KndReg;
using e2e::ScannerRun;

constexpr char kChannels[] =
    "errors 8\n"
    "module code=A1 channels=4\n"
    "channel module=A1 index=0 tag=PT101 id=101 func=VOLT:DC range=10\n"
    "channel module=A1 index=1 tag=PT102 id=102 func=VOLT:DC range=10 relative=1\n";

std::string Hex(const void* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = static_cast<const uint8_t*>(p)[i];
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool InLog(const std::vector<std::string>& log, const std::string& line) {
  return std::find(log.begin(), log.end(), line) != log.end();
}

// Commands that set a channel or the scan up.
bool AnySetUp(const std::vector<std::string>& log) {
  return std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.rfind("CONF:", 0) == 0 || l.rfind("SENS:", 0) == 0 || l.rfind("ROUT:", 0) == 0;
  });
}

class ConfigRun : public ScannerRun {
 protected:
  // The file's bytes from `from` on, read by python.
  std::string PyFile(const std::string& name, int from, int to = -1) {
    std::string path = DeviceDir() + "/" + name;
    return oracle::PyHex("open(\"" + path + "\", 'rb').read()[" + std::to_string(from) + ":" +
                         (to < 0 ? "" : std::to_string(to)) + "]");
  }
  // The file's write time as a Timestamp's seconds and ms, by python.
  std::string PyWriteTime(const std::string& name) {
    std::string path = DeviceDir() + "/" + name;
    return oracle::PyHex("(lambda n: struct.pack('<ih', n // 10**9, (n // 10**6) % 1000))(__import__('os').stat(\"" +
                         path + "\").st_mtime_ns)");
  }
  std::string ConfHex() { return Hex(db_->ChannelRecords("A1"), 4 * 216); }
  std::string ConfigTimeHex() { return Hex(&Header()->configTime, 6); }

  // Rewrites the channel file with one setting of a channel changed.
  void EditSetting(int index, const std::string& setting) {
    std::string error;
    ASSERT_TRUE(standin::EditChannel(desc_, "A1", index, setting, error)) << error;
    ASSERT_TRUE(standin::WriteChannelFile(desc_, "A1", DeviceDir() + "/ai"));
  }

  // Sends a reconfigure request and waits until it has been served: the
  // request traced, then the scan that ends it (its "R? 350" in the debug
  // log), then the device no longer busy.
  bool Reconfigure() {
    if (standin::SendCode(pid(), NOTIFY_RECONFIGURE) != 0) return false;
    return Served("serving 302", ++reconfigures_);
  }

  // The count-th request traced as `line` has been served: the scan that ends
  // it has read ("R? 350" after the line) and the device is no longer busy.
  bool Served(const std::string& line, int count) {
    if (!child_->WaitForOutput(line, 15000, count)) return false;
    const std::string out = child_->Output();
    size_t at = 0;
    for (int n = 0; n < count; ++n) at = out.find(line, at) + 1;
    std::unique_ptr<standin::Child>& child = child_;
    DeviceRecord* r = record_;
    return standin::WaitUntil([&] { return child->Output().find("R? 350", at) != std::string::npos; }, 15000) &&
           standin::WaitUntil([r] { return r->busy == 0; }, 15000);
  }

  void Prepare(const std::string& rest = kChannels, const std::string& device = "") {
    StartSimulator();
    ASSERT_NO_FATAL_FAILURE(MakeDatabase(rest, device));
    desc_ = db_->description();
  }

  // XML reading on: ReadXML, and a family plug-in that does XML.
  void XmlOn() {
    const std::string bin = env_.dir() + "/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(testenv::LibPath("libtest_plugin_xml.so"),
                               bin + "/" + Plugin_LibraryName(DeviceDir().c_str()));
    ::setenv("KND_BIN", bin.c_str(), 1);
    ASSERT_EQ(KndReg("add 'HKLM\\SOFTWARE\\Corvane\\Kandor' /v ReadXML /d ON"), 0);
  }

  // Before a restart: the record as the server leaves it for a new scanner,
  // so that waiting for the start-up waits for the new process.
  void ForgetStart() {
    record_->started = 0;
    record_->nextScanTime = {};
    scans_ = 0;
    reconfigures_ = 0;
  }

  standin::Description desc_;
  int reconfigures_ = 0;
};

// The record's configuration is the file's, "_conf" the channel file's
// records and configTime its write time; the scanner reaches the instrument
// at the file's address. The database itself left all of it zero.
TEST_F(ConfigRun, StartsFromTheDeviceFiles) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  EXPECT_EQ(Hex(record_->config, 704), std::string(1408, '0'));
  EXPECT_EQ(ConfHex(), std::string(4 * 216 * 2, '0'));
  ASSERT_TRUE(sim_.SetValue(101, 1.25));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  ASSERT_TRUE(Scan([&] { return Value(0) == 1.25f && !Status_IsBad(Status(0)); })) << child_->Output();
  EXPECT_EQ(Hex(record_->config, 704), PyFile("config", 1, 705));
  EXPECT_EQ(ConfHex(), PyFile("ai", 8));
  EXPECT_EQ(ConfigTimeHex(), PyWriteTime("ai"));
  StopScanner();
}

// A "config" shorter than its block (one an older tool wrote) is read as far
// as it reaches: the scanner starts from it, the rest of the block as the
// database left it.
TEST_F(ConfigRun, StartsFromAShortConfig) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  std::filesystem::resize_file(DeviceDir() + "/config", 100);
  ASSERT_TRUE(sim_.SetValue(101, 1.25));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  ASSERT_TRUE(Scan([&] { return Value(0) == 1.25f && !Status_IsBad(Status(0)); })) << child_->Output();
  EXPECT_EQ(Hex(record_->config, 704), PyFile("config", 1) + std::string(2 * (704 - 99), '0'));
  StopScanner();
}

// A start-up that cannot read its files ends with the failure's code and
// leaves the values bad with it, "_conf" as it was.
TEST_F(ConfigRun, StartUpFailuresEndTheProcessWithTheirCode) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  struct Case {
    const char* what;
    std::function<void()> damage;
    int status;
    const char* text;
  } cases[] = {
      {"no config", [&] { std::filesystem::remove(DeviceDir() + "/config"); }, 2,
       "SYSER Test unit: CAN'T READ CONFIGURATION -0002"},
      {"short channel file", [&] { std::filesystem::resize_file(DeviceDir() + "/ai", 8 + 216 * 3 + 100); }, 38,
       "SYSER Test unit: CAN'T READ CONFIGURATION -0038"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(standin::MakeConfigDirs(desc_, env_.dir() + "/config"));
    c.damage();
    child_ = standin::StartScanner(testenv::BinPath("tamux_sc"), 1);
    ASSERT_TRUE(child_);
    int status = -1;
    ASSERT_TRUE(child_->Wait(20000, &status)) << child_->Output();
    EXPECT_EQ(status, c.status) << child_->Output();
    EXPECT_NE(child_->Output().find(c.text), std::string::npos) << child_->Output();
    EXPECT_EQ(record_->running, 0);
    EXPECT_EQ(Header()->lastError, c.status);
    EXPECT_TRUE(Status_IsBad(Status(0)) && Status_IsBad(Status(3)));
    EXPECT_EQ(ConfHex(), std::string(4 * 216 * 2, '0'));
  }
}

// A "config.xml" that does not parse, with XML reading on and a plug-in that
// does XML: its text is the SYSER text and a line of the event log, as it
// stands (it is file data, never a format).
TEST_F(ConfigRun, BadConfigXmlShowsTheXmlText) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(XmlOn());
  const std::string events = env_.dir() + "/events.log";
  ::setenv("KANDOR_EVENTLOG_FILE", events.c_str(), 1);
  {
    std::ofstream xml(DeviceDir() + "/config.xml");
    xml << "<Config><ScanInterval>%s%n%d</Scan";
  }
  child_ = standin::StartScanner(testenv::BinPath("tamux_sc"), 1);
  ASSERT_TRUE(child_);
  int status = -1;
  ASSERT_TRUE(child_->Wait(20000, &status)) << child_->Output();
  ::unsetenv("KND_BIN");
  ::unsetenv("KANDOR_EVENTLOG_FILE");
  EXPECT_NE(status, 0);
  const std::string out = child_->Output();
  const std::string mark = "SYSER Test unit: ";
  size_t at = out.find(mark);
  ASSERT_NE(at, std::string::npos) << out;
  std::string text = out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
  EXPECT_EQ(text.find("CAN'T READ CONFIGURATION"), std::string::npos) << text;
  EXPECT_FALSE(text.empty());
  std::ifstream in(events);
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find(text.substr(0, std::min<size_t>(text.size(), 40))), std::string::npos) << log << "\n" << text;
  EXPECT_EQ(Header()->lastError, 1465);
  EXPECT_TRUE(Status_IsBad(Status(0)));
}

// The channel file in its XML form, as the stand-in writes it when asked:
// the scanner loads the same records from it, at start-up and at 302.
TEST_F(ConfigRun, ChannelFileInItsXmlForm) {
  ASSERT_NO_FATAL_FAILURE(Prepare(kChannels, " xml=1"));
  ASSERT_NO_FATAL_FAILURE(XmlOn());
  std::filesystem::remove(DeviceDir() + "/ai");  // only the XML form is there
  ASSERT_TRUE(sim_.SetValue(101, 1.25));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  ASSERT_TRUE(Scan([&] { return Value(0) == 1.25f; })) << child_->Output();
  const std::vector<uint8_t> want = standin::ChannelRecordBytes(desc_, "A1");
  EXPECT_EQ(ConfHex(), Hex(want.data(), want.size()));

  std::string error;
  ASSERT_TRUE(standin::EditChannel(desc_, "A1", 0, "range=1", error)) << error;
  ASSERT_TRUE(standin::WriteChannelXml(desc_, "A1", DeviceDir() + "/ai.xml"));
  ASSERT_TRUE(sim_.ClearLog());
  ASSERT_TRUE(Reconfigure()) << child_->Output();
  const std::vector<uint8_t> edited = standin::ChannelRecordBytes(desc_, "A1");
  EXPECT_EQ(ConfHex(), Hex(edited.data(), edited.size()));
  EXPECT_TRUE(InLog(sim_.Log(), "CONF:VOLT:DC 1,DEF,(@101)")) << ::testing::PrintToString(sim_.Log());
  StopScanner();
  ::unsetenv("KND_BIN");
}

// Code 302 after a channel file changed: that channel is set up again with
// its new setting, "_conf" and configTime follow the file and a peer that
// waits on "_conf" hears 32. A second 302 sends no set-up. A new scan
// interval moves the record and the next scan time without reopening the
// link; new link settings show in the record while the old link stays open.
TEST_F(ConfigRun, ReconfigureFollowsTheChangedFiles) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_TRUE(sim_.SetValue(101, 1.25));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  ASSERT_TRUE(Scan([&] { return Value(0) == 1.25f && !Status_IsBad(Status(0)); })) << child_->Output();

  auto peer = StandinReceiver::Bind(Proc_MailslotNameFor(platform::ProcessId(), Reg_GetPlatformId()));
  ASSERT_TRUE(peer);
  SharedBlock* conf = db_->Block("qn_A1_conf");
  ASSERT_EQ(Lock_RegisterNotify(conf, NOTIFY_CHANGED), 0);
  ASSERT_TRUE(sim_.ClearLog());
  ASSERT_NO_FATAL_FAILURE(EditSetting(0, "range=1"));
  ASSERT_TRUE(Reconfigure()) << child_->Output();
  std::vector<std::string> log = sim_.Log();
  EXPECT_TRUE(InLog(log, "CONF:VOLT:DC 1,DEF,(@101)")) << ::testing::PrintToString(log);
  EXPECT_EQ(ConfHex(), PyFile("ai", 8));
  EXPECT_EQ(ConfigTimeHex(), PyWriteTime("ai"));
  uint32_t code = 0;
  EXPECT_TRUE(peer->NextCode(&code, 5000));
  EXPECT_EQ(code, static_cast<uint32_t>(NOTIFY_CHANGED));
  Lock_UnregisterNotify(conf);

  // Nothing changed: no set-up at all.
  ASSERT_TRUE(sim_.ClearLog());
  ASSERT_TRUE(Reconfigure()) << child_->Output();
  log = sim_.Log();
  EXPECT_FALSE(AnySetUp(log)) << ::testing::PrintToString(log);

  // A new scan interval: the record and the next scan time follow, the link
  // is not reopened (that would close it with ABORT).
  standin::DeviceSpec spec = desc_.devices[0];
  spec.scanInterval = 60000;
  ASSERT_TRUE(sim_.ClearLog());
  ASSERT_TRUE(standin::WriteConfigFile(spec, DeviceDir()));
  ASSERT_TRUE(Reconfigure()) << child_->Output();
  DeviceConfig config;
  std::memcpy(&config, record_->config, sizeof config);
  EXPECT_EQ(config.scanInterval, 60000u);
  EXPECT_EQ(record_->nextScanTime.seconds % 60, 0);
  EXPECT_EQ(record_->nextScanTime.ms, 0);
  log = sim_.Log();
  EXPECT_FALSE(InLog(log, "ABORT")) << ::testing::PrintToString(log);
  EXPECT_FALSE(AnySetUp(log)) << ::testing::PrintToString(log);

  // Other link settings: the record shows them, the scans go on over the old link.
  spec.visaAddress = "TCPIP::127.0.0.1::1::SOCKET";
  ASSERT_TRUE(standin::WriteConfigFile(spec, DeviceDir()));
  ASSERT_TRUE(Reconfigure()) << child_->Output();
  std::memcpy(&config, record_->config, sizeof config);
  EXPECT_STREQ(config.advanDevSpecific.visaAddress, "TCPIP::127.0.0.1::1::SOCKET");
  ASSERT_TRUE(sim_.SetValue(101, 0.5));
  ASSERT_TRUE(Scan([&] { return Value(0) == 0.5f && !Status_IsBad(Status(0)); })) << child_->Output();
  StopScanner();
}

// Code 304 takes a relative channel's reading as its initial value: its value
// drops to about 0 and follows the reading from there; the initial value
// survives a restart. Turning ReferenceEnable off zeroes it. A truncated
// channel file at 302 ends the process with its code, "_conf" unchanged.
TEST_F(ConfigRun, InitialValuesOfRelativeChannels) {
  const std::string saved = env_.dir() + "/saved";
  std::filesystem::create_directories(saved);
  ::setenv("KND_SAVED_VALUES", saved.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_TRUE(sim_.SetValue(102, 5.0));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  ASSERT_TRUE(Scan([&] { return Value(1) == 5.0f; })) << child_->Output();

  ASSERT_EQ(standin::SendCode(pid(), NOTIFY_INIT_VALUES), 0);
  // A scan request that arrives while the values are taken is dropped: wait
  // until the request is served.
  ASSERT_TRUE(Served("serving 304", 1)) << child_->Output();
  ASSERT_TRUE(sim_.ScanNow(1));
  ASSERT_TRUE(RequestScan());
  ASSERT_TRUE(standin::WaitUntil([&] { return std::fabs(Value(1)) < 1e-3f; }, 10000)) << Value(1);
  ASSERT_TRUE(sim_.SetValue(102, 6.5));
  ASSERT_TRUE(Scan([&] { return std::fabs(Value(1) - 1.5f) < 1e-3f; })) << Value(1);
  EXPECT_TRUE(std::filesystem::exists(saved + "/DEV1_ai.bin"));

  // A restart keeps the initial value.
  StopScanner();
  ForgetStart();
  reconfigures_ = 0;
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  ASSERT_TRUE(Scan([&] { return std::fabs(Value(1) - 1.5f) < 1e-3f && !Status_IsBad(Status(1)); })) << Value(1);

  // No longer relative: the initial value is 0, the value the reading.
  ASSERT_NO_FATAL_FAILURE(EditSetting(1, "relative=0"));
  ASSERT_TRUE(Reconfigure()) << child_->Output();
  ASSERT_TRUE(Scan([&] { return Value(1) == 6.5f; })) << Value(1);

  // A truncated channel file: the process ends with its code.
  const std::string before = ConfHex();
  std::filesystem::resize_file(DeviceDir() + "/ai", 8 + 216);
  ASSERT_EQ(standin::SendCode(pid(), NOTIFY_RECONFIGURE), 0);
  int status = -1;
  ASSERT_TRUE(child_->Wait(20000, &status)) << child_->Output();
  EXPECT_EQ(status, 38) << child_->Output();
  EXPECT_NE(child_->Output().find("CAN'T READ CONFIGURATION -0038"), std::string::npos) << child_->Output();
  EXPECT_EQ(ConfHex(), before);
  EXPECT_TRUE(Status_IsBad(Status(0)));
  ::unsetenv("KND_SAVED_VALUES");
}

// With SaveOutputs on, an output value that another process wrote is saved
// on the save grid and at the stop, and put back into the module at the next start.
TEST_F(ConfigRun, OutputValueSurvivesAStopAndRestart) {
  const std::string saved = env_.dir() + "/saved";
  std::filesystem::create_directories(saved);
  ::setenv("KND_SAVED_VALUES", saved.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(Prepare(std::string(kChannels) + "module code=O1 channels=2\n"
                                  "channel module=O1 index=0 type=ao tag=AO1\n"
                                  "channel module=O1 index=1 type=ao tag=AO2\n",
                                  " ao=O1 save=1 saverate=200"));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  const float v[1] = {42.5f};
  ASSERT_EQ(Db_WriteValues("O1", 2, 2, v), 0);
  // On its grid: the save falls due every 200 ms and is made at the next wake-up.
  const std::string file = saved + "/DEV1_ao.bin";
  auto nextWake = std::chrono::steady_clock::now();
  ASSERT_TRUE(standin::WaitUntil([&] {
    if (std::chrono::steady_clock::now() >= nextWake) {
      standin::SendCode(pid(), 1);  // any code wakes the loop
      nextWake += std::chrono::milliseconds(100);
    }
    return std::filesystem::exists(file) && std::filesystem::file_size(file) == 32;
  }, 10000));
  EXPECT_EQ(oracle::PyHex("open(\"" + file + "\", 'rb').read()[16:32]"),
            oracle::PyHex("b'AO2'.ljust(12, b'\\0') + struct.pack('<f', 42.5)"));
  // A later value is saved at the stop.
  const float w[1] = {43.5f};
  ASSERT_EQ(Db_WriteValues("O1", 2, 2, w), 0);
  StopScanner();
  EXPECT_EQ(oracle::PyHex("open(\"" + file + "\", 'rb').read()[28:32]"), oracle::PyHex("struct.pack('<f', 43.5)"));

  // The server makes its modules anew: the value is gone from the module.
  db_->Values("O1")[1] = 0.0f;
  ForgetStart();
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  EXPECT_EQ(db_->Values("O1")[1], 43.5f) << child_->Output();
  EXPECT_EQ(db_->Values("O1")[0], 0.0f);
  StopScanner();
  ::unsetenv("KND_SAVED_VALUES");
}

}  // namespace
