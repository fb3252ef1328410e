// What the scanner tells an operator and leaves behind: the directory or
// library that failed named on its console beside the SYSER text, and the
// mailslot socket of a killed predecessor cleared at start-up, never one that
// a living process may still use.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "e2e_support.h"
#include "platform/mailslot.h"
#include "runtime/proc.h"
#include "runtime/shm.h"

namespace {

using e2e::ScannerRun;

// A socket file at path that nobody receives on, as a killed process leaves it.
bool LeaveDeadSocket(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

std::string SlotPath(pid_t pid) {
  return platform::MailslotSocketPath(Proc_MailslotNameFor(static_cast<uint32_t>(pid), Reg_GetPlatformId()));
}

class OperatorRun : public ScannerRun {
 protected:
  // Stops a scanner that is still trying to reach its instrument.
  void StopByTerm() {
    child_->Kill(SIGTERM);
    int status = -1;
    ASSERT_TRUE(child_->Wait(20000, &status)) << child_->Output();
  }
};

// The record names the previous scanner. Its socket goes only when that
// process is gone and nothing answers on the socket.
TEST_F(OperatorRun, StartUpRemovesOnlyADeadPredecessorsMailslot) {
  ASSERT_NO_FATAL_FAILURE(MakeDatabase("module code=A1 channels=2\n"));
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  pid_t deadToo = ::fork();
  if (deadToo == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(deadToo, nullptr, 0), deadToo);
  pid_t living = ::fork();
  if (living == 0) {
    ::pause();
    ::_exit(0);
  }
  // A receiver of this test's own on the second dead owner's name.
  auto answering = platform::Mailslot::Create(Proc_MailslotNameFor(static_cast<uint32_t>(deadToo), 2), 16);
  ASSERT_TRUE(answering);
  ASSERT_TRUE(LeaveDeadSocket(SlotPath(dead)));
  ASSERT_TRUE(LeaveDeadSocket(SlotPath(living)));
  struct Case {
    pid_t owner;
    bool removed;
  } cases[] = {{living, false}, {deadToo, false}, {dead, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner);
    record_->ownerPid = c.owner;
    child_ = standin::StartScanner(testenv::BinPath("tamux_sc"), 1);
    ASSERT_TRUE(child_);
    ASSERT_TRUE(standin::WaitUntil([&] { return record_->ownerPid == child_->pid(); }, 20000)) << child_->Output();
    EXPECT_EQ(std::filesystem::exists(SlotPath(c.owner)), !c.removed);
    const std::string line = "tamux_sc 1: removed " + SlotPath(c.owner) +
                             ", the mailslot of the device's previous scanner (process " + std::to_string(c.owner) +
                             ", which ended without closing it)";
    if (c.removed) {
      EXPECT_TRUE(child_->WaitForOutput(line, 10000)) << child_->Output();
    }
    ASSERT_NO_FATAL_FAILURE(StopByTerm());
    // Its whole output is in now.
    EXPECT_EQ(child_->Output().find(line) != std::string::npos, c.removed) << child_->Output();
  }
  ::kill(living, SIGKILL);
  ::waitpid(living, nullptr, 0);
}

// A configuration directory that cannot be entered: the SYSER text as ever,
// the directory and the cause in words on the console.
TEST_F(OperatorRun, ConfigurationDirectoryFailuresNameTheDirectory) {
  ASSERT_NO_FATAL_FAILURE(MakeDatabase("module code=A1 channels=2\n"));
  const std::string missing = env_.dir() + "/no-such-config";
  const std::string config = env_.dir() + "/config";
  std::filesystem::remove_all(config + "/DEV1");
  struct Case {
    std::string dir, line;
  } cases[] = {
      {missing, "tamux_sc 1: cannot enter the configuration directory " + missing +
                    " (KND_CURRENT_CONFIG): error 2 (not found)"},
      {config, "tamux_sc 1: cannot enter the device's directory " + config + "/DEV1: error 2 (not found)"},
  };
  for (const Case& c : cases) {
    ::setenv("KND_CURRENT_CONFIG", c.dir.c_str(), 1);
    child_ = standin::StartScanner(testenv::BinPath("tamux_sc"), 1);
    ASSERT_TRUE(child_);
    int status = -1;
    ASSERT_TRUE(child_->Wait(20000, &status));
    EXPECT_EQ(status, 2);
    EXPECT_NE(child_->Output().find("CAN'T ACCESS CONFIG DIR -0002"), std::string::npos) << child_->Output();
    EXPECT_NE(child_->Output().find(c.line + "\n"), std::string::npos) << child_->Output();
  }
}

// A GPIB library that is not there: the SYSER text keeps its number, the
// console names the library and the setting that chooses it.
TEST_F(OperatorRun, AMissingGpibLibraryIsNamed) {
  const std::string lib = env_.dir() + "/libgpib.so.0";
  ::setenv("KANDOR_GPIB_LIBRARY", lib.c_str(), 1);
  standin::Description d;
  std::string error;
  ASSERT_TRUE(standin::ParseDescription("device type=TAMUX print=\"Test unit\" number=1 dir=DEV1 ai=A1 interval=1000 "
                                        "link=gpib board=0 address=9\nmodule code=A1 channels=2\n",
                                        d, error))
      << error;
  db_ = standin::Database::Create(d, error);
  ASSERT_TRUE(db_) << error;
  ASSERT_TRUE(standin::MakeConfigDirs(d, env_.dir() + "/config"));
  ::setenv("KND_CURRENT_CONFIG", (env_.dir() + "/config").c_str(), 1);
  child_ = standin::StartScanner(testenv::BinPath("tamux_sc"), 1);
  ASSERT_TRUE(child_);
  const std::string line = "tamux_sc 1: cannot open the GPIB board 0, address 9 (library " + lib +
                           " (named by KANDOR_GPIB_LIBRARY)): error 126 (library not found or not loadable); the "
                           "GPIB library " + lib + " cannot be used (";
  EXPECT_TRUE(child_->WaitForOutput(line, 20000)) << child_->Output();
  EXPECT_TRUE(child_->WaitForOutput("CAN'T INITIALISE DEVICE -0126", 20000)) << child_->Output();
  ASSERT_NO_FATAL_FAILURE(StopByTerm());
  ::unsetenv("KANDOR_GPIB_LIBRARY");
}

}  // namespace
