// The platform registry store: names, types, dispositions, volatile keys,
// per-user trees, remote connection, change handles and concurrent writers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/registry.h"
#include "platform/settings.h"
#include "testenv.h"

namespace {

using platform::RegKey;
using platform::RegRoot;

// gtest's ASSERT macros only work in void functions, so a failed Create is recorded with EXPECT
// and the test carries on with whatever pointer came back. When given, created tells a new key
// from one that was already there.
std::unique_ptr<RegKey> MustCreate(const RegKey& base, const std::string& path, bool isVolatile = false,
                                   bool* created = nullptr) {
  std::unique_ptr<RegKey> k;
  EXPECT_EQ(base.Create(path, isVolatile, &k, created), 0u) << path;
  return k;
}

// Keeps every stored byte, the closing NUL included, so the expected text must count that NUL too.
std::string Text(const std::vector<uint8_t>& d) { return std::string(d.begin(), d.end()); }

TEST(RegistryStore, NamesCompareWithoutCaseAndKeepCase) {
  testenv::Isolated env;
  auto hklm = RegKey::Root(RegRoot::LocalMachine);
  bool created = false;
  // Create also makes the missing MixedCase level on the way down, which the ListSubKeys check
  // below relies on.
  auto k = MustCreate(*hklm, "Software\\MixedCase\\Sub", false, &created);
  EXPECT_TRUE(created);
  auto again = MustCreate(*hklm, "SOFTWARE\\mixedcase\\SUB", false, &created);
  EXPECT_FALSE(created);
  // Sizes count the closing NUL: "a" is 2 bytes and "bb" is 3.
  ASSERT_EQ(k->Set("Value_One", platform::REGTYPE_STRING, "a", 2), 0u);
  // Written through the second handle and in other case, yet the first handle must see it as its
  // own value.
  ASSERT_EQ(again->Set("VALUE_ONE", platform::REGTYPE_STRING, "bb", 3), 0u);
  std::vector<std::string> names;
  ASSERT_EQ(k->ListValues(&names), 0u);
  EXPECT_EQ(names, std::vector<std::string>{"Value_One"});  // overwritten, first case kept
  uint32_t type = 0;
  std::vector<uint8_t> data;
  ASSERT_EQ(k->Query("value_one", &type, &data), 0u);
  EXPECT_EQ(Text(data), std::string("bb", 3));
  std::unique_ptr<RegKey> sw;
  ASSERT_EQ(hklm->Open("software", &sw), 0u);
  ASSERT_EQ(sw->ListSubKeys(&names), 0u);
  // names still held "Value_One" from the earlier listing, so this also shows that a listing
  // replaces the vector instead of adding to it.
  EXPECT_EQ(names, std::vector<std::string>{"MixedCase"});
  EXPECT_EQ(hklm->Open("Software\\Missing", &sw), platform::ERR_FILE_NOT_FOUND);
  EXPECT_EQ(k->Query("missing", &type, &data), platform::ERR_FILE_NOT_FOUND);
  // A key with subkeys stays; a leaf goes with its values.
  EXPECT_EQ(hklm->DeleteKey("Software\\MixedCase"), platform::ERR_ACCESS_DENIED);
  // The key is deleted by path while k and again are still open on it. An open handle then reports
  // ERR_KEY_DELETED, which callers can tell from a value that is merely missing.
  EXPECT_EQ(hklm->DeleteKey("software\\mixedcase\\sub"), 0u);
  EXPECT_EQ(k->Query("Value_One", &type, &data), platform::ERR_KEY_DELETED);
  // The same call was refused above. It succeeds now because the only subkey is gone.
  EXPECT_EQ(hklm->DeleteKey("Software\\MixedCase"), 0u);
}

TEST(RegistryStore, TypedValuesAndAwkwardNames) {
  testenv::Isolated env;
  auto k = MustCreate(*RegKey::Root(RegRoot::LocalMachine), "Software\\Types");
  uint32_t dword = 0xDEADBEEF;
  // The literal brings its own last NUL, so sizeof gives 9 bytes: "one", NUL, "two", NUL, and the
  // NUL that ends the list.
  const char multi[] = "one\0two\0";
  const uint8_t bin[] = {0, 1, 2, 0xFF};
  const struct {
    std::string name;
    uint32_t type;
    std::vector<uint8_t> data;
  } cases[] = {
      {"", platform::REGTYPE_STRING, {'d', 0}},  // the default value
      {"sz", platform::REGTYPE_STRING, {'x', 0}},
      {"expand", platform::REGTYPE_EXPAND_STRING, {'%', 'H', '%', 0}},
      {"multi", platform::REGTYPE_MULTI_STRING, std::vector<uint8_t>(multi, multi + sizeof multi)},
      {"dword", platform::REGTYPE_DWORD, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&dword),
                                                              reinterpret_cast<uint8_t*>(&dword) + 4)},
      {"bin", platform::REGTYPE_BINARY, std::vector<uint8_t>(bin, bin + 4)},
      {"empty", platform::REGTYPE_BINARY, {}},
      {"a/b%c..d", platform::REGTYPE_STRING, {'s', 0}},
      {".hidden", platform::REGTYPE_STRING, {'h', 0}},
      {"Root:", platform::REGTYPE_STRING, {'r', 0}},
  };
  // All values are written before any is read. If two names ended up in the same place, the later
  // write would spoil the earlier one and the loop below would notice.
  for (const auto& c : cases) ASSERT_EQ(k->Set(c.name, c.type, c.data.data(), c.data.size()), 0u) << c.name;
  for (const auto& c : cases) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(k->Query(c.name, &type, &data), 0u) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(data, c.data) << c.name;
  }
  std::vector<std::string> names;
  k->ListValues(&names);
  // Ten values went in and ten must be listed, so names with a slash, a leading dot or a colon are
  // neither dropped nor split.
  EXPECT_EQ(names.size(), std::size(cases));
  EXPECT_EQ(k->DeleteValue("BIN"), 0u);
  EXPECT_EQ(k->DeleteValue("bin"), platform::ERR_FILE_NOT_FOUND);
  // A key name with a path separator of the file system stays one key.
  auto odd = MustCreate(*k, "x/y");
  k->ListSubKeys(&names);
  // Only the backslash separates levels, so "x/y" is listed as one subkey and not as "x".
  EXPECT_EQ(names, std::vector<std::string>{"x/y"});
}

