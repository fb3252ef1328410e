// The text-line parsers and the help-file rules, reached directly through the
// library's objects.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Scanners/HP_Agilent/tamux_cf/cf_app.h"
#include "Scanners/HP_Agilent/tamux_cf/cf_text.h"

namespace {

// Calls the parsers and the help-file functions directly, without dialogs or a loaded library.
// Outputs are filled with marker values before a call, so a test can tell an output left alone
// from one that was written. The two contracts differ: a refusal by ParseChannelReference or
// ParseChannelNumber leaves the outputs as they were, while ParseChannelLine zeroes its record.
std::string Bytes(const ChanDevSpecific* d) { return std::string(reinterpret_cast<const char*>(d), sizeof *d); }
std::string Bytes(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// For a refused text, code and channel are not compared; the outputs must then still hold their
// markers.
struct Reference {
  const char* text;
  int result;
  const char* code;  // two characters when accepted
  int channel;
};

TEST(ParseChannelReference, LettersThenDigitsOrOneK) {
  const Reference cases[] = {
      // The documented cases.
      {"AB12", 0, "AB", 12},
      {"A7", 0, "A", 7},
      {"ab1K", 0, "ab", 1000},
      {"12AB", -1, "", 0},
      {"ABC1", -1, "", 0},
      {"AB123456", -1, "", 0},
      // Around them.
      {"AB12345", 0, "AB", 12345},
      {"AB99999", 0, "AB", 99999},
      {"AI1k", 0, "AI", 1000},
      {"AB11K", 0, "AB", 1000},   // K after a final 1
      {"AB2K", -1, "", 0},        // K after any other digit
      {"AB12X", -1, "", 0},       // any other letter after the digits
      {"AI 12", 0, "AI", 12},     // neither letter nor digit: skipped
      {"A-B7", 0, "AB", 7},
      {"(AI12)", 0, "AI", 12},
      {"AI012", 0, "AI", 12},
      {"AB0", 0, "AB", 0},
      {"AB", -1, "", 0},          // no digit
      {"7", -1, "", 0},           // no letter
      {"-", -1, "", 0},
      {"", -1, "", 0},
  };
  for (const Reference& c : cases) {
    char code[2] = {'?', '?'};
    int channel = -5;
    EXPECT_EQ(ParseChannelReference(c.text, code, &channel), c.result) << c.text;
    if (c.result == 0) {
      std::string want(c.code);
      // The code is two bytes without a terminator: "A7" gives the letter and a zero byte, while
      // "AB12" fills both places.
      want.resize(2, '\0');  // NUL-padded
      EXPECT_EQ(std::string(code, 2), want) << c.text;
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

// Up to five digits pass, so 99999 is accepted and 123456 is not. K needs a 1 directly before it,
// and the digits ahead of that 1 do not count: 11K gives 1000, not 11000. Nothing is skipped here,
// so "12 " and "-1" are refused.
TEST(ParseChannelNumber, DigitsOrOneK) {
  const struct {
    const char* text;
    int result;
    int number;
  } cases[] = {
      {"1", 0, 1},      {"65535", 0, 65535}, {"99999", 0, 99999}, {"0", 0, 0},       {"00012", 0, 12},
      {"1K", 0, 1000},  {"1k", 0, 1000},     {"11K", 0, 1000},    {"", -1, 0},       {"123456", -1, 0},
      {"2K", -1, 0},    {"K", -1, 0},        {"12 ", -1, 0},      {"-1", -1, 0},     {"1X", -1, 0},
  };
  for (const auto& c : cases) {
    int n = -5;
    EXPECT_EQ(ParseChannelNumber(c.text, &n), c.result) << c.text;
    EXPECT_EQ(n, c.result == 0 ? c.number : -5) << c.text;
  }
  int n;
  EXPECT_EQ(ParseChannelNumber(nullptr, &n), -1);
}

// Index 0 stands both for a miss and for a match with the first entry, so a caller cannot tell
// them apart. Whole texts are compared: "O" does not find "ON". The list ends with a null pointer.
TEST(FindTextIndex, CaseIgnoredAndAMissIsIndexZero) {
  const char* const list[] = {"OFF", "ON", "EXT (low)", nullptr};
  EXPECT_EQ(FindTextIndex("on", list), 1);
  EXPECT_EQ(FindTextIndex("ext (LOW)", list), 2);
  EXPECT_EQ(FindTextIndex("OFF", list), 0);
  EXPECT_EQ(FindTextIndex("O", list), 0);
  EXPECT_EQ(FindTextIndex(" ON", list), 0);  // texts are not trimmed
  EXPECT_EQ(FindTextIndex("", list), 0);
  EXPECT_EQ(FindTextIndex(nullptr, list), 0);
  EXPECT_EQ(FindTextIndex("ON", nullptr), 0);
}

TEST(ParseChannelLine, SeparatorsDecideAndARefusalZeroesTheOutput) {
  const char* dc = "101,VOLT:DC,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0";
  ChanDevSpecific d;
  // The second line has 14 separators, one fewer than the accepted form in dc, because the empty
  // field before the last one is left out.
  for (const char* line : {"", "101,VOLT:DC,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,0"}) {
    std::memset(&d, 0x77, sizeof d);
    EXPECT_EQ(ParseChannelLine(line, ",", &d), 0) << line;
    EXPECT_EQ(Bytes(&d), std::string(sizeof d, '\0')) << line;
  }
  std::memset(&d, 0x77, sizeof d);
  EXPECT_EQ(ParseChannelLine(nullptr, ",", &d), 0);
  EXPECT_EQ(ParseChannelLine(dc, "", &d), 0);
  EXPECT_EQ(ParseChannelLine(dc, nullptr, &d), 0);
  EXPECT_EQ(ParseChannelLine(dc, ",", nullptr), 0);
  EXPECT_EQ(Cf_CountSeparators("101,VOLT:DC,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,0", ","), 14);
  // Eighteen letters have 17 commas between them, yet the result is 15: the count goes no higher.
  EXPECT_EQ(Cf_CountSeparators("a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q,r", ","), 15);
  EXPECT_EQ(Cf_CountSeparators("", ","), 0);

  // Because of the 0x77 fill, the reserved parts and RJT_VALUE can be zero below only if the
  // parser wrote them.
  std::memset(&d, 0x77, sizeof d);
  ASSERT_EQ(ParseChannelLine("101\tVOLT:DC\t10\t0.01\tOFF\tOFF\tPOS\t1\t0\t0.02\t3\tC\tOFF\tINT\t\t0", "\t", &d), 1);
  EXPECT_EQ(d.ID, 101);
  EXPECT_EQ(d.RANGE(), 3u);
  EXPECT_EQ(d.reserved, 0);
  EXPECT_EQ(d.settings & CHANDEV_RESERVED_BITS, 0u);
  EXPECT_EQ(Bytes(d.RJT_VALUE, 4), std::string(4, '\0'));
}

TEST(HelpFile, ExtensionAfterTheLastDotBecomesChm) {
  EXPECT_EQ(Cf_HelpFilePath("/opt/kandor/bin/tamux_cf.dll"), "/opt/kandor/bin/tamux_cf.chm");
  EXPECT_EQ(Cf_HelpFilePath("/usr/lib/kandor/libtamux_cf.so"), "/usr/lib/kandor/libtamux_cf.chm");
  // The dot in the directory name k.d is not taken for an extension, so .chm is added to the end.
  EXPECT_EQ(Cf_HelpFilePath("/opt/k.d/tamux_cf"), "/opt/k.d/tamux_cf.chm");
  EXPECT_EQ(Cf_HelpFilePath(""), "");
  // Computed at start-up from the module this code is linked into.
  const std::string& own = Cf_HelpFile();
  // Has to stop the test on failure: with a shorter path, size() - 4 would wrap around and substr
  // would throw.
  ASSERT_GE(own.size(), 4u);
  EXPECT_EQ(own.substr(own.size() - 4), ".chm");
  // A help request names the file and the dialog's topic.
  EXPECT_EQ(Cf_HelpTopicUrl("/opt/k/tamux_cf.chm", "::/html/tamu4ko3.htm"), "ms-its:/opt/k/tamux_cf.chm::/html/tamu4ko3.htm");
  EXPECT_EQ(Cf_HelpTopicUrl("", "::/html/tamu4ko3.htm"), "");
}

TEST(StringTable, PasteMessage) {
  EXPECT_STREQ(Cf_LoadString(IDS_PASTE_TYPES), "Error - Can not paste channels of different types.");
  // An id without a text gives a null pointer and not an empty string.
  EXPECT_EQ(Cf_LoadString(1), nullptr);
}

}  // namespace
