// The text-line parsers and the help-file rule, reached directly through the
// library's objects.
#include <gtest/gtest.h>

#include <string>

#include "Scanners/HP_Agilent/tamux_cf/cf_app.h"
#include "Scanners/HP_Agilent/tamux_cf/cf_text.h"

namespace {

struct Reference {
  const char* text;
  int result;
  const char* code;  // two characters when accepted
  int channel;
};

// Zero means accepted. Spaces and hyphens are skipped, leading zeros are allowed and the number
// runs from 1 to 65535. A K counts only after a lone 1, so "AB1K" gives 1000 while "AB11K" and
// "AB1K2" are refused.
TEST(ParseChannelReference, AcceptsOnlyWhatTheSettingsHold) {
  const Reference cases[] = {
      {"AB12", 0, "AB", 12},     {"ab1K", 0, "ab", 1000},  {"AI1k", 0, "AI", 1000},
      {"AI 12", 0, "AI", 12},    {"A-B7", 0, "AB", 7},     {"XY65535", 0, "XY", 65535},
      {"AI012", 0, "AI", 12},    {"A7", -1, "", 0},        {"12AB", -1, "", 0},
      {"ABC1", -1, "", 0},       {"AB123456", -1, "", 0},  {"AB65536", -1, "", 0},
      {"AB0", -1, "", 0},        {"AB", -1, "", 0},        {"", -1, "", 0},
      {"AB11K", -1, "", 0},      {"AB1KK", -1, "", 0},     {"AB1K2", -1, "", 0},
      {"AB12X", -1, "", 0},      {"7", -1, "", 0},
  };
  for (const Reference& c : cases) {
    // The question marks and -5 can't come from a valid reference, so finding them afterwards
    // proves that a refusal wrote nothing.
    char code[2] = {'?', '?'};
    int channel = -5;
    EXPECT_EQ(ParseChannelReference(c.text, code, &channel), c.result) << c.text;
    if (c.result == 0) {
      // The code is two bare characters without a terminator, hence the explicit length.
      EXPECT_EQ(std::string(code, 2), c.code) << c.text;
      EXPECT_EQ(channel, c.channel) << c.text;
    } else {
      EXPECT_EQ(std::string(code, 2), "??") << c.text;
      EXPECT_EQ(channel, -5) << c.text;
    }
  }
  char code[2];
  int channel;
  EXPECT_EQ(ParseChannelReference(nullptr, code, &channel), -1);
  EXPECT_EQ(ParseChannelReference("AB1", nullptr, &channel), -1);
  EXPECT_EQ(ParseChannelReference("AB1", code, nullptr), -1);
}

TEST(ParseChannelNumber, DigitsOrOneK) {
  // The number rule without the two-letter code. Five digits are the most accepted, with leading
  // zeros counted as in "00012", and a trailing space or a sign is refused.
  const struct {
    const char* text;
    int result;
    int number;
  } cases[] = {
      {"1", 0, 1},     {"65535", 0, 65535}, {"1K", 0, 1000}, {"1k", 0, 1000}, {"00012", 0, 12},
      {"", -1, 0},     {"0", -1, 0},        {"65536", -1, 0}, {"123456", -1, 0}, {"2K", -1, 0},
      {"11K", -1, 0},  {"1K1", -1, 0},      {"K", -1, 0},     {"12 ", -1, 0},    {"-1", -1, 0},
  };
  for (const auto& c : cases) {
    int n = -5;
    EXPECT_EQ(ParseChannelNumber(c.text, &n), c.result) << c.text;
    EXPECT_EQ(n, c.result == 0 ? c.number : -5) << c.text;
  }
  int n;
  EXPECT_EQ(ParseChannelNumber(nullptr, &n), -1);
}

TEST(FindTextIndex, CaseIgnoredAndMissesReported) {
  // The null entry ends the list. A match needs the whole text, so "O" finds neither OFF nor ON.
  const char* const list[] = {"OFF", "ON", "EXT (low)", nullptr};
  EXPECT_EQ(FindTextIndex("on", list), 1);
  EXPECT_EQ(FindTextIndex("ext (LOW)", list), 2);
  EXPECT_EQ(FindTextIndex("OFF", list), 0);
  EXPECT_EQ(FindTextIndex("O", list), -1);
  EXPECT_EQ(FindTextIndex(" ON", list), -1);  // texts are not trimmed
  EXPECT_EQ(FindTextIndex("", list), -1);
  EXPECT_EQ(FindTextIndex(nullptr, list), -1);
  EXPECT_EQ(FindTextIndex("ON", nullptr), -1);
}

TEST(ParseChannelLine, RefusalLeavesTheOutputAlone) {
  ChanDevSpecific d;
  // The fill pattern shows any partial write by the refused calls below, and later that an
  // accepted line also clears the reserved parts.
  std::memset(&d, 0x77, sizeof d);
  const ChanDevSpecific before = d;
  EXPECT_EQ(ParseChannelLine("101,VOLT:DC,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0", "", &d), 0);
  EXPECT_EQ(ParseChannelLine(nullptr, ",", &d), 0);
  // One separator is missing near the end, which leaves 15 fields instead of 16; an empty field
  // still has to be present.
  EXPECT_EQ(ParseChannelLine("101,VOLT:DC,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,0", ",", &d), 0);
  EXPECT_EQ(std::memcmp(&d, &before, sizeof d), 0);
  EXPECT_EQ(ParseChannelLine("101,VOLT:DC,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0", ",", nullptr), 0);

  // Success is 1 here, unlike the reference and number parsers, which return 0. The separator is
  // the caller's choice: the same line passes with tabs.
  ASSERT_EQ(ParseChannelLine("101\tVOLT:DC\t10\t0.01\tOFF\tOFF\tPOS\t1\t0\t0.02\t3\tC\tOFF\tINT\t\t0", "\t", &d), 1);
  EXPECT_EQ(d.ID, 101);
  // The text "10" of the range column is stored as its index in the DC volts list, 3.
  EXPECT_EQ(d.RANGE(), 3u);
  EXPECT_EQ(d.reserved, 0);
  EXPECT_EQ(d.settings & CHANDEV_RESERVED_BITS, 0u);
}

TEST(HelpFile, ExtensionAfterTheLastDotBecomesChm) {
  EXPECT_EQ(Cf_HelpFilePath("/opt/kandor/bin/tamux_cf.dll"), "/opt/kandor/bin/tamux_cf.chm");
  EXPECT_EQ(Cf_HelpFilePath("/usr/lib/kandor/libtamux_cf.so"), "/usr/lib/kandor/libtamux_cf.chm");
  // The dot in "k.d" belongs to a directory and not to the file name, so the extension is appended
  // instead of cutting the path there.
  EXPECT_EQ(Cf_HelpFilePath("/opt/k.d/tamux_cf"), "/opt/k.d/tamux_cf.chm");
  EXPECT_EQ(Cf_HelpFilePath(""), "");
  // Computed at start-up from the module this code is linked into.
  const std::string& own = Cf_HelpFile();
  // A shorter path would make size() - 4 wrap round and substr throw, so the test stops here
  // first.
  ASSERT_GE(own.size(), 4u);
  EXPECT_EQ(own.substr(own.size() - 4), ".chm");
}

TEST(StringTable, PasteMessage) {
  EXPECT_STREQ(Cf_LoadString(IDS_PASTE_TYPES), "Error - Can not paste channels of different types.");
  EXPECT_EQ(Cf_LoadString(1), nullptr);
}

// A refused line says why: the column, its text and the rule it breaks.
TEST(ParseChannelLine, RefusalNamesTheColumnAndItsRange) {
  // Each line breaks one rule and the message has to match in full: 65500 is over the delay limit
  // of 60000, and 100 is over the fixed temperature limit of 80.
  const struct {
    const char* line;
    const char* why;
  } cases[] = {
      {"101,VOLT:DC,10,0.01,OFF,OFF,POS,0,65500,0.02,3,C,OFF,INT,,0",
       "DEL_MS '65500' is not a delay from 0 to 60000 ms"},
      {"101,TEMP RTD 85,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,10000",
       "RTD_VALUE '10000' is not an R0 from 49 to 2100 ohms (or 0 for 100)"},
      {"101,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,FIX,100,0",
       "RJT_VALUE '100' is not a fixed temperature from -20 to 80"},
      {"101,VOLT:DC,10,0.01,OFF,OFF,POS,1,0", "not 16 fields between separators"},
  };
  for (const auto& c : cases) {
    ChanDevSpecific d{};
    // A marker that differs from the 101 in the lines; it must survive the refusal.
    d.ID = 7;
    std::string why;
    EXPECT_EQ(Cf_ParseChannelLine(c.line, ",", &d, &why), 0) << c.line;
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(d.ID, 7) << "unchanged";
  }
  ChanDevSpecific d{};
  // Starts with a text so that the check below proves an accepted line clears the reason.
  std::string why = "x";
  // Delay 60000 and R0 2100 lie exactly on their upper limits, which belong to the allowed ranges.
  EXPECT_EQ(Cf_ParseChannelLine("101,VOLT:DC,10,0.01,OFF,OFF,POS,0,60000,0.02,3,C,OFF,INT,,2100", ",", &d, &why), 1);
  EXPECT_EQ(why, "");
  EXPECT_EQ(d.DEL_MS, 60000);
}

}  // namespace
