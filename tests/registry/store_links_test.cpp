// The registry store on disk: links planted inside it are never followed,
// values and subkeys of one name live side by side, values written by an
// earlier store are still read, lookups create nothing, and a change handle
// follows a key that is deleted and made again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/registry.h"
#include "platform/settings.h"
#include "testenv.h"

namespace {

namespace fs = std::filesystem;
using platform::RegKey;
using platform::RegRoot;

// What a directory outside the store looks like: mode, owner, size, times
// and link count of itself and of each entry.
std::string Snapshot(const std::string& dir) {
  // One line for each path, so that two snapshots can be compared as plain text. Access times are
  // left out because the tests themselves read the outside file.
  std::string out;
  auto add = [&](const std::string& path) {
    // lstat describes a link itself and not its target, so a link put in place of a file would
    // show up as a change.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    out += path + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
           std::to_string(st.st_size) + " " + std::to_string(st.st_nlink) + " " + std::to_string(st.st_mtim.tv_sec) +
           "." + std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_nsec) + "\n";
  };
  add(dir);
  for (const auto& e : fs::recursive_directory_iterator(dir)) add(e.path().string());
  return out;
}

// A file that cannot be opened gives "", so comparing with known text also proves that the file is
// there.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class StoreLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    outside_ = env_.dir() + "/outside";
    // inner and secret are bait: a subkey lookup or a value lookup that followed the link would
    // find something real and succeed.
    fs::create_directories(outside_ + "/inner");
    ::chmod(outside_.c_str(), 0700);
    std::ofstream(outside_ + "/secret") << "keep me";
    hklm_ = RegKey::Root(RegRoot::LocalMachine);
    ASSERT_EQ(hklm_->Create("SOFTWARE\\Corvane", false, &corvane_, nullptr), 0u);
    // Taken last, because the steps above change the directory themselves.
    before_ = Snapshot(outside_);
  }
  // Runs after each test, even one stopped by a failed ASSERT, so no test has to repeat this
  // check. A symbolic link made to the directory does not alter its link count, so planting one is
  // not seen as a change.
  void TearDown() override { EXPECT_EQ(Snapshot(outside_), before_) << "something outside the store changed"; }

  // Declared before the keys, so it is destroyed after them and their store outlives them.
  testenv::Isolated env_;
  std::string outside_;
  std::string before_;
  std::unique_ptr<RegKey> hklm_, corvane_;
};

TEST_F(StoreLinks, LinkAtAKeyNameFailsEveryOperationWithAccessDenied) {
  // The target comes first and the new link second: the link sits where the directory of the key
  // Kandor would be.
  fs::create_directory_symlink(outside_, corvane_->Dir() + "/Kandor");
  std::unique_ptr<RegKey> k;
  bool created = true;
  EXPECT_EQ(hklm_->Create("SOFTWARE\\Corvane\\Kandor", false, &k, &created), platform::ERR_ACCESS_DENIED);
  // The link is now in the middle of the path and spelled in another case. It must be recognised
  // there too, before Deeper could be made behind it.
  EXPECT_EQ(hklm_->Create("SOFTWARE\\Corvane\\KANDOR\\Deeper", false, &k, nullptr), platform::ERR_ACCESS_DENIED);
  // Asking for a volatile key does not get round the link in the permanent tree.
  EXPECT_EQ(hklm_->Create("SOFTWARE\\Corvane\\Kandor", true, &k, nullptr), platform::ERR_ACCESS_DENIED);
  EXPECT_EQ(hklm_->Open("SOFTWARE\\Corvane\\Kandor", &k), platform::ERR_ACCESS_DENIED);
  // inner does exist behind the link, so only a refusal at the link itself gives this code.
  EXPECT_EQ(hklm_->Open("SOFTWARE\\Corvane\\Kandor\\inner", &k), platform::ERR_ACCESS_DENIED);
  EXPECT_EQ(platform::GetLastError(), platform::ERR_ACCESS_DENIED);
  EXPECT_EQ(hklm_->DeleteKey("SOFTWARE\\Corvane\\Kandor"), platform::ERR_ACCESS_DENIED);
  std::vector<std::string> subs;
  ASSERT_EQ(corvane_->ListSubKeys(&subs), 0u);
  // The listing succeeds and leaves the link out, so it does not pass for a subkey.
  EXPECT_TRUE(subs.empty());
}

