// The scan read over a real link: readings the simulated instrument took on
// its scan list arrive in their channels; malformed replies fail.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "runtime/module.h"
#include "scpi.h"
#include "scpi/log_capture.h"
#include "scpi/scpi_fixture.h"
#include "scpi/sim_link.h"

using scpitest::Channel;
using Lines = std::vector<std::string>;

namespace {

// Every test starts from three channels already configured on the simulated instrument, with the
// scan initiated. Read() fills status_ and values_ by record index, so a test that replaces recs_
// must configure the scan again and resize both vectors.
class ReadScan : public scpitest::SimLink {
 protected:
  void SetUp() override {
    SimLink::SetUp();
    // A fatal assertion in the base SetUp() only returns from that function, so without this check
    // the set-up would go on without a working link.
    if (HasFatalFailure()) return;
    recs_ = {Channel(101, FUNC_VOLT_DC), Channel(102, FUNC_VOLT_DC),
             Channel(103, FUNC_TC_K, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}})};
    // Channel 1 of module AI is record 101, which comes before 103 in the scan list. The module
    // letters set below have to match this name for the reference to be found.
    scpitest::Edit(&recs_[2], [](ChanDevSpecific& d) { d.SetRjtReference("AI", 1); });
    ScanReadInfo info;
    info.aiModule[0] = 'A';
    info.aiModule[1] = 'I';
    Scpi_SetReadInfo(info);
    ASSERT_EQ(Scpi_ConfigScan(&config_, Count(), recs_.data()), 0);
    // Preset to bad and -1 so that a channel the read leaves alone can be told from one it wrote.
    status_.assign(recs_.size(), STATUS_ANALOG | STATUS_BAD);
    values_.assign(recs_.size(), -1.0f);
    AwaitInitiated();
  }
  uint16_t Count() const { return static_cast<uint16_t>(recs_.size()); }
  int Read() { return Scpi_ReadScan(&config_, Count(), recs_.data(), status_.data(), values_.data()); }

  // The base class's env_ is built before this member and destroyed after it, so the directory
  // outlives the open log.
  LogCapture log_{env_.dir()};
  std::vector<ChannelRecord> recs_;
  std::vector<uint32_t> status_;
  std::vector<float> values_;
};

TEST_F(ReadScan, ReadingsOfAScanArrive) {
  ASSERT_TRUE(sim_.SetValue(101, 25.0));  // the thermocouple's reference, deg C
  ASSERT_TRUE(sim_.SetValue(102, -0.5));
  ASSERT_TRUE(sim_.SetValue(103, 0.004096));
  ASSERT_TRUE(sim_.ScanNow(1));
  log_.Take();
  ASSERT_EQ(Read(), 0);
  EXPECT_EQ(TakeLog(1), Lines({"R? 350"}));
  EXPECT_EQ(values_[0], 25.0f);
  // The 25 deg C reference stands for about 1.000 mV on a type K curve; added to the measured
  // 4.096 mV this gives 5.096 mV, or about 124.31 deg C.
  EXPECT_EQ(values_[1], -0.5f);
  EXPECT_NEAR(values_[2], 124.31f, 0.01f);
  for (uint32_t s : status_) EXPECT_EQ(s, uint32_t{STATUS_ANALOG});
  EXPECT_NE(log_.Take().find("Term Type is K"), std::string::npos);
}

// An interval below a second sets the trigger timer to 0 s, but the age a
// reading may reach stays two of the configured 800 ms and the margin: a
// reading 1 s old is no failure, one older than 2.1 s is.
TEST_F(ReadScan, TheReadingAgeFollowsTheConfiguredInterval) {
  config_.scanInterval = 800;
  ASSERT_EQ(Scpi_ConfigScan(&config_, Count(), recs_.data()), 0);
  AwaitInitiated();
  EXPECT_EQ(sim_.State().at("trig_timer_ms"), "0");
  ASSERT_TRUE(sim_.ScanNow(1));
  ASSERT_EQ(Read(), 0);
  // Both waits count from this one instant, so they do not add up: the last read comes 2300 ms
  // after it, 200 ms past the 2100 ms limit.
  const auto read = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(read + std::chrono::milliseconds(1000));
  EXPECT_EQ(Read(), 0) << "a reading 1 s old failed";
  std::this_thread::sleep_until(read + std::chrono::milliseconds(2 * 800 + 500 + 200));
  EXPECT_EQ(Read(), -1);
  EXPECT_EQ(platform::GetLastError(), 1460u);
}

