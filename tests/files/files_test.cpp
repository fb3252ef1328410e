// Whole-file replacement: contents and modes, refusals, a file-size limit,
// and writers killed in the middle of a write (tamux_replace_peer, knd-reg),
// each with unnamed temporaries and with named ones.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_replace.h"
#include "platform/process.h"
#include "testenv.h"
#include "tools/server_standin/standin.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::span<const uint8_t> Bytes(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The entries of a directory, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The temporaries among the entries of a directory tree.
std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (platform::IsReplacementTemporary(e.path().filename())) found.push_back(e.path());
  return found;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFFFFFu;
}

// Each test runs with unnamed temporaries (the file system's O_TMPFILE) and
// with named ones.
class Replacement : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    dir_ = env_.dir() + "/d";
    fs::create_directories(dir_);
    ::chmod(env_.dir().c_str(), 0755);  // for the unprivileged children
    ::setenv("KANDOR_FILE_TEMPORARIES", GetParam(), 1);
  }
  void TearDown() override { ::unsetenv("KANDOR_FILE_TEMPORARIES"); }

  // Starts the peer with its arguments, held at `point` inside its write.
  std::unique_ptr<standin::Child> Hold(const std::string& point, const std::vector<std::string>& argv) {
    ::setenv("KANDOR_TEST_HOLD", point.c_str(), 1);
    auto child = standin::Child::Spawn(argv[0], argv);
    ::unsetenv("KANDOR_TEST_HOLD");
    if (child && !child->WaitForOutput("held at " + point, 20000)) child.reset();
    return child;
  }
  // Runs the peer to its end; its exit status.
  int Run(const std::vector<std::string>& argv) {
    auto child = standin::Child::Spawn(argv[0], argv);
    int status = -1;
    if (!child || !child->Wait(20000, &status)) return -1;
    return status;
  }
  static void Kill(std::unique_ptr<standin::Child>& child) {
    child->Kill(SIGKILL);
    int status = 0;
    child->Wait(20000, &status);
  }

  testenv::Isolated env_;
  std::string dir_;
};

INSTANTIATE_TEST_SUITE_P(Temporaries, Replacement, ::testing::Values("unnamed", "named"));

const std::string kPeer = testenv::BinPath("tamux_replace_peer");

// A new file gets the mode asked for whatever the umask; an existing one keeps
// its own (and, for root, its owner); a patch keeps the rest of the old
// content; nothing but the file is left in the directory.
TEST_P(Replacement, NewAndExistingFilesKeepTheirModeAndNothingElseStays) {
  const std::string f = dir_ + "/f";
  const mode_t umask = ::umask(077);
  ASSERT_TRUE(platform::WriteWholeFile(f, Bytes("abc"), 0640));
  ::umask(umask);
  EXPECT_EQ(ModeOf(f), 0640u);
  EXPECT_EQ(ReadAll(f), "abc");
  ::chmod(f.c_str(), 0604);
  const bool root = ::geteuid() == 0;
  if (root) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); }
  ASSERT_TRUE(platform::WriteWholeFile(f, Bytes("defg"), 0640));
  EXPECT_EQ(ModeOf(f), 0604u);
  EXPECT_EQ(ReadAll(f), "defg");
  const std::string xy = "xy";
  const platform::FilePatch patch[] = {{6, Bytes(xy)}};
  ASSERT_TRUE(platform::PatchFile(f, patch));
  EXPECT_EQ(ReadAll(f), std::string("defg\0\0xy", 8));
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  if (root) { EXPECT_EQ(st.st_uid, 65534u); }
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"f"});
}