// A key opened before its directory was swapped for a link does not follow
// it either: each operation walks the store again.
TEST_F(StoreLinks, KeySwappedForALinkAfterItWasOpened) {
  std::unique_ptr<RegKey> k;
  ASSERT_EQ(corvane_->Create("Kandor", false, &k, nullptr), 0u);
  // Works because a new key is an empty directory. k keeps its path, so its later calls meet the
  // link in the same place.
  fs::remove(k->Dir());
  fs::create_directory_symlink(outside_, k->Dir());
  uint32_t type = 0;
  std::vector<uint8_t> data;
  EXPECT_EQ(k->Set("DEV1_Debug", platform::REGTYPE_STRING, "ON", 3), platform::ERR_ACCESS_DENIED);
  // secret is a real file in the linked directory. A lookup that followed the link would reach it
  // and not report access denied.
  EXPECT_EQ(k->Query("secret", &type, &data), platform::ERR_ACCESS_DENIED);
  EXPECT_EQ(k->DeleteValue("secret"), platform::ERR_ACCESS_DENIED);
  std::unique_ptr<RegKey> sub;
  EXPECT_EQ(k->Create("inner", false, &sub, nullptr), platform::ERR_ACCESS_DENIED);
  std::vector<std::string> names;
  EXPECT_EQ(k->ListValues(&names), platform::ERR_ACCESS_DENIED);
}

TEST_F(StoreLinks, LinkInTheVolatileTreeIsNotFollowed) {
  // Volatile keys have a tree of their own under the run directory, with the root's full name as
  // its first level.
  fs::create_directories(platform::RunDir() + "/registry/HKEY_LOCAL_MACHINE");
  fs::create_directory_symlink(outside_, platform::RunDir() + "/registry/HKEY_LOCAL_MACHINE/SOFTWARE");
  std::unique_ptr<RegKey> k;
  // SOFTWARE is a real directory in the permanent tree, made in SetUp, so the refusal can only
  // come from the link in the volatile one.
  EXPECT_EQ(hklm_->Create("SOFTWARE\\EWF", true, &k, nullptr), platform::ERR_ACCESS_DENIED);
}

TEST_F(StoreLinks, LinkAtAValueNameIsAtMostReplaced) {
  std::unique_ptr<RegKey> k;
  ASSERT_EQ(corvane_->Create("Kandor", false, &k, nullptr), 0u);
  // A value is kept in a file named %= and the value's name, inside the directory of its key.
  fs::create_symlink(outside_ + "/secret", k->Dir() + "/%=DEV1_Debug");
  uint32_t type = 0;
  std::vector<uint8_t> data;
  EXPECT_EQ(k->Query("DEV1_Debug", &type, &data), platform::ERR_ACCESS_DENIED);
  // Writing replaces the link by a regular file. The other case of the name still finds the
  // existing entry, so no second file appears beside it.
  ASSERT_EQ(k->Set("dev1_debug", platform::REGTYPE_STRING, "ON", 3), 0u);
  EXPECT_FALSE(fs::is_symlink(k->Dir() + "/%=DEV1_Debug"));
  ASSERT_EQ(k->Query("DEV1_DEBUG", &type, &data), 0u);
  EXPECT_EQ(std::string(data.begin(), data.end()), std::string("ON", 3));
  EXPECT_EQ(ReadFile(outside_ + "/secret"), "keep me");
  fs::create_symlink(outside_ + "/secret", k->Dir() + "/%=Other");
  EXPECT_EQ(k->DeleteValue("Other"), 0u);  // the link goes, not what it points to
  // symlink_status looks at the link itself. A plain exists would follow a link left behind and
  // answer for secret instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(k->Dir() + "/%=Other")));
}

