// The debug log of a running scanner, switched on and off with knd-reg
// through the registry values "<dirName>_Debug", "_DebugType" and
// "_DebugFile": it shows every command the scanner sends the instrument and
// the readings it gets back, on the console (standard error) and in the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using e2e::KndReg;
using e2e::ScannerRun;

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text's lines without their line ends.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// True when `wanted` appear in `lines` in their order (other lines between).
::testing::AssertionResult InOrder(const std::vector<std::string>& wanted, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& w : wanted) {
    while (at < lines.size() && lines[at] != w) ++at;
    if (at == lines.size())
      return ::testing::AssertionFailure() << "'" << w << "' missing or out of order in\n"
                                           << ::testing::PrintToString(lines);
    ++at;
  }
  return ::testing::AssertionSuccess();
}

const std::string kKey = "'HKLM\\SOFTWARE\\Corvane\\Kandor'";

TEST_F(ScannerRun, DebugLogFollowsTheRegistryWithoutARestart) {
  StartSimulator();
  ASSERT_NO_FATAL_FAILURE(MakeDatabase("module code=A1 channels=2\n"
                                       "channel module=A1 index=0 id=101 func=VOLT:DC range=10\n"));
  const std::string file = env_.dir() + "/dev1-debug.log";
  ASSERT_EQ(KndReg("add " + kKey + " /v DEV1_DebugType /d CON,FILE"), 0);
  ASSERT_EQ(KndReg("add " + kKey + " /v DEV1_DebugFile /d '" + file + "'"), 0);
  ASSERT_EQ(KndReg("add " + kKey + " /v DEV1_Debug /d ON"), 0);
  ASSERT_TRUE(sim_.SetValue(101, 1.25));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  ASSERT_TRUE(Scan([&] { return Value(0) == 1.25f; })) << child_->Output();
  ASSERT_TRUE(child_->WaitForOutput("+1.25000000E+00,101", 10000)) << child_->Output();

  // Every command the instrument received, in order, on the console and in
  // the file, and the reading that came back.
  // The value can be published before the console line reaches the pipe.
  EXPECT_TRUE(child_->WaitForOutput("+1.25000000E+00,101", 10000)) << child_->Output();
  std::vector<std::string> commands = sim_.Log();
  ASSERT_GE(commands.size(), 20u);
  EXPECT_TRUE(child_->WaitForOutput("+1.25000000E+00,101", 10000));
  EXPECT_TRUE(InOrder(commands, Lines(child_->Output())));
  EXPECT_TRUE(InOrder(commands, Lines(FileText(file))));
  EXPECT_NE(FileText(file).find("Started"), std::string::npos);

  // Off: the scans go on without a trace.
  ASSERT_EQ(KndReg("add " + kKey + " /v DEV1_Debug /d OFF"), 0);
  ASSERT_TRUE(sim_.ClearLog());
  size_t mark = child_->Output().size();
  ASSERT_TRUE(sim_.SetValue(101, 2.5));
  ASSERT_TRUE(ScanUntraced([&] { return Value(0) == 2.5f; })) << child_->Output();
  ASSERT_EQ(sim_.Log(), (std::vector<std::string>{"R? 350"}));
  std::string quiet = child_->Output().substr(mark);
  EXPECT_EQ(quiet.find("R?"), std::string::npos) << quiet;
  EXPECT_EQ(quiet.find("2.50000000E+00"), std::string::npos) << quiet;

  // On again ("on" in any case): traced again, console and file.
  ASSERT_EQ(KndReg("add " + kKey + " /v DEV1_Debug /d on"), 0);
  ASSERT_TRUE(sim_.ClearLog());
  mark = child_->Output().size();
  ASSERT_TRUE(sim_.SetValue(101, 3.75));
  ASSERT_TRUE(Scan([&] { return Value(0) == 3.75f; })) << child_->Output();
  // The lines were written before the value was published, but may still be
  // on their way through the output pipe.
  EXPECT_TRUE(child_->WaitForOutput("+3.75000000E+00,101", 10000));
  std::string traced = child_->Output().substr(mark);
  EXPECT_TRUE(InOrder(sim_.Log(), Lines(traced)));
  EXPECT_NE(traced.find("+3.75000000E+00,101"), std::string::npos) << traced;
  EXPECT_TRUE(standin::WaitUntil([&] { return FileText(file).find("+3.75000000E+00,101") != std::string::npos; }, 10000));
  EXPECT_EQ(FileText(file).find("2.50000000E+00"), std::string::npos) << "nothing written while off";
  StopScanner();
}

// The debug key deleted while the scanner runs (one knd-reg delete) and made
// again: the log follows the new key without a restart.
TEST_F(ScannerRun, DebugLogFollowsAKeyDeletedAndMadeAgain) {
  StartSimulator();
  ASSERT_NO_FATAL_FAILURE(MakeDatabase("module code=A1 channels=2\n"
                                       "channel module=A1 index=0 id=101 func=VOLT:DC range=10\n"));
  ASSERT_EQ(KndReg("add " + kKey + " /v DEV1_DebugType /d CON"), 0);
  ASSERT_EQ(KndReg("add " + kKey + " /v DEV1_Debug /d ON"), 0);
  ASSERT_TRUE(sim_.SetValue(101, 1.25));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  ASSERT_TRUE(Scan([&] { return Value(0) == 1.25f; })) << child_->Output();
  EXPECT_TRUE(child_->WaitForOutput("+1.25000000E+00,101", 10000)) << child_->Output();

  ASSERT_EQ(KndReg("add " + kKey + " /v DEV1_Debug /d OFF"), 0);
  ASSERT_TRUE(sim_.SetValue(101, 2.5));
  ASSERT_TRUE(ScanUntraced([&] { return Value(0) == 2.5f; })) << child_->Output();
  ASSERT_EQ(KndReg("delete " + kKey + " /f"), 0);
  ASSERT_TRUE(sim_.SetValue(101, 3.0));
  ASSERT_TRUE(ScanUntraced([&] { return Value(0) == 3.0f; })) << child_->Output();
  size_t mark = child_->Output().size();
  ASSERT_EQ(KndReg("add " + kKey + " /v DEV1_DebugType /d CON"), 0);
  ASSERT_EQ(KndReg("add " + kKey + " /v DEV1_Debug /d ON"), 0);
  ASSERT_TRUE(sim_.SetValue(101, 3.75));
  ASSERT_TRUE(Scan([&] { return Value(0) == 3.75f; })) << child_->Output();
  EXPECT_TRUE(child_->WaitForOutput("+3.75000000E+00,101", 10000)) << child_->Output().substr(mark);
  EXPECT_EQ(child_->Output().find("+2.50000000E+00,101"), std::string::npos) << "nothing traced while off";
  StopScanner();
}

}  // namespace
