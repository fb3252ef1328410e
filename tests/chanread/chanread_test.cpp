// Channel record descriptors and the channel configuration reader: leaf
// lists, every field's bytes, text forms, binary against XML (converted by an
// independent python3 script), the field rules, reloads into shared memory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lock/test_blocks.h"
#include "platform/error.h"
#include "runtime/chandesc.h"
#include "runtime/chanread.h"
#include "runtime/chanrec.h"
#include "runtime/lock.h"
#include "runtime/module.h"
#include "runtime/reg.h"
#include "runtime/xml.h"
#include "support/structs/structs.h"
#include "support/structs/type/int.h"
#include "support/structs/type/struct.h"
#include "support/util/typed_mem.h"
#include "tools/server_standin/standin.h"

namespace {

namespace fs = std::filesystem;

// Copies the names into owned strings so callers need not free anything. The C array and each name
// in it are separate allocations under the "TEMPORARY" tag, so each name goes first and the array
// last. A zero or negative count skips the loop.
std::vector<std::string> LeafNames(const structs_type* type, const void* data) {
  char** names = nullptr;
  int n = structs_list_leaves(type, data, &names, "TEMPORARY");
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    out.emplace_back(names[i]);
    typed_mem_release("TEMPORARY", names[i]);
  }
  if (names) typed_mem_release("TEMPORARY", names);
  return out;
}

// A null result becomes "(null)", because building a std::string from a null pointer is undefined;
// a failed lookup then shows up as a readable mismatch in the comparison.
std::string GetText(const structs_type* type, const char* path, const ChannelRecord& rec) {
  char* text = structs_get_text(type, path, &rec, "TEMPORARY");
  std::string out = text ? text : "(null)";
  if (text) typed_mem_release("TEMPORARY", text);
  return out;
}

TEST(ChannelDescriptors, LeafListsInTableOrder) {
  ChannelRecord rec{};
  // The order is part of the expectation, since the vectors are compared element by element. The
  // low alarm fields come before the high ones here, although the record stores them in another
  // order.
  const std::vector<std::string> analog = {
      "Enable", "Tag", "Description", "Type", "ErrorAlarmEnable", "ErrorAlarmDriveCommon", "ErrorAlarmPriority",
      "ErrorAlarmDelay", "EventEnable", "LowEventLimit", "HighEventLimit", "Units", "MinimumUnits", "MaximumUnits",
      "ReferenceEnable", "SigChangeEnable", "SigChangeValue", "ScalingEnable", "Gain", "Offset", "LowAlarmEnable",
      "LowAlarmDriveCommon", "LowAlarmLimit", "LowWarningEnable", "LowWarningLimit", "LowAlarmDeadbandEnable",
      "LowAlarmDeadband", "LowAlarmPriority", "LowAlarmDelay", "LowAlarmText", "HighAlarmEnable",
      "HighAlarmDriveCommon", "HighAlarmLimit", "HighWarningEnable", "HighWarningLimit", "HighAlarmDeadbandEnable",
      "HighAlarmDeadband", "HighAlarmPriority", "HighAlarmDelay", "HighAlarmText", "Analogue"};
  const std::vector<std::string> digital = {
      "Enable", "Tag", "Description", "Type", "ErrorAlarmEnable", "ErrorAlarmDriveCommon", "ErrorAlarmPriority",
      "ErrorAlarmDelay", "EventEnable", "EventState", "LowStateText", "HighStateText", "AlarmEnable", "AlarmState",
      "AlarmDriveCommon", "AlarmPriority", "AlarmDelay", "AlarmText", "Digital"};
  EXPECT_EQ(LeafNames(&AnalogChannelType, &rec), analog);
  EXPECT_EQ(LeafNames(&DigitalChannelType, &rec), digital);

  // A plug-in's hardware type: its leaves below the field name.
  struct Hw {
    // Two single bytes and then a 16-bit value, so ID starts at byte 2 of the struct with no
    // padding before it.
    uint8_t FUNC;
    uint8_t RANGE;
    uint16_t ID;
  };
  static const structs_field kHwFields[] = {STRUCTS_FIELD(Hw, FUNC, &UInt8Type), STRUCTS_FIELD(Hw, RANGE, &UInt8Type),
                                            STRUCTS_FIELD(Hw, ID, &UInt16Type), STRUCTS_FIELD_END};
  static const structs_type kHwType = structs_struct_type(sizeof(Hw), kHwFields);
  // The first argument picks the analog layout (false), so the hardware struct takes the place of
  // the plain Analogue bytes.
  ChannelDescriptor withHw(false, &kHwType);
  ASSERT_TRUE(withHw.valid());
  std::vector<std::string> leaves = LeafNames(withHw.type(), &rec);
  // The analog table has 41 leaves; the single Analogue leaf gives way to the three hardware
  // leaves, so 41 - 1 + 3 = 43.
  ASSERT_EQ(leaves.size(), 43u);
  EXPECT_EQ(std::vector<std::string>(leaves.end() - 3, leaves.end()),
            (std::vector<std::string>{"Analogue.FUNC", "Analogue.RANGE", "Analogue.ID"}));
  // 513 is 0x0201, stored low byte first, so byte 2 of Analogue becomes 1 and byte 3 becomes 2.
  ASSERT_EQ(structs_set_text(withHw.type(), "Analogue.ID", "513", &rec, nullptr, 0), 0);
  EXPECT_EQ(rec.analog.Analogue[2], 1);
  EXPECT_EQ(rec.analog.Analogue[3], 2);
  // The Analogue place holds 16 bytes, so a type of 17 is the smallest that cannot fit. The
  // descriptor must report itself invalid instead of describing bytes beyond the place.
  static const structs_type kTooBig = structs_struct_type(17, kHwFields);
  EXPECT_FALSE(ChannelDescriptor(false, &kTooBig).valid());
}

