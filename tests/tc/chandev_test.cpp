// The packed measurement settings of a channel and the shared code tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "chandev.h"

namespace {

// Checks how a channel's measurement settings are packed into bit fields, stored in its record and
// read back, and which settings apply to a given measurement function. A ChanDevSpecific is filled
// through its setters, copied into a ChannelRecord with ChanDev_Put and fetched with ChanDev_Get.
// The lookup tests go by function number and compare the answers of the shared code tables.
TEST(ChanDev, FieldsKeepTheirNeighbours) {
  for (int f = 0; f < CDF_COUNT; ++f) {
    const auto field = static_cast<ChanDevField>(f);
    const uint32_t max = (1u << CHANDEV_BITS[f].width) - 1u;
    ChanDevSpecific d{};
    // Starting from all ones, storing 0 must leave a hole exactly as wide as the field; a wrong
    // shift or width would show up in a neighbour's bits.
    d.settings = 0xFFFFFFFFu;
    d.Set(field, 0);
    EXPECT_EQ(d.settings, ~(max << CHANDEV_BITS[f].shift)) << CHANDEV_BITS[f].name;
    // For a field 3 bits wide this is 7 + 2 = 9, binary 1001, of which 001 remains.
    d.Set(field, max + 1 + 1);  // only the bits that fit are stored
    EXPECT_EQ(d.Get(field), 1u) << CHANDEV_BITS[f].name;
  }
  ChanDevSpecific d{};
  d.Set(CDF_RJT_TYPE, 3);
  d.Set(CDF_EDGE_CNTT, 1);
  EXPECT_EQ(d.settings, (3u << 21) | (1u << 26));
  EXPECT_EQ(d.RJT_TYPE(), 3u);
}

TEST(ChanDev, AreaLiesAtByte188OfTheRecord) {
  ChannelRecord rec{};
  ChanDevSpecific d{};
  d.ID = 0x0165;  // 357
  d.DEL_MS = 250;
  d.RTD_VALUE = 1000;
  d.Set(CDF_FUNC, FUNC_TC_K);
  d.SetRjtReference("AI", 12);
  ChanDev_Put(&rec, d);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&rec);
  // Low byte first: 0x0165 is 65 01 and 1000 is E8 03. Function 9 lands in the low byte of the
  // settings word, ahead of the code letters and the channel number.
  const uint8_t want[16] = {0x65, 0x01, 0, 0, 250, 0, 0xE8, 0x03, 9, 0, 0, 0, 'A', 'I', 12, 0};
  EXPECT_EQ(std::memcmp(bytes + 188, want, 16), 0);
  EXPECT_EQ(ChanDev_Get(&rec).RjtChannel(), 12);

  d.SetRjtFixed(-5.5f);
  EXPECT_EQ(d.RjtFixed(), -5.5f);
}

TEST(ChanDev, ReferenceText) {
  struct Case { const char code[2]; uint16_t n; const char* text; };
  const Case cases[] = {{{'A', 'I'}, 12, "AI12"}, {{'A', 0}, 7, "A7"}, {{'a', 'b'}, 1000, "ab1000"}, {{0, 0}, 3, " 3"}};
  for (const Case& c : cases) {
    ChanDevSpecific d{};
    d.SetRjtReference(c.code, c.n);
    char buf[16];
    ChanDev_FormatReference(d, buf, sizeof buf);
    EXPECT_STREQ(buf, c.text);
  }
}

TEST(ChanDev, WhichFieldsApply) {
  EXPECT_EQ(ChanDev_Values(CDF_RANGE, FUNC_VOLT_DC).count, 6);
  EXPECT_EQ(ChanDev_Values(CDF_RANGE, FUNC_FRES).count, 8);
  EXPECT_EQ(ChanDev_Values(CDF_RANGE, FUNC_CURR_AC).count, 4);
  EXPECT_EQ(ChanDev_Values(CDF_RANGE, FUNC_TC_K).count, 0);
  EXPECT_EQ(ChanDev_Values(CDF_RANGE, 30).count, 0);
  EXPECT_STREQ(ChanDev_Values(CDF_RANGE, FUNC_RES)[5].command, "1E+006");
  EXPECT_STREQ(ChanDev_Values(CDF_RJT_TYPE, FUNC_TC_E)[2].text, "EXT (low)");

  std::string software, res, nplc;
  for (unsigned f = 0; f < 32; ++f) {
    ChanDevSpecific d{};
    d.Set(CDF_FUNC, f);
    // The reference type is the same for each function number, so the software list depends on the
    // function alone.
    d.Set(CDF_RJT_TYPE, RJT_EXTERNAL_SOFT);
    if (ChanDev_IsSoftwareTc(d)) software += std::to_string(f) + " ";
    if (ChanDev_SendsRes(f)) res += std::to_string(f) + " ";
    if (ChanDev_Applies(CDF_NPLC, f)) nplc += std::to_string(f) + " ";
  }
  EXPECT_EQ(software, "6 9 10 11 12 ");
  EXPECT_EQ(res, "4 5 ");
  EXPECT_EQ(nplc, "0 2 3 6 7 8 9 10 11 12 13 14 15 16 17 18 19 ");
  EXPECT_TRUE(ChanDev_Applies(CDF_DEL_AUTO, FUNC_CURR_AC));
  EXPECT_FALSE(ChanDev_Applies(CDF_DEL_AUTO, FUNC_DIG_BYTE));
  EXPECT_FALSE(ChanDev_Applies(CDF_FUNC, 24));

  ChanDevSpecific d{};
  // An RTD_VALUE of 0 reads as 100 ohms, while 49 comes back unchanged.
  EXPECT_EQ(ChanDev_RtdOhms(d), 100u);
  d.RTD_VALUE = 49;
  EXPECT_EQ(ChanDev_RtdOhms(d), 49u);
}

}  // namespace
