// Saved output values end to end: the scanner saves with the channels'
// current tags, so that restoring by tag gives each tag its own value through
// tag changes, a fresh file and unchanged tags; a scanner killed inside a
// save or a writer killed inside a configuration write leaves nothing that
// the next start does not remove; a file-size limit does not stop the
// scanner; a save that keeps failing is told to the event log once, and again
// when it works.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_replace.h"
#include "python_oracle.h"
#include "e2e_support.h"

namespace {

namespace fs = std::filesystem;

// An ai module without channels (nothing to set up on the instrument) and an
// ao module of three channels, the third disabled.
constexpr char kOutputs[] =
    "errors 8\n"
    "module code=A1 channels=1\n"
    "module code=O1 channels=3\n"
    "channel module=O1 index=0 type=ao tag=OUT_A\n"
    "channel module=O1 index=1 type=ao tag=OUT_B\n"
    "channel module=O1 index=2 type=ao tag=OUT_C enable=0\n";

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The lines of a file that contain text.
int CountLines(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

class SavedRun : public e2e::ScannerRun {
 protected:
  void SetUp() override {
    saved_ = env_.dir() + "/saved";
    fs::create_directories(saved_);
    ::setenv("KND_SAVED_VALUES", saved_.c_str(), 1);
    events_ = env_.dir() + "/events.log";
    ::setenv("KANDOR_EVENTLOG_FILE", events_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KND_SAVED_VALUES");
    ::unsetenv("KANDOR_EVENTLOG_FILE");
  }

  void Prepare(const std::string& device) {
    StartSimulator();
    ASSERT_NO_FATAL_FAILURE(MakeDatabase(kOutputs, device));
  }

  // The ".bin" file as python reads it: "TAG=value" per record, ';' between.
  std::string SavedText() {
    const std::string file = saved_ + "/DEV1_ao.bin";
    return FromHex(oracle::PyHex(
        "';'.join(r[:12].split(b'\\0')[0].decode() + '=' + repr(struct.unpack('<f', r[12:16])[0]) "
        "for r in (lambda b: [b[i:i + 16] for i in range(0, len(b), 16)])(open(\"" + file + "\", 'rb').read()))"
        ".encode()"));
  }

  float Out(int i) const { return db_->Values("O1")[i]; }

  // An output value as a processor's writer stores it (the scanner's own
  // scans do not judge outputs of this family), then code 305.
  void Write(int channel, float value) {
    db_->Values("O1")[channel - 1] = value;
    ASSERT_EQ(standin::SendCode(pid(), NOTIFY_VALUES_WRITTEN), 0);
  }

  // The server makes its modules anew for the next start: the values are gone.
  void NewStart() {
    for (int i = 0; i < 3; ++i) db_->Values("O1")[i] = 0.0f;
    record_->started = 0;
    record_->nextScanTime = {};
    scans_ = 0;
  }

  // Rewrites the "ao" channel file and waits until a 302 has put its records
  // into the module and the request has ended.
  void EditOutputs(const std::function<void(ChannelRecord*)>& edit) {
    ASSERT_NO_FATAL_FAILURE(EditChannelFile(edit, "ao"));
    const std::vector<uint8_t> file = FileBytes("ao");
    ASSERT_EQ(standin::SendCode(pid(), NOTIFY_RECONFIGURE), 0);
    DeviceRecord* r = record_;
    ASSERT_TRUE(standin::WaitUntil(
        [&] { return std::memcmp(db_->ChannelRecords("O1"), file.data() + 8, file.size() - 8) == 0 && r->busy == 0; },
        20000))
        << child_->Output();
  }

  // Wakes the command loop every 50 ms until the condition holds.
  bool WakeUntil(const std::function<bool()>& done, int timeoutMs = 15000) {
    auto next = std::chrono::steady_clock::now();
    return standin::WaitUntil(
        [&] {
          if (std::chrono::steady_clock::now() >= next) {
            standin::SendCode(pid(), 1);  // any code wakes the loop
            next += std::chrono::milliseconds(50);
          }
          return done();
        },
        timeoutMs);
  }

  std::vector<std::string> Temporaries(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (platform::IsReplacementTemporary(e.path().filename())) found.push_back(e.path());
    return found;
  }

  // Occurrences of text in the scanner's output.
  int InOutput(const std::string& text) const {
    const std::string out = child_->Output();
    int n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }

  // Starts the scanner with the environment settings given (only for it).
  void StartWith(const std::vector<std::pair<const char*, const char*>>& settings, bool waitUp) {
    for (const auto& [name, value] : settings) ::setenv(name, value, 1);
    child_ = standin::StartScanner(testenv::BinPath("tamux_sc"), 1);
    for (const auto& [name, value] : settings) ::unsetenv(name);
    ASSERT_TRUE(child_);
    if (waitUp) {
      ASSERT_TRUE(WaitUp()) << child_->Output();
    }
  }

  std::string saved_, events_;
};

void Swap(ChannelRecord* r) {
  std::string a = Chan_GetTag(&r[0]), b = Chan_GetTag(&r[1]);
  Chan_SetTag(&r[0], b.c_str());
  Chan_SetTag(&r[1], a.c_str());
}

// Saving by tag: the file follows the channels' tags as they are at the save,
// so that every restore puts each tag's own value back, whether the tags
// stayed, were swapped while the scanner ran or while it was stopped, a
// channel was enabled, or the file is new.
TEST_F(SavedRun, EachTagGetsItsOwnValueBack) {
  ASSERT_NO_FATAL_FAILURE(Prepare(" ao=O1 save=1 savebytag=1 saverate=600000"));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  Write(1, 1.25f);
  Write(2, -7.5f);
  StopScanner();
  EXPECT_EQ(SavedText(), "OUT_A=1.25;OUT_B=-7.5;=0.0");

  // Unchanged tags.
  NewStart();
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  EXPECT_EQ(Out(0), 1.25f);
  EXPECT_EQ(Out(1), -7.5f);

  // Tags swapped while running: channel 1 is OUT_B now, and its new value
  // is saved as OUT_B's, channel 2's as OUT_A's.
  ASSERT_NO_FATAL_FAILURE(EditOutputs(Swap));
  Write(1, 100.0f);
  StopScanner();
  EXPECT_EQ(SavedText(), "OUT_B=100.0;OUT_A=-7.5;=0.0");
  NewStart();
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  EXPECT_EQ(Out(0), 100.0f);
  EXPECT_EQ(Out(1), -7.5f);

  // A channel enabled without a new value: its tag reaches the file all the same.
  ASSERT_NO_FATAL_FAILURE(EditOutputs([](ChannelRecord* r) { r[2].flags |= AnalogFlags::Enable; }));
  StopScanner();
  EXPECT_EQ(SavedText(), "OUT_B=100.0;OUT_A=-7.5;OUT_C=0.0");

  // Tags swapped back while stopped: the values follow their tags.
  ASSERT_NO_FATAL_FAILURE(EditChannelFile(Swap, "ao"));
  NewStart();
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  EXPECT_EQ(Out(0), -7.5f);
  EXPECT_EQ(Out(1), 100.0f);
  StopScanner();
  NewStart();
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  EXPECT_EQ(Out(0), -7.5f);
  EXPECT_EQ(Out(1), 100.0f);
  StopScanner();

  // A fresh file.
  fs::remove(saved_ + "/DEV1_ao.bin");
  fs::remove(saved_ + "/DEV1_ao.tag");
  NewStart();
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  EXPECT_EQ(Out(0), 0.0f);
  Write(2, 3.5f);
  StopScanner();
  EXPECT_EQ(SavedText(), "OUT_A=0.0;OUT_B=3.5;OUT_C=0.0");
  NewStart();
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  EXPECT_EQ(Out(1), 3.5f);
  StopScanner();
  EXPECT_EQ(CountLines(events_, "DEV1"), 0) << "nothing failed";
}

// A scanner killed inside its save at the stop (where the new content is
// written, where it has its temporary name, and with named temporaries), and
// writers killed inside configuration writes of the device directory, the
// configuration root and its schemas: the saved file stays whole, and after
// one ordinary start and stop none of those directories holds a temporary.
TEST_F(SavedRun, KilledWritersLeaveNothingAfterTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(Prepare(" ao=O1 save=1 saverate=600000"));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  Write(1, 0.5f);
  StopScanner();
  const std::string saved = SavedText();
  ASSERT_EQ(saved, "OUT_A=0.5;OUT_B=0.0;=0.0");
  struct Case {
    const char* hold;
    const char* temporaries;
    size_t left;  // temporaries in the saved-value directory after the kill (each start removes the earlier ones)
  } cases[] = {{"replace-written", "unnamed", 0}, {"replace-linked", "unnamed", 1}, {"replace-written", "named", 1}};
  float value = 1.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hold) + " " + c.temporaries);
    NewStart();
    ASSERT_NO_FATAL_FAILURE(StartWith({{"KANDOR_TEST_HOLD", c.hold}, {"KANDOR_FILE_TEMPORARIES", c.temporaries}}, true));
    Write(1, value++);
    ASSERT_EQ(standin::SendCode(pid(), NOTIFY_STOP), 0);
    ASSERT_TRUE(child_->WaitForOutput(std::string("held at ") + c.hold, 20000)) << child_->Output();
    child_->Kill(SIGKILL);
    int status = 0;
    ASSERT_TRUE(child_->Wait(20000, &status));
    EXPECT_EQ(Temporaries(saved_).size(), c.left);
    EXPECT_EQ(SavedText(), saved);
  }
  const std::string root = env_.dir() + "/config";
  fs::create_directories(root + "/SCHEMA");
  const std::string peer = testenv::BinPath("tamux_replace_peer");
  for (const std::string& file : {DeviceDir() + "/notes", root + "/notes", root + "/SCHEMA/TAMUX.xsd"}) {
    ::setenv("KANDOR_TEST_HOLD", "replace-linked", 1);
    auto writer = standin::Child::Spawn(peer, {peer, "file", file, "text"});
    ::unsetenv("KANDOR_TEST_HOLD");
    ASSERT_TRUE(writer && writer->WaitForOutput("held at replace-linked", 20000));
    writer->Kill(SIGKILL);
    int status = 0;
    writer->Wait(20000, &status);
  }
  EXPECT_EQ(Temporaries(root).size(), 3u);

