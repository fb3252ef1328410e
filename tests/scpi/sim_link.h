// A simulated instrument on its raw TCP front end and the scanner's link to
// it through a VISA SOCKET resource.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comm.h"
#include "scpi.h"
#include "testenv.h"
#include "tools/siminst/siminst_client.h"

namespace scpitest {

class SimLink : public ::testing::Test {
 protected:
  void SetUp() override {
    siminst::Options opt;
    opt.tcp = true;
    opt.timer = timer_;
    ASSERT_TRUE(sim_.Start(opt)) << sim_.Error();
    config_ = DeviceConfig{};
    config_.scanInterval = 5000;
    config_.advanDevSpecific.commType = COMM_VISA;
    const std::string resource = "TCPIP::127.0.0.1::" + std::to_string(sim_.tcpPort()) + "::SOCKET";
    std::strncpy(config_.advanDevSpecific.visaAddress, resource.c_str(), ADV_VISA_SIZE - 1);
    ASSERT_EQ(Comm_Open(&config_.advanDevSpecific), 0);
    Scpi_SetSettleWait(0, 0, nullptr);
    ASSERT_TRUE(sim_.ClearLog());
  }
  void TearDown() override {
    Comm_Close();
    Scpi_SetSettleWait(10, 1000, nullptr);
    Scpi_SetReadInfo(ScanReadInfo{});
    Scpi_IndexChannels(0, nullptr);  // the records of this test go with it
  }

  // The command log once it holds at least n lines (or whatever it holds
  // after a generous wait), then cleared.
  std::vector<std::string> TakeLog(size_t n) {
    std::vector<std::string> log;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      log = sim_.Log();
      if (log.size() >= n || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sim_.ClearLog();
    return log;
  }

  // Waits until the set-up's "INIT" has reached the instrument, so that
  // nothing of it is still on its way, then clears the log.
  void AwaitInitiated() {
    // Once the instrument logged "INIT" it took in every command before it
    // (a set-up after another begins with "ABORT"); only the error-queue
    // queries, which the set-up waits for, come after it.
    auto done = [&] {
      std::vector<std::string> log = sim_.Log();
      return std::find(log.begin(), log.end(), "INIT") != log.end() && sim_.State()["initiated"] == "1";
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(done()) << "the instrument did not take the set-up in";
    sim_.ClearLog();
  }

  bool timer_ = false;
  testenv::Isolated env_;
  siminst::Simulator sim_;
  DeviceConfig config_{};
};

}  // namespace scpitest
