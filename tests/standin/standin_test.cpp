// The stand-in command as a person meets it: help on standard output, usage
// errors that say what was wrong, a stop by signal that leaves no process,
// shared object, socket or registry value of the run, the objects of a
// database in the way named with how to remove them, and the scanner's debug
// log shown only when asked for.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/process.h"
#include "testenv.h"
#include "tools/server_standin/standin.h"

namespace {

std::string Standin() { return testenv::BinPath("kandor-standin"); }

testenv::ProgramResult RunStandin(const std::vector<std::string>& args) { return testenv::RunProgram(Standin(), args); }

// A fresh prefix beyond the process id, which the system reuses.
void UniquePrefix(const testenv::Isolated& env) {
  std::string tag = env.dir().substr(env.dir().rfind('-') + 1);
  ::setenv("KANDOR_SHM_PREFIX", (env.prefix() + tag + ".").c_str(), 1);
}

// A device on the simulated instrument whose module has no configured
// channel: the set-up starts no scan and the start-up takes milliseconds.
std::string WriteDescription(const testenv::Isolated& env) {
  const std::string path = env.dir() + "/one.db";
  std::ofstream(path) << "device type=TAMUX print=\"Unit one\" number=1 dir=DEV1 ai=A1 interval=1000 link=visa "
                         "visa=\"${SIMINST_VISA}\"\nmodule code=A1 channels=2\n";
  return path;
}

std::vector<std::string> RunArgs(const std::string& desc, const std::vector<std::string>& items,
                                 const std::vector<std::string>& options = {"--siminst"}) {
  std::vector<std::string> argv = {Standin(), "run"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {desc, testenv::BinPath("tamux_sc"), "1"});
  argv.insert(argv.end(), items.begin(), items.end());
  return argv;
}

// The shared-memory objects under the current prefix.
int Objects() {
  int n = 0;
  const std::string prefix = std::getenv("KANDOR_SHM_PREFIX");
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm"))
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  return n;
}

// Every file below a directory that is not a directory (sockets, logs, values).
std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    if (!e.is_directory()) files.push_back(e.path().string());
  return files;
}

// The process id a line of the output names: "<before><pid>".
int PidAfter(const std::string& out, const std::string& before) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(before + "([0-9]+)"))) return 0;
  return std::stoi(m[1]);
}

