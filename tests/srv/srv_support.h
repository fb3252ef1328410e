// A request server under test: "kandor-standin serve" on a description and
// an optional fault script, in the test's own run directory.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "runtime/debug.h"
#include "runtime/reg.h"
#include "runtime/srv_transport.h"
#include "testenv.h"
#include "tools/server_standin/standin.h"

namespace srvtest {

// Two processors, one device with two ranges, two loggers (one active).
inline const char* kDescription =
    "device type=TAMUX print=\"Demo unit\" number=1 dir=DEV1 ai=A1 ao=B1\n"
    "processor name=ALARM print=\"Alarm processor\" module=AL enabled=1\n"
    "processor name=DERIVED print=\"Derived values\" module=DV enabled=1\n"
    "logger type=hist name=LOG1 active=1 pid=0\n"
    "logger type=hist name=LOG2 active=0 pid=0\n"
    "module code=A1 channels=8\n"
    "module code=B1 channels=4\n"
    "module code=AL channels=8\n"
    "module code=DV channels=8\n";

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    std::string tag = env_.dir().substr(env_.dir().rfind('-') + 1);
    ::setenv("KANDOR_SHM_PREFIX", (env_.prefix() + tag + ".").c_str(), 1);
    ::setenv("KANDOR_PIPE_TIMEOUT_MS", "1500", 1);
    ::setenv("KND_CURRENT_CONFIG", (env_.dir() + "/config").c_str(), 1);
    std::filesystem::create_directories(env_.dir() + "/config");
  }
  ~ServerTest() override { Stop(); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = env_.dir() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  // Starts the server; faults is the fault script's text (none when empty).
  void Start(const std::string& faults = "", bool nineX = false, const std::string& description = kDescription) {
    std::vector<std::string> argv = {"kandor-standin", "serve"};
    if (nineX) argv.push_back("--9x");
    if (!faults.empty()) {
      argv.push_back("--faults");
      argv.push_back(Write("faults.txt", faults));
    }
    argv.push_back(Write("desc.txt", description));
    std::string program = testenv::BinPath("kandor-standin");
    if (fileLimit_ > 0) {
      // The shell sets the descriptor limit and becomes the server.
      argv.erase(argv.begin());
      argv.insert(argv.begin(), {"sh", "-c", "ulimit -n " + std::to_string(fileLimit_) + " && exec \"$0\" \"$@\"",
                                 program});
      program = "/bin/sh";
    }
    server_ = standin::Child::Spawn(program, argv);
    ASSERT_TRUE(server_);
    ASSERT_TRUE(server_->WaitForOutput("ready\n", 10000)) << server_->Output();
  }

  void Stop() {
    Srv_CloseAll();
    if (!server_) return;
    server_->WriteInput("", true);
    int status = -1;
    EXPECT_TRUE(server_->Wait(10000, &status));
    EXPECT_EQ(status, 0) << server_->Output();
    server_.reset();
  }

  // Waits until the server has printed the text (count times).
  bool Saw(const std::string& text, int count = 1) { return server_ && server_->WaitForOutput(text, 10000, count); }
  int Count(const std::string& text) { return server_ ? standin::CountOf(server_->Output(), text) : 0; }
  std::string Output() { return server_ ? server_->Output() : ""; }

  // Debug log of this process into a file (the "DEV" name).
  std::string OpenDebugLog() {
    std::string file = env_.dir() + "/debug.log";
    SetServerValue("DEV_Debug", "ON");
    SetServerValue("DEV_DebugType", "FILE");
    SetServerValue("DEV_DebugFile", file);
    Debug_Open("DEV");
    return file;
  }

  static void SetServerValue(const std::string& name, const std::string& text) {
    HKEY key = nullptr;
    ASSERT_EQ(Reg_CreateKey(HKEY_LOCAL_MACHINE, SERVER_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
    ASSERT_EQ(Reg_SetValue(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>(text.size() + 1)),
              0);
    Reg_CloseKey(key);
  }

  static std::string FileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testenv::Isolated env_;
  std::unique_ptr<standin::Child> server_;
  int fileLimit_ = 0;  // the server's descriptor limit (ulimit -n), 0: as inherited
};

// Sends a text request with a reply buffer of `size` bytes; the result, and
// the reply text in *reply.
inline int Ask(const char* server, const std::string& request, std::string* reply = nullptr, size_t size = 64) {
  std::vector<char> buf(size);
  size_t n = size;
  int r = Srv_TransactText(server, request.c_str(), buf.data(), &n);
  if (reply) *reply = r == -1 && n == 0 ? "" : std::string(buf.data(), strnlen(buf.data(), n));
  return r;
}

}  // namespace srvtest
