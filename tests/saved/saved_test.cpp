// Saved-value files: write and read back by position and by tag, in-place
// rules, failures that must leave the caller's values and the files alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "runtime/chanrec.h"
#include "runtime/save.h"
#include "scan_savereport.h"
#include "testenv.h"

namespace {

namespace fs = std::filesystem;

using testenv::RunShell;

// The record starts zeroed, and Enable is the only flag that can be set, so channels of one test
// differ only in type, tag and that flag.
ChannelRecord Channel(const char* tag, bool enabled, uint8_t type = TYPE_AI) {
  ChannelRecord rec{};
  rec.Type = type;
  rec.flags = enabled ? AnalogFlags::Enable : 0;
  Chan_SetTag(&rec, tag);
  return rec;
}

// Copies the bits of the float and does not convert its value: 1.5f becomes 0x3FC00000, not 1.
// Tests can therefore compare saved values exactly, as integers.
int32_t Word(float f) {
  int32_t w;
  std::memcpy(&w, &f, 4);
  return w;
}

// Points KND_SAVED_VALUES at a fresh directory inside the isolated environment for each test, so a
// test starts without saved files and can check that a refused call left the directory empty.
class SavedValues : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = env_.dir() + "/saved";
    fs::create_directories(dir_);
    ::setenv("KND_SAVED_VALUES", dir_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("KND_SAVED_VALUES"); }
  // The kind text must fit the kind number given to the Save_ calls: "ai" goes with 0 and "do"
  // with 3.
  std::string Bin(const char* kind = "ai") const { return dir_ + "/TAMUX_3_" + kind + ".bin"; }
  std::string Tag(const char* kind = "ai") const { return dir_ + "/TAMUX_3_" + kind + ".tag"; }

  testenv::Isolated env_;
  std::string dir_;
};

// A file that cannot be opened gives an empty vector, not an error, so callers compare the size or
// the whole content.
std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The middle channel is disabled to show what such a channel leaves in the files: an empty tag,
// but still its value.
TEST_F(SavedValues, PositionRoundTripAndFileLayoutAsPythonReadsIt) {
  std::vector<ChannelRecord> recs = {Channel("FLOW_INLET_01", true), Channel("T2", false), Channel("P3", true)};
  int32_t values[3] = {Word(1.5f), Word(-2.25f), Word(1e30f)};
  // Files of an earlier save full of other bytes: the tags are padded with NULs.
  { std::ofstream(Bin(), std::ios::binary) << std::string(48, '\xff'); }
  { std::ofstream(Tag(), std::ios::binary) << std::string(45, '\xff'); }
  // Three channels give 3 * 16 = 48 bytes of ".bin" (12 of tag, 4 of value each) and 3 * 15 = 45
  // bytes of ".tag". The old files have just these sizes, so any 0xff found below is a byte that
  // the save failed to overwrite.
  ASSERT_GE(Save_WriteValues("TAMUX_3", 0, values, recs.data(), 3), 0);
  std::vector<uint8_t> bin = ReadBytes(Bin()), tag = ReadBytes(Tag());
  ASSERT_EQ(bin.size(), 48u);
  ASSERT_EQ(tag.size(), 45u);
  // Record 1 starts at byte 16, and its tag ends before byte 28, where the value begins. Only the
  // tag is expected to be zero; the value -2.25 is still there, as the python output shows.
  EXPECT_EQ(std::string(bin.begin() + 16, bin.begin() + 28), std::string(12, '\0'));  // disabled
  EXPECT_EQ(std::string(bin.begin() + 32, bin.begin() + 44), std::string("P3") + std::string(10, '\0'));
  EXPECT_EQ(std::string(tag.begin() + 15, tag.begin() + 30), std::string(15, '\0'));
  EXPECT_EQ(std::string(tag.begin() + 30, tag.end()), std::string("P3") + std::string(13, '\0'));
  std::string out = RunShell(
      "/usr/bin/python3 -c \"import struct,sys\n"
      "b=open(sys.argv[1],'rb').read(); t=open(sys.argv[2],'rb').read()\n"
      "print(len(b), len(t))\n"
      "for i in range(3):\n"
      "  tag,v=struct.unpack_from('<12sf',b,16*i); print(tag.split(b'\\\\0')[0].decode(), v, "
      "t[15*i:15*i+15].split(b'\\\\0')[0].decode())\" " +
      Bin() + " " + Tag());
  // FLOW_INLET_01 has 13 characters, so ".bin" loses the last one and ".tag" keeps it. The
  // disabled channel prints two empty tags, which leaves the bare spaces around -2.25. 1e30f
  // prints with many digits because python widens the float to a double.
  EXPECT_EQ(out, "48 45\nFLOW_INLET_0 1.5 FLOW_INLET_01\n -2.25 \nP3 1.0000000150474662e+30 P3\n");

  // The 7s would show an element that the read skipped. By position, the value of the disabled
  // channel comes back too.
  int32_t back[3] = {7, 7, 7};
  ASSERT_GE(Save_ReadValues("TAMUX_3", 0, 0, back, recs.data(), 3), 0);
  EXPECT_EQ(std::vector<int32_t>(back, back + 3), std::vector<int32_t>(values, values + 3));
}

