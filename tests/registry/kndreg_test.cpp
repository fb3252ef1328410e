// knd-reg as a person uses it: exact outputs and exit statuses of a run of
// commands on one store, answers to the delete question on standard input,
// and a mistyped store directory that must not be created.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testenv.h"

namespace {

// Runs knd-reg with args, feeding input to its standard input; with
// unprivileged, as uid/gid 65534 when the test runs as root.
testenv::ProgramResult RunKndReg(const std::vector<std::string>& args, const std::string& input = "",
                                 bool unprivileged = false) {
  return testenv::RunProgram(testenv::BinPath("knd-reg"), args, input, unprivileged);
}

struct Case {
  std::vector<std::string> args;
  std::string input;
  std::string out, err;
  int status;
};

const std::string K = "HKLM\\SOFTWARE\\T";
const std::string kAsk = "Permanently delete the registry key HKLM\\SOFTWARE\\T (Yes/No)? ";

TEST(KndReg, CommandsGiveTheirExactOutputsAndStatuses) {
  testenv::Isolated env;
  const Case cases[] = {
      // The sub-command is checked first, before the key.
      {{"frob", "NOWHERE\\x"}, "", "", "knd-reg: unknown command 'frob' (see knd-reg --help)\n", 1},
      {{"delete", "HKXX\\a"}, "", "", "knd-reg: unknown root key in 'HKXX\\a'\n", 1},
      // REG_DWORD data is decimal (leading zeros too), or hex after 0x.
      {{"add", K, "/v", "Ten", "/t", "REG_DWORD", "/d", "010"}, "", "", "", 0},
      {{"query", K, "/v", "ten"}, "", "    ten    REG_DWORD    0xa (10)\n", "", 0},
      {{"add", K, "/v", "Hex", "/t", "REG_DWORD", "/d", "0x10"}, "", "", "", 0},
      {{"query", K, "/v", "Hex"}, "", "    Hex    REG_DWORD    0x10 (16)\n", "", 0},
      {{"add", K, "/v", "Max", "/t", "REG_DWORD", "/d", "4294967295"}, "", "", "", 0},
      {{"add", K, "/v", "Bad", "/t", "REG_DWORD", "/d", "08x"}, "", "", "knd-reg: data '08x' does not fit REG_DWORD\n", 1},
      {{"add", K, "/v", "Bad", "/t", "REG_DWORD", "/d", "-1"}, "", "", "knd-reg: data '-1' does not fit REG_DWORD\n", 1},
      {{"add", K, "/v", "Bad", "/t", "REG_DWORD", "/d", " 1"}, "", "", "knd-reg: data ' 1' does not fit REG_DWORD\n", 1},
      {{"add", K, "/v", "Bad", "/t", "REG_DWORD", "/d", "4294967296"},
       "",
       "",
       "knd-reg: data '4294967296' does not fit REG_DWORD\n",
       1},
      {{"query", K, "/v", "Bad"}, "", "", "knd-reg: cannot read value HKLM\\SOFTWARE\\T /v Bad in the store @STORE@: error 2 (not found)\n", 1},
      // Control characters are shown escaped, in data and in names.
      {{"add", K, "/v", "Ctl\x07", "/d", "a\tb\x1b[2J\r\n"}, "", "", "", 0},
      {{"query", K, "/v", "ctl\x07"}, "", "    ctl\\x07    REG_SZ    a\\x09b\\x1B[2J\\x0D\\x0A\n", "", 0},
      {{"add", K, "/v", "Multi", "/t", "REG_MULTI_SZ", "/d", "x\\0y"}, "", "", "", 0},
      {{"query", K, "/v", "multi"}, "", "    multi    REG_MULTI_SZ    x\\0y\n", "", 0},
      // Deleting a key asks, and only "y" or "yes" deletes it.
      {{"delete", K}, "no\n", kAsk, "knd-reg: the key was not deleted\n", 1},
      {{"delete", K}, "", kAsk + "\n", "knd-reg: the key was not deleted\n", 1},
      {{"query", K, "/v", "Ten"}, "", "    Ten    REG_DWORD    0xa (10)\n", "", 0},
      {{"delete", K}, "Yes\n", kAsk, "", 0},
      {{"query", K}, "", "", "knd-reg: cannot open key HKLM\\SOFTWARE\\T in the store @STORE@: error 2 (not found)\n", 1},
      {{"add", K, "/v", "Again", "/d", "1"}, "", "", "", 0},
      {{"delete", K, "/f"}, "", "", "", 0},
      {{"delete", K, "/v", "Again"},
       "",
       "",
       "knd-reg: cannot open key HKLM\\SOFTWARE\\T in the store @STORE@: error 2 (not found)\n",
       1},
      // A value delete does not ask.
      {{"add", K, "/v", "One", "/d", "1"}, "", "", "", 0},
      {{"delete", K, "/v", "One"}, "", "", "", 0},
      {{"delete", K, "/v", "One"}, "", "", "knd-reg: cannot delete value HKLM\\SOFTWARE\\T /v One in the store @STORE@: error 2 (not found)\n", 1},
      {{"query", K}, "", "HKLM\\SOFTWARE\\T\n", "", 0},
  };
  // Every failure names the store it looked in.
  const std::string store = "$KANDOR_REGISTRY_DIR (" + env.dir() + "/registry)";
  auto named = [&](std::string text) {
    if (size_t at = text.find("@STORE@"); at != std::string::npos) text.replace(at, 7, store);
    return text;
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    testenv::ProgramResult r = RunKndReg(c.args, c.input);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, named(c.err));
    EXPECT_EQ(r.status, c.status);
  }
}

