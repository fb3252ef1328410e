// The scanner's diagnostics channels end to end: a device whose diagnostics
// module has 25 channels, read as any other process of the suite reads it,
// and its reset switch turned on by another process (kandor-standin poke).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "runtime/chanrec.h"

namespace {

using e2e::ScannerRun;

const char* const kRest = R"(module code=A1 channels=1
channel module=A1 index=0 tag=PT101 id=101 func=VOLT:DC range=10
module code=D1 channels=25
channel module=D1 index=20 type=do tag=KEEP21 hightext=ON lowtext=OFF state=1
channel module=D1 index=22 type=ao tag=KEEP23 units=V
)";

// The rows of a group: code, description, first and second text.
const char* const kRows[10][4] = {
    {"ST", "STATUS", "ENABLED", "DISABLED"},   {"RS", "RESET COUNTS", "RESET", "NORESET"},
    {"RB", "RECEIVE BYTES", "BYTES", ""},      {"RP", "RECEIVE PACKETS", "PACKETS", ""},
    {"RT", "RECEIVE TIMEOUTS", "TIMEOUTS", ""}, {"RE", "RECEIVE COMM ERRORS", "ERRORS", ""},
    {"RC", "RECEIVE CRC ERRORS", "ERRORS", ""}, {"TB", "TRANSMIT BYTES", "BYTES", ""},
    {"TP", "TRANSMIT PACKETS", "PACKETS", ""},  {"TE", "TRANSMIT ERRORS", "ERRORS", ""},
};

// Channel c (1-based, 1 to 20) as the diagnostics of device TAMUX 1 make it.
ChannelRecord Expected(int c) {
  const int group = (c - 1) / 10, row = (c - 1) % 10;
  const std::string prefix = group == 0 ? "TAMUX_1_" : "TAMUX_1_001_";
  ChannelRecord rec;
  std::memset(&rec, 0, sizeof rec);
  Chan_SetTag(&rec, (prefix + kRows[row][0]).c_str());
  Chan_SetDescription(&rec, (prefix + kRows[row][1]).c_str());
  rec.flags = 1;  // Enable
  if (row < 2) {
    rec.Type = TYPE_DO;
    std::strcpy(rec.digital.HighStateText, kRows[row][2]);
    std::strcpy(rec.digital.LowStateText, kRows[row][3]);
  } else {
    rec.Type = TYPE_AO;
    Chan_SetUnits(&rec, kRows[row][2]);
  }
  return rec;
}

std::string Hex(const void* bytes, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", static_cast<const uint8_t*>(bytes)[i]);
    out += two;
  }
  return out;
}

class DiagRun : public ScannerRun {
 protected:
  const ChannelRecord* Records() { return reinterpret_cast<const ChannelRecord*>(db_->ChannelRecords("D1")); }
  uint32_t DiagStatus(int c) { return db_->Status("D1")[c - 1]; }
  float DiagValue(int c) { return db_->Values("D1")[c - 1]; }
  bool On(int c) { return (DiagStatus(c) & 1u) != 0; }

  // Channels 21 to 25: their records, status words and values.
  std::vector<uint8_t> Rest() {
    std::vector<uint8_t> bytes;
    auto add = [&](const void* p, size_t n) {
      bytes.insert(bytes.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    };
    add(Records() + 20, 5 * sizeof(ChannelRecord));
    add(db_->Status("D1") + 20, 5 * 4);
    add(db_->Values("D1") + 20, 5 * 4);
    return bytes;
  }

  // Another process writes bytes into the diagnostics values block.
  void Poke(size_t offset, const void* bytes, size_t n) {
    std::string command = "'" + testenv::BinPath("kandor-standin") + "' poke qn_D1 " + std::to_string(offset) + " " +
                          Hex(bytes, n);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
};

TEST_F(DiagRun, TwentyChannelsPublishedRunningShownResetByAnotherProcess) {
  StartSimulator();
  ASSERT_NO_FATAL_FAILURE(MakeDatabase(kRest, " diag=D1"));
  db_->Values("D1")[22] = 4.5f;
  const std::vector<uint8_t> rest = Rest();
  ASSERT_NO_FATAL_FAILURE(StartScanner());

  for (int c = 1; c <= 20; ++c) {
    SCOPED_TRACE(c);
    ChannelRecord expected = Expected(c);
    EXPECT_EQ(std::memcmp(&Records()[c - 1], &expected, sizeof expected), 0) << Chan_GetTag(&Records()[c - 1]);
    EXPECT_FALSE(Status_IsBad(DiagStatus(c)));
    EXPECT_EQ(DiagValue(c), 0.0f);
  }
  EXPECT_NE(db_->Header("D1")->configTime.seconds, 0);
  EXPECT_EQ(Rest(), rest);
  // Started before the scanner set its running byte: group 0 shows it off.
  EXPECT_FALSE(On(1));
  EXPECT_FALSE(On(11));

  // Reconfigured while running: group 0 shows it on.
  ASSERT_EQ(standin::SendCode(pid(), NOTIFY_RECONFIGURE), 0);
  ASSERT_TRUE(child_->WaitForOutput("serving 302", 10000)) << child_->Output();
  ASSERT_TRUE(standin::WaitUntil([&] { return On(1); }, 10000)) << child_->Output();
  EXPECT_FALSE(On(11));

  // Another process switches group 1's reset on and writes a count into its
  // receive-bytes channel.
  const uint32_t reset = DiagStatus(12) | 1u;
  const float count = 7.0f;
  ASSERT_NO_FATAL_FAILURE(Poke(MODULE_STATUS_OFFSET + 4 * 11, &reset, 4));
  ASSERT_NO_FATAL_FAILURE(Poke(MODULE_STATUS_OFFSET + 4 * 25 + 4 * 12, &count, 4));
  ASSERT_TRUE(On(12));
  ASSERT_EQ(DiagValue(13), 7.0f);

  // At exit every status is off and group 1 starts again from zero.
  ASSERT_NO_FATAL_FAILURE(StopScanner());
  EXPECT_FALSE(On(1));
  EXPECT_FALSE(On(11));
  EXPECT_FALSE(On(12));
  EXPECT_EQ(DiagValue(13), 0.0f);
  EXPECT_EQ(Rest(), rest);
  EXPECT_EQ(child_->Output().find("not built yet (module"), std::string::npos);
}

}  // namespace