TEST_F(SavedValues, DigitalKindKeepsOnlyTheStateBit) {
  std::vector<ChannelRecord> recs = {Channel("V1", true, TYPE_DO), Channel("V2", true, TYPE_DO)};
  int32_t words[2] = {0x0000C081, 0x00000C80};  // status words: state bit 1, then 0
  ASSERT_GE(Save_WriteValues("TAMUX_3", 3, words, recs.data(), 2), 0);
  // -1 has every bit set, so an element that is left alone or only partly written matches neither
  // 1 nor 0.
  int32_t back[2] = {-1, -1};
  ASSERT_GE(Save_ReadValues("TAMUX_3", 3, 0, back, recs.data(), 2), 0);
  EXPECT_EQ(back[0], 1);
  EXPECT_EQ(back[1], 0);
  // The same reduction must hold for a read by tag: 0xC081 gives 1 and 0x0C80 gives 0.
  ASSERT_GE(Save_ReadValues("TAMUX_3", 3, 1, back, recs.data(), 2), 0);
  EXPECT_EQ(back[0], 1);
  EXPECT_EQ(back[1], 0);
  // The words are stored as they were given.
  std::string out = RunShell(
      "/usr/bin/python3 -c \"import struct,sys\n"
      "b=open(sys.argv[1],'rb').read()\n"
      "for i in range(len(b)//16):\n"
      "  tag,w=struct.unpack_from('<12sI',b,16*i); print(tag.split(b'\\\\0')[0].decode(), hex(w))\" " +
      Bin("do"));
  // The upper bits are still in the file, so the cut to bit 0 belongs to the read and not to the
  // save.
  EXPECT_EQ(out, "V1 0xc081\nV2 0xc80\n");
}

// A ".tag" file left from another save (its tags are not those of the ".bin"
// records) is not trusted: the 12 characters of the ".bin" file are matched.
TEST_F(SavedValues, TagFileOfAnotherSaveIsNotTrusted) {
  // These two tags share their first 12 characters and differ only in the 13th, which only a
  // ".tag" file can hold.
  std::vector<ChannelRecord> old = {Channel("ABCDEFGHIJKL1", true), Channel("ABCDEFGHIJKL2", true)};
  int32_t words[2] = {Word(1.0f), Word(2.0f)};
  ASSERT_GE(Save_WriteValues("TAMUX_3", 0, words, old.data(), 2), 0);
  // The copy has to be taken before the next save, which writes its own tags over this file.
  fs::copy_file(Tag(), dir_ + "/old.tag");
  std::vector<ChannelRecord> recs = {Channel("OTHER1", true), Channel("OTHER2", true)};
  ASSERT_GE(Save_WriteValues("TAMUX_3", 0, words, recs.data(), 2), 0);
  fs::copy_file(dir_ + "/old.tag", Tag(), fs::copy_options::overwrite_existing);
  // The channels swap places, so a read that fell back to positions would return 1.0 and 2.0 in
  // the wrong order. Believing the stale ".tag" file would find neither name.
  std::vector<ChannelRecord> now = {Channel("OTHER2", true), Channel("OTHER1", true)};
  int32_t back[2] = {0, 0};
  ASSERT_GE(Save_ReadValues("TAMUX_3", 0, 1, back, now.data(), 2), 0);
  EXPECT_EQ(back[0], Word(2.0f));
  EXPECT_EQ(back[1], Word(1.0f));
}