TEST(StoreNames, ValueAndSubkeyOfOneNameLiveSideBySide) {
  testenv::Isolated env;
  auto hklm = RegKey::Root(RegRoot::LocalMachine);
  // again is used for several keys in turn; each successful call replaces the key it held.
  std::unique_ptr<RegKey> k, sub, again;
  ASSERT_EQ(hklm->Create("SOFTWARE\\Both", false, &k, nullptr), 0u);
  // Value first, then the subkey; and the other way round.
  ASSERT_EQ(k->Set("Name", platform::REGTYPE_STRING, "v", 2), 0u);
  bool created = false;
  ASSERT_EQ(k->Create("name", false, &sub, &created), 0u);
  EXPECT_TRUE(created);
  ASSERT_EQ(sub->Set("inside", platform::REGTYPE_STRING, "w", 2), 0u);
  ASSERT_EQ(k->Create("Other", false, &again, nullptr), 0u);
  // The text literal supplies the four bytes of the number 7, low byte first. The type is checked
  // below to show that the value answers and not the subkey.
  ASSERT_EQ(k->Set("OTHER", platform::REGTYPE_DWORD, "\7\0\0\0", 4), 0u);
  uint32_t type = 0;
  std::vector<uint8_t> data;
  ASSERT_EQ(k->Query("NAME", &type, &data), 0u);
  EXPECT_EQ(data, (std::vector<uint8_t>{'v', 0}));
  ASSERT_EQ(k->Query("other", &type, &data), 0u);
  EXPECT_EQ(type, platform::REGTYPE_DWORD);
  ASSERT_EQ(hklm->Open("SOFTWARE\\Both\\Name", &again), 0u);
  ASSERT_EQ(again->Query("inside", &type, &data), 0u);
  std::vector<std::string> names;
  ASSERT_EQ(k->ListValues(&names), 0u);
  std::sort(names.begin(), names.end());
  // Each entry keeps the case it was made with, so the value is Name while the subkey is name. The
  // sort is by byte, which puts capitals first.
  EXPECT_EQ(names, (std::vector<std::string>{"Name", "OTHER"}));
  // names still holds the values here, and the listing must replace them, not add to them.
  ASSERT_EQ(k->ListSubKeys(&names), 0u);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Other", "name"}));
  // Deleting the value leaves the subkey, and deleting the subkey the value.
  EXPECT_EQ(k->DeleteValue("name"), 0u);
  EXPECT_EQ(hklm->Open("SOFTWARE\\Both\\name", &again), 0u);
  EXPECT_EQ(k->DeleteKey("other"), 0u);
  EXPECT_EQ(k->Query("Other", &type, &data), 0u);
}

// A store written before values had a name space of their own: a value file
// named like a subkey is read, listed, rewritten into the value name space,
// and moved aside when a subkey of its name is made.
TEST(StoreNames, ValuesOfAnEarlierStoreAreStillRead) {
  testenv::Isolated env;
  auto hklm = RegKey::Root(RegRoot::LocalMachine);
  std::unique_ptr<RegKey> k, sub;
  ASSERT_EQ(hklm->Create("SOFTWARE\\Old", false, &k, nullptr), 0u);
  // Writes a value file directly: four bytes 1, 0, 0, 0 in front, then the text and a NUL. The
  // length 4 is given because the literal would otherwise end at its first zero byte. The queries
  // below return only what follows those four bytes.
  auto plant = [&](const std::string& file, const std::string& text) {
    std::string bytes("\1\0\0\0", 4);
    bytes += text;
    bytes += '\0';
    std::ofstream(k->Dir() + "/" + file, std::ios::binary) << bytes;
  };
  plant("DEV1_Debug", "ON");
  // The file named % holds the default value, the one whose name is empty.
  plant("%", "default");
  plant("Shared", "s");
  uint32_t type = 0;
  std::vector<uint8_t> data;
  ASSERT_EQ(k->Query("dev1_debug", &type, &data), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data.data())), "ON");
  ASSERT_EQ(k->Query("", &type, &data), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data.data())), "default");
  std::vector<std::string> names;
  ASSERT_EQ(k->ListValues(&names), 0u);
  EXPECT_EQ(names.size(), 3u);
  ASSERT_EQ(k->Set("DEV1_DEBUG", platform::REGTYPE_STRING, "OFF", 4), 0u);
  // The write moved the value to its new file name and removed the old file. If both stayed, the
  // listing below would be in danger of showing the value twice.
  EXPECT_FALSE(fs::exists(k->Dir() + "/DEV1_Debug"));
  ASSERT_EQ(k->ListValues(&names), 0u);
  EXPECT_EQ(names.size(), 3u);
  EXPECT_NE(std::find(names.begin(), names.end(), "DEV1_Debug"), names.end()) << "the stored case stays";
  // The old value file occupies the very path that the subkey's directory needs, so it has to move
  // before the directory can be made. The query below shows that its text survives the move.
  ASSERT_EQ(k->Create("Shared", false, &sub, nullptr), 0u);
  ASSERT_EQ(k->Query("Shared", &type, &data), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data.data())), "s");
  EXPECT_EQ(k->DeleteValue(""), 0u);
  EXPECT_EQ(k->Query("", &type, &data), platform::ERR_FILE_NOT_FOUND);
}

