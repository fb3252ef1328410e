// Parsing of "R?" replies without a link: every check of the block, its log
// texts, and the conversion of readings into channel values.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/module.h"
#include "scpi.h"
#include "scpi/log_capture.h"
#include "scpi/scpi_fixture.h"
#include "testenv.h"

using scpitest::Block;
using scpitest::Channel;

namespace {

class Parse : public ::testing::Test {
 protected:
  void SetUp() override {
    recs_ = {Channel(101, FUNC_VOLT_DC), Channel(102, FUNC_VOLT_DC), Channel(103, FUNC_VOLT_DC)};
    Reset();
    info_.aiModule[0] = 'A';
    info_.aiModule[1] = 'I';
  }
  // Status and values as a previous scan left them.
  void Reset() {
    status_.assign(recs_.size(), STATUS_ANALOG | STATUS_BAD);
    values_.assign(recs_.size(), -1.0f);
  }
  int Run(const std::string& reply) {
    return Scpi_ParseReadings(reply.c_str(), info_, static_cast<uint16_t>(recs_.size()), recs_.data(),
                              status_.data(), values_.data());
  }

  testenv::Isolated env_;
  LogCapture log_{env_.dir()};
  std::vector<ChannelRecord> recs_;
  std::vector<uint32_t> status_;
  std::vector<float> values_;
  ScanReadInfo info_;
};

TEST_F(Parse, MalformedBlocksFailWithTheirLogText) {
  struct Case {
    const char* what;
    std::string reply;
    const char* log;
  };
  const std::string pairs = "+1.00000000E+00,101";
  const Case cases[] = {
      {"empty read", "", "No #\r\n"},
      {"no hash", pairs + "\r\n", "No #\r\n"},
      {"count not a digit", "#X19" + pairs, "Size too big\r\n"},
      {"count past digit 9", "#:" + pairs, "Size too big\r\n"},
      {"count byte missing", "#", "Size too big\r\n"},
      {"count digit 0", "#0" + pairs, "Cant parse for length\r\n"},
      {"length digits cut short", "#31", "Cant parse for length\r\n"},
      {"length not digits", "#2x9" + pairs, "Cant parse for length\r\n"},
      {"declared longer than data", "#229" + pairs + "\r\n", "Block length mismatch\r\n"},
      {"data beyond declared", "#210" + pairs + "\r\n", "Block length mismatch\r\n"},
      {"not a pair", Block("\x01\x02@@garbage@@"), "Cant parse for value:id\r\n"},
      {"value without channel", Block("+1.0E+00"), "Cant parse for value:id\r\n"},
      {"channel not a number", Block("+1.0E+00,X1"), "Cant parse for value:id\r\n"},
      {"trailing comma", Block(pairs + ","), "Cant parse for value:id\r\n"},
      {"junk after channel", Block(pairs + "x,+2.0E+00,102"), "Cant parse for value:id\r\n"},
      {"two signs", Block("+-1.0E+00,101"), "Cant parse for value:id\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    log_.Take();
    EXPECT_EQ(Run(c.reply), -1);
    // The data part of a readable block is logged before its pairs are read.
    const std::string log = log_.Take();
    const std::string want = c.log;
    EXPECT_TRUE(log.size() >= want.size() && log.compare(log.size() - want.size(), want.size(), want) == 0) << log;
    if (std::string(c.log) != "Cant parse for value:id\r\n") {
      EXPECT_EQ(values_[0], -1.0f);
      EXPECT_EQ(status_[0], uint32_t{STATUS_ANALOG | STATUS_BAD});
    }
  }
}

TEST_F(Parse, EmptyBlockChangesNothing) {
  for (const std::string reply : {"#10\r\n", "#10", "#10\n", "#12  \r\n"}) {
    log_.Take();
    EXPECT_EQ(Run(reply), 0) << reply;
    EXPECT_EQ(log_.Take(), "Empty response from device\r\n");
  }
  EXPECT_EQ(values_[0], -1.0f);
  EXPECT_EQ(status_[0], uint32_t{STATUS_ANALOG | STATUS_BAD});
}

TEST_F(Parse, ReadingsGoToTheirChannelsInAnyOrder) {
  const std::string data = "+2.50000000E+00,103,-1.25000000E-03,101,+7.0E+00,199";
  log_.Take();
  EXPECT_EQ(Run(Block(data)), 3);
  EXPECT_EQ(log_.Take(), data + "\r\n");
  EXPECT_EQ(values_[0], -1.25e-3f);
  EXPECT_EQ(values_[1], -1.0f);  // no reading: untouched, status too
  EXPECT_EQ(values_[2], 2.5f);
  EXPECT_EQ(status_[0], uint32_t{STATUS_ANALOG});
  EXPECT_EQ(status_[1], uint32_t{STATUS_ANALOG | STATUS_BAD});
  EXPECT_EQ(status_[2], uint32_t{STATUS_ANALOG});
  // Plain numbers, blanks and a bare LF line end are read as well.
  EXPECT_EQ(Run(Block("1, 101 ,2,102", "\n")), 2);
  EXPECT_EQ(values_[0], 1.0f);
  EXPECT_EQ(values_[1], 2.0f);
}

// Readings come in scan-list order (ascending IDs) as a rule; records in
// another order, shared IDs, unknown IDs, repeats and replies out of order
// reach the same channels.
TEST_F(Parse, ReadingsInAndOutOfScanOrderReachTheirRecords) {
  recs_ = {Channel(103, FUNC_VOLT_DC), Channel(101, FUNC_VOLT_DC), Channel(102, FUNC_VOLT_DC),
           Channel(101, FUNC_VOLT_DC)};
  Reset();
  const struct {
    const char* data;
    int readings;
    std::vector<float> values;
  } cases[] = {
      {"+1,101,+2,102,+3,103", 3, {3, 1, 2, 1}},
      {"+4,103,+5,101,+6,199,+7,102,+8,101", 5, {4, 8, 7, 8}},
      {"+9,102,+10,102,+11,103", 3, {11, 8, 10, 8}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(Block(c.data)), c.readings) << c.data;
    EXPECT_EQ(values_, c.values) << c.data;
  }
}

TEST_F(Parse, LaterReadingOfAChannelWins) {
  EXPECT_EQ(Run(Block("+1.0E+00,101,+2.0E+00,101")), 2);
  EXPECT_EQ(values_[0], 2.0f);
}

TEST_F(Parse, BadPairKeepsReadingsBeforeIt) {
  log_.Take();
  EXPECT_EQ(Run(Block("+1.0E+00,101,+2.0E+00,102,+3.0E+00,X1")), -1);
  EXPECT_EQ(log_.Take(), "+1.0E+00,101,+2.0E+00,102,+3.0E+00,X1\r\nCant parse for value:id\r\n");
  EXPECT_EQ(values_[0], 1.0f);
  EXPECT_EQ(values_[1], 2.0f);
  EXPECT_EQ(values_[2], -1.0f);
}

TEST_F(Parse, SharedAndDisabledChannels) {
  recs_ = {Channel(101, FUNC_VOLT_DC), Channel(101, FUNC_VOLT_DC), Channel(101, FUNC_VOLT_DC),
           Channel(0, FUNC_VOLT_DC)};
  recs_[1].flags &= ~AnalogFlags::Enable;
  recs_[2].flags |= AnalogFlags::ScalingEnable;
  recs_[2].analog.Gain = 10.0f;
  Reset();
  EXPECT_EQ(Run(Block("+1.5E+00,101,+4.0E+00,0")), 2);
  EXPECT_EQ(values_[0], 1.5f);
  EXPECT_EQ(values_[1], -1.0f);  // disabled: keeps its value and status
  EXPECT_EQ(status_[1], uint32_t{STATUS_ANALOG | STATUS_BAD});
  EXPECT_EQ(values_[2], 15.0f);  // each sharer converts on its own
  EXPECT_EQ(values_[3], 4.0f);   // channel number 0 is matched like any other
}

// The index the set-up made serves the records it was made for; a reply for
// other records, even as many, is matched against those records.
TEST_F(Parse, TheSetUpsIndexServesOnlyItsRecords) {
  std::vector<ChannelRecord> configured = {Channel(201, FUNC_VOLT_DC), Channel(202, FUNC_VOLT_DC),
                                           Channel(203, FUNC_VOLT_DC)};
  Scpi_IndexChannels(static_cast<uint16_t>(configured.size()), configured.data());
  EXPECT_EQ(Run(Block("+1.0E+00,101,+2.0E+00,202,+3.0E+00,103")), 3);
  EXPECT_EQ(values_, (std::vector<float>{1.0f, -1.0f, 3.0f}));
  std::vector<uint32_t> status(3, STATUS_ANALOG | STATUS_BAD);
  std::vector<float> values(3, -1.0f);
  EXPECT_EQ(Scpi_ParseReadings(Block("+4.0E+00,101,+5.0E+00,202").c_str(), info_, 3, configured.data(),
                               status.data(), values.data()),
            2);
  EXPECT_EQ(values, (std::vector<float>{-1.0f, 5.0f, -1.0f}));
  Scpi_IndexChannels(0, nullptr);
}

// Every reading is the float nearest its text, as std::from_chars reads it:
// the instrument's "%+.8E", and other forms, over the whole float range,
// the digits of many random values and the halfway cases between floats.
TEST_F(Parse, ReadingsAreTheNearestFloats) {
  recs_ = {Channel(101, FUNC_VOLT_DC)};
  Reset();
  std::vector<std::string> texts = {"+0.00000000E+00", "-0.00000000E+00", "1", "0.1", "+1.5", "-2.25E-3",
                                    "16777217", "16777216.5", "3.4028235E+38", "1.17549435E-38",
                                    "9.99999999E+21", "1.00000000E-22", "123456789012345678", "0.000001"};
  uint64_t state = 12345;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 11;
  };
  char buf[64];
  for (int i = 0; i < 20000; ++i) {
    const double mantissa = 1.0 + static_cast<double>(next() % 9000000000ULL) / 1e9;
    const int exponent = static_cast<int>(next() % 61) - 30;
    const double v = (next() % 2 ? -1 : 1) * mantissa * std::pow(10.0, exponent);
    std::snprintf(buf, sizeof buf, i % 3 == 0 ? "%+.8E" : i % 3 == 1 ? "%+.15E" : "%.9g", v);
    texts.push_back(buf);
    // Halfway between two floats, written out in full.
    const float f = static_cast<float>(v);
    const double half = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, 0.0f))) / 2;
    std::snprintf(buf, sizeof buf, "%.17g", half);
    texts.push_back(buf);
  }
  for (const std::string& text : texts) {
    float want = 0;
    const char* p = text.c_str();
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    auto r = std::from_chars(p, text.c_str() + text.size(), want);
    ASSERT_EQ(r.ec, std::errc()) << text;
    if (negative) want = -want;
    ASSERT_EQ(Run(Block(text + ",101")), 1) << text;
    ASSERT_EQ(std::bit_cast<uint32_t>(values_[0]), std::bit_cast<uint32_t>(want)) << text;
  }
}