// What the writer may not replace is refused with 5: the old file (or what
// the link names) stays as it was, and no temporary is left. The last two
// run as an unprivileged user: a file it may not write in a directory that
// everybody may write, and a directory it may not write.
TEST_P(Replacement, RefusalsLeaveTheOldFileAndNoTemporary) {
  struct Case {
    const char* name;
    std::function<std::string()> setup;  // the path written
    bool unprivileged;
  } cases[] = {
      {"a link at the name",
       [&] {
         WriteAll(dir_ + "/victim", "keep");
         fs::create_symlink(dir_ + "/victim", dir_ + "/f");
         return dir_ + "/f";
       },
       false},
      {"a directory at the name",
       [&] {
         fs::create_directories(dir_ + "/f");
         return dir_ + "/f";
       },
       false},
      {"a file the writer may not write",
       [&] {
         WriteAll(dir_ + "/f", "keep");
         ::chmod((dir_ + "/f").c_str(), 0444);
         ::chmod(dir_.c_str(), 0777);
         return dir_ + "/f";
       },
       true},
      {"a directory the writer may not write",
       [&] {
         WriteAll(dir_ + "/victim", "keep");
         ::chmod(dir_.c_str(), 0555);
         return dir_ + "/new";
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string path = c.setup();
    const std::vector<std::string> before = Names(dir_);
    auto write = [&] {
      bool ok = platform::WriteWholeFile(path, Bytes("new"));
      return ok ? 1 : platform::GetLastError() == platform::ERR_ACCESS_DENIED && errno == 5 ? 0 : 2;
    };
    EXPECT_EQ(c.unprivileged ? testenv::AsUnprivileged(write) : write(), 0);
    EXPECT_EQ(Names(dir_), before);
    if (fs::exists(dir_ + "/victim")) { EXPECT_EQ(ReadAll(dir_ + "/victim"), "keep"); }
    if (fs::is_regular_file(path)) { EXPECT_EQ(ReadAll(path), "keep"); }
    ::chmod(dir_.c_str(), 0755);
  }
}

// Beyond the process's file-size limit a write is an error return (223, file
// too large) once SIGXFSZ is ignored as every program of the suite does; the
// old file stays whole and the temporary goes.
TEST_P(Replacement, AFileSizeLimitIsAnErrorReturn) {
  const std::string f = dir_ + "/f";
  WriteAll(f, "old");
  EXPECT_EQ(testenv::InChild([&] {
              platform::IgnoreWriteSignals();
              const struct rlimit none = {0, 0};
              if (::setrlimit(RLIMIT_FSIZE, &none) != 0) return 90;
              const std::string text = "a new content";
              const platform::FilePatch patch[] = {{0, Bytes(text)}};
              if (platform::WriteWholeFile(f, Bytes(text))) return 1;
              if (platform::GetLastError() != platform::ERR_FILE_TOO_LARGE || errno != 223) return 2;
              if (platform::PatchFile(f, patch)) return 3;
              return platform::GetLastError() == platform::ERR_FILE_TOO_LARGE ? 0 : 4;
            }),
            0);
  EXPECT_EQ(ReadAll(f), "old");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"f"});
  EXPECT_STREQ(platform::ErrorText(platform::ERR_FILE_TOO_LARGE), "file too large");
}

// A writer killed inside its write leaves the old file whole. What it leaves
// behind (nothing at all while an unnamed temporary has no name yet) stays
// while the writer lives, whoever else writes or cleans the directory, and
// goes with the next write after its death.
TEST_P(Replacement, KilledWritersLeaveNothingForGood) {
  const std::string f = dir_ + "/f";
  WriteAll(f, "old");
  for (const char* point : {"replace-written", "replace-linked"}) {
    SCOPED_TRACE(point);
    auto held = Hold(point, {kPeer, "file", f, "held"});
    ASSERT_TRUE(held);
    const bool visible = std::string(GetParam()) == "named" || std::string(point) == "replace-linked";
    EXPECT_EQ(Temporaries(dir_).size(), visible ? 1u : 0u);
    platform::RemoveStaleTemporaries(dir_);
    ASSERT_EQ(Run({kPeer, "file", f, "second"}), 0);  // a write of its own beside the live one
    EXPECT_EQ(Temporaries(dir_).size(), visible ? 1u : 0u) << "a live writer's temporary is left alone";
    EXPECT_EQ(ReadAll(f), "second");
    Kill(held);
    EXPECT_EQ(ReadAll(f), "second");
    ASSERT_EQ(Run({kPeer, "file", f, "third"}), 0);
    EXPECT_EQ(ReadAll(f), "third");
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"f"});
  }
}

