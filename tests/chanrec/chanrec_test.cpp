// Channel record: layouts, flag bits, split texts, limits and name forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/chanrec.h"
#include "runtime/reg.h"
#include "testenv.h"

namespace {

// Copies the raw bytes of v to offset off. The type decides how many bytes are written, so the
// 16-bit fields below name uint16_t: a plain int constant would write four. There is no bounds
// check; off plus the size of v must stay within b.
template <typename T>
void Put(std::vector<uint8_t>& b, size_t off, T v) {
  std::memcpy(b.data() + off, &v, sizeof v);
}

// Copies the characters without the terminator, so a piece can end right where the next field
// begins. Zeros after a shorter text come from the zero-filled vector.
void PutText(std::vector<uint8_t>& b, size_t off, const char* s) { std::memcpy(b.data() + off, s, std::strlen(s)); }

// Takes the whole record, gaps between fields included, so a golden comparison also covers bytes
// that no field owns.
std::vector<uint8_t> Bytes(const ChannelRecord& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  return std::vector<uint8_t>(p, p + sizeof r);
}

// Every analog field set through the struct lands at the documented offset.
TEST(ChannelRecordLayout, AnalogGoldenBytes) {
  ChannelRecord r{};
  // The 15 characters split 8 + 4 + 3: "TAG45678" is expected at 0, "90AB" at 138 and "CDE" at
  // 158.
  Chan_SetTag(&r, "TAG4567890ABCDE");
  // 32 characters, split into 16 at offset 8 and 16 at offset 142.
  Chan_SetDescription(&r, "Description of the channel here!");
  // Seven characters split as "mV/d" at 32 and "egC" at 161.
  Chan_SetUnits(&r, "mV/degC");
  r.Type = TYPE_AI;
  r.flags = AnalogFlags::Enable | AnalogFlags::ScalingEnable | AnalogFlags::ErrorAlarmDriveCommon;
  auto& a = r.analog;
  a.Gain = 1.5f;
  a.Offset = -2.0f;
  a.HighEventLimit = 3.0f;
  a.LowEventLimit = 4.0f;
  a.HighAlarmLimit = 5.0f;
  a.HighAlarmDeadband = 6.0f;
  a.LowAlarmLimit = 7.0f;
  a.LowAlarmDeadband = 8.0f;
  a.SigChangeValue = 9.0f;
  a.HighAlarmPriority = 0xA1;
  a.LowAlarmPriority = 0xA2;
  std::strcpy(a.HighAlarmText, "HIGH");
  std::strcpy(a.LowAlarmText, "LOW");
  a.ErrorAlarmPriority = 0xA3;
  a.ErrorAlarmDelay = 0x1234;
  a.MaximumUnits = 10.0f;
  a.MinimumUnits = 11.0f;
  a.HighWarningLimit = 12.0f;
  a.LowWarningLimit = 13.0f;
  a.HighAlarmDelay = 0x5678;
  a.LowAlarmDelay = 0x9ABC;
  // Each byte gets its own value, so a shifted or swapped byte shows up in the comparison.
  for (int i = 0; i < 16; ++i) a.Analogue[i] = static_cast<uint8_t>(0xC0 + i);

  // Whatever is not set below must be zero in the record. That includes the type at 24, which is 0
  // for this kind, and the 12 bytes from 204 to the end.
  std::vector<uint8_t> g(216, 0);
  PutText(g, 0, "TAG45678");
  PutText(g, 8, "Description of ");
  // The text before it covers 8 to 22; this is the 16th and last character of the first piece,
  // with no terminator before the next field.
  g[23] = 't';
  PutText(g, 32, "mV/d");
  // Bits 14, 10 and 0: 0x4000 + 0x400 + 0x1 = 0x4401.
  Put<uint32_t>(g, 28, 0x4401u);
  Put(g, 36, 1.5f);
  Put(g, 40, -2.0f);
  Put(g, 44, 3.0f);
  Put(g, 48, 4.0f);
  Put(g, 52, 5.0f);
  Put(g, 56, 6.0f);
  Put(g, 60, 7.0f);
  Put(g, 64, 8.0f);
  Put(g, 68, 9.0f);
  g[72] = 0xA1;
  g[73] = 0xA2;
  PutText(g, 74, "HIGH");
  PutText(g, 106, "LOW");
  PutText(g, 138, "90AB");
  PutText(g, 142, "he channel here!");
  PutText(g, 158, "CDE");
  PutText(g, 161, "egC");
  g[165] = 0xA3;
  Put<uint16_t>(g, 166, 0x1234);
  Put(g, 168, 10.0f);
  Put(g, 172, 11.0f);
  Put(g, 176, 12.0f);
  Put(g, 180, 13.0f);
  Put<uint16_t>(g, 184, 0x5678);
  Put<uint16_t>(g, 186, 0x9ABC);
  for (int i = 0; i < 16; ++i) g[188 + i] = static_cast<uint8_t>(0xC0 + i);
  // Vector equality compares the lengths too, so this also fails when the record is not 216 bytes
  // long.
  EXPECT_EQ(Bytes(r), g);
  // Fixed little-endian bytes of one float and the flags word.
  EXPECT_EQ(std::vector<uint8_t>(g.begin() + 36, g.begin() + 40), (std::vector<uint8_t>{0x00, 0x00, 0xC0, 0x3F}));
  // Put copies in the byte order of the host, so the golden bytes above would follow a different
  // order unnoticed. Spelling out 0x4401 as 01 44 00 00 pins it.
  EXPECT_EQ(std::vector<uint8_t>(g.begin() + 28, g.begin() + 32), (std::vector<uint8_t>{0x01, 0x44, 0x00, 0x00}));
}

TEST(ChannelRecordLayout, DigitalGoldenBytes) {
  ChannelRecord r{};
  Chan_SetTag(&r, "DIG1");
  r.Type = TYPE_DI;
  r.flags = DigitalFlags::Enable | DigitalFlags::EventState | DigitalFlags::ErrorAlarmDriveCommon;
  auto& d = r.digital;
  std::strcpy(d.HighStateText, "OPEN");
  std::strcpy(d.LowStateText, "CLOSED");
  d.AlarmPriority = 0xB1;
  std::strcpy(d.AlarmText, "DOOR");
  d.ErrorAlarmPriority = 0xB2;
  d.ErrorAlarmDelay = 0x0102;
  d.AlarmDelay = 0x0304;
  for (int i = 0; i < 24; ++i) d.Digital[i] = static_cast<uint8_t>(0xD0 + i);

  std::vector<uint8_t> g(216, 0);
  PutText(g, 0, "DIG1");
  g[24] = 1;
  // Bits 7, 4 and 0: 0x80 + 0x10 + 0x01 = 0x91.
  Put<uint32_t>(g, 28, 0x91u);
  PutText(g, 32, "OPEN");
  PutText(g, 64, "CLOSED");
  g[96] = 0xB1;
  PutText(g, 97, "DOOR");
  // Byte 187 stays zero: the 16-bit delay after this single byte starts at the even offset 188.
  g[186] = 0xB2;
  Put<uint16_t>(g, 188, 0x0102);
  Put<uint16_t>(g, 190, 0x0304);
  // This array ends at 192 + 24 = 216, the end of the record, whereas the analog fields stop at
  // 204.
  for (int i = 0; i < 24; ++i) g[192 + i] = static_cast<uint8_t>(0xD0 + i);
  EXPECT_EQ(Bytes(r), g);
  EXPECT_TRUE(Chan_IsDigital(r.Type));
  EXPECT_FALSE(Chan_IsDigital(TYPE_CI));
}

TEST(ChannelRecordLayout, FlagIndexCountsFromTheTopOfEachByte) {
  // Within each byte the order is reversed and the byte itself stays: 13 is bit 5 of the second
  // byte, so it becomes 8 + (7 - 5) = 10.
  const int cases[][2] = {{0, 7}, {7, 0}, {8, 15}, {9, 14}, {13, 10}, {14, 9}};
  for (const auto& c : cases) EXPECT_EQ(Chan_FlagIndex(c[0]), c[1]) << "bit " << c[0];
  EXPECT_EQ(AnalogFlags::ErrorAlarmDriveCommon, 1u << 14);
  EXPECT_EQ(DigitalFlags::AlarmState, 1u << 5);
}

// A text to store and the text expected back, which is shorter when the pieces cannot hold it all.
struct SplitCase {
  const char* set;
  const char* get;
};

TEST(ChannelRecordText, TagPieces) {
  const SplitCase cases[] = {
      {"ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO"},   // 15: fills all pieces
      {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNO"},  // 16: loses its last character
      {"ABCDEFGH", "ABCDEFGH"},
      {"ABC", "ABC"},
      {"", ""},
  };
  for (const auto& c : cases) {
    ChannelRecord r;
    // Filling the record with a non-zero byte makes a missing terminator or an uncleared piece
    // visible; in a zeroed record both would pass unnoticed.
    std::memset(&r, 0x55, sizeof r);
    Chan_SetTag(&r, c.set);
    EXPECT_STREQ(Chan_GetTag(&r), c.get) << c.set;
  }
  ChannelRecord r;
  std::memset(&r, 0x55, sizeof r);
  Chan_SetTag(&r, "ABCDEFGHIJKLMNO");
  // A full first piece has no terminator, so the field must not be read as a C string by itself.
  // The same holds for the three bytes of Tag3, hence memcmp below.
  EXPECT_EQ(std::memchr(r.Tag, 0, 8), nullptr);
  EXPECT_EQ(std::memcmp(r.analog.Tag3, "MNO", 3), 0);
  // Exactly 8 characters fill the first piece, so the end of the text is marked only by the empty
  // pieces that follow.
  Chan_SetTag(&r, "ABCDEFGH");
  EXPECT_EQ(r.analog.Tag2[0], '\0');
  EXPECT_EQ(r.analog.Tag3[0], '\0');
  Chan_SetTag(&r, "ABC");
  // The unused rest of the first piece is cleared as well, not just ended with one zero.
  EXPECT_EQ(std::memcmp(r.Tag, "ABC\0\0\0\0\0", 8), 0);
  EXPECT_EQ(r.analog.Tag2[0], '\0');
  EXPECT_EQ(r.analog.Tag3[0], '\0');
  // A first piece shorter than 8 characters hides the later pieces.
  std::memcpy(r.analog.Tag2, "WXYZ", 4);
  EXPECT_STREQ(Chan_GetTag(&r), "ABC");
}

TEST(ChannelRecordText, DescriptionAndUnits) {
  ChannelRecord r;
  std::memset(&r, 0x55, sizeof r);
  // 33 characters, one more than the two pieces of 16 can hold.
  std::string d33 = "0123456789abcdefghijklmnopqrstuvw";
  Chan_SetDescription(&r, d33.c_str());
  EXPECT_EQ(std::string(Chan_GetDescription(&r)), d33.substr(0, 32));
  // 16 characters fill the first piece exactly, so the second one must be emptied or the old text
  // would continue.
  Chan_SetDescription(&r, "0123456789abcdef");
  EXPECT_EQ(r.analog.Description2[0], '\0');
  EXPECT_STREQ(Chan_GetDescription(&r), "0123456789abcdef");
  Chan_SetUnits(&r, "degC");
  EXPECT_EQ(r.analog.Units2[0], '\0');
  EXPECT_STREQ(Chan_GetUnits(&r), "degC");
  // Nine characters against 4 + 4 places: the last one is dropped.
  Chan_SetUnits(&r, "kilowatts");
  EXPECT_STREQ(Chan_GetUnits(&r), "kilowatt");
}

// Writes a value under the server key of a root.
void SetServerValue(HKEY root, const char* name, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  // A failed ASSERT leaves this helper only; the calling test goes on and fails at its own checks.
  ASSERT_EQ(Reg_CreateKey(root, SERVER_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  ASSERT_EQ(Reg_SetValue(key, name, 0, type, static_cast<const BYTE*>(data), size), 0);
  Reg_CloseKey(key);
}

TEST(ChannelRecordLimits, RegistryValuesWithinRange) {
  testenv::Isolated env;
  Reg_ResetProcessState();
  // With nothing configured, the sizes are what the pieces hold: 8 + 4 + 3, 16 + 16 and 4 + 4.
  EXPECT_EQ(Chan_GetTagSize(), 15);
  EXPECT_EQ(Chan_GetDescSize(), 32);
  EXPECT_EQ(Chan_GetUnitsSize(), 8);
  const struct {
    uint32_t value;
    // Values from 1 to 15 are used as they are; 0 and 16 lie just outside and give the full size
    // instead of being clamped to the nearer bound.
    int expect;
  } cases[] = {{0, 15}, {16, 15}, {10, 10}, {1, 1}, {15, 15}};
  for (const auto& c : cases) {
    SetServerValue(HKEY_LOCAL_MACHINE, "TagSize", REG_DWORD, &c.value, 4);
    // The value changes on every pass and the result follows it, so the size must not be cached
    // after the first call.
    EXPECT_EQ(Chan_GetTagSize(), c.expect) << c.value;
  }
  // 20 would be in range as a number, but a value of string type is ignored.
  SetServerValue(HKEY_LOCAL_MACHINE, "DescSize", REG_SZ, "20", 3);
  EXPECT_EQ(Chan_GetDescSize(), 32);
  // The current user's value comes first.
  uint32_t five = 5;
  SetServerValue(HKEY_CURRENT_USER, "UnitsSize", REG_DWORD, &five, 4);
  uint32_t six = 6;
  // The machine's value is written last, so a result of 5 comes from precedence and not from the
  // order of writing.
  SetServerValue(HKEY_LOCAL_MACHINE, "UnitsSize", REG_DWORD, &six, 4);
  EXPECT_EQ(Chan_GetUnitsSize(), 5);
}

TEST(ChannelRecordNames, ShortAndExportNames) {
  // The records are plain buffers with only the leading text set, and that text alone makes the
  // two loggers behave differently.
  char resub[172] = "ReSub";
  char other[172] = "logger";
  auto* rl = reinterpret_cast<const LoggerRecord*>(resub);
  auto* ol = reinterpret_cast<const LoggerRecord*>(other);
  // Rebuilt names are 47 characters wide. The longest case below uses them all: 15 for the first
  // pair, twice 15 for an underscore and 14 characters, then "_z", which leaves one character of
  // "zzz".
  auto pad = [](std::string s) {
    s.resize(47, ' ');
    return s;
  };
  const std::string longName(60, 'n');
  // For the "ReSub" logger the part before the first underscore is dropped and the third part is
  // cut to 12 characters. The second and third parts together fill 15 columns: "ab_" and
  // "cdefghijklmn" fit exactly, while an empty second part, shown as one blank, leaves a blank at
  // the end.
  const struct {
    const LoggerRecord* logger;
    const char* name;
    std::string expect;
  } cases[] = {
      {rl, "x_ab_cdefghijklmnop_qq_rr", pad("ab_cdefghijklmn_qq_rr")},
      {rl, "x_ab_cdefghijklmnop_qq_rr_s", pad("ab_cdefghijklmn_qq_rr_s")},
      {rl, "x__cdefghijklmnop__rr", pad(" _cdefghijklmn _ _rr")},  // empty parts as one blank
      {rl, "x_ab_cdefghijklmnop", "x_ab_cdefghijklmnop"},  // fewer than three underscores
      {rl, "x_ab_cdefghijklmnop_qq", "x_ab_cdefghijklmnop_qq"},  // no fourth underscore
      {ol, "x_ab_cdefghijklmnop_qq_rr", "x_ab_cdefghijklmnop_qq_rr"},
      {ol, longName.c_str(), std::string(47, 'n')},
      {rl, "short_name", "short_name"},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(Chan_ShortName(c.logger, c.name)), c.expect) << c.name;
  // Components are cut to 14 characters when a fifth part follows.
  EXPECT_EQ(std::string(Chan_ShortName(rl, "x_ab_c_0123456789ABCDEFG_0123456789abcdefg_zzz")),
            pad("ab_c").substr(0, 15) + "_0123456789ABCD_0123456789abcd_z");
  const char* name = "short_name";
  // On two char pointers EXPECT_EQ compares the addresses, not the text.
  EXPECT_EQ(Chan_ShortName(rl, name), name);  // returned itself, no copy
  // The prefix counts towards the 47 characters, so only 43 of the short name remain.
  EXPECT_EQ(std::string(Chan_ExportName(rl, "x_ab_cdefghijklmnop_qq_rr")),
            "EXP " + pad("ab_cdefghijklmn_qq_rr").substr(0, 43));
  EXPECT_EQ(std::string(Chan_ExportName(ol, "tag")), "EXP tag");
}

TEST(ChannelRecordNames, KindTitles) {
  const char* expect[] = {"ANALOG INPUTS",  "DIGITAL INPUTS", "ANALOG OUTPUTS", "DIGITAL OUTPUTS",
                          "COUNTER INPUTS", "DIAGNOSTICS",    "DIAGNOSTICS"};
  // Kinds 5 and 6 share one title. Numbers outside 0 to 6 give an empty string rather than a null
  // pointer, which EXPECT_STREQ would tell apart.
  for (int k = 0; k < 7; ++k) EXPECT_STREQ(Chan_KindTitle(k), expect[k]);
  EXPECT_STREQ(Chan_KindTitle(-1), "");
  EXPECT_STREQ(Chan_KindTitle(7), "");
}

}  // namespace