// A mistyped store directory: queries say "not found", name the directory
// and what to do about it, and make nothing.
TEST(KndReg, QueryOfAMissingStoreCreatesNothing) {
  testenv::Isolated env;
  std::string missing = env.dir() + "/registyr";
  ::setenv("KANDOR_REGISTRY_DIR", missing.c_str(), 1);
  testenv::ProgramResult r = RunKndReg({"query", "HKLM\\SOFTWARE\\Corvane\\Kandor", "/v", "DEV1_Debug"});
  EXPECT_EQ(r.err, "knd-reg: cannot open key HKLM\\SOFTWARE\\Corvane\\Kandor in the store $KANDOR_REGISTRY_DIR (" +
                       missing +
                       "): error 2 (not found)\n"
                       "knd-reg: the store's directory must exist and be writable by this user (see \"Directories "
                       "and their owners\" in README.md), or set KANDOR_REGISTRY_DIR\n");
  EXPECT_EQ(r.status, 1);
  r = RunKndReg({"list", "HKLM"});
  EXPECT_EQ(r.out, "HKLM\n");
  EXPECT_EQ(r.status, 0);
  r = RunKndReg({"delete", "HKLM\\SOFTWARE", "/v", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// A user who may not write the store is told which directory refused and
// what to do; nothing is made. Run as an unprivileged user (as uid 65534
// when the test runs as root, whom no permission stops).
TEST(KndReg, AStoreTheUserMayNotWriteIsNamed) {
  testenv::Isolated env;
  const std::string store = env.dir() + "/registry";
  ::chmod(env.dir().c_str(), 0755);
  ::chmod(store.c_str(), 0555);
  testenv::ProgramResult r = RunKndReg({"add", "HKLM\\SOFTWARE\\Corvane\\Kandor", "/v", "DEV1_Debug", "/d", "ON"}, "", true);
  ::chmod(store.c_str(), 0755);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "knd-reg: cannot create key HKLM\\SOFTWARE\\Corvane\\Kandor in the store $KANDOR_REGISTRY_DIR (" +
                       store +
                       "): error 5 (access denied)\n"
                       "knd-reg: the store's directory must exist and be writable by this user (see \"Directories "
                       "and their owners\" in README.md), or set KANDOR_REGISTRY_DIR\n");
  EXPECT_TRUE(std::filesystem::is_empty(store));
}

}  // namespace
