// Debug log: switching by registry values, the three sinks, line assembly,
// counter tags, and the debug file's safe opening.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/debugout.h"
#include "platform/settings.h"
#include "runtime/debug.h"
#include "runtime/reg.h"
#include "testenv.h"

namespace {

// Receives the debugger output of the process: a datagram socket bound at
// $KANDOR_RUN_DIR/debug.
class DebuggerListener {
 public:
  // Must be built before the text under test is printed, or there is no socket to receive it. The
  // bind result is kept for the test to check through bound(), since a constructor can't use
  // ASSERT.
  DebuggerListener() {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = platform::DebuggerSocketPath();
    // The address is zeroed and at most one byte less than the field is copied, so the path always
    // ends in a zero.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~DebuggerListener() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The next line, or "" after the time-out.
  std::string Next(int timeoutMs = 2000) {
    pollfd p{fd_, POLLIN, 0};
    // A time-out and a poll error both give an empty string, so a test can also use this to check
    // that nothing was sent.
    if (::poll(&p, 1, timeoutMs) <= 0) return "";
    // A datagram that doesn't fit is cut by recv. The longest line tested is 4999 bytes, well
    // within this buffer.
    std::vector<char> buf(65536);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// The debug object, the counter store and the registry state belong to the whole process, so each
// test starts from a reset registry and clears all three when it ends.
class DebugTest : public ::testing::Test {
 protected:
  void SetUp() override { Reg_ResetProcessState(); }
  void TearDown() override {
    Debug_Close();
    // A test's store may refer to its local variables, which are gone by now, so it must not stay
    // installed for the next test.
    Debug_SetCounterStore(nullptr);
    Reg_ResetProcessState();
  }
  // Writes "DEV_<suffix>" under the product's key.
  void Set(const std::string& suffix, const std::string& text) {
    // The suffix brings its own underscore: "_Debug" becomes "DEV_Debug". A failed ASSERT in here
    // leaves only this helper, not the test that called it.
    HKEY key = nullptr;
    ASSERT_EQ(Reg_CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\Kandor", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
              0);
    // The size counts the terminating zero, so "ON" is stored as 3 bytes.
    ASSERT_EQ(Reg_SetValue(key, ("DEV" + suffix).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>(text.size() + 1)),
              0);
    Reg_CloseKey(key);
  }
  void Unset(const std::string& suffix) {
    Reg_DeleteServerValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\Kandor", ("DEV" + suffix).c_str());
  }
  // A file that doesn't exist reads as an empty string, the same as an empty file.
  std::string FileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  testenv::Isolated env_;
};

// The cases fit a test of the first two characters in any case: "On and more" switches the log on,
// while "O" and "OFF" don't. A missing value counts as off.
TEST_F(DebugTest, OnValue) {
  const struct {
    const char* value;  // nullptr: missing
    int on;
  } cases[] = {{"ON", 1}, {"on", 1}, {"On and more", 1}, {"OFF", 0}, {"", 0}, {nullptr, 0}, {"O", 0}};
  for (const auto& c : cases) {
    if (c.value) Set("_Debug", c.value);
    else Unset("_Debug");
    // Each round opens again without closing, so opening over an existing object must pick up the
    // new value.
    Debug_Open("DEV");
    ASSERT_NE(Debug_Object(), nullptr);
    EXPECT_EQ(Debug_Object()->Enabled(), c.on) << (c.value ? c.value : "(missing)");
    EXPECT_EQ(Debug_Object()->IsOn(), c.on);
    EXPECT_STREQ(Debug_Object()->Name(), "DEV");
  }
}

// Unlike the on/off value, the type is matched by case: "con" adds no console. The debugger sink
// is there in every case, and CON and FILE add to it.
TEST_F(DebugTest, SinksFromDebugType) {
  const struct {
    const char* type;
    uint8_t sinks;
  } cases[] = {{"", CDebug::SINK_DEBUGGER},
               {"con", CDebug::SINK_DEBUGGER},
               {"CON", CDebug::SINK_DEBUGGER | CDebug::SINK_CONSOLE},
               {"FILE", CDebug::SINK_DEBUGGER | CDebug::SINK_FILE},
               {"CON+FILE", CDebug::SINK_DEBUGGER | CDebug::SINK_CONSOLE | CDebug::SINK_FILE}};
  Set("_Debug", "ON");
  Set("_DebugFile", env_.dir() + "/debug.log");
  for (const auto& c : cases) {
    Set("_DebugType", c.type);
    Debug_Open("DEV");
    EXPECT_EQ(Debug_Object()->Sinks(), c.sinks) << c.type;
  }
}

TEST_F(DebugTest, DebuggerLinesAndFileWrites) {
  DebuggerListener dbg;
  ASSERT_TRUE(dbg.bound());
  std::string file = env_.dir() + "/dev.log";
  Set("_Debug", "ON");
  Set("_DebugType", "FILE");
  Set("_DebugFile", file);
  Debug_Open("DEV");
  // This text has no line feed, so the debugger gets nothing until the next call completes the
  // line.
  EXPECT_EQ(Debug_Print("MEAS:VOLT? (@%d)", 101), 0);
  Debug_PrintText("\r\n");
  EXPECT_EQ(dbg.Next(), "DEV : MEAS:VOLT? (@101)\r\n");
  Debug_PrintText("100%");  // outside text is never a format
  Debug_Print("%s\n", " done");
  EXPECT_EQ(dbg.Next(), "DEV : 100% done\n");
  // A dump takes a length and writes each byte as two hex digits and a space. It joins the current
  // line like other text and doesn't end it.
  Debug_Dump("\x01\xAB", 2);
  Debug_PrintText("\n");
  EXPECT_EQ(dbg.Next(), "DEV : 0x01 0xab \n");
  // An over-long text keeps its end; the line is 4999 characters in all.
  std::string big(6000, 'x');
  // The marker at the start shows which end of the text is dropped, which a run of equal letters
  // would hide.
  big.replace(0, 3, "abc");
  big.back() = '\n';
  Debug_PrintText(big.c_str());
  std::string line = dbg.Next();
  EXPECT_EQ(line.size(), 4999u);
  EXPECT_EQ(line.substr(0, 6), "DEV : ");
  // The prefix takes 6 of the 4999 characters and leaves 4993 for the text. The first 1007 of its
  // 6000 characters are dropped, "abc" among them.
  EXPECT_EQ(line.substr(6), big.substr(big.size() - 4993));
  Debug_Close();
  // The file gets the texts without the prefix, and the long one in full: the limit holds only for
  // debugger lines.
  EXPECT_EQ(FileText(file), "MEAS:VOLT? (@101)\r\n100% done\n0x01 0xab \n" + big);
}

TEST_F(DebugTest, SwitchedAtRunTimeWithoutReopening) {
  DebuggerListener dbg;
  Set("_Debug", "OFF");
  Debug_Open("DEV");
  Debug_PrintText("silent\n");
  // Waiting for something that must not come costs the whole time-out, so it is kept short.
  EXPECT_EQ(dbg.Next(100), "");
  Set("_Debug", "ON");
  // No Debug_Open comes between, so printing itself must notice the changed value. The line
  // received is exactly this one, which shows that the silent text was dropped and not held back.
  Debug_PrintText("heard\n");
  EXPECT_EQ(dbg.Next(), "DEV : heard\n");
  Set("_Debug", "OFF");
  Debug_PrintText("silent again\n");
  EXPECT_EQ(dbg.Next(100), "");
  EXPECT_EQ(Debug_Object()->Sinks(), 0);
}

// Callers needn't check whether a log is open: without an object the calls return 0 or simply come
// back.
TEST_F(DebugTest, NoObjectDoesNothing) {
  Debug_Close();
  EXPECT_EQ(Debug_Object(), nullptr);
  EXPECT_EQ(Debug_Print("x %d\n", 1), 0);
  EXPECT_EQ(Debug_PrintText("x\n"), 0);
  Debug_Dump("ab", 2);
  Debug_AddRxCount(1);
}

// A tag is one or two letters, returned in upper case, then a channel from 1 to 10000 and nothing
// after it. So "a1" gives "A" and 1, while "AB0", "AB10001" and "AB1x" are refused.
TEST(DebugCounterTag, Parse) {
  const struct {
    const char* tag;
    int ok;
    const char* code;
    int channel;
  } cases[] = {
      {"AB12", 1, "AB", 12}, {"a1", 1, "A", 1},         {"xy10000", 1, "XY", 10000}, {"ABC1", 0, "", 0},
      {"AB123456", 0, "", 0}, {"AB0", 0, "", 0},        {"AB10001", 0, "", 0},       {"1AB", 0, "", 0},
      {"AB", 0, "", 0},       {"AB1x", 0, "", 0},       {"", 0, "", 0},
  };
  for (const auto& c : cases) {
    // The outputs start with values no case expects, so a refused tag passes only if the parser
    // clears them to "" and 0.
    char code[5] = "ZZZ";
    int16_t channel = 99;
    EXPECT_EQ(CDebug::ParseCounterTag(c.tag, code, &channel), c.ok) << c.tag;
    EXPECT_STREQ(code, c.code) << c.tag;
    EXPECT_EQ(channel, c.channel) << c.tag;
  }
}

TEST_F(DebugTest, CountersAndSwitchingOffClearsEveryPair) {
  const char* rx[] = {"_DebugRxCount", "_DebugRxTimeoutCount", "_DebugRxCommErrorCount", "_DebugRxCRCErrorCount",
                      "_DebugRxGoodPacketCount"};
  const char* tx[] = {"_DebugTxCount", "_DebugTxTimeoutCount", "_DebugTxCommErrorCount", "_DebugTxCRCErrorCount",
                      "_DebugTxGoodPacketCount"};
  // Receive counters get AI1 to AI5 and transmit counters AO11 to AO15, in the order of the names
  // above. The good-packet counter for transmit, the last one, is therefore AO15.
  for (int i = 0; i < 5; ++i) {
    Set(rx[i], "ai" + std::to_string(i + 1));
    Set(tx[i], "AO" + std::to_string(i + 11));
  }
  Set("_Debug", "ON");
  std::map<std::pair<std::string, int>, float> store;
  store[{"AI", 1}] = 4294967296.0f;  // 2^32: counts on modulo 2^32
  store[{"AO", 15}] = 2.9f;          // truncated before the add
  // The store looks a pair up with find, because operator[] would create the missing entry. For an
  // unknown pair it returns -1 without calling update.
  Debug_SetCounterStore([&](const char* code, int channel, const std::function<float(float)>& update) {
    auto it = store.find({code, channel});
    if (it == store.end()) return -1;
    it->second = update(it->second);
    return 0;
  });
  Debug_Open("DEV");
  CDebug* d = Debug_Object();
  for (int i = 0; i < 5; ++i) {
    EXPECT_STREQ(d->RxCode(i), "AI");
    EXPECT_EQ(d->RxChannel(i), i + 1);
    EXPECT_STREQ(d->TxCode(i), "AO");
    EXPECT_EQ(d->TxChannel(i), i + 11);
  }
  Debug_AddRxCount(10);
  Debug_AddTxGoodPacketCount(3);
  Debug_AddRxTimeoutCount(1);  // AI2 cannot be read: nothing written
  // 2^32 wraps to 0 before the 10 is added, and 2.9 becomes 2 before the 3, giving 10 and 5. The
  // extra parentheses keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_FLOAT_EQ((store[{"AI", 1}]), 10.0f);
  EXPECT_FLOAT_EQ((store[{"AO", 15}]), 5.0f);
  EXPECT_EQ((store.count({"AI", 2})), 0u);
  Set("_Debug", "OFF");
  // Changing the registry value alone clears nothing. This print reads it, finds the log off and
  // empties the five pairs on both sides.
  Debug_PrintText("poll\n");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(d->RxChannel(i), 0) << i;
    EXPECT_EQ(d->TxChannel(i), 0) << i;
    EXPECT_STREQ(d->RxCode(i), "");
  }
}

TEST_F(DebugTest, DebugFileNeitherFollowsLinksNorTruncates) {
  std::string target = env_.dir() + "/precious";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the log touches it.
  std::ofstream(target) << "keep me\n";
  std::string link = env_.dir() + "/link.log";
  std::filesystem::create_symlink(target, link);
  Set("_Debug", "ON");
  Set("_DebugType", "FILE");
  Set("_DebugFile", link);
  Debug_Open("DEV");
  Debug_PrintText("through the link?\n");
  Debug_Close();
  EXPECT_EQ(FileText(target), "keep me\n");
  // An existing regular file is appended to.
  Set("_DebugFile", target);
  Debug_Open("DEV");
  Debug_PrintText("added\n");
  Debug_Close();
  EXPECT_EQ(FileText(target), "keep me\nadded\n");
  // A directory is refused without harm.
  Set("_DebugFile", env_.dir());
  Debug_Open("DEV");
  Debug_PrintText("nowhere\n");
  // The sink bit follows the configured type and not the outcome of the open, so it stays set
  // although a directory can't be written as a file.
  EXPECT_EQ(Debug_Object()->Sinks() & CDebug::SINK_FILE, CDebug::SINK_FILE);
}

// A link in a directory component is refused like one at the end, and an
// existing file of another user is left alone (checked when the test may
// give a file away, that is as root).
TEST_F(DebugTest, DebugFileRefusesLinkedDirectoriesAndOthersFiles) {
  std::string real = env_.dir() + "/real";
  std::filesystem::create_directory(real);
  std::filesystem::create_directory_symlink(real, env_.dir() + "/linked");
  Set("_Debug", "ON");
  Set("_DebugType", "FILE");
  Set("_DebugFile", env_.dir() + "/linked/debug.log");
  Debug_Open("DEV");
  Debug_PrintText("through the directory link?\n");
  Debug_Close();
  EXPECT_FALSE(std::filesystem::exists(real + "/debug.log"));
  // The same file through the real directory, also with "." and a double
  // slash on the way, is made.
  Set("_DebugFile", env_.dir() + "/./real//debug.log");
  Debug_Open("DEV");
  Debug_PrintText("made\n");
  Debug_Close();
  EXPECT_EQ(FileText(real + "/debug.log"), "made\n");

  // A file of another user: made by root only, so a run as a user stops
  // here; CI runs as root and checks both a root process and an
  // unprivileged one.
  std::string theirs = env_.dir() + "/theirs.log";
  std::ofstream(theirs) << "not yours\n";
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a file of another user";
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  Set("_DebugFile", theirs);
  Debug_Open("DEV");
  Debug_PrintText("appended?\n");
  Debug_Close();
  EXPECT_EQ(FileText(theirs), "not yours\n");
  EXPECT_EQ(platform::DebugFile::Open(theirs), nullptr);
  // An unprivileged process (uid 65534) and root's file that everybody may
  // write: only its owner keeps it out.
  std::string roots = env_.dir() + "/roots.log";
  std::ofstream(roots) << "root's\n";
  ASSERT_EQ(::chmod(roots.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(env_.dir().c_str(), 0755), 0);
  int rc = testenv::InChild([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
    return platform::DebugFile::Open(roots) == nullptr ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(FileText(roots), "root's\n");
}

}  // namespace
