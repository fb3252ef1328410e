// Directory keys: environment, registry indirection, defaults and special keys.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/path.h"
#include "runtime/reg.h"
#include "testenv.h"

namespace {

// Sets an environment variable for the life of the object.
class EnvVar {
 public:
  // `had_` records that the variable existed, so one that was set to an empty string is put back
  // as empty and not removed.
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  // Objects in nested scopes unwind in reverse order, so each one restores what it found. Tests
  // use inner blocks to end an override early.
  ~EnvVar() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// Each test starts with fresh registry state and without the variables listed in `SetUp`, so the
// expected paths depend only on what the test itself sets.
class PathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reg_ResetProcessState();
    ::unsetenv("KANDOR_ROOT");
    // A variable named like a key overrides that key's default, so one inherited from the calling
    // shell would change the results.
    for (const char* k : {"KND_SAVED_VALUES", "KND_BIN", "KND_DATA", "KND_LOGS", "KND_CURRENT_CONFIG"}) ::unsetenv(k);
  }
  void TearDown() override { Reg_ResetProcessState(); }
  // Turns a null result into visible text, so a failed lookup shows up as a mismatch instead of
  // building a string from a null pointer.
  std::string Str(const char* p) { return p ? std::string(p) : std::string("(null)"); }
  testenv::Isolated env_;
};