  NewStart();
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  Write(1, 2.0f);
  StopScanner();
  EXPECT_EQ(SavedText(), "OUT_A=2.0;OUT_B=0.0;=0.0");
  EXPECT_TRUE(Temporaries(saved_).empty());
  EXPECT_TRUE(Temporaries(root).empty());
}

// Under a file-size limit of 0 (prlimit) every save fails with 223 (file
// too large): the scanner goes on serving and stops with 0 when asked, and
// leaves neither a saved file nor a temporary.
TEST_F(SavedRun, AFileSizeLimitLeavesTheScannerRunning) {
  ASSERT_NO_FATAL_FAILURE(Prepare(" ao=O1 save=1 saverate=100"));
  const std::string scanner = testenv::BinPath("tamux_sc");
  child_ = standin::Child::Spawn("/usr/bin/prlimit", {"/usr/bin/prlimit", "--fsize=0", scanner, "1"});
  ASSERT_TRUE(child_);
  ASSERT_TRUE(WaitUp()) << child_->Output();
  Write(1, 4.5f);
  ASSERT_TRUE(WakeUntil([&] { return InOutput("output values of DEV1 not saved in KND_SAVED_VALUES (error 223 (file too large))") >= 3; }))
      << child_->Output();
  EXPECT_TRUE(child_->Running());
  StopScanner();
  EXPECT_FALSE(fs::exists(saved_ + "/DEV1_ao.bin"));
  EXPECT_TRUE(Temporaries(saved_).empty());
}