TEST(RegistryStore, VolatileKeysGoWithTheRunDirectory) {
  testenv::Isolated env;
  auto hklm = RegKey::Root(RegRoot::LocalMachine);
  auto sw = MustCreate(*hklm, "SOFTWARE");
  bool created = false;
  auto v = MustCreate(*sw, "EWF", true, &created);
  EXPECT_TRUE(created);
  EXPECT_TRUE(v->IsVolatile());
  ASSERT_EQ(v->Set("mark", platform::REGTYPE_DWORD, "\1\0\0\0", 4), 0u);
  std::unique_ptr<RegKey> child;
  // A persistent child would outlive its volatile parent, so the store refuses it with an error of
  // its own.
  EXPECT_EQ(v->Create("persistent", false, &child, nullptr), platform::ERR_CHILD_MUST_BE_VOLATILE);
  // The key exists already, so this call only opens it. The returned handle is dropped because
  // only created matters here.
  MustCreate(*hklm, "software\\ewf", true, &created);
  EXPECT_FALSE(created);
  std::unique_ptr<RegKey> opened;
  ASSERT_EQ(hklm->Open("Software\\Ewf", &opened), 0u);
  // Open takes no volatile flag, so the answer has to come from what the store keeps about the
  // key.
  EXPECT_TRUE(opened->IsVolatile());
  std::error_code ec;
  // Removing the run directory plays the part of a restart. The error code form does not throw,
  // and a failed removal would show up in the next check.
  std::filesystem::remove_all(platform::RunDir(), ec);
  EXPECT_EQ(hklm->Open("SOFTWARE\\EWF", &opened), platform::ERR_FILE_NOT_FOUND);
  EXPECT_EQ(hklm->Open("SOFTWARE", &opened), 0u);  // the persistent parent stays
}

TEST(RegistryStore, CurrentUserIsPerUserAndRemoteFails) {
  testenv::Isolated env;
  auto hkcu = RegKey::Root(RegRoot::CurrentUser);
  EXPECT_EQ(hkcu->Dir(), platform::RegistryDir() + "/HKEY_CURRENT_USER/" + platform::RegUserName());
  MustCreate(*hkcu, "Software\\Mine");
  std::unique_ptr<RegKey> k;
  // The same path under the other root must stay empty, or one user's keys would leak into the
  // machine-wide tree.
  EXPECT_EQ(RegKey::Root(RegRoot::LocalMachine)->Open("Software\\Mine", &k), platform::ERR_FILE_NOT_FOUND);
  EXPECT_EQ(platform::RegConnect("\\\\faraway", RegRoot::LocalMachine, &k), platform::ERR_BAD_NETPATH);
  EXPECT_EQ(platform::RegConnect("", RegRoot::LocalMachine, &k), 0u);
  EXPECT_EQ(platform::RegConnect("localhost", RegRoot::LocalMachine, &k), 0u);
}