TEST_F(Parse, OverloadMarksBad) {
  EXPECT_EQ(Run(Block("+9.90000000E+37,101,-9.90000000E+37,102,+1.0E+39,103")), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status_[i], uint32_t{STATUS_ANALOG | STATUS_BAD}) << i;
  EXPECT_EQ(values_[0], 9.9e37f);
  // The next good reading clears the bit again.
  EXPECT_EQ(Run(Block("+1.0E+00,101")), 1);
  EXPECT_EQ(status_[0], uint32_t{STATUS_ANALOG});
}

// Readings at the edges of the float range: what is stored and whether the
// channel is bad. A reading below the overload value that leaves the float
// range after gain is bad; one too small for a float is a small number.
TEST_F(Parse, FloatRangeEdges) {
  struct Case {
    const char* reading;
    float gain;  // 0: no scaling
    bool bad;
    float value;  // checked when finite
  } cases[] = {
      {"+9.00000000E+37", 25.0f, true, 0},          // overflows to +inf after gain
      {"-9.00000000E+37", 25.0f, true, 0},          // -inf
      {"+9.00000000E+37", 0.0f, false, 9.0e37f},    // below the overload value, unscaled
      {"+9.00000000E+37", 2.0f, false, 1.8e38f},    // scaled, still inside the range
      {"+3.0E+38", 0.0f, true, 0},                  // an overload inside the float range
      {"+1.0E-50", 0.0f, false, 0.0f},              // underflow: zero, not an overload
      {"-1.0E-50", 0.0f, false, -0.0f},
      {"+1.0E-40", 0.0f, false, 1.0e-40f},          // a denormal stays itself
      {"+1.0E-400", 0.0f, false, 0.0f},             // beyond the double range too
      {"+1.0E+400", 0.0f, true, 0},                 // an overload beyond the double range
      {"+1.0E-45", 1.0e30f, false, 1.0e-45f * 1.0e30f},
  };
  for (const Case& c : cases) {
    recs_ = {Channel(101, FUNC_VOLT_DC)};
    if (c.gain != 0.0f) {
      recs_[0].analog.Gain = c.gain;
      recs_[0].analog.Offset = 0.0f;
      recs_[0].flags |= AnalogFlags::ScalingEnable;
    }
    Reset();
    ASSERT_EQ(Run(Block(std::string(c.reading) + ",101")), 1) << c.reading;
    EXPECT_EQ((status_[0] & STATUS_BAD) != 0, c.bad) << c.reading;
    if (!c.bad) {
      EXPECT_EQ(values_[0], c.value) << c.reading;
      EXPECT_EQ(std::signbit(values_[0]), std::signbit(c.value)) << c.reading;
    }
  }
}