// The same for the configuration writer's channel file and a registry value
// (knd-reg): after the kill the file is the old one, whole; the next write of
// the same kind leaves nothing but the files it writes.
TEST_P(Replacement, KilledChannelAndRegistryWritersLeaveNothingForGood) {
  const std::string dev = dir_ + "/DEV1";
  fs::create_directories(dev);
  ASSERT_EQ(Run({kPeer, "channels", dev, "3"}), 0);
  const std::string before = ReadAll(dev + "/ai");
  auto held = Hold("replace-linked", {kPeer, "channels", dev, "200"});
  ASSERT_TRUE(held);
  Kill(held);
  EXPECT_EQ(Temporaries(dev).size(), 1u);
  EXPECT_EQ(ReadAll(dev + "/ai"), before);
  ASSERT_EQ(Run({kPeer, "channels", dev, "200"}), 0);
  EXPECT_EQ(fs::file_size(dev + "/ai"), 8u + 200u * 216u);
  EXPECT_EQ(Names(dev), std::vector<std::string>{"ai"});

  const std::string kndReg = testenv::BinPath("knd-reg");
  ASSERT_EQ(Run({kndReg, "add", "HKLM\\SOFTWARE\\Held", "/v", "V", "/d", "one"}), 0);
  held = Hold("replace-linked", {kndReg, "add", "HKLM\\SOFTWARE\\Held", "/v", "V", "/d", "two"});
  ASSERT_TRUE(held);
  Kill(held);
  const std::string registry = env_.dir() + "/registry";
  EXPECT_EQ(Temporaries(registry).size(), 1u);
  ASSERT_EQ(Run({kndReg, "add", "HKLM\\SOFTWARE\\Held", "/v", "W", "/d", "three"}), 0);
  EXPECT_TRUE(Temporaries(registry).empty());
  auto query = standin::Child::Spawn(kndReg, {kndReg, "query", "HKLM\\SOFTWARE\\Held", "/v", "V"});
  ASSERT_TRUE(query);
  int status = -1;
  ASSERT_TRUE(query->Wait(20000, &status));
  EXPECT_NE(query->Output().find("one"), std::string::npos) << query->Output();
}

// Only names of the temporaries' own form whose writer has ended are taken
// away; names that merely look alike, and temporaries of living processes,
// stay.
TEST(StaleTemporaries, OnlyThoseOfEndedWritersAreRemoved) {
  testenv::Isolated env;
  const std::string dir = env.dir() + "/d";
  fs::create_directories(dir);
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  int status = 0;
  ::waitpid(ended, &status, 0);
  const std::string dead = std::to_string(ended), alive = std::to_string(::getpid());
  const std::vector<std::string> stay = {
      "f",  ".f",  ".f~tmp." + alive + ".1", "f~tmp." + dead + ".1", ".f~tmp." + dead + ".", ".f~tmp.x" + dead + ".1",
      ".f~tmp." + dead + ".1x", ".~tmp." + dead + ".1" + "/"};
  for (const std::string& name : stay) {
    if (name.back() == '/') fs::create_directories(dir + "/" + name);  // a directory of that form
    else WriteAll(dir + "/" + name, "x");
  }
  WriteAll(dir + "/.f~tmp." + dead + ".7", "stale");
  WriteAll(dir + "/.ai.xml~tmp." + dead + ".0", "stale");
  platform::RemoveStaleTemporaries(dir);
  std::vector<std::string> want;
  for (std::string name : stay) {
    if (name.back() == '/') name.pop_back();
    want.push_back(name);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(dir), want);
}

}  // namespace