// Every field set from text on a cleared record: exactly its own bytes (or
// bit) change, at the place the record layout gives.
TEST(ChannelDescriptors, EveryFieldWritesItsOwnPlace) {
  // One row per field. A row checks either raw bytes at an offset or one bit of the flags word,
  // and the part that does not apply is left empty or zero.
  struct Case {
    bool digital;
    const char* name;
    const char* text;
    int offset;  // byte offset; -1 for a flag
    std::vector<uint8_t> bytes;
    int bit;     // flag bit
  };
  // Gives the float's bytes as they lie in memory, so the expectation holds the stored form and
  // not a printed one.
  auto f32 = [](float v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  std::vector<Case> cases;
  const std::pair<const char*, int> analogFlags[] = {
      {"Enable", 0}, {"EventEnable", 1}, {"HighAlarmEnable", 2}, {"HighAlarmDeadbandEnable", 3},
      {"HighAlarmDriveCommon", 4}, {"LowAlarmEnable", 5}, {"LowAlarmDeadbandEnable", 6}, {"LowAlarmDriveCommon", 7},
      {"SigChangeEnable", 8}, {"ReferenceEnable", 9}, {"ScalingEnable", 10}, {"HighWarningEnable", 11},
      {"LowWarningEnable", 12}, {"ErrorAlarmEnable", 13}, {"ErrorAlarmDriveCommon", 14}};
  for (auto [name, bit] : analogFlags) cases.push_back({false, name, "On", -1, {}, bit});
  const std::pair<const char*, int> floats[] = {
      {"Gain", 36}, {"Offset", 40}, {"HighEventLimit", 44}, {"LowEventLimit", 48}, {"HighAlarmLimit", 52},
      {"HighAlarmDeadband", 56}, {"LowAlarmLimit", 60}, {"LowAlarmDeadband", 64}, {"SigChangeValue", 68},
      {"MaximumUnits", 168}, {"MinimumUnits", 172}, {"HighWarningLimit", 176}, {"LowWarningLimit", 180}};
  // -2.5 has an exact binary form, so the text read back is the same as the text set; a value such
  // as 0.1 would not survive the comparison at the end of the loop.
  for (auto [name, at] : floats) cases.push_back({false, name, "-2.5", at, f32(-2.5f), 0});
  cases.push_back({false, "HighAlarmPriority", "200", 72, {200}, 0});
  cases.push_back({false, "LowAlarmPriority", "201", 73, {201}, 0});
  cases.push_back({false, "ErrorAlarmPriority", "202", 165, {202}, 0});
  // The two bytes of each delay differ or sit at neighbouring offsets, so a swapped or shifted
  // write shows up: 513 is 0x0201 and is stored as 1, 2.
  cases.push_back({false, "ErrorAlarmDelay", "513", 166, {1, 2}, 0});
  cases.push_back({false, "HighAlarmDelay", "514", 184, {2, 2}, 0});
  cases.push_back({false, "LowAlarmDelay", "515", 186, {3, 2}, 0});
  cases.push_back({false, "HighAlarmText", "hot", 74, {'h', 'o', 't'}, 0});
  cases.push_back({false, "LowAlarmText", "cold", 106, {'c', 'o', 'l', 'd'}, 0});
  // Type is stored as a number while its text is a name: "CI" is 4 here, and "DO" is 3 in the
  // digital cases below.
  cases.push_back({false, "Type", "CI", 24, {4}, 0});
  cases.push_back({false, "Analogue", "0102030405060708090a0b0c0d0e0f10", 188,
                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0});
  const std::pair<const char*, int> digitalFlags[] = {{"Enable", 0},           {"AlarmDriveCommon", 1},
                                                      {"EventEnable", 2},      {"AlarmEnable", 3},
                                                      {"ErrorAlarmEnable", 6}, {"ErrorAlarmDriveCommon", 7}};
  for (auto [name, bit] : digitalFlags) cases.push_back({true, name, "On", -1, {}, bit});
  // The two state flags use bits 4 and 5, which the list above leaves out, and read as "High"
  // instead of "On" when set.
  cases.push_back({true, "EventState", "High", -1, {}, 4});
  cases.push_back({true, "AlarmState", "High", -1, {}, 5});
  cases.push_back({true, "HighStateText", "open", 32, {'o', 'p', 'e', 'n'}, 0});
  cases.push_back({true, "LowStateText", "shut", 64, {'s', 'h', 'u', 't'}, 0});
  cases.push_back({true, "AlarmPriority", "9", 96, {9}, 0});
  cases.push_back({true, "AlarmText", "trip", 97, {'t', 'r', 'i', 'p'}, 0});
  cases.push_back({true, "ErrorAlarmPriority", "8", 186, {8}, 0});
  cases.push_back({true, "ErrorAlarmDelay", "258", 188, {2, 1}, 0});
  cases.push_back({true, "AlarmDelay", "259", 190, {3, 1}, 0});
  cases.push_back({true, "Type", "DO", 24, {3}, 0});
  // 24 distinct bytes, A0 to B7, so a lost or reordered byte is noticed. They start at offset 192
  // and end at 216, the size of the record.
  std::vector<uint8_t> hex24(24);
  std::string hexText;
  for (int i = 0; i < 24; i++) {
    hex24[i] = static_cast<uint8_t>(0xA0 + i);
    char b[3];
    std::snprintf(b, sizeof b, "%02x", hex24[i]);
    hexText += b;
  }
  // The case keeps only the pointer from c_str(), so hexText must stay alive and unchanged until
  // the loop below has finished.
  cases.push_back({true, "Digital", hexText.c_str(), 192, hex24, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.digital ? "digital " : "analog ") + c.name);
    ChannelRecord rec{};
    const structs_type* type = c.digital ? &DigitalChannelType : &AnalogChannelType;
    ASSERT_EQ(structs_set_text(type, c.name, c.text, &rec, nullptr, 0), 0);
    // Starting from zeros and comparing the whole record catches stray writes as well as wrong
    // values.
    std::vector<uint8_t> want(sizeof rec, 0);
    if (c.offset < 0) {
      // The flags are one 32-bit word at byte 28. ScalingEnable, bit 10, is therefore expected as
      // 0x400 in that word with the other bits clear.
      uint32_t flags = 1u << c.bit;
      std::memcpy(want.data() + 28, &flags, 4);
    } else {
      // Only the listed bytes are set, so for a text such as "hot" the rest of its place must stay
      // zero.
      std::copy(c.bytes.begin(), c.bytes.end(), want.begin() + c.offset);
    }
    std::vector<uint8_t> got(sizeof rec);
    std::memcpy(got.data(), &rec, sizeof rec);
    EXPECT_EQ(got, want);
    EXPECT_EQ(GetText(type, c.name, rec), c.text);
  }
  // Split texts over their pieces.
  ChannelRecord rec{};
  // Tag lies in three pieces of 8, 4 and 3 bytes, 15 in all. The 17 letters given are cut without
  // an error: P and Q are dropped, and reading joins the pieces into A to O.
  ASSERT_EQ(structs_set_text(&AnalogChannelType, "Tag", "ABCDEFGHIJKLMNOPQ", &rec, nullptr, 0), 0);
  EXPECT_EQ(std::string(rec.Tag, 8), "ABCDEFGH");
  EXPECT_EQ(std::string(rec.analog.Tag2, 4), "IJKL");
  EXPECT_EQ(std::string(rec.analog.Tag3, 3), "MNO");
  EXPECT_EQ(GetText(&AnalogChannelType, "Tag", rec), "ABCDEFGHIJKLMNO");
  // Eight characters fill both 4-byte pieces of Units exactly, which leaves no room for a NUL in
  // either of them.
  ASSERT_EQ(structs_set_text(&AnalogChannelType, "Units", "degC/min", &rec, nullptr, 0), 0);
  EXPECT_EQ(std::string(rec.analog.Units, 4), "degC");
  EXPECT_EQ(std::string(rec.analog.Units2, 4), "/min");
}