TEST_F(Parse, ScalingAndRelativeValues) {
  const float initial[] = {5.0f, 5.0f, 5.0f, 5.0f};
  recs_ = {Channel(101, FUNC_VOLT_DC), Channel(101, FUNC_VOLT_DC), Channel(101, FUNC_VOLT_DC),
           Channel(101, FUNC_VOLT_DC)};
  for (auto& r : recs_) {
    r.analog.Gain = 2.0f;
    r.analog.Offset = 1.0f;
    r.flags |= AnalogFlags::ScalingEnable;
  }
  recs_[1].flags |= AnalogFlags::ReferenceEnable;
  recs_[2].Type = TYPE_AO;  // not scaled
  recs_[2].flags |= AnalogFlags::ReferenceEnable;
  recs_[3].Type = TYPE_CI;  // scaled, never relative
  recs_[3].flags |= AnalogFlags::ReferenceEnable;
  Reset();
  info_.initialValues = initial;
  info_.initialCount = 4;
  EXPECT_EQ(Run(Block("+3.0E+00,101")), 1);
  EXPECT_EQ(values_[0], 7.0f);
  EXPECT_EQ(values_[1], 2.0f);
  EXPECT_EQ(values_[2], 3.0f);
  EXPECT_EQ(values_[3], 7.0f);
}