// dirName is the 12-byte field of the device record: nothing after it counts.
TEST_F(SavedValues, DirNameIsReadWithinItsTwelveBytes) {
  // The first 12 bytes, TAMUX_3_ABCD, have no terminator among them. Code that read on to the NUL
  // would take "xyz" into the file name, which the last check below rules out.
  const char field[16] = {'T', 'A', 'M', 'U', 'X', '_', '3', '_', 'A', 'B', 'C', 'D', 'x', 'y', 'z', '\0'};
  std::vector<ChannelRecord> recs = {Channel("A", true)};
  int32_t v[1] = {Word(3.0f)};
  ASSERT_GE(Save_WriteValues(field, 0, v, recs.data(), 1), 0);
  EXPECT_TRUE(fs::exists(dir_ + "/TAMUX_3_ABCD_ai.bin"));
  EXPECT_TRUE(fs::exists(dir_ + "/TAMUX_3_ABCD_ai.tag"));
  EXPECT_FALSE(fs::exists(dir_ + "/TAMUX_3_ABCDxyz_ai.bin"));
}

// Reads saved under one set of channels back into another, by tag.
struct TagCase {
  const char* name;
  std::vector<const char*> savedTags;  // nullptr: disabled when saved
  std::vector<const char*> nowTags;    // nullptr: disabled now
  bool removeTagFile;
  // The saved channel at index i holds i + 1, so 2 means "got the second saved record" and 0 means
  // "no record matched".
  std::vector<float> want;             // values after a by-tag read
};

TEST_F(SavedValues, ReadingByTag) {
  // Saved A=1, X=2, X=3 and read as X, A, X: the last X finds an X at its own position and takes
  // 3, the first X takes 2. Saved B=1, X=2, C=3 and read as X, Y, X: the first X takes 2 and the
  // other gets 0, so one record serves only one channel. Without the ".tag" file both 13-character
  // tags look alike, and own position decides: 1, 2.
  const std::vector<TagCase> cases = {
      {"channel inserted at the front", {"A", "B", "C", "D"}, {"NEW", "A", "B", "C"}, false, {0, 1, 2, 3}},
      {"same tag twice: own position first", {"A", "X", "X"}, {"X", "A", "X"}, false, {2, 1, 3}},
      {"same tag twice: else the first", {"B", "X", "C"}, {"X", "Y", "X"}, false, {2, 0, 0}},
      {"disabled when saved is skipped", {"A", nullptr}, {"A", "B"}, false, {1, 0}},
      {"disabled now gets nothing", {"A", "B"}, {nullptr, "B"}, false, {0, 2}},
      {"case does not matter", {"abc"}, {"ABC"}, false, {1}},
      {"13th character tells apart with .tag", {"ABCDEFGHIJKL1", "ABCDEFGHIJKL2"},
       {"ABCDEFGHIJKL2", "ABCDEFGHIJKL1"}, false, {2, 1}},
      {"13th character ignored without .tag", {"ABCDEFGHIJKL1", "ABCDEFGHIJKL2"},
       {"ABCDEFGHIJKL2", "ABCDEFGHIJKL1"}, true, {1, 2}},
  };
  for (const TagCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A save of fewer channels keeps the later records of a longer file, so records of the case
    // before would stay and could be matched here.
    fs::remove(Bin());
    fs::remove(Tag());
    std::vector<ChannelRecord> before, now;
    std::vector<int32_t> words;
    for (size_t i = 0; i < c.savedTags.size(); i++) {
      // A null entry still gets a tag, "OFF", so it is the missing Enable flag and not an empty
      // tag that marks it as disabled.
      before.push_back(Channel(c.savedTags[i] ? c.savedTags[i] : "OFF", c.savedTags[i] != nullptr));
      words.push_back(Word(static_cast<float>(i + 1)));
    }
    for (const char* t : c.nowTags) now.push_back(Channel(t ? t : "OFF", t != nullptr));
    ASSERT_GE(Save_WriteValues("TAMUX_3", 0, words.data(), before.data(), static_cast<int>(before.size())), 0);
    if (c.removeTagFile) fs::remove(Tag());
    ASSERT_EQ(now.size(), before.size());
    // 99 is in no expected list, so every element must be set by the read, with 0 for a channel
    // that is disabled or finds no record.
    std::vector<int32_t> back(now.size(), Word(99.0f));
    ASSERT_GE(Save_ReadValues("TAMUX_3", 0, 1, back.data(), now.data(), static_cast<int>(now.size())), 0);
    std::vector<float> got;
    for (int32_t w : back) {
      float f;
      std::memcpy(&f, &w, 4);
      got.push_back(f);
    }
    // Comparing floats for equality is exact here, since small whole numbers have an exact float
    // form.
    EXPECT_EQ(got, c.want);
  }
}