TEST_F(ReadScan, NothingStoredIsAnEmptySuccess) {
  log_.Take();
  ASSERT_EQ(Read(), 0);
  EXPECT_NE(log_.Take().find("Empty response from device\r\n"), std::string::npos);
  EXPECT_EQ(values_[0], -1.0f);
  EXPECT_EQ(status_[0], uint32_t{STATUS_ANALOG | STATUS_BAD});
}

// More readings than one reply buffer holds: every one is fetched, in
// bounded requests, and the last scan's values remain.
TEST_F(ReadScan, NoReadingIsLostToTheBuffer) {
  recs_.clear();
  for (uint16_t id = 101; id <= 120; ++id) recs_.push_back(Channel(id, FUNC_VOLT_DC));
  ASSERT_EQ(Scpi_ConfigScan(&config_, Count(), recs_.data()), 0);
  AwaitInitiated();
  status_.assign(recs_.size(), STATUS_BAD);
  values_.assign(recs_.size(), -1.0f);
  for (int id = 101; id <= 120; ++id) ASSERT_TRUE(sim_.SetValue(id, 1.0));
  // 29 scans of 1.0 come first and one scan of distinct values last. If the tail of the 600
  // readings were dropped, the channels would still show 1.0 instead of 0.101 to 0.120.
  ASSERT_TRUE(sim_.ScanNow(29));
  for (int id = 101; id <= 120; ++id) ASSERT_TRUE(sim_.SetValue(id, 1e-3 * id));
  ASSERT_TRUE(sim_.ScanNow(1));  // 600 readings, about 12 kB of text
  ASSERT_EQ(Read(), 0);
  // The first request takes 350 readings and the second the remaining 250. At about 20 characters
  // a pair, a full reply is some 7000 characters.
  EXPECT_EQ(TakeLog(2), Lines({"R? 350", "R? 350"}));
  for (int i = 0; i < 20; ++i) EXPECT_FLOAT_EQ(values_[i], 1e-3f * (101 + i)) << i;
  EXPECT_EQ(sim_.State().at("readings"), "0");
}

TEST_F(ReadScan, OverloadMarksChannelBad) {
  ASSERT_TRUE(sim_.SetOverload(102));
  ASSERT_TRUE(sim_.ScanNow(1));
  ASSERT_EQ(Read(), 0);
  EXPECT_EQ(status_[0], uint32_t{STATUS_ANALOG});
  EXPECT_EQ(status_[1], uint32_t{STATUS_ANALOG | STATUS_BAD});
}

TEST_F(ReadScan, MalformedRepliesFail) {
  struct Case {
    siminst::Malform kind;
    const char* log;
  };
  const Case cases[] = {
      {siminst::Malform::kNoHash, "No #\r\n"},
      {siminst::Malform::kBadHeader, "Size too big\r\n"},
      {siminst::Malform::kZeroDigit, "Cant parse for length\r\n"},
      {siminst::Malform::kLength, "Block length mismatch\r\n"},
      {siminst::Malform::kGarbage, "No #\r\n"},
      {siminst::Malform::kBadPair, "Cant parse for value:id\r\n"},
      {siminst::Malform::kTruncated, "Block length mismatch\r\n"},
      {siminst::Malform::kEmpty, "No #\r\n"},
  };
  ASSERT_TRUE(sim_.SetValue(101, 2.0));
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // Each case needs a scan of its own, and the malformation must be armed before Read() because
    // it applies to the next reply.
    ASSERT_TRUE(sim_.ScanNow(1));
    ASSERT_TRUE(sim_.MalformNextReply(c.kind));
    // Cleared for each case, so a 2.0 found afterwards was written by this very reply.
    values_[0] = -1.0f;
    log_.Take();
    EXPECT_EQ(Read(), -1);
    const std::string log = log_.Take();
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    if (c.kind == siminst::Malform::kBadPair) {
      EXPECT_EQ(values_[0], 2.0f);  // good pairs before it stay
    }
  }
}

TEST_F(ReadScan, LinkFailures) {
  // Set-up has already used the link, so the failure comes from sending the read request itself.
  Comm_Close();
  log_.Take();
  EXPECT_EQ(Read(), -1);
  EXPECT_NE(log_.Take().find("Write failed\r\n"), std::string::npos);
}

}  // namespace