TEST(StoreNames, LookupsCreateNothing) {
  testenv::Isolated env;
  // Three levels are missing, and the later check looks at the first, so making even a part of the
  // path would be noticed.
  std::string missing = env.dir() + "/no/such/store";
  ::setenv("KANDOR_REGISTRY_DIR", missing.c_str(), 1);
  auto hklm = RegKey::Root(RegRoot::LocalMachine);
  std::unique_ptr<RegKey> k;
  EXPECT_EQ(hklm->Open("SOFTWARE\\Corvane\\Kandor", &k), platform::ERR_FILE_NOT_FOUND);
  // An empty path opens the root itself, which succeeds although it has no directory yet.
  ASSERT_EQ(hklm->Open("", &k), 0u);
  uint32_t type = 0;
  std::vector<uint8_t> data;
  EXPECT_EQ(k->Query("x", &type, &data), platform::ERR_FILE_NOT_FOUND);
  std::vector<std::string> names;
  // A root that is not on disk counts as an empty key: listing it succeeds, while asking for one
  // value reports that it is not found.
  EXPECT_EQ(k->ListSubKeys(&names), 0u);
  EXPECT_EQ(k->ListValues(&names), 0u);
  EXPECT_FALSE(fs::exists(env.dir() + "/no"));
  ASSERT_EQ(k->Set("x", platform::REGTYPE_STRING, "1", 2), 0u);  // the first write makes the root
  EXPECT_EQ(k->Query("x", &type, &data), 0u);
}

TEST(StoreWatch, KeyDeletedAndMadeAgainIsWatchedAgain) {
  testenv::Isolated env;
  auto hklm = RegKey::Root(RegRoot::LocalMachine);
  std::unique_ptr<RegKey> k, again;
  ASSERT_EQ(hklm->Create("SOFTWARE\\Corvane\\Kandor", false, &k, nullptr), 0u);
  std::unique_ptr<platform::RegWatch> w;
  ASSERT_EQ(k->Watch(true, &w), 0u);
  ASSERT_EQ(hklm->DeleteKey("SOFTWARE\\Corvane\\Kandor"), 0u);
  EXPECT_TRUE(w->Signalled());
  // Clears the signal. The key is gone at this point, so from here the watch has to wait for it to
  // be made again.
  w->Rearm();
  EXPECT_FALSE(w->Signalled());
  uint32_t type = 0;
  std::vector<uint8_t> data;
  // The handle knows that its key once existed, so the code differs from the one for a value that
  // is not found.
  EXPECT_EQ(k->Query("DEV1_Debug", &type, &data), platform::ERR_KEY_DELETED);
  ASSERT_EQ(hklm->Create("SOFTWARE\\Corvane\\Kandor", false, &again, nullptr), 0u);
  EXPECT_TRUE(w->Signalled()) << "the key came back";
  w->Rearm();
  EXPECT_FALSE(w->Signalled());
  // Written through again, while the watch was taken from k: the watch follows the name to the new
  // key and is not tied to the deleted directory.
  ASSERT_EQ(again->Set("DEV1_Debug", platform::REGTYPE_STRING, "ON", 3), 0u);
  EXPECT_TRUE(w->Signalled()) << "a value of the new key";
  EXPECT_EQ(k->Query("DEV1_Debug", &type, &data), 0u) << "the key's name reaches the new key";
}

}  // namespace