TEST(StandinHelp, OnStandardOutputWithEverySubcommandOptionAndItem) {
  for (const char* flag : {"--help", "-h", "help"}) {
    testenv::ProgramResult r = RunStandin({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.err, "") << flag;
    for (const char* word :
         {"kandor-standin run [--siminst[=vxi11]] [--verbose] DESCRIPTION PROGRAM NUMBER [ITEM...]",
          "kandor-standin hold DESCRIPTION", "kandor-standin serve [--9x] [--faults FILE] DESCRIPTION",
          "kandor-standin send PID CODE|raw:HEX...", "kandor-standin peek BLOCK OFFSET LENGTH",
          "kandor-standin poke BLOCK OFFSET HEX", "--siminst=vxi11", "--verbose", "--9x", "--faults FILE",
          "chan:CODE:N:KEY=VALUE", "touch:FILE", "interval:MS", "set:CHANNEL=VALUE", "clear:CHANNEL",
          "silence:on|off", "sweep", "power", "sleep:MS", "raw:HEX", "not part of\nthis project",
          "KANDOR_SHM_PREFIX", "KANDOR_RUN_DIR", "KANDOR_REGISTRY_DIR"})
      EXPECT_NE(r.out.find(word), std::string::npos) << flag << ": " << word;
  }
  // Each subcommand's own help, before any argument is looked at.
  for (const char* sub : {"run", "hold", "serve", "send", "peek", "poke"}) {
    for (std::vector<std::string> args : {std::vector<std::string>{sub, "--help"}, {sub, "-h"}, {"help", sub}}) {
      testenv::ProgramResult r = RunStandin(args);
      EXPECT_EQ(r.status, 0) << args[0] << " " << args[1];
      EXPECT_EQ(r.out.find(std::string("usage: kandor-standin ") + sub), 0u) << r.out;
      EXPECT_EQ(r.err, "");
    }
  }
  // "hold --help" takes no file of that name.
  EXPECT_EQ(RunStandin({"hold", "--help"}).out.find("cannot read"), std::string::npos);
}

TEST(StandinUsage, MistakesExitWithTwoAndSayWhatWasWrong) {
  testenv::Isolated env;
  const std::string desc = WriteDescription(env);
  const std::string sc = testenv::BinPath("tamux_sc");
  struct Case {
    std::vector<std::string> args;
    const char* why;
  } cases[] = {
      {{}, "a subcommand is needed"},
      {{"frob"}, "unknown subcommand frob"},
      {{"run", "--bogus", desc, sc, "1"}, "run: unknown option --bogus"},
      {{"run", desc, sc}, "run needs DESCRIPTION, PROGRAM and NUMBER"},
      {{"run", desc, sc, "12abc"}, "bad device number 12abc (1 to 65535)"},
      {{"run", desc, sc, "65536"}, "bad device number 65536 (1 to 65535)"},
      {{"run", desc, sc, "1", "300", "bogus:1"}, "item bogus:1 is not a code (instrument items need --siminst)"},
      {{"run", desc, sc, "1", "set:101=1"}, "item set:101=1 is not a code (instrument items need --siminst)"},
      {{"hold"}, "hold needs exactly one DESCRIPTION"},
      {{"send", "12x", "300"}, "bad process id 12x"},
      {{"send", "1", "3o0"}, "item 3o0 is neither a decimal code nor raw:HEX"},
      {{"send", "1", "raw:abc"}, "item raw:abc is neither a decimal code nor raw:HEX"},
      {{"peek", "qn_device", "1a", "4"}, "OFFSET and LENGTH are decimal numbers"},
      {{"poke", "qn_device", "0", "zz"}, "OFFSET is a decimal number, HEX pairs of hex digits"},
      {{"help", "frob"}, "no subcommand frob"},
  };
  for (const Case& c : cases) {
    testenv::ProgramResult r = RunStandin(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.err.find(std::string("kandor-standin: ") + c.why + "\nusage: "), 0u) << shown << r.err;
    EXPECT_NE(r.err.find("(kandor-standin --help tells more)"), std::string::npos) << shown;
  }
  // What cannot be done names the object and the cause.
  UniquePrefix(env);
  testenv::ProgramResult r = RunStandin({"peek", "ABC", "0", "4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kandor-standin: cannot open the block ABC (/dev/shm/" + std::string(std::getenv("KANDOR_SHM_PREFIX")) +
                       "ABC): no such block under KANDOR_SHM_PREFIX, or not a block of the database\n");
  r = RunStandin({"run", env.dir() + "/missing.db", sc, "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kandor-standin: " + env.dir() + "/missing.db: cannot read the description: error 2 (not found)\n");
  r = RunStandin({"run", desc, env.dir() + "/no_sc", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kandor-standin: cannot run " + env.dir() + "/no_sc: error 2 (not found)\n");
}

// A stop signal while the scanner runs: the scanner is stopped, the
// simulated instrument ends, and no shared object, socket, file or registry
// value of the run is left. SIGTERM while the scanner is held where it
// takes no stop: it is killed, and its mailslot socket removed for it.
struct StopCase {
  int signal;
  const char* hold;  // KANDOR_TEST_HOLD of the scanner, or ""
  const char* when;  // the output line after which the signal is sent
};

class StandinStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(StandinStop, LeavesNoProcessObjectOrSocket) {
  const StopCase c = GetParam();
  testenv::Isolated env;
  UniquePrefix(env);
  if (*c.hold) ::setenv("KANDOR_TEST_HOLD", c.hold, 1);
  const std::vector<std::string> argv = RunArgs(WriteDescription(env), {"300", "sleep:60000", "31"});
  auto child = standin::Child::Spawn(argv[0], argv);
  ::unsetenv("KANDOR_TEST_HOLD");
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitForOutput(c.when, 40000)) << child->Output();
  const std::string before = child->Output();
  const int scanner = PidAfter(before, "as process ");
  const int sim = PidAfter(before, "simulated instrument \\(process ");
  ASSERT_GT(scanner, 0) << before;
  ASSERT_GT(sim, 0) << before;
  child->Kill(c.signal);
  int status = -1;
  ASSERT_TRUE(child->Wait(20000, &status)) << child->Output();
  const std::string out = child->Output();
  EXPECT_EQ(status, 128 + c.signal) << out;
  EXPECT_FALSE(platform::ProcessAlive(static_cast<uint32_t>(scanner))) << out;
  EXPECT_FALSE(platform::ProcessAlive(static_cast<uint32_t>(sim))) << out;
  EXPECT_EQ(Objects(), 0) << out;
  EXPECT_EQ(FilesBelow(env.dir() + "/run"), std::vector<std::string>{}) << out;
  EXPECT_EQ(FilesBelow(env.dir() + "/registry"), std::vector<std::string>{}) << out;
  if (*c.hold) {
    EXPECT_NE(out.find("stand-in: the scanner did not stop on SIGTERM; SIGKILL"), std::string::npos) << out;
    EXPECT_NE(out.find("stand-in: removed the killed scanner's mailslot"), std::string::npos) << out;
  } else {
    EXPECT_NE(out.find("scanner| tamux_sc 1: stopped"), std::string::npos) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, StandinStop,
                         ::testing::Values(StopCase{SIGINT, "", "stand-in: the scanner is running"},
                                           StopCase{SIGTERM, "", "stand-in: send 300"},
                                           StopCase{SIGHUP, "", "stand-in: the scanner is running"},
                                           StopCase{SIGTERM, "publish", "held at publish"}));

// "hold" ends on a signal as when its input closes, and a run that meets its
// database is told which objects are in the way and how to remove them.
TEST(StandinHold, StopsOnASignalAndNamesItsObjectsToARunInTheWay) {
  testenv::Isolated env;
  UniquePrefix(env);
  const std::string desc = WriteDescription(env);
  ::setenv("SIMINST_VISA", "TCPIP::127.0.0.1::1::SOCKET", 1);
  auto hold = standin::Child::Spawn(Standin(), {Standin(), "hold", desc});
  ASSERT_TRUE(hold);
  ASSERT_TRUE(hold->WaitForOutput("end\n", 20000)) << hold->Output();
  const std::string prefix = std::getenv("KANDOR_SHM_PREFIX");
  testenv::ProgramResult r = RunStandin({"run", desc, testenv::BinPath("tamux_sc"), "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("block qn_device exists already (/dev/shm/" + prefix + "qn_device); a database under "
                       "KANDOR_SHM_PREFIX=" + prefix + " is in use, or a run that was killed left its objects:"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("remove them with rm -f '/dev/shm/" + prefix + "'*"), std::string::npos) << r.err;
  EXPECT_GT(Objects(), 0);
  hold->Kill(SIGTERM);
  int status = -1;
  ASSERT_TRUE(hold->Wait(20000, &status));
  EXPECT_EQ(status, 128 + SIGTERM) << hold->Output();
  EXPECT_EQ(Objects(), 0);
  ::unsetenv("SIMINST_VISA");
}

// The scanner's own console lines are shown; its debug log only with --verbose.
TEST(StandinRun, TheScannersDebugLogOnlyWhenAskedFor) {
  testenv::Isolated env;
  UniquePrefix(env);
  const std::string desc = WriteDescription(env);
  for (bool verbose : {false, true}) {
    std::vector<std::string> options = {"--siminst"};
    if (verbose) options.push_back("--verbose");
    const std::vector<std::string> argv = RunArgs(desc, {"300", "31"}, options);
    auto child = standin::Child::Spawn(argv[0], argv);
    ASSERT_TRUE(child);
    int status = -1;
    ASSERT_TRUE(child->Wait(60000, &status));
    const std::string out = child->Output();
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("scanner| tamux_sc 1: running as process"), std::string::npos) << out;
    EXPECT_EQ(out.find("scanner| tamux_sc 1: serving 300 (scan)") != std::string::npos, verbose) << out;
    EXPECT_EQ(out.find("scanner| *IDN?") != std::string::npos || out.find("scanner| ABORT") != std::string::npos,
              verbose)
        << out;
    // Times as a person reads them beside the seconds.
    EXPECT_TRUE(std::regex_search(out, std::regex("nextScanTime=[0-9]+\\.[0-9]{3} \\(20[0-9]{2}-[0-9]{2}-[0-9]{2} "
                                                  "[0-9]{2}:[0-9]{2}:[0-9]{2}\\)")))
        << out;
    EXPECT_EQ(FilesBelow(env.dir() + "/registry"), std::vector<std::string>{});
  }
}

// The demo script's help, without building anything.
TEST(DemoScript, HelpAndUsageErrors) {
  const std::string script = std::string(KANDOR_TEST_SOURCE_DIR) + "/scripts/demo.sh";
  for (const char* flag : {"--help", "-h"}) {
    testenv::ProgramResult r = testenv::RunProgram("/bin/bash", {script, flag});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* word : {"usage: scripts/demo.sh [--vxi11] [--verbose] [BUILD-DIR]", "--vxi11", "--verbose",
                             "BUILD-DIR", "--help"})
      EXPECT_NE(r.out.find(word), std::string::npos) << word << "\n" << r.out;
  }
  testenv::ProgramResult r = testenv::RunProgram("/bin/bash", {script, "--bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("demo: unknown option --bogus\nusage: "), 0u) << r.err;
}

}  // namespace