// A saved file the scanner may not replace (a link at its name): the restore
// and the save are told to the event log once each, however often the save
// is tried; once the link is gone the next save works and says so once.
TEST_F(SavedRun, AFailingSaveIsToldOnceAndAgainWhenItWorks) {
  ASSERT_NO_FATAL_FAILURE(Prepare(" ao=O1 save=1 saverate=100"));
  const std::string bin = saved_ + "/DEV1_ao.bin", victim = env_.dir() + "/victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, bin);
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  Write(1, 6.5f);
  ASSERT_TRUE(WakeUntil([&] { return InOutput("output values of DEV1 not saved in KND_SAVED_VALUES (error 5 (access denied))") >= 3; }))
      << child_->Output();
  EXPECT_EQ(CountLines(events_, "error event 102"), 2) << ReadFile(events_);
  EXPECT_EQ(CountLines(events_, "Output values of device DEV1, kind ao, not restored from " + bin +
                                    ": error 5 (access denied)"),
            1)
      << ReadFile(events_);
  EXPECT_EQ(CountLines(events_, "Output values of device DEV1, kind ao, not saved to " + bin +
                                    ": error 5 (access denied)"),
            1)
      << ReadFile(events_);
  EXPECT_EQ(ReadFile(victim), "keep");

  fs::remove(bin);
  ASSERT_TRUE(WakeUntil([&] { return fs::exists(bin) && SavedText() == "OUT_A=6.5;OUT_B=0.0;=0.0"; }))
      << child_->Output();
  Write(1, 7.5f);
  ASSERT_TRUE(WakeUntil([&] { return SavedText() == "OUT_A=7.5;OUT_B=0.0;=0.0"; })) << child_->Output();
  StopScanner();
  EXPECT_EQ(CountLines(events_, "information event 102"), 1) << ReadFile(events_);
  EXPECT_EQ(CountLines(events_, "Output values of device DEV1, kind ao, saved again to " + bin), 1)
      << ReadFile(events_);
}

}  // namespace