TEST(ChannelDescriptors, TextForms) {
  ChannelRecord rec{};
  char message[256];
  ASSERT_EQ(structs_set_text(&AnalogChannelType, "Enable", "On", &rec, message, sizeof message), 0);
  EXPECT_EQ(rec.flags, 1u);
  ASSERT_EQ(structs_set_text(&AnalogChannelType, "Enable", "Off", &rec, message, sizeof message), 0);
  EXPECT_EQ(rec.flags, 0u);
  // errno is cleared first so that an EINVAL left by an earlier call cannot satisfy the check. The
  // rejected text differs from a valid one only in case.
  errno = 0;
  EXPECT_EQ(structs_set_text(&AnalogChannelType, "Enable", "on", &rec, message, sizeof message), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_STREQ(message, "invalid value \"on\"");
  errno = 0;
  EXPECT_EQ(structs_set_text(&AnalogChannelType, "Type", "ai", &rec, message, sizeof message), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_STREQ(message, "invalid value \"ai\"");
  ASSERT_EQ(structs_set_text(&AnalogChannelType, "Gain", "0.1", &rec, nullptr, 0), 0);
  // The nearest float to 0.1 is slightly larger, and the text shows that stored value at double
  // precision, not the text that was typed.
  EXPECT_EQ(GetText(&AnalogChannelType, "Gain", rec), "0.1000000014901161");
  std::string forty(40, 'x');
  // Letters a to z and then a to n, so the cut after 32 characters falls at a known letter.
  for (int i = 0; i < 40; i++) forty[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(structs_set_text(&AnalogChannelType, "HighAlarmText", forty.c_str(), &rec, nullptr, 0), 0);
  EXPECT_EQ(std::string(rec.analog.HighAlarmText, 32), forty.substr(0, 32));
  // HighAlarmText covers bytes 74 to 105 and LowAlarmText starts at 106, so a terminator written
  // after a full text would land in this byte.
  EXPECT_EQ(rec.analog.LowAlarmText[0], '\0') << "no NUL written past the place";
  EXPECT_EQ(GetText(&AnalogChannelType, "HighAlarmText", rec), forty.substr(0, 32));
  // A flag value that no table entry has reads as INVALID: none here, every bit is 0 or 1.
  rec.flags = 0xFFFFFFFFu;
  // With every bit set, the field still reads as plain "On", so its neighbours in the word do not
  // leak into the value.
  EXPECT_EQ(GetText(&AnalogChannelType, "ScalingEnable", rec), "On");
}

// Device directories with channel files, the XML plug-in and ReadXML on.
class ChannelFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last part of this path comes back in the error texts the tests expect, such as
    // "TAMUX_1ai Channel #1", so renaming it means changing those too.
    dir_ = env_.dir() + "/cfg/TAMUX_1";
    fs::create_directories(dir_);
    bin_ = env_.dir() + "/bin";
    fs::create_directories(bin_);
    ::setenv("KND_BIN", bin_.c_str(), 1);
    events_ = env_.dir() + "/events.log";
    ::setenv("KANDOR_EVENTLOG_FILE", events_.c_str(), 1);
    HKEY key = nullptr;
    Reg_CreateKey(HKEY_LOCAL_MACHINE, SERVER_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    // The size of 3 counts the terminating NUL of "ON".
    Reg_SetValue(key, "ReadXML", 0, REG_SZ, reinterpret_cast<const BYTE*>("ON"), 3);
    Reg_CloseKey(key);
  }
  // Environment variables belong to the whole process, so leaving them set would carry these paths
  // over into later tests.
  void TearDown() override {
    ::unsetenv("KND_BIN");
    ::unsetenv("KANDOR_EVENTLOG_FILE");
  }
  // Serves as the switch between the two formats: with ReadXML on but no plug-in in the bin
  // directory, Chan_Read takes the binary file. Tests therefore install or remove this copy to
  // choose the path under test.
  void InstallXmlPlugin() {
    fs::copy_file(testenv::LibPath("libtest_plugin_xml.so"), bin_ + "/TAMUX_ex.so",
                  fs::copy_options::overwrite_existing);
  }
  // The binary form is an 8-byte stamp followed by the raw records, so record i starts at 8 + 216
  // * i. The vector's length decides how many channels the file has.
  void WriteBinary(const std::string& kind, const std::vector<ChannelRecord>& recs) {
    std::ofstream out(dir_ + "/" + kind, std::ios::binary);
    out.write("STAMP!!!", 8);
    out.write(reinterpret_cast<const char*>(recs.data()), static_cast<std::streamsize>(recs.size() * sizeof(ChannelRecord)));
  }
  void WriteXml(const std::string& kind, const std::string& channels) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test reads it.
    std::ofstream(dir_ + "/" + kind + ".xml") << "<Channels xmlns=\"urn:kandor\">" << channels << "</Channels>";
  }
  testenv::Isolated env_;
  std::string dir_, bin_, events_;
};

// Builds six records that strain both formats: full texts without a NUL, characters that XML must
// escape, bytes above 127 and floats at the ends of their range. Records 2 and 5 are digital, the
// others analog.
std::vector<ChannelRecord> SampleRecords() {
  // The records start zeroed, which matters because the tests compare them with memcmp, including
  // bytes never assigned below.
  std::vector<ChannelRecord> recs(6);
  for (int i = 0; i < 6; i++) {
    ChannelRecord& r = recs[i];
    const bool digital = i % 3 == 2;
    r.Type = digital ? (i == 2 ? TYPE_DI : TYPE_DO) : (i == 0 ? TYPE_AI : i == 1 ? TYPE_AO : TYPE_CI);
    // Digital records get 0x3F and 0x7F, analog ones 0x7FFF shifted down by their index. This
    // stays within the 8 digital and 15 analog flags, because a bit without a named field could
    // not pass through XML.
    r.flags = digital ? (0xFFu >> (i % 4)) : (0x7FFFu >> i);
    // The first tag has 15 characters and so fills all three pieces of the split Tag.
    Chan_SetTag(&r, i == 0 ? "TEMP_REACTOR_01" : ("T" + std::to_string(i)).c_str());
    // The literal is split before "C" because the compiler would otherwise read it as a further
    // hex digit of \xB0.
    Chan_SetDescription(&r, i == 1 ? "A description of thirty-two chr." : "Caf\xE9 \xB0" "C");
    if (digital) {
      std::memcpy(r.digital.HighStateText, "OPEN", 4);
      std::memset(r.digital.LowStateText, 'L', 32);  // a full text, no NUL
      // 19 is the length without the NUL; the zeroed record supplies the end of the text.
      std::memcpy(r.digital.AlarmText, "Valve <trip> & more", 19);
      r.digital.AlarmPriority = static_cast<uint8_t>(10 * i);
      r.digital.ErrorAlarmPriority = 7;
      r.digital.ErrorAlarmDelay = 65535;
      r.digital.AlarmDelay = static_cast<uint16_t>(i);
      for (int b = 0; b < 24; b++) r.digital.Digital[b] = static_cast<uint8_t>(b * 11 + i);
    } else {
      Chan_SetUnits(&r, i == 0 ? "\xB0" "C" : "mm/s/s/x");
      AnalogChannel& a = r.analog;
      a.Gain = 0.1f * static_cast<float>(i + 1);
      a.Offset = -273.15f;
      a.HighEventLimit = 1e30f;
      a.LowEventLimit = -1e-30f;
      a.HighAlarmLimit = 100.5f;
      a.HighAlarmDeadband = 99.25f;
      // The float just above 1 differs from it only in the last bit, so an XML text with too few
      // digits would read back as a different value.
      a.LowAlarmLimit = std::nextafter(1.0f, 2.0f);
      a.LowAlarmDeadband = 3.4028235e38f;
      a.SigChangeValue = 1.17549435e-38f;
      a.HighAlarmPriority = 255;
      a.LowAlarmPriority = 1;
      std::memcpy(a.HighAlarmText, "Too hot", 7);
      std::memset(a.LowAlarmText, 'Z', 32);
      a.ErrorAlarmPriority = 100;
      a.ErrorAlarmDelay = 60;
      a.MaximumUnits = 500;
      a.MinimumUnits = -500;
      a.HighWarningLimit = 90;
      a.LowWarningLimit = 10;
      a.HighAlarmDelay = 1;
      a.LowAlarmDelay = 2;
      for (int b = 0; b < 16; b++) a.Analogue[b] = static_cast<uint8_t>(255 - b - i);
    }
  }
  return recs;
}

TEST_F(ChannelFiles, BinaryAndXmlFormsReadToTheSameRecords) {
  std::vector<ChannelRecord> recs = SampleRecords();
  WriteBinary("ai", recs);
  // The XML is made from the binary file itself, so both forms describe the same records and the
  // comparison below tests only the readers.
  std::string cmd = "/usr/bin/python3 " + std::string(KANDOR_TEST_SOURCE_DIR) + "/tests/chanread/bin2xml.py " +
                    dir_ + "/ai " + dir_ + "/ai.xml";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::vector<ChannelRecord> fromBinary(6), fromXml(6);
  // This read has to come before the plug-in is installed; afterwards the same call would read
  // ai.xml.
  ASSERT_EQ(Chan_Read(dir_.c_str(), KIND_AI, fromBinary.data(), 0, 6, nullptr, 0, nullptr), 0) << "no plug-in: binary";
  InstallXmlPlugin();
  ASSERT_EQ(Chan_Read(dir_.c_str(), KIND_AI, fromXml.data(), 0, 6, nullptr, 0, nullptr), 0) << xml_GetErrorText();
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(std::memcmp(&fromBinary[i], &recs[i], sizeof(ChannelRecord)), 0) << "binary " << i;
    EXPECT_EQ(std::memcmp(&fromXml[i], &recs[i], sizeof(ChannelRecord)), 0) << "xml " << i;
  }
  // A range of channels; more records than asked are fine, fewer fail.
  std::vector<ChannelRecord> two(2);
  fs::remove(bin_ + "/TAMUX_ex.so");
  // The start index counts from 0, so 3 with a count of 2 gives recs[3] and recs[4].
  ASSERT_EQ(Chan_Read(dir_.c_str(), KIND_AI, two.data(), 3, 2, nullptr, 0, nullptr), 0);
  EXPECT_EQ(std::memcmp(two.data(), &recs[3], 2 * sizeof(ChannelRecord)), 0);
  std::vector<ChannelRecord> seven(7);
  // The file holds six records and seven are asked for. The 0xEE fill makes any partial copy into
  // the caller's buffer visible.
  std::memset(seven.data(), 0xEE, 7 * sizeof(ChannelRecord));
  EXPECT_EQ(Chan_Read(dir_.c_str(), KIND_AI, seven.data(), 0, 7, nullptr, 0, nullptr), -1);
  EXPECT_EQ(platform::GetLastError(), 38u);
  EXPECT_EQ(seven[0].Tag[0], static_cast<char>(0xEE)) << "nothing handed over from a failed read";
}

