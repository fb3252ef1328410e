// The event-log sink, with entries appended to $KANDOR_EVENTLOG_FILE.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/eventlog.h"
#include "platform/registry.h"
#include "testenv.h"

namespace {

// Each entry should fill exactly one line, so the number of lines is the number of entries.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(EventLog, FileEntriesCarryIdUserAndOneLineEach) {
  testenv::Isolated env;
  std::string file = env.dir() + "/events.log";
  ::setenv("KANDOR_EVENTLOG_FILE", file.c_str(), 1);
  // The carriage return and the line feed each become a space, hence the two spaces expected
  // below. Left in, they would split the entry in two.
  EXPECT_EQ(platform::EventLogWrite("Kandor", platform::EventType::Error, 102, "xml_Load failed\r\nsecond line"), 0);
  // Entries of several processes never mix.
  pid_t kids[3];
  for (pid_t& kid : kids) {
    kid = ::fork();
    if (kid == 0) {
      // The child leaves through _exit after its entries, so it runs none of the parent's
      // remaining test code or exit handlers.
      for (int i = 0; i < 50; ++i) platform::EventLogWrite("Kandor", platform::EventType::Information, 7, "child");
      ::_exit(0);
    }
  }
  // The file is complete only once all three children have ended.
  for (pid_t kid : kids) ::waitpid(kid, nullptr, 0);
  ::unsetenv("KANDOR_EVENTLOG_FILE");
  auto lines = Lines(file);
  // One entry from the parent and 50 from each of 3 children make 151. Lost or broken entries
  // would change the count or fail the match below.
  ASSERT_EQ(lines.size(), 151u);
  const std::string user = platform::RegUserName();
  EXPECT_NE(lines[0].find("Kandor["), std::string::npos);
  EXPECT_NE(lines[0].find("error event 102 user " + user + ": xml_Load failed  second line"), std::string::npos)
      << lines[0];
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find("information event 7 user " + user + ": child"), std::string::npos) << lines[i];
  }
  // A file that cannot be written is an error, not a crash.
  ::setenv("KANDOR_EVENTLOG_FILE", (env.dir() + "/no/such/dir/x.log").c_str(), 1);
  EXPECT_EQ(platform::EventLogWrite("Kandor", platform::EventType::Warning, 1, "lost"), -1);
  ::unsetenv("KANDOR_EVENTLOG_FILE");
}

}  // namespace
