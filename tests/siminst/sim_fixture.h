// A simulator with its raw TCP front end and one connected client.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/siminst/siminst_client.h"

class SimTcp : public ::testing::Test {
 protected:
  void SetUp() override { StartWith(Options()); }

  // Front ends and switches of the simulator under test.
  virtual siminst::Options Options() {
    siminst::Options o;
    o.tcp = true;
    o.timer = false;
    return o;
  }

  void StartWith(const siminst::Options& o) {
    ASSERT_TRUE(sim.Start(o)) << sim.Error();
    ASSERT_TRUE(link.Connect(sim.tcpPort()));
  }

  // Sends commands and makes sure each was taken before the next test step.
  void Send(const std::string& line) {
    ASSERT_TRUE(link.Send(line));
    ASSERT_EQ(link.Query("*OPC?"), "1") << "after " << line;
  }

  std::string NextError() { return link.Query("SYST:ERR?"); }

  siminst::Simulator sim;
  siminst::ScpiTcp link;
};

// A definite-length block "#<n><len><data>": its data, or why it is malformed.
inline ::testing::AssertionResult ParseBlock(const std::string& reply, std::string* data) {
  if (reply.size() < 2 || reply[0] != '#' || reply[1] < '1' || reply[1] > '9') {
    return ::testing::AssertionFailure() << "no block header: " << reply;
  }
  size_t n = static_cast<size_t>(reply[1] - '0');
  if (reply.size() < 2 + n) return ::testing::AssertionFailure() << "short header: " << reply;
  size_t len = std::stoul(reply.substr(2, n));
  *data = reply.substr(2 + n);
  if (data->size() != len) {
    return ::testing::AssertionFailure() << "length " << len << " but " << data->size() << " bytes: " << reply;
  }
  return ::testing::AssertionSuccess();
}

// "value,channel,value,channel,..." read the way the scanner reads it.
inline std::vector<std::pair<float, int>> Pairs(const std::string& data) {
  std::vector<std::pair<float, int>> out;
  const char* p = data.c_str();
  while (*p) {
    float v = 0;
    int ch = 0;
    if (std::sscanf(p, "%f,%d", &v, &ch) != 2) break;
    out.emplace_back(v, ch);
    const char* c = std::strchr(p, ',');
    if (!c || !(c = std::strchr(c + 1, ','))) break;
    p = c + 1;
  }
  return out;
}

// Every key of `want` holds its value in `got`.
inline void ExpectState(const siminst::StateMap& got, const siminst::StateMap& want, const std::string& what) {
  for (const auto& [key, value] : want) {
    auto it = got.find(key);
    EXPECT_TRUE(it != got.end() && it->second == value)
        << what << ": " << key << " is " << (it == got.end() ? "absent" : it->second) << ", want " << value;
  }
}

// Polls `cond` until it holds or `ms` pass.
inline bool WaitFor(const std::function<bool()>& cond, int ms = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}