// Creates the key if needed and stores one text value. It returns void because the ASSERT macros
// leave the function with a plain return.
void SetText(HKEY root, const std::string& path, const char* name, const std::string& text) {
  HKEY key = nullptr;
  ASSERT_EQ(Reg_CreateKey(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  // The size counts the terminating null: "Prod" is stored as 5 bytes.
  ASSERT_EQ(Reg_SetValue(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>(text.size() + 1)),
            0);
  Reg_CloseKey(key);
}

TEST_F(PathTest, DefaultsUnderTheRoot) {
  EXPECT_EQ(Str(Path_GetRoot()), "/var/lib/kandor");
  EXPECT_EQ(Str(Path_GetDirectory("KND_SAVED_VALUES")), "/var/lib/kandor/SAVED_VALUES");
  // Key names match without regard to case, and the directory still comes out in upper case.
  EXPECT_EQ(Str(Path_GetKeyValue("knd_saved_values")), "/var/lib/kandor/SAVED_VALUES");
  // With nothing after the prefix, the result is the root plus its separator.
  EXPECT_EQ(Str(Path_GetKeyValue("KND_")), "/var/lib/kandor/");
  EXPECT_EQ(Str(Path_GetKeyValue("QN9_bin")), "/var/lib/kandor/BIN");
  EXPECT_EQ(Str(Path_GetRootFor("Other")), "/var/lib/other");
  EXPECT_EQ(Path_GetSystemDrive(), '/');
  {
    // The lookups above already used the default root, so this also shows that a changed variable
    // takes effect on the next call.
    EnvVar root("KANDOR_ROOT", "/data/plant");
    EXPECT_EQ(Str(Path_GetKeyValue("KND_SAVED_VALUES")), "/data/plant/SAVED_VALUES");
  }
  // The colon is part of the value name. The stored path keeps its case, as "Site" shows below.
  SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\Kandor", "Root:", "/srv/Site");
  EXPECT_EQ(Str(Path_GetKeyValue("KND_SAVED_VALUES")), "/srv/Site/SAVED_VALUES");
  EXPECT_EQ(Str(Path_GetKeyValue("REPLAY_OPTIONS")), "/srv/Site/REPLAY_OPTIONS");
}

TEST_F(PathTest, EnvironmentAndNameLimits) {
  EnvVar bin("KND_BIN", "/opt/kandor/bin");
  EXPECT_EQ(Str(Path_GetKeyValue("KND_BIN")), "/opt/kandor/bin");
  // The QN9_ spelling reads the KND_ variable, here with mixed case as well.
  EXPECT_EQ(Str(Path_GetKeyValue("qn9_BIN")), "/opt/kandor/bin");
  EXPECT_EQ(Str(Path_GetDirectory("KND_BIN")), "/opt/kandor/bin");
  // 4 prefix characters plus 245 make 249, the longest name accepted; one more character fails
  // below.
  std::string n249 = "KND_" + std::string(245, 'A');
  {
    // The short root keeps the result at 3 + 245 = 248 characters, so the path length limit cannot
    // interfere with the check of the name limit.
    EnvVar shortRoot("KANDOR_ROOT", "/r");
    EXPECT_EQ(Str(Path_GetKeyValue(n249.c_str())), "/r/" + std::string(245, 'A'));
  }
  errno = 0;
  EXPECT_EQ(Path_GetKeyValue((n249 + "A").c_str()), nullptr);
  EXPECT_EQ(errno, 22);
  EXPECT_EQ(Path_GetDirectory((n249 + "A").c_str()), nullptr);
  // A default that would not fit the 260-byte buffer fails instead of being cut.
  EnvVar root("KANDOR_ROOT", "/" + std::string(200, 'r'));
  errno = 0;
  // The name has only 74 characters, but the path would need 201 + 1 + 70 = 272. The different
  // errno tells this failure from a name that is too long.
  EXPECT_EQ(Path_GetKeyValue(("KND_" + std::string(70, 'B')).c_str()), nullptr);
  EXPECT_EQ(errno, 206);
}

TEST_F(PathTest, RegistryIndirection) {
  // ProductName redirects lookups written against the Kandor key: DataDir is found under Prod
  // first, while OnlyServer, absent there, falls back to Kandor.
  SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane", "ProductName", "Prod");
  SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\Prod", "DataDir", "/from/product");
  SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\Kandor", "DataDir", "/from/server");
  SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\Kandor", "OnlyServer", "/only/server");
  SetText(HKEY_CURRENT_USER, "SOFTWARE\\Mine", "Dir", "/user/dir");
  // A null `expect` means the text is no resolvable reference and must come back unchanged,
  // percent signs included.
  const struct {
    const char* value;
    const char* expect;
  } cases[] = {
      {"%\\LocalMachine\\SOFTWARE\\Corvane\\Kandor\\DataDir%", "/from/product"},
      {"%\\localmachine\\SOFTWARE\\Corvane\\Kandor\\OnlyServer%", "/only/server"},
      {"%\\CurrentUser\\SOFTWARE\\Mine\\Dir%", "/user/dir"},
      {"%\\LocalMachine\\SOFTWARE\\Corvane\\Kandor\\Missing%", nullptr},
      {"%\\Nowhere\\SOFTWARE\\Dir%", nullptr},
      {"%\\LocalMachine%", nullptr},
      {"%\\LocalMachine\\NoValue%", nullptr},
      {"%TEMP%", nullptr},
      {"%", nullptr},
      {"%%", nullptr},
      {"plain/dir", nullptr},
  };
  for (const auto& c : cases) {
    EnvVar data("KND_DATA", c.value);
    EXPECT_EQ(Str(Path_GetKeyValue("KND_DATA")), c.expect ? c.expect : c.value) << c.value;
  }
}

TEST_F(PathTest, SpecialKeysAreCreated) {
  EnvVar root("KANDOR_ROOT", env_.dir() + "/root");
  std::string dir = Str(Path_GetDirectory("KND_EXPORTED_DATA"));
  EXPECT_EQ(dir, env_.dir() + "/root/EXPORTED_DATA");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  // A special key also works without the KND_ prefix and in lower case; the directory made is in
  // upper case.
  EXPECT_EQ(Str(Path_GetDirectory("replay_options")), env_.dir() + "/root/REPLAY_OPTIONS");
  EXPECT_TRUE(std::filesystem::is_directory(env_.dir() + "/root/REPLAY_OPTIONS"));
  // The QN9_ form resolves like the key but is never created.
  EXPECT_EQ(Str(Path_GetDirectory("QN9_EXPORTED_IMAGES")), env_.dir() + "/root/EXPORTED_IMAGES");
  EXPECT_FALSE(std::filesystem::exists(env_.dir() + "/root/EXPORTED_IMAGES"));
  EXPECT_EQ(Path_CheckAccess(dir.c_str(), GENERIC_WRITE), 1);
  EXPECT_EQ(Path_CheckAccess((dir + "/missing").c_str(), GENERIC_READ), 0);
}

// A special directory the process may not write goes to the user's data
// folder. Run as an unprivileged user in a child, since root may write anywhere.
TEST_F(PathTest, UnwritableSpecialKeyFallsBackPerUser) {
  const uid_t nobody = 65534;
  std::string root = env_.dir() + "/lockedroot";
  std::string home = env_.dir() + "/home";
  // The directory must exist before the child runs, so that the lookup meets one it cannot write
  // rather than one it could create.
  std::filesystem::create_directories(root + "/EXPORTED_DATA");
  std::filesystem::create_directories(home);
  ::chmod(root.c_str(), 0755);
  ::chmod((root + "/EXPORTED_DATA").c_str(), 0755);
  ::chmod(env_.dir().c_str(), 0755);
  ::chmod((env_.dir() + "/registry").c_str(), 0777);
  ::chmod((env_.dir() + "/run").c_str(), 0777);
  // The child will run as `nobody`, so that user must own the home directory to create the
  // fallback inside it. The special directory stays with root and, at mode 0755, is closed to
  // `nobody`.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(home.c_str(), nobody, nobody), 0);
  }
  // Run by a user, the child stays that user, who owns the directory: its
  // mode alone keeps it unwritable.
  if (::geteuid() != 0) ::chmod((root + "/EXPORTED_DATA").c_str(), 0555);
  // The per-user folder uses mixed case, unlike the upper-case name under the root.
  std::string expect = home + "/Corvane/Kandor/Exported_Data";
  // Dropping privileges cannot be undone, so it happens in a child; the parent keeps its identity
  // and environment.
  pid_t kid = ::fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    // The group goes first, because after `setuid` the process may no longer change it. Exit
    // status 3 keeps this failure apart from a wrong path, which gives 1.
    if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(3);
    ::setenv("KANDOR_ROOT", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    // Discards registry state inherited through the fork before the first lookup under the new
    // identity.
    Reg_ResetProcessState();
    const char* dir = Path_GetDirectory("KND_Exported_Data");
    bool ok = dir != nullptr && expect == dir && std::filesystem::is_directory(expect);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(kid, &status, 0), kid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the privileges could not be dropped";
  EXPECT_TRUE(std::filesystem::is_directory(expect));
}

TEST_F(PathTest, ServerDirectories) {
  EnvVar root("KANDOR_ROOT", env_.dir() + "/root");
  const std::string local = env_.dir() + "/root/BIN";
  // A null, empty or "." server, the local host name in any case and a loopback URL all mean this
  // machine.
  EXPECT_EQ(Str(Path_GetServerDirectory(nullptr, "KND_BIN")), local);
  EXPECT_EQ(Str(Path_GetServerDirectory("", "KND_BIN")), local);
  EXPECT_EQ(Str(Path_GetServerDirectory(".", "KND_BIN")), local);
  EXPECT_EQ(Str(Path_GetServerDirectory("LOCALHOST", "KND_BIN")), local);
  EXPECT_EQ(Str(Path_GetServerDirectory("http://127.0.0.1/x", "KND_BIN")), local);
  // A prefixed key goes below the Kandor share directory, while a plain name is appended directly
  // to the server.
  EXPECT_EQ(Str(Path_GetServerDirectory("S", "KND_BIN")), "//S/Kandor/BIN");
  EXPECT_EQ(Str(Path_GetServerDirectory("S", "config")), "//S/config");
  // A remote special directory is never made under "/S"; the local one serves.
  EXPECT_EQ(Str(Path_GetServerDirectory("S", "KND_EXPORTED_DATA")), env_.dir() + "/root/EXPORTED_DATA");
  EXPECT_FALSE(std::filesystem::exists("/S"));
  {
    // The key's own variable wins even when a remote server is named.
    EnvVar bin("KND_BIN", "/env/bin");
    EXPECT_EQ(Str(Path_GetServerDirectory("S", "KND_BIN")), "/env/bin");
  }
  // File URL: search upward for a directory of the key's name holding files.
  std::string base = env_.dir() + "/site";
  std::filesystem::create_directories(base + "/a/b/c");
  std::filesystem::create_directories(base + "/a/LOGS");
  std::filesystem::create_directories(base + "/a/b/LOGS");  // empty: skipped
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // search. Going up from c, the search passes the empty b/LOGS and stops at a/LOGS.
  std::ofstream(base + "/a/LOGS/day1.dat") << "x";
  std::string url = "file://" + base + "/a/b/c";
  EXPECT_EQ(Str(Path_GetServerDirectory(url.c_str(), "KND_LOGS")), base + "/a/LOGS");
  // For this key the URL itself is the answer, with its scheme kept; the two keys after it resolve
  // under the local root.
  EXPECT_EQ(Str(Path_GetServerDirectory(url.c_str(), "KND_LOGGED_DATA")), url);
  EXPECT_EQ(Str(Path_GetServerDirectory(url.c_str(), "KND_CURRENT_CONFIG")),
            env_.dir() + "/root/CURRENT_CONFIG");
  EXPECT_EQ(Str(Path_GetServerDirectory(url.c_str(), "KND_NOTHING")), env_.dir() + "/root/NOTHING");
}

}  // namespace