TEST(RegistryStore, ChangeHandleSignalsValueWritesAndSubkeys) {
  testenv::Isolated env;
  auto k = MustCreate(*RegKey::Root(RegRoot::LocalMachine), "SOFTWARE\\Watched");
  auto sub = MustCreate(*k, "Sub");
  std::unique_ptr<platform::RegWatch> w;
  // With true the watch also covers the keys below k, which the write into Sub checks.
  ASSERT_EQ(k->Watch(true, &w), 0u);
  EXPECT_FALSE(w->Signalled());
  k->Set("v", platform::REGTYPE_STRING, "1", 2);
  EXPECT_TRUE(w->Signalled());
  // The signal stays set until Rearm. Without this call the check after the write into Sub would
  // pass on the old signal.
  w->Rearm();
  EXPECT_FALSE(w->Signalled());
  sub->Set("deep", platform::REGTYPE_STRING, "1", 2);
  EXPECT_TRUE(w->Signalled());
  w->Rearm();
  auto newer = MustCreate(*k, "Newer");
  // Clears the signal raised by creating Newer. That key did not exist when the watch was made, so
  // the next check shows that Rearm also takes in keys added since.
  w->Rearm();
  newer->Set("x", platform::REGTYPE_STRING, "1", 2);
  EXPECT_TRUE(w->Signalled());
}

// Two processes write into one key at once, and race to create keys that
// differ only in case: every value arrives and no key is made twice.
TEST(RegistryStore, TwoProcessesLoseNothing) {
  testenv::Isolated env;
  MustCreate(*RegKey::Root(RegRoot::LocalMachine), "SOFTWARE\\Shared");
  constexpr int kValues = 150;
  pid_t kids[2];
  for (int p = 0; p < 2; ++p) {
    kids[p] = ::fork();
    ASSERT_GE(kids[p], 0);
    if (kids[p] == 0) {
      // A gtest failure recorded in the child would never reach the parent, so the child counts
      // errors and reports them through its exit status.
      int bad = 0;
      for (int i = 0; i < kValues; ++i) {
        std::unique_ptr<RegKey> k;
        // Ten names, each asked for 15 times per process. One process says "Race3" and the other
        // "RACE3", so they compete for the same key.
        std::string race = "Race" + std::to_string(i % 10);
        if (p) race = "RACE" + std::to_string(i % 10);
        auto hklm = RegKey::Root(RegRoot::LocalMachine);
        if (hklm->Create("SOFTWARE\\Shared\\" + race, false, &k, nullptr) != 0) ++bad;
        std::unique_ptr<RegKey> shared;
        if (hklm->Open("SOFTWARE\\Shared", &shared) != 0) ++bad;
        std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
        if (shared->Set(name, platform::REGTYPE_DWORD, &i, 4) != 0) ++bad;
        // Both processes keep overwriting this one value in different case, and it must remain a
        // single entry.
        if (shared->Set(p ? "COMMON" : "common", platform::REGTYPE_DWORD, &i, 4) != 0) ++bad;
      }
      ::_exit(bad == 0 ? 0 : 1);
    }
  }
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    // A child that was killed by a signal, for example in a crash, fails here as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::unique_ptr<RegKey> shared;
  ASSERT_EQ(RegKey::Root(RegRoot::LocalMachine)->Open("SOFTWARE\\Shared", &shared), 0u);
  std::vector<std::string> names;
  shared->ListValues(&names);
  // 150 values of its own from each process and the one shared value make 301.
  EXPECT_EQ(names.size(), 2u * kValues + 1);
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kValues; ++i) {
      uint32_t type = 0;
      std::vector<uint8_t> data;
      ASSERT_EQ(shared->Query("p" + std::to_string(p) + "_" + std::to_string(i), &type, &data), 0u);
      int v = -1;
      ASSERT_EQ(data.size(), 4u);
      std::memcpy(&v, data.data(), 4);
      EXPECT_EQ(v, i);
    }
  }
  shared->ListSubKeys(&names);
  // Twenty spellings but ten keys. A lost race would leave "Race3" and "RACE3" side by side.
  EXPECT_EQ(names.size(), 10u);
}

TEST(RegistryStore, BadValueFileIsAnErrorNotACrash) {
  testenv::Isolated env;
  auto k = MustCreate(*RegKey::Root(RegRoot::LocalMachine), "SOFTWARE\\Bad");
  // Puts a two-byte file straight into the key's directory under a value's name, going around Set,
  // as a damaged store might hold.
  FILE* f = std::fopen((k->Dir() + "/short").c_str(), "wb");
  std::fputs("ab", f);
  std::fclose(f);
  uint32_t type = 0;
  std::vector<uint8_t> data;
  // Any error code will do. What counts is that the broken file is not reported as a value.
  EXPECT_NE(k->Query("short", &type, &data), 0u);
}

}  // namespace