// The second save covers only C0 to C4. Records 5 to 7 must survive it with their old values 5, 6
// and 7, and the files stay at 8 * 16 = 128 and 8 * 15 = 120 bytes.
TEST_F(SavedValues, FewerChannelsKeepLaterRecordsAndTheFileSize) {
  std::vector<ChannelRecord> eight;
  std::vector<int32_t> words;
  for (int i = 0; i < 8; i++) {
    eight.push_back(Channel(("C" + std::to_string(i)).c_str(), true));
    words.push_back(Word(static_cast<float>(i)));
  }
  ASSERT_GE(Save_WriteValues("TAMUX_3", 0, words.data(), eight.data(), 8), 0);
  std::vector<int32_t> other(5, Word(42.0f));
  ASSERT_GE(Save_WriteValues("TAMUX_3", 0, other.data(), eight.data(), 5), 0);
  EXPECT_EQ(fs::file_size(Bin()), 128u);
  EXPECT_EQ(fs::file_size(Tag()), 120u);
  std::vector<int32_t> back(8, 0);
  ASSERT_GE(Save_ReadValues("TAMUX_3", 0, 0, back.data(), eight.data(), 8), 0);
  for (int i = 0; i < 8; i++) EXPECT_EQ(back[i], i < 5 ? Word(42.0f) : Word(static_cast<float>(i))) << i;
}

// The result -1 covers two outcomes. With no file the caller's values stay as they were; with a
// file that is too short the records it holds are delivered and the rest is set to 0.
TEST_F(SavedValues, MissingAndShortFiles) {
  std::vector<ChannelRecord> recs = {Channel("A", true), Channel("B", true), Channel("C", true)};
  int32_t values[3] = {5, 6, 7};
  EXPECT_EQ(Save_ReadValues("TAMUX_3", 0, 0, values, recs.data(), 3), -1);
  EXPECT_EQ(std::vector<int32_t>(values, values + 3), (std::vector<int32_t>{5, 6, 7})) << "untouched";

  int32_t two[2] = {Word(1.0f), Word(2.0f)};
  ASSERT_GE(Save_WriteValues("TAMUX_3", 0, two, recs.data(), 2), 0);
  for (int byTag : {0, 1}) {
    int32_t back[3] = {9, 9, 9};
    EXPECT_EQ(Save_ReadValues("TAMUX_3", 0, byTag, back, recs.data(), 3), -1) << byTag;
    EXPECT_EQ(std::vector<int32_t>(back, back + 3), (std::vector<int32_t>{Word(1.0f), Word(2.0f), 0})) << byTag;
  }
}

// A huge (sparse) file is no saved-value file of ours: writing over it is
// refused with 223 before anything is loaded, and the file stays as it was;
// reading still takes the records it holds.
TEST_F(SavedValues, AHugeFileIsRefusedNotLoaded) {
  std::vector<ChannelRecord> recs = {Channel("A", true)};
  int32_t v[1] = {Word(3.5f)};
  ASSERT_GE(Save_WriteValues("TAMUX_3", 0, v, recs.data(), 1), 0);
  // The shift is done in 64 bits because 200 << 30 does not fit an int. The file grows without its
  // blocks being written, so the test needs almost no disk space.
  ASSERT_EQ(::truncate(Bin().c_str(), int64_t{200} << 30), 0);
  int32_t other[1] = {Word(9.0f)};
  // Cleared so that the 223 checked below can only come from this call.
  errno = 0;
  EXPECT_EQ(Save_WriteValues("TAMUX_3", 0, other, recs.data(), 1), -1);
  EXPECT_EQ(errno, 223);
  EXPECT_EQ(Save_FailedFile(), Bin());
  // This equals the value in the file and differs from the new one, so the update has a changed
  // word to write and cannot succeed by having nothing to do.
  int32_t saved[1] = {Word(3.5f)};
  EXPECT_EQ(Save_UpdateValues("TAMUX_3", 0, saved, other, recs.data(), 1), -1);
  EXPECT_EQ(errno, 223);
  EXPECT_EQ(fs::file_size(Bin()), uint64_t{200} << 30);
  int32_t back[1] = {0};
  ASSERT_GE(Save_ReadValues("TAMUX_3", 0, 1, back, recs.data(), 1), 0);
  EXPECT_EQ(back[0], Word(3.5f));
}