// A thermocouple compensated against channel 3 of this device's module: a
// reading of the reference earlier in the reply is used, a later one is not.
TEST_F(Parse, SoftwareThermocoupleUsesOwnReference) {
  recs_ = {Channel(101, FUNC_TC_K, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}}), Channel(102, FUNC_VOLT_DC),
           Channel(103, FUNC_VOLT_DC)};
  scpitest::Edit(&recs_[0], [](ChanDevSpecific& d) { d.SetRjtReference("AI", 3); });
  Reset();
  status_[2] = STATUS_ANALOG;
  values_[2] = 100.0f;  // the reference's value from the previous scan

  // Later in the reply: the previous 100 deg C (4.096 mV) plus 0 V.
  EXPECT_EQ(Run(Block("+0.0E+00,101,+25.0E+00,103")), 2);
  EXPECT_EQ(status_[0], uint32_t{STATUS_ANALOG});
  EXPECT_NEAR(values_[0], 100.0f, 0.005f);
  // Earlier in the reply: this reply's 25 deg C.
  EXPECT_EQ(Run(Block("+25.0E+00,103,+4.096E-03,101")), 2);
  EXPECT_NEAR(values_[0], 124.31f, 0.01f);
  // A bad reference marks only the thermocouple bad.
  EXPECT_EQ(Run(Block("+9.9E+37,103,+0.0E+00,101,+1.0E+00,102")), 3);
  EXPECT_EQ(status_[0], uint32_t{STATUS_ANALOG | STATUS_BAD});
  EXPECT_EQ(status_[1], uint32_t{STATUS_ANALOG});
}

}  // namespace
