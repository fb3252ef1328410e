// The simulator's command line as a person meets it: help on standard
// output, numbers checked whole, usage errors that say what was wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testenv.h"

namespace {

// The result carries the exit status, so callers pass only arguments that make the program end by
// itself.
testenv::ProgramResult Siminst(const std::vector<std::string>& args) {
  return testenv::RunProgram(testenv::BinPath("siminst"), args);
}

TEST(SiminstCommandLine, HelpListsEveryOption) {
  for (const char* flag : {"--help", "-h"}) {
    testenv::ProgramResult r = Siminst({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Each text is matched with its placeholder, so rewording PATH or PORT in the help fails here
    // too.
    for (const char* option : {"--control PATH", "--tcp PORT", "--vxi11", "--pty", "--gpib PATH", "--gpib-address N",
                               "--no-timer", "--idn TEXT", "--cards", "READY control="})
      EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
}

TEST(SiminstCommandLine, BadNumbersAndOptionsAreUsageErrors) {
  struct Case {
    // The number cases also give --control, so its absence cannot be the complaint. Its directory
    // does not exist, so a wrongly accepted number would end in status 1, not 2.
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {{"--control", "/nonexistent/c", "--tcp", "12abc"}, "--tcp takes a number from 0 to 65535, not '12abc'"},
      {{"--control", "/nonexistent/c", "--tcp", "abc"}, "--tcp takes a number from 0 to 65535, not 'abc'"},
      {{"--control", "/nonexistent/c", "--tcp", "-1"}, "--tcp takes a number from 0 to 65535, not '-1'"},
      {{"--control", "/nonexistent/c", "--tcp", "65536"}, "--tcp takes a number from 0 to 65535, not '65536'"},
      {{"--control", "/nonexistent/c", "--gpib-address", "31"}, "--gpib-address takes a number from 0 to 30, not '31'"},
      {{"--control", "/nonexistent/c", "--tcp"}, "missing value for --tcp"},
      {{"--frob"}, "unknown option --frob"},
      {{"--tcp", "0"}, "--control is required"},
  };
  for (const Case& c : cases) {
    testenv::ProgramResult r = Siminst(c.args);
    EXPECT_EQ(r.status, 2) << c.why;
    EXPECT_EQ(r.out, "");
    // Position 0 pins the start of the output: for --frob it must open with "siminst: unknown
    // option --frob" and then the usage line. What follows that is left free.
    EXPECT_EQ(r.err.find("siminst: " + c.why + "\nusage: siminst --control PATH"), 0u) << r.err;
  }
  // A front end that cannot start names what it could not do.
  testenv::ProgramResult r = Siminst({"--control", "/nonexistent/c"});
  EXPECT_EQ(r.status, 1);
  // Compared whole, unlike the cases above: these arguments are valid, so no usage text may follow
  // the message.
  EXPECT_EQ(r.err, "siminst: cannot listen on control socket /nonexistent/c: No such file or directory\n");
}

}  // namespace