// A bad name gives error 3 and a bad kind gives 22. The null name must be refused like the others.
TEST_F(SavedValues, BadNamesAndKindsCreateNothing) {
  std::vector<ChannelRecord> recs = {Channel("A", true)};
  int32_t v[1] = {1};
  struct {
    const char* dirName;
    int kind;
    int err;
  } cases[] = {{"", 0, 3},   {".", 0, 3},  {"..", 0, 3}, {"../x", 0, 3}, {"a/b", 0, 3},
               {"a\\b", 0, 3}, {"TAMUX_3", -1, 22}, {"TAMUX_3", 5, 22}, {nullptr, 0, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dirName ? c.dirName : "(null)");
    errno = 0;
    EXPECT_EQ(Save_WriteValues(c.dirName, c.kind, v, recs.data(), 1), -1);
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(Save_ReadValues(c.dirName, c.kind, 0, v, recs.data(), 1), -1);
  }
  EXPECT_TRUE(fs::is_empty(dir_));
  // "../x" would lead to this path, one level above the saved directory, where the check for an
  // empty directory cannot see it.
  EXPECT_FALSE(fs::exists(env_.dir() + "/x_ai.bin"));
}

// A link at either name is refused (5) and names the file it was found at;
// what the link points to is never written.
TEST_F(SavedValues, LinksAtTheFileNamesAreRefused) {
  std::string victim = env_.dir() + "/victim";
  { std::ofstream(victim) << "keep"; }
  std::vector<ChannelRecord> recs = {Channel("A", true)};
  int32_t v[1] = {1};
  fs::create_symlink(victim, Bin());
  EXPECT_EQ(Save_WriteValues("TAMUX_3", 0, v, recs.data(), 1), -1);
  EXPECT_EQ(errno, 5);
  EXPECT_EQ(Save_FailedFile(), Bin());
  EXPECT_EQ(Save_ReadValues("TAMUX_3", 0, 0, v, recs.data(), 1), -1);
  EXPECT_EQ(Save_FailedFile(), Bin());
  // This removes the link itself, not the file it points to. With the ".bin" name free again, the
  // link at the ".tag" name is the only thing left to refuse.
  fs::remove(Bin());
  fs::create_symlink(victim, Tag());
  EXPECT_EQ(Save_WriteValues("TAMUX_3", 0, v, recs.data(), 1), -1);
  EXPECT_EQ(Save_FailedFile(), Tag());
  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "keep");
}

