// Locality rules of server names.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/process.h"
#include "runtime/srv_transport.h"

namespace {

// Sorts server names and file paths into local and remote by running tables of inputs through the
// Srv_ functions and comparing integer results. The tables mix fixed strings with the name the
// platform reports for this computer, so the expectations hold on whichever machine runs them. The
// last test renames the host inside a forked child, which hands its verdict back through its exit
// status.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(SrvLocality, Names) {
  std::string host = platform::ComputerName();
  ASSERT_FALSE(host.empty());
  const struct {
    std::string name;
    int local, kind, url;
  } cases[] = {
      {"", 1, 1, 0},
      {".", 1, 1, 0},
      {"LocalHost", 1, 1, 0},
      {"127.0.0.1", 1, 1, 0},
      {host, 1, 1, 0},
      {Upper(host), 1, 1, 0},
      {"file://" + Upper(host) + "/data/x", 1, 1, 0},
      {"ftp://localhost/pub", 1, 1, 0},
      {"file://otherbox/data/x", 0, 3, 1},
      {"http://otherbox/kandor", 0, 4, 1},
      {"HTTPS://otherbox/", 0, 4, 1},
      {"ftp://otherbox/pub", 0, 2, 1},
      {"otherbox", 0, 1, 0},
      {"c:\\data", 0, 1, 0},
      {"\\\\" + host + "\\share", 0, 1, 0},
      {"\\x", 0, 1, 0},
      {"PROVIDER=SQLOLEDB;Data Source=x", 0, 1, 0},
      {"provider=x", 0, 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Srv_IsLocal(c.name.c_str()), c.local) << c.name;
    EXPECT_EQ(Srv_ClassifyServer(c.name.c_str()), c.kind) << c.name;
    EXPECT_EQ(Srv_IsUrlServer(c.name.c_str()), c.url) << c.name;
  }
  EXPECT_EQ(Srv_IsLocal(nullptr), 1);
}

TEST(SrvLocality, Paths) {
  std::string host = platform::ComputerName();
  // A path is remote when two leading separators, of either kind, are followed by another
  // computer's name and a further separator. "\\nobackslash" lacks that last separator and counts
  // as local.
  const struct {
    std::string path;
    int local;
  } cases[] = {
      {"/var/data/x", 1},
      {"c:\\data", 1},
      {"\\\\" + Upper(host) + "\\share\\x", 1},
      {"\\\\.\\share", 1},
      {"\\\\otherbox\\share", 0},
      {"//otherbox/share", 0},
      {"\\\\nobackslash", 1},
      {"\\\\" + std::string(260, 'a') + "\\x", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Srv_IsLocalPath(c.path.c_str()), c.local) << c.path;
}

// A host name of 60 characters is this computer's name, whatever its case
// (in a UTS namespace of its own, so the machine's name is untouched).
TEST(SrvLocality, LongHostName) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Status 77 tells the parent to skip; _exit keeps the child from running the test runner's own
    // exit handlers.
    if (::unshare(CLONE_NEWUTS) != 0) ::_exit(77);
    std::string name = "h" + std::string(58, 'q') + "z";
    if (::sethostname(name.c_str(), name.size()) != 0) ::_exit(77);
    int ok = Srv_IsLocal(name.c_str()) == 1 && Srv_IsLocal(Upper(name).c_str()) == 1 &&
             Srv_IsLocal(name.substr(0, 15).c_str()) == 0 && Srv_IsUrlServer(("ftp://" + name + "/x").c_str()) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no UTS namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