TEST_F(ChannelFiles, XmlCasesAndFieldRules) {
  InstallXmlPlugin();
  // EventEnable and HighAlarmEnable are left out on purpose: each case adds them, or omits one to
  // provoke the "Required" error. The digital base leaves out ErrorAlarmEnable in the same way.
  const std::string analogBase =
      "<Enable>On</Enable><Tag>T</Tag><Description>D</Description><Type>AI</Type>"
      "<ErrorAlarmEnable>Off</ErrorAlarmEnable><Units>V</Units><MaximumUnits>1</MaximumUnits>"
      "<MinimumUnits>0</MinimumUnits><ReferenceEnable>Off</ReferenceEnable><SigChangeEnable>Off</SigChangeEnable>"
      "<ScalingEnable>Off</ScalingEnable><LowAlarmEnable>Off</LowAlarmEnable>";
  const std::string noEvent = "<EventEnable>Off</EventEnable>";
  const std::string highOff = "<HighAlarmEnable>Off</HighAlarmEnable>";
  const std::string digitalBase =
      "<Enable>On</Enable><Tag>V</Tag><Description>D</Description><Type>DI</Type>"
      "<EventEnable>Off</EventEnable><LowStateText>L</LowStateText><HighStateText>H</HighStateText>"
      "<AlarmEnable>Off</AlarmEnable>";
  // Each row gives the channel elements, the number of channels asked for and the exact error
  // text. Channel 1 has to be present, while a missing channel 2 is accepted and comes back
  // cleared; the elements may stand in any order.
  struct Case {
    const char* name;
    std::string xml;
    int count;
    std::string message;  // "" accepted
  } cases[] = {
      {"complete analog channel", "<Channel id=\"1\">" + analogBase + noEvent + highOff + "</Channel>", 1, ""},
      {"disabled channel needs only Enable", "<Channel id=\"1\"><Enable>Off</Enable></Channel>", 1, ""},
      {"no channel 1", "<Channel id=\"2\"><Enable>Off</Enable></Channel>", 2,
       "TAMUX_1 - Channel id=1 Not Found"},
      {"channels 1 and 3 of three",
       "<Channel id=\"3\"><Enable>Off</Enable></Channel><Channel id=\"1\"><Enable>Off</Enable></Channel>", 3, ""},
      {"event limits the wrong way",
       "<Channel id=\"1\">" + analogBase + highOff +
           "<EventEnable>On</EventEnable><LowEventLimit>10</LowEventLimit><HighEventLimit>5</HighEventLimit></Channel>",
       1, "TAMUX_1ai Channel #1 - LowEventLimiit > HighEventLimit"},
      {"equal event limits",
       "<Channel id=\"1\">" + analogBase + highOff +
           "<EventEnable>On</EventEnable><LowEventLimit>5</LowEventLimit><HighEventLimit>5</HighEventLimit></Channel>",
       1, ""},
      {"HighWarningLimit not required without HighAlarmEnable",
       "<Channel id=\"1\">" + analogBase + noEvent + highOff + "<HighWarningEnable>On</HighWarningEnable></Channel>",
       1, ""},
      {"missing HighAlarmEnable", "<Channel id=\"1\">" + analogBase + noEvent + "</Channel>", 1,
       "TAMUX_1ai Channel #1 - <HighAlarmEnable> Required"},
      {"digital error alarm without its delay",
       "<Channel id=\"1\">" + digitalBase +
           "<ErrorAlarmEnable>On</ErrorAlarmEnable><ErrorAlarmDriveCommon>Off</ErrorAlarmDriveCommon>"
           "<ErrorAlarmPriority>1</ErrorAlarmPriority></Channel>",
       1, "TAMUX_1di Channel #1 - <ErrorAlarmDelay> Required"},
      {"Type do selects digital, then fails as a value", "<Channel id=\"1\"><Enable>On</Enable><Type>do</Type></Channel>",
       1, "TAMUX_1do Channel #1 -  <Type> invalid value \"do\""},
      {"bad flag text", "<Channel id=\"1\"><Enable>on</Enable></Channel>", 1,
       "TAMUX_1ai Channel #1 -  <Enable> invalid value \"on\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteXml("ai", c.xml);
    // Removing the log first means a message found below must come from this case and not from an
    // earlier one.
    fs::remove(events_);
    std::vector<ChannelRecord> recs(static_cast<size_t>(c.count));
    std::memset(recs.data(), 0xEE, recs.size() * sizeof(ChannelRecord));
    // KIND_AI is passed for every row, yet the expected texts say "di" or "do" where the channel's
    // own Type says so.
    int rc = Chan_Read(dir_.c_str(), KIND_AI, recs.data(), 0, c.count, nullptr, 0, nullptr);
    if (c.message.empty()) {
      EXPECT_EQ(rc, 0) << xml_GetErrorText();
      ChannelRecord cleared{};
      // Only the row with channels 1 and 3 asks for three. Ids count from 1, so channel 2 is
      // recs[1], and its 0xEE fill must have been replaced by zeros.
      if (c.count == 3) {
        EXPECT_EQ(std::memcmp(&recs[1], &cleared, sizeof cleared), 0) << "channel 2 cleared";
      }
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(platform::GetLastError(), 1465u);
      EXPECT_EQ(std::string(xml_GetErrorText()), c.message);
      std::ifstream in(events_);
      std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
      EXPECT_EQ(static_cast<uint8_t>(recs[0].Tag[0]), 0xEE) << "nothing handed over";
    }
  }
}

// Reloads of a module's "_conf" block from the current directory.
class Reload : public ChannelFiles {
 protected:
  // The base set-up runs first because it creates dir_. The reload call takes no path, so the test
  // changes into that directory, and the four records written match the four channels of the
  // module.
  void SetUp() override {
    ChannelFiles::SetUp();
    std::string error;
    standin::Description d;
    ASSERT_TRUE(standin::ParseDescription("module code=A1 channels=4\n", d, error)) << error;
    db_ = standin::Database::Create(d, error);
    ASSERT_TRUE(db_) << error;
    ASSERT_NE(::getcwd(old_, sizeof old_), nullptr);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    recs_ = SampleRecords();
    recs_.resize(4);
    WriteBinary("ai", recs_);
  }
  // The working directory is shared by the whole process, so it is restored even though the
  // fixture is about to go away.
  void TearDown() override {
    if (::chdir(old_) != 0) ADD_FAILURE();
    db_.reset();
    ChannelFiles::TearDown();
  }
  // Returns a copy, 4 * 216 = 864 bytes, so a test can hold the state from before a call and
  // compare it afterwards.
  std::vector<uint8_t> Conf() const {
    const uint8_t* p = db_->ChannelRecords("A1");
    return std::vector<uint8_t>(p, p + 4 * 216);
  }
  std::unique_ptr<standin::Database> db_;
  char old_[4096];
  std::vector<ChannelRecord> recs_;
};

// Slots count from 1 and take 8 bytes each, with the 16-bit blocked mark 4 bytes in. Slot 1 is
// thus read at waiterOffset + 64 and slot 2 at waiterOffset + 72.
bool SlotBlocked(SharedBlock* b, int slot) {
  uint16_t blocked;
  std::memcpy(&blocked, reinterpret_cast<uint8_t*>(b) + Lock_Header(b)->waiterOffset + 60 + (slot - 1) * 8 + 4, 2);
  return blocked != 0;
}

TEST_F(Reload, TouchedFileReloadsAndSignalsAPeer) {
  ModuleHeader* header = db_->Header("A1");
  SharedBlock* conf = db_->Block("qn_A1_conf");
  ASSERT_NE(conf, nullptr);
  testblocks::Peer waiter({"waiter", "qn_A1_conf", "1"});
  // The reload must not start until the peer is really waiting, or there would be nobody in the
  // slot to wake.
  ASSERT_TRUE(testblocks::WaitFor([&] { return SlotBlocked(conf, 1); }));
  // A successful reload returns the number of bytes written, here 864; an unchanged file gives 0
  // and a failure -1.
  ASSERT_EQ(Chan_ReloadIfChanged(KIND_AI, header), 4 * 216);
  // Waiting for the peer to finish also ensures that its change to the block is complete before
  // Conf() is compared.
  EXPECT_EQ(waiter.Wait(), 0) << "the peer received code 32";
  {
    // The peer acknowledges its wake-up by counting up the word at byte 12.
    std::vector<uint8_t> want(reinterpret_cast<const uint8_t*>(recs_.data()),
                              reinterpret_cast<const uint8_t*>(recs_.data()) + 4 * 216);
    uint32_t word;
    std::memcpy(&word, want.data() + 12, 4);
    word++;
    std::memcpy(want.data() + 12, &word, 4);
    EXPECT_EQ(Conf(), want);
  }
  std::string out;
  {
    // Python reads the file time independently of the code under test. The milliseconds are cut,
    // not rounded: 12345678901234 ns gives "12345 678".
    FILE* p = ::popen("/usr/bin/python3 -c \"import os; s=os.stat('ai'); print(s.st_mtime_ns//10**9, "
                      "(s.st_mtime_ns//10**6)%1000)\"",
                      "r");
    char buf[64] = {};
    if (p && std::fgets(buf, sizeof buf, p)) out = buf;
    if (p) ::pclose(p);
  }
  EXPECT_EQ(out, std::to_string(header->configTime.seconds) + " " + std::to_string(header->configTime.ms) + "\n");

  // Untouched: nothing read, nothing sent.
  const uint32_t updates = Lock_Header(conf)->updateCount;
  EXPECT_EQ(Chan_ReloadIfChanged(KIND_AI, header), 0);
  EXPECT_EQ(Lock_Header(conf)->updateCount, updates);

  // Touched but short or broken: the block and configTime stay as they were.
  const Timestamp before = header->configTime;
  const std::vector<uint8_t> conf0 = Conf();
  // Three records are one too few for the module. Reversing them makes the first differ from the
  // one in the block, so a partial copy would be noticed.
  std::vector<ChannelRecord> three(recs_.begin(), recs_.begin() + 3);
  std::reverse(three.begin(), three.end());
  WriteBinary("ai", three);
  // The modification time is put five seconds past the stored one, so the file counts as changed
  // however quickly the test runs.
  struct timespec times[2] = {{0, UTIME_NOW}, {before.seconds + 5, 0}};
  ::utimensat(AT_FDCWD, "ai", times, 0);
  EXPECT_EQ(Chan_ReloadIfChanged(KIND_AI, header), -1);
  EXPECT_EQ(platform::GetLastError(), 38u);
  EXPECT_EQ(Conf(), conf0);
  EXPECT_EQ(header->configTime.seconds, before.seconds);
  EXPECT_EQ(header->configTime.ms, before.ms);

  InstallXmlPlugin();
  std::string xml;
  for (int i = 1; i <= 4; i++) {
    // The first three channels are valid and only the last has a bad value, which shows that
    // nothing is written to the block until all channels have been accepted.
    xml += "<Channel id=\"" + std::to_string(i) + "\"><Enable>" + (i == 4 ? "maybe" : "Off") + "</Enable></Channel>";
  }
  WriteXml("ai", xml);
  EXPECT_EQ(Chan_ReloadIfChanged(KIND_AI, header), -1);
  EXPECT_EQ(platform::GetLastError(), 1465u);
  EXPECT_EQ(Conf(), conf0);
  EXPECT_EQ(header->configTime.seconds, before.seconds);
}

TEST_F(Reload, UndersizedConfBlockIsNeverWrittenPast) {
  // A module whose header claims more channels than its "_conf" block holds.
  ModuleHeader* header = db_->Header("A1");
  // Five channels need 1080 bytes, but the block was created for four and holds 864.
  header->channelCount = 5;
  const std::vector<uint8_t> conf0 = Conf();
  // The file really contains five records, so the read itself has enough data and the failure
  // comes from the size of the block.
  std::vector<ChannelRecord> five = SampleRecords();
  five.resize(5);
  WriteBinary("ai", five);
  EXPECT_EQ(Chan_ReloadIfChanged(KIND_AI, header), -1);
  EXPECT_EQ(platform::GetLastError(), 67u);
  EXPECT_EQ(Conf(), conf0);
}

}  // namespace