// Saved files of another user in a directory that everybody may write: an
// unprivileged writer is refused (5) as an open for writing would refuse it;
// the files keep their content and their owner.
TEST_F(SavedValues, AnotherUsersFilesAreRefusedNotTakenOver) {
  std::vector<ChannelRecord> recs = {Channel("A", true)};
  int32_t v[1] = {Word(1.5f)};
  // For one channel a successful save returns the size of one tag record, which is why other tests
  // accept any result from 0 up.
  ASSERT_EQ(Save_WriteValues("TAMUX_3", 0, v, recs.data(), 1), static_cast<int>(sizeof(SavedTagRecord)));
  const std::vector<uint8_t> bin = ReadBytes(Bin());
  ::chmod(env_.dir().c_str(), 0755);
  ::chmod(dir_.c_str(), 0777);
  // Written by the suite's user; for a suite run by a user, read-only to it.
  if (::geteuid() != 0) {
    ::chmod(Bin().c_str(), 0444);
    ::chmod(Tag().c_str(), 0444);
  }
  // In a directory that everybody may write, a user can replace a file that he may not open for
  // writing. Such a replacement would show as a new inode and a new owner, so both are compared as
  // well as the content.
  struct stat before {};
  ASSERT_EQ(::stat(Bin().c_str(), &before), 0);
  EXPECT_EQ(testenv::AsUnprivileged([&] {
              // The answer tells the step that went wrong: 1 when the write went through, 2 when
              // the error number or the file named is not the expected one.
              int32_t w[1] = {Word(9.0f)};
              if (Save_WriteValues("TAMUX_3", 0, w, recs.data(), 1) != -1) return 1;
              return errno == 5 && Save_FailedFile() == Bin() ? 0 : 2;
            }),
            0);
  struct stat after {};
  ASSERT_EQ(::stat(Bin().c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadBytes(Bin()), bin);
  // The full listing also shows that the refused save left no extra file behind. The names are
  // sorted because a directory is read in no fixed order.
  EXPECT_EQ(std::vector<std::string>({"TAMUX_3_ai.bin", "TAMUX_3_ai.tag"}), [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }());
}

TEST_F(SavedValues, UpdateRewritesOnlyChangedWordsOfEnabledChannels) {
  std::vector<ChannelRecord> recs = {Channel("A", true), Channel("B", false), Channel("C", true, TYPE_DO)};
  int32_t saved[3] = {Word(1.0f), Word(2.0f), 0x80};
  // No file yet: written whole.
  ASSERT_EQ(Save_UpdateValues("TAMUX_3", 0, saved, saved, recs.data(), 3), 0);
  ASSERT_TRUE(fs::exists(Tag()));
  // All three words change, but only A and C are enabled, so B must keep the 2.0 of the first,
  // whole write.
  int32_t now[3] = {Word(1.5f), Word(7.0f), 0x81};
  ASSERT_EQ(Save_UpdateValues("TAMUX_3", 0, saved, now, recs.data(), 3), 0);
  int32_t back[3];
  ASSERT_GE(Save_ReadValues("TAMUX_3", 0, 0, back, recs.data(), 3), 0);
  EXPECT_EQ(back[0], Word(1.5f));
  EXPECT_EQ(back[1], Word(2.0f)) << "disabled channel not rewritten";
  // The kind is 0 here, yet 0x81 reads back as 1: the cut to the state bit follows the channel's
  // type, not the kind of the file.
  EXPECT_EQ(back[2], 1);
}

// The scanner's reports: a failing save or restore is told once per failing
// state (a new error is a new state) with the device, kind, file and cause,
// a save that works again once more; a restore that finds no file is no
// failure. Each report keeps the error number of the call.
TEST_F(SavedValues, FailuresAreToldOncePerStateAndTheRecoveryOnce) {
  const std::string events = env_.dir() + "/events.log";
  // Eight calls are reported and five lines are expected. The numbers 1 to 5 tell which step
  // failed.
  EXPECT_EQ(testenv::InChild([&] {
              ::setenv("KANDOR_EVENTLOG_FILE", events.c_str(), 1);
              std::vector<ChannelRecord> recs = {Channel("A", true)};
              int32_t v[1] = {Word(2.5f)};
              // Both helpers report before they return, so the errno checks below also prove that
              // the report leaves the error number alone.
              auto save = [&] {
                int rc = Save_WriteValues("TAMUX_3", 0, v, recs.data(), 1);
                SaveReport_Result("TAMUX_3", 0, SavedSet::InitialValues, SavedStep::Save, rc);
                return rc;
              };
              auto restore = [&] {
                int rc = Save_ReadValues("TAMUX_3", 0, 0, v, recs.data(), 1);
                SaveReport_Result("TAMUX_3", 0, SavedSet::InitialValues, SavedStep::Restore, rc);
                return rc;
              };
              if (restore() != -1) return 1;  // no file yet: nothing to tell
              fs::create_directories(Bin());  // a directory where the file belongs
              // Two failed saves with the same error 5 make one line. The failed restore that
              // follows gets its own line, so the two steps are tracked apart.
              if (save() != -1 || save() != -1 || errno != 5) return 2;
              if (restore() != -1) return 3;
              fs::remove(Bin());
              // Five bytes are less than one 16-byte record, so the restore now fails with 38
              // instead of 5, and that counts as a new state.
              std::ofstream(Bin()) << "short";
              if (restore() != -1 || errno != 38) return 4;  // another cause: told again
              fs::remove(Bin());
              // Only the first of the two good saves is told, and the good restore ends its own
              // failing state with one more line.
              if (save() < 0 || save() < 0 || restore() < 0) return 5;
              return 0;
            }),
            0);
  std::ifstream in(events);
  std::vector<std::string> lines;
  // Drops what each line holds up to its first ": ", so the comparison starts at the event's type.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(": ") + 2));
  const std::string what = "Initial values of device TAMUX_3, kind ai, ";
  const std::vector<std::string> want = {
      "error event 102 user " + platform::UserName() + ": " + what + "not saved to " + Bin() +
          ": error 5 (access denied)",
      "error event 102 user " + platform::UserName() + ": " + what + "not restored from " + Bin() +
          ": error 5 (access denied)",
      "error event 102 user " + platform::UserName() + ": " + what + "not restored from " + Bin() +
          ": error 38 (end of file)",
      "information event 102 user " + platform::UserName() + ": " + what + "saved again to " + Bin(),
      "information event 102 user " + platform::UserName() + ": " + what + "restored again from " + Bin(),
  };
  EXPECT_EQ(lines, want);
}

}  // namespace
