// The debug log of a separate process, switched on and off with knd-reg while
// the process runs: console (its standard error) and file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testenv.h"

namespace {

// knd-debug-echo NAME with pipes on its standard streams.
class EchoProcess {
 public:
  explicit EchoProcess(const std::string& name) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::string bin = testenv::BinPath("knd-debug-echo");
      ::execl(bin.c_str(), bin.c_str(), name.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  ~EchoProcess() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  // Sends one line and waits for the process to have printed it.
  bool Say(const std::string& line) { return Ask(line) == "ok"; }
  // Waits until the process finds its log on (or off): it notices a registry
  // change on a thread of its own, a moment after knd-reg has made it.
  bool WaitForLog(bool on) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const std::string state = Ask("?");
      if (state == (on ? "on" : "off")) return true;
      if (state.empty() || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Sends one line and returns the process's answer line ("" on failure).
  std::string Ask(const std::string& line) {
    std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
    std::string got;
    char c;
    while (got.empty() || got.back() != '\n') {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0 || ::read(out_, &c, 1) != 1) return "";
      got += c;
    }
    got.pop_back();
    return got;
  }
  // What the process wrote to its standard error so far.
  std::string Console() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0) console_.append(buf, static_cast<size_t>(n));
    return console_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string console_;
};

int KndReg(const std::string& args) {
  std::string cmd = testenv::BinPath("knd-reg") + " " + args + " >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DebugLogProcess, SwitchedWithKndRegWhileRunning) {
  testenv::Isolated env;
  const std::string key = "'HKLM\\SOFTWARE\\Corvane\\Kandor'";
  const std::string file = env.dir() + "/dev7.log";
  ASSERT_EQ(KndReg("add " + key + " /v DEV7_DebugType /d CON,FILE"), 0);
  ASSERT_EQ(KndReg("add " + key + " /v DEV7_DebugFile /d " + file), 0);
  EchoProcess p("DEV7");
  ASSERT_TRUE(p.Say("before"));
  EXPECT_EQ(p.Console(), "");
  ASSERT_EQ(KndReg("add " + key + " /v DEV7_Debug /d ON"), 0);
  ASSERT_TRUE(p.WaitForLog(true));
  ASSERT_TRUE(p.Say("*IDN?"));
  ASSERT_TRUE(p.Say("HEWLETT-PACKARD,34970A,0,13-2-2"));
  EXPECT_EQ(p.Console(), "*IDN?\nHEWLETT-PACKARD,34970A,0,13-2-2\n");
  ASSERT_EQ(KndReg("add " + key + " /v DEV7_Debug /d OFF"), 0);
  ASSERT_TRUE(p.WaitForLog(false));
  ASSERT_TRUE(p.Say("while off"));
  ASSERT_EQ(KndReg("add " + key + " /v DEV7_Debug /d on"), 0);
  ASSERT_TRUE(p.WaitForLog(true));
  ASSERT_TRUE(p.Say("R?"));
  EXPECT_EQ(p.Console(), "*IDN?\nHEWLETT-PACKARD,34970A,0,13-2-2\nR?\n");
  // The file is not truncated when the log comes back on.
  EXPECT_EQ(FileText(file), "*IDN?\nHEWLETT-PACKARD,34970A,0,13-2-2\nR?\n");
  ASSERT_EQ(KndReg("delete " + key + " /v DEV7_Debug"), 0);
  ASSERT_TRUE(p.WaitForLog(false));
  ASSERT_TRUE(p.Say("gone"));
  EXPECT_EQ(p.Console(), "*IDN?\nHEWLETT-PACKARD,34970A,0,13-2-2\nR?\n");
}

}  // namespace
