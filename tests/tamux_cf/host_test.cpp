// A stand-in for the configuration tool: loads the built tamux_cf with
// dlopen, looks up its six entry points by name and drives them with the
// host's records, as the tool does.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Scanners/HP_Agilent/tamux_cf/tamux_cf.h"
#include "chandev.h"

namespace {

// Messages the library showed through the application object.
struct Shown {
  // An owned copy of the message: the callback receives a bare pointer, and the tests compare the
  // text after the library call has returned.
  std::string text;
  unsigned kind;
};
// Global because the callback is a plain function pointer with no context argument. SetUp empties
// it, so a test that counts messages sees just its own.
std::vector<Shown> g_shown;

void RecordMessage(const char* text, unsigned kind) { g_shown.push_back({text, kind}); }

}  // namespace

// The host's application object, exported for the library.
extern "C" {
// C linkage keeps the name unmangled, so the loaded library can bind to this object in the running
// program. It is writable on purpose: one test sets showMessage to null, and SetUp puts the
// recorder back.
TamuxCfApp tamux_cf_app = {3, "", &RecordMessage};
}

namespace {

// The six entry points, bound once for the whole program.
struct Library {
  // Null means the library could not be loaded, and then the pointers below stay null too. SetUp
  // asserts on this before a test body runs.
  void* handle = nullptr;
  DLL_ConfigAdvanDevSpecific_t configAdvan = nullptr;
  DLL_ConfigChanDevSpecific_t configChan = nullptr;
  DLL_Debug_Available_t debugAvailable = nullptr;
  DLL_ExportEx_t exportEx = nullptr;
  DLL_ImportEx_t importEx = nullptr;
  DLL_PasteChannel_t paste = nullptr;
};

// Gives null when the name is not exported. The cast cannot check the signature, so T must be the
// type that the header declares for this very name.
template <typename T>
T Bind(void* handle, const char* name) {
  return reinterpret_cast<T>(::dlsym(handle, name));
}

// Loads on first use and returns the same object from then on. The handle is never closed, so the
// function pointers stay valid until the program ends.
const Library& Lib() {
  static const Library lib = [] {
    Library l;
    // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the load
    // and not a later call. RTLD_LOCAL keeps the library's symbols out of the global scope.
    l.handle = ::dlopen(TAMUX_CF_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (l.handle == nullptr) return l;
    l.configAdvan = Bind<DLL_ConfigAdvanDevSpecific_t>(l.handle, "DLL_ConfigAdvanDevSpecific");
    l.configChan = Bind<DLL_ConfigChanDevSpecific_t>(l.handle, "DLL_ConfigChanDevSpecific");
    l.debugAvailable = Bind<DLL_Debug_Available_t>(l.handle, "DLL_Debug_Available");
    l.exportEx = Bind<DLL_ExportEx_t>(l.handle, "DLL_ExportEx");
    l.importEx = Bind<DLL_ImportEx_t>(l.handle, "DLL_ImportEx");
    l.paste = Bind<DLL_PasteChannel_t>(l.handle, "DLL_PasteChannel");
    return l;
  }();
  return lib;
}

// An analog-input settings area built field by field.
ChanDevSpecific Area(uint16_t id, unsigned func, std::initializer_list<std::pair<ChanDevField, unsigned>> fields = {}) {
  // The tests compare areas byte by byte, so bits that no field covers need a known value too;
  // hence the memset before any field is set.
  ChanDevSpecific d;
  std::memset(&d, 0, sizeof d);
  d.ID = id;
  d.Set(CDF_FUNC, func);
  // Applied in list order after FUNC. A field that is left out stays 0, which the export shows as
  // its first choice, such as 0.01 for RES or INT for RJT_TYPE.
  for (const auto& [f, v] : fields) d.Set(f, v);
  return d;
}

// Takes and returns the area by value, so the calls can be nested inside the tables. The two
// numbers are whole members of the area and are not written through Set as the coded fields are.
ChanDevSpecific WithNumbers(ChanDevSpecific d, uint16_t delMs, uint16_t rtd) {
  d.DEL_MS = delMs;
  d.RTD_VALUE = rtd;
  return d;
}

// Stores the temperature only. RJT_TYPE must be set to RJT_FIXED through Area for the exported row
// to read FIX with this number.
ChanDevSpecific WithFixed(ChanDevSpecific d, float t) {
  d.SetRjtFixed(t);
  return d;
}

// As with the fixed temperature, the kind is the caller's business: the row shows EXT with code
// and channel when RJT_TYPE is RJT_EXTERNAL_SOFT.
ChanDevSpecific WithReference(ChanDevSpecific d, const char* code, uint16_t channel) {
  d.SetRjtReference(code, channel);
  return d;
}

// The explicit length keeps zero bytes inside the string, so comparing two results compares the
// full memory of both objects.
std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// The host's device object with one channel group, as the tool fills it.
class HostTest : public ::testing::Test {
 protected:
  // A group other than 0, so that group 0 stays empty (null records, count 0) for the tests that
  // need an empty one.
  static constexpr int kGroup = 2;
  // Positions in records_, not the TYPE_ codes; SetUp pairs the two through its types array, which
  // must keep this order.
  enum { AI = 0, AO = 1, DI = 2, CI = 3, DO = 4, kRecords = 5 };

  void SetUp() override {
    // A fatal failure in SetUp makes the framework skip the test body, so no test calls through a
    // null entry point.
    ASSERT_NE(Lib().handle, nullptr) << ::dlerror();
    g_shown.clear();
    tamux_cf_app.showMessage = &RecordMessage;
    device_ = std::make_unique<HostDeviceData>();
    // Clears padding as well as members, since one test compares the whole device object as bytes.
    std::memset(device_.get(), 0, sizeof(HostDeviceData));
    std::strcpy(device_->separator, ",");
    const uint8_t types[kRecords] = {TYPE_AI, TYPE_AO, TYPE_DI, TYPE_CI, TYPE_DO};
    for (int i = 0; i < kRecords; ++i) {
      std::memset(&records_[i], 0, sizeof(ChannelRecord));
      records_[i].Type = types[i];
      std::snprintf(records_[i].Tag, sizeof records_[i].Tag, "TAG%d", i);
    }
    // The device keeps a raw pointer into the fixture's array. What the library changes through
    // the context is therefore seen directly in records_, and the array must live as long as the
    // device.
    device_->channels[kGroup] = records_.data();
    device_->channelCount[kGroup] = kRecords;
    context_ = {device_.get(), 0, kGroup, 0};
  }

  // Exports one channel (or the header) and returns the line; rc gets the result.
  std::string Export(int channel, int* rc = nullptr) {
    // Filled with 'x' so that the zero expected in the last byte must have been written by the
    // library.
    std::vector<char> line(TAMUX_CF_LINE_SIZE, 'x');
    // Any value but 0 would do: the check after the call shows that the library resets the status,
    // even when the export itself returns -1.
    int status = 7;
    const int r = Lib().exportEx(&context_, channel, &status, line.data());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(line[TAMUX_CF_LINE_SIZE - 1], '\0');
    if (rc != nullptr) *rc = r;
    return std::string(line.data());
  }

  // Gives the library's result: 0 when the line was accepted or the record is not an analog input,
  // -1 when it was refused.
  int Import(int channel, const char* line) { return Lib().importEx(&context_, channel, line); }

  // Returns a copy, so a result taken before a later import is not changed by it.
  ChanDevSpecific AreaOf(int channel) const { return ChanDev_Get(&records_[channel]); }

  std::unique_ptr<HostDeviceData> device_;
  std::array<ChannelRecord, kRecords> records_{};
  ExportContext context_{};
};

TEST_F(HostTest, AllSixEntryPointsResolveByName) {
  EXPECT_NE(Lib().configAdvan, nullptr);
  EXPECT_NE(Lib().configChan, nullptr);
  EXPECT_NE(Lib().debugAvailable, nullptr);
  EXPECT_NE(Lib().exportEx, nullptr);
  EXPECT_NE(Lib().importEx, nullptr);
  EXPECT_NE(Lib().paste, nullptr);
  // Nothing to compare here; the call shows that the entry point can be called and returns.
  Lib().debugAvailable();
}

TEST_F(HostTest, HeaderLineUsesTheDeviceSeparator) {
  int rc = -1;
  // Channel -1 asks for the column names instead of a record.
  EXPECT_EQ(Export(-1, &rc),
            "ID,FUNC,RANGE,RES,DCI_REST,OFFSET_COMP,EDGE_CNTT,DEL_AUTO,DEL_MS,NPLC,FRQ_LIM,TH_UNIT,TH_CHECK,"
            "RJT_TYPE,RJT_VALUE,RTD_VALUE");
  EXPECT_EQ(rc, 0);
  std::strcpy(device_->separator, ";");
  const std::string header = Export(-1);
  EXPECT_EQ(header.rfind("ID;FUNC;RANGE;RES;", 0), 0u);
  // 19 characters are the last two names of 9 each and the separator between them, so nothing
  // follows the final column.
  EXPECT_EQ(header.substr(header.size() - 19), "RJT_VALUE;RTD_VALUE");
}

TEST_F(HostTest, DcVoltsChannelGivesTheDocumentedRow) {
  ChanDev_Put(&records_[AI], Area(101, FUNC_VOLT_DC, {{CDF_RANGE, 3}}));
  int rc = -1;
  // RANGE 3 reads as 10 for DC volts. The stored DEL_AUTO of 0 is shown as 1, since the column is
  // the inverse of the bit. RJT_VALUE is empty for INT, which leaves two commas in a row before
  // the final 0.
  EXPECT_EQ(Export(AI, &rc), "101,VOLT:DC,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0");
  EXPECT_EQ(rc, 0);
}

// One row per function family: the stored area, the line it exports to, and
// the import of that line restores the same 16 bytes.
struct RoundTrip {
  // Becomes part of the test's name, so it must be unique in the table and made of letters and
  // digits.
  const char* name;
  ChanDevSpecific area;
  const char* line;
};

class RoundTripTest : public HostTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(RoundTripTest, ExportThenImportRestoresTheSettings) {
  const RoundTrip& row = GetParam();
  ChanDev_Put(&records_[AI], row.area);
  int rc = -1;
  const std::string line = Export(AI, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(line, row.line);

  ChanDevSpecific junk;
  // Every byte is set to a pattern first, so a bit that the import fails to write shows up in the
  // byte comparison.
  std::memset(&junk, 0xA5, sizeof junk);
  ChanDev_Put(&records_[AI], junk);
  ASSERT_EQ(Import(AI, line.c_str()), 0);
  const ChanDevSpecific back = AreaOf(AI);
  EXPECT_EQ(Bytes(&back, sizeof back), Bytes(&row.area, sizeof row.area));
}

// The same RANGE number means different things by function: 1 is .1 for AC volts but 0.01 for AC
// current. Temperature rows leave that column empty, and the totalizer puts READ or RRES there.
// DEL_AUTO is inverted throughout: a stored 1 gives 0, as in the row with the 250 ms delay.
const RoundTrip kRoundTrips[] = {
    {"DcVoltsFixedDelay",
     WithNumbers(Area(102, FUNC_VOLT_DC, {{CDF_RANGE, 5}, {CDF_DCI_REST, 1}, {CDF_NPLC, 6}, {CDF_DEL_AUTO, 1}}), 250, 0),
     "102,VOLT:DC,300,0.01,ON,OFF,POS,0,250,100,3,C,OFF,INT,,0"},
    {"AcVolts", Area(103, FUNC_VOLT_AC, {{CDF_RANGE, 1}, {CDF_FRQ_LIM, 2}}),
     "103,VOLT:AC,.1,0.01,OFF,OFF,POS,1,0,0.02,200,C,OFF,INT,,0"},
    {"TwoWireOhms", Area(201, FUNC_RES, {{CDF_RANGE, 7}, {CDF_OFFSET_COMP, 1}, {CDF_NPLC, 4}}),
     "201,RES,1E+008,0.01,OFF,ON,POS,1,0,10,3,C,OFF,INT,,0"},
    {"FourWireOhms", Area(202, FUNC_FRES, {{CDF_RANGE, 2}, {CDF_NPLC, 2}}),
     "202,FRES,1000,0.01,OFF,OFF,POS,1,0,1,3,C,OFF,INT,,0"},
    {"Frequency", Area(203, FUNC_FREQ, {{CDF_RES, 2}, {CDF_FRQ_LIM, 1}}),
     "203,FREQ,AUTO,1,OFF,OFF,POS,1,0,0.02,20,C,OFF,INT,,0"},
    {"Period", Area(204, FUNC_PER, {{CDF_RANGE, 4}, {CDF_RES, 1}}),
     "204,PER,100,0.1,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0"},
    {"ThermocoupleJInternal", Area(301, FUNC_TC_J, {{CDF_TH_UNIT, 1}, {CDF_TH_CHECK, 1}, {CDF_NPLC, 3}}),
     "301,TEMP TC J,,0.01,OFF,OFF,POS,1,0,2,3,F,ON,INT,,0"},
    {"ThermocoupleKFixed", WithFixed(Area(302, FUNC_TC_K, {{CDF_RJT_TYPE, RJT_FIXED}}), 25.5f),
     "302,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,FIX,25.500000,0"},
    {"ThermocoupleTFixedNegative", WithFixed(Area(303, FUNC_TC_T, {{CDF_RJT_TYPE, RJT_FIXED}}), -20.0f),
     "303,TEMP TC T,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,FIX,-20.000000,0"},
    {"ThermocoupleEExternalLow", Area(304, FUNC_TC_E, {{CDF_RJT_TYPE, RJT_EXTERNAL_CARD}}),
     "304,TEMP TC E,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT (low),,0"},
    {"ThermocoupleKSoftware", WithReference(Area(305, FUNC_TC_K, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}}), "AI", 12),
     "305,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,AI12,0"},
    {"ThermocoupleSSoftwareLowerCase",
     WithReference(Area(306, FUNC_TC_S, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}}), "ab", 65535),
     "306,TEMP TC S,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,ab65535,0"},
    {"ThermocoupleBNoReference", Area(307, FUNC_TC_B, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}}),
     "307,TEMP TC B,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,,0"},
    {"Thermistor", Area(308, FUNC_THER_5000, {{CDF_TH_UNIT, 2}}),
     "308,TEMP THERM 5000,,0.01,OFF,OFF,POS,1,0,0.02,3,K,OFF,INT,,0"},
    {"TwoWireRtd", WithNumbers(Area(401, FUNC_RTD, {{CDF_RTD_TYPE, 1}}), 0, 1000),
     "401,TEMP RTD 91,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,1000"},
    {"FourWireRtd", WithNumbers(Area(402, FUNC_FRTD, {{CDF_RTD_TYPE, 0}, {CDF_NPLC, 5}}), 0, 100),
     "402,TEMP FRTD 85,,0.01,OFF,OFF,POS,1,0,20,3,C,OFF,INT,,100"},
    {"DcCurrent", Area(501, FUNC_CURR_DC, {{CDF_RANGE, 3}}),
     "501,CURR:DC,1,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0"},
    {"AcCurrent", Area(502, FUNC_CURR_AC, {{CDF_RANGE, 1}, {CDF_FRQ_LIM, 2}}),
     "502,CURR:AC,0.01,0.01,OFF,OFF,POS,1,0,0.02,200,C,OFF,INT,,0"},
    {"DigitalByte", Area(601, FUNC_DIG_BYTE), "601,DIG:BYTE,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0"},
    {"TotalizeFalling", Area(602, FUNC_TOT_READ, {{CDF_EDGE_CNTT, 1}}),
     "602,TOT,READ,0.01,OFF,OFF,NEG,1,0,0.02,3,C,OFF,INT,,0"},
    {"TotalizeReset", Area(603, FUNC_TOT_RRES), "603,TOT,RRES,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0"},
    {"LargestNumbers", WithNumbers(Area(65535, FUNC_VOLT_DC, {{CDF_DEL_AUTO, 1}}), 60000, 2100),
     "65535,VOLT:DC,AUTO,0.01,OFF,OFF,POS,0,60000,0.02,3,C,OFF,INT,,2100"},
};

INSTANTIATE_TEST_SUITE_P(Families, RoundTripTest, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

// A fixed reference temperature reads back as the same float, across the
// whole finite range: ordinary values keep six decimals, others (1.0000001,
// tiny and huge values) get as many digits as they need.
TEST_F(HostTest, FixedReferenceTemperatureRoundTripsAcrossTheFloatRange) {
  // Both zeros are listed because the byte comparison tells -0.0 from 0.0, so the sign has to
  // survive the text.
  std::vector<float> temps = {1.0000001f, 25.5f, -20.0f, 0.0f, -0.0f, 1e-7f, 0.1f, 79.99999f,
                              std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
                              std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()};
  const float inf = std::numeric_limits<float>::infinity();
  // Steps of 37 percent cross the range quickly. The nextafter term guarantees progress at the
  // bottom: 1.37 times the smallest denormal rounds back to itself, so the product alone would
  // loop for ever. Past the largest float the product becomes infinite and ends the loop.
  for (float t = std::numeric_limits<float>::denorm_min(); std::isfinite(t);
       t = std::max(t * 1.37f, std::nextafter(t, inf))) {
    temps.push_back(t);
    // The direct neighbours of t differ from it in the last bit, so a text with too few digits
    // would read back as the wrong one of them. This one also covers the negative side.
    temps.push_back(-std::nextafter(t, 0.0f));
    temps.push_back(std::nextafter(t, inf));
  }
  const ChanDevSpecific base = Area(302, FUNC_TC_K, {{CDF_RJT_TYPE, RJT_FIXED}});
  for (float t : temps) {
    const ChanDevSpecific area = WithFixed(base, t);
    ChanDev_Put(&records_[AI], area);
    int rc = -1;
    const std::string line = Export(AI, &rc);
    // Export takes any finite temperature, a wider range than import accepts.
    ASSERT_EQ(rc, 0) << t;
    // Temperatures outside the fixed reference's -20 to 80 degrees are
    // refused on import, the record left as it was.
    const bool inRange = t >= -20.0f && t <= 80.0f;
    ASSERT_EQ(Import(AI, line.c_str()), inRange ? 0 : -1) << line;
    const ChanDevSpecific back = AreaOf(AI);
    // Holds for both outcomes: an accepted line gives the same bytes back, and a refused one
    // leaves what was put there before the export.
    ASSERT_EQ(Bytes(&back, sizeof back), Bytes(&area, sizeof area)) << line;
  }
  ChanDev_Put(&records_[AI], WithFixed(base, 25.0f));
  EXPECT_EQ(Export(AI), "302,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,FIX,25.000000,0");
  ChanDev_Put(&records_[AI], WithFixed(base, 1.0000001f));
  // With six decimals this value would be written as 1.000000 and read back as 1, so a seventh is
  // needed.
  EXPECT_EQ(Export(AI), "302,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,FIX,1.0000001,0");
}

TEST_F(HostTest, ImportAcceptsOtherCaseLineEndsAndLongerSeparators) {
  // One line tries several liberties at once: lower-case words, an empty DEL_AUTO and a line end
  // of carriage return and line feed after the last number.
  ASSERT_EQ(Import(AI, "101,volt:dc,auto,0.01,off,off,pos,,0,0.02,3,c,off,int,,0\r\n"), 0);
  const ChanDevSpecific d = AreaOf(AI);
  EXPECT_EQ(d.ID, 101);
  EXPECT_EQ(d.FUNC(), unsigned{FUNC_VOLT_DC});
  EXPECT_EQ(d.DEL_AUTO(), 0u);  // an empty DEL_AUTO means automatic

  // The channel number 1K is read as 1000. The K is no general multiplier, as AB11K is among the
  // refused lines. The module code keeps its lower case, unlike the function name, where case does
  // not matter.
  ASSERT_EQ(Import(AI, "5,temp tc b,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,ext,ab1K,0"), 0);
  // The length is given, so the check does not depend on a terminator after the two letters.
  EXPECT_EQ(std::string(AreaOf(AI).RjtModule(), 2), "ab");
  EXPECT_EQ(AreaOf(AI).RjtChannel(), 1000);

  ASSERT_EQ(Import(AI, "7,TEMP RTD 85,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,100"), 0);
  EXPECT_EQ(AreaOf(AI).RTD_VALUE, 100);

  // Both characters together form one separator.
  std::strcpy(device_->separator, "; ");
  const ChanDevSpecific area = WithReference(Area(9, FUNC_TC_K, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}}), "AI", 3);
  ChanDev_Put(&records_[AI], area);
  const std::string line = Export(AI);
  // The empty RANGE column shows as two separators in a row, each with its blank.
  EXPECT_EQ(line.rfind("9; TEMP TC K; ; ", 0), 0u);
  // Cleared first, so the settings found afterwards come from the line and not from the earlier
  // ChanDev_Put.
  ChanDev_Put(&records_[AI], ChanDevSpecific{});
  ASSERT_EQ(Import(AI, line.c_str()), 0);
  const ChanDevSpecific back = AreaOf(AI);
  EXPECT_EQ(Bytes(&back, sizeof back), Bytes(&area, sizeof area));
}

// A line that cannot be read whole is refused and leaves the channel as it was.
struct Refused {
  const char* name;
  int field;         // column to replace in the valid line; -1: use text as the whole line
  const char* text;
};

class RefusedLineTest : public HostTest, public ::testing::WithParamInterface<Refused> {};

// Builds a valid DC volts line with one column replaced. The field must be 0 to 15, as it indexes
// the vector unchecked. A separator inside the text would add a column.
std::string LineWith(int field, const std::string& text) {
  std::vector<std::string> fields = {"101", "VOLT:DC", "10", "0.01", "OFF", "OFF", "POS", "1",
                                     "0",   "0.02",    "3",  "C",    "OFF", "INT", "",    "0"};
  fields[field] = text;
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) line += (i ? "," : "") + fields[i];
  return line;
}

TEST_P(RefusedLineTest, RefusedLineLeavesTheRecordUnchanged) {
  const Refused& row = GetParam();
  // A thermocouple with a fixed reference, unlike the volts lines in most settings, so even a
  // partly applied line would change some byte.
  const ChanDevSpecific before = WithFixed(Area(777, FUNC_TC_K, {{CDF_RJT_TYPE, 1}, {CDF_NPLC, 2}}), 21.0f);
  ChanDev_Put(&records_[AI], before);
  // The whole channel record is kept, not just the settings area, to show that the import touches
  // nothing around it either.
  const ChannelRecord whole = records_[AI];
  const std::string line = row.field < 0 ? std::string(row.text) : LineWith(row.field, row.text);
  EXPECT_EQ(Import(AI, line.c_str()), -1) << line;
  EXPECT_EQ(Bytes(&records_[AI], sizeof whole), Bytes(&whole, sizeof whole)) << line;
}

// Rows with a column number change one thing in a valid volts line. Reference and temperature
// cases bring their own line because they need another function or RJT_TYPE. Some numbers fail by
// type size, such as 65536 for the 16-bit ID or 1e39 for a float; others fit the type but exceed a
// setting's limit, such as 60001 for the delay.
const Refused kRefused[] = {
    {"EmptyLine", -1, ""},
    {"HeaderLine", -1,
     "ID,FUNC,RANGE,RES,DCI_REST,OFFSET_COMP,EDGE_CNTT,DEL_AUTO,DEL_MS,NPLC,FRQ_LIM,TH_UNIT,TH_CHECK,RJT_TYPE,"
     "RJT_VALUE,RTD_VALUE"},
    {"FourteenSeparators", -1, "101,VOLT:DC,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,0"},
    {"SixteenSeparators", -1, "101,VOLT:DC,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0,7"},
    {"OtherSeparator", -1, "101;VOLT:DC;10;0.01;OFF;OFF;POS;1;0;0.02;3;C;OFF;INT;;0"},
    {"IdTooLarge", 0, "65536"},
    {"IdNegative", 0, "-1"},
    {"IdNotNumber", 0, "abc"},
    {"IdTrailingBlank", 0, "101 "},
    {"IdLeadingPlus", 0, "+101"},
    {"UnknownFunction", 1, "VOLT:DX"},
    {"FunctionWithBlanks", 1, " VOLT:DC"},
    {"UnknownThermocouple", 1, "TEMP TC X"},
    {"UnknownRtdType", 1, "TEMP RTD 99"},
    {"RtdWithoutType", 1, "TEMP RTD "},
    {"TotalizerUnknownMode", -1, "601,TOT,XYZ,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0"},
    {"VoltsWithOhmsRange", 2, "1K"},
    {"VoltsWithEmptyRange", 2, ""},
    {"UnknownResolution", 3, "0.5"},
    {"UnknownInputResistance", 4, "MAYBE"},
    {"EmptyOffsetCompensation", 5, ""},
    {"UnknownEdge", 6, "UP"},
    {"DelayFlagNotNumber", 7, "yes"},
    {"DelayFlagOutOfRange", 7, "2"},
    {"DelayTooLong", 8, "70000"},
    {"DelayNotInteger", 8, "1.5"},
    {"UnknownNplc", 9, "0.5"},
    {"UnknownFrequencyLimit", 10, "2000"},
    {"UnknownUnit", 11, "R"},
    {"NumericCheckFlag", 12, "1"},
    {"UnknownReferenceKind", 13, "EXT(low)"},
    {"FixedTemperatureNotNumber", -1, "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,FIX,warm,0"},
    {"FixedTemperatureNan", -1, "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,FIX,nan,0"},
    {"FixedTemperatureOverflow", -1, "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,FIX,1e39,0"},
    {"ReferenceOneLetter", -1, "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,A7,0"},
    {"ReferenceDigitsFirst", -1, "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,12AB,0"},
    {"ReferenceThreeLetters", -1, "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,ABC1,0"},
    {"ReferenceSixDigits", -1, "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,AB123456,0"},
    {"ReferenceChannelZero", -1, "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,AB0,0"},
    {"ReferenceChannelTooLarge", -1, "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,AB70000,0"},
    {"ReferenceElevenK", -1, "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,AB11K,0"},
    {"ReferenceWithoutChannel", -1, "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,AB,0"},
    {"RtdValueNotNumber", 15, "100x"},
    {"RtdValueTooLarge", 15, "65536"},
    // Beyond the ranges of the channel dialog, which the instrument refuses too.
    {"DelayBeyondSixtySeconds", 8, "60001"},
    {"DelayOfSixtyFiveSeconds", 8, "65500"},
    {"RtdValueBelowRange", 15, "48"},
    {"RtdValueTenKilohm", 15, "10000"},
    {"RtdValueAboveRange", 15, "2101"},
    {"FixedTemperatureTooHot", -1, "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,FIX,100,0"},
    {"FixedTemperatureJustTooHot", -1, "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,FIX,80.001,0"},
    {"FixedTemperatureTooCold", -1, "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,FIX,-20.5,0"},
    {"FixedTemperatureOnVolts", -1, "101,VOLT:DC,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,FIX,81,0"},
};

// The lines the refused ones are made from are themselves accepted.
TEST_F(HostTest, BaseLinesOfTheRefusedTableAreAccepted) {
  // The ends of the accepted delay range; 60001 is in the refused table.
  for (const char* edge : {"0", "60000"}) {
    EXPECT_EQ(Import(AI, LineWith(8, edge).c_str()), 0) << edge;
    EXPECT_EQ(AreaOf(AI).DEL_MS, std::stoi(edge));
  }
  // 0 is accepted although it lies below the range of 49 to 2100; 48 and 2101 are refused.
  for (const char* edge : {"0", "49", "100", "2100"}) {
    EXPECT_EQ(Import(AI, LineWith(15, edge).c_str()), 0) << edge;
    EXPECT_EQ(AreaOf(AI).RTD_VALUE, std::stoi(edge));
  }
  // Both limits belong to the range, with or without decimals, whereas 80.001 and -20.5 are
  // refused.
  for (const char* edge : {"-20", "80", "80.000000"}) {
    const std::string line = std::string("1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,FIX,") + edge + ",0";
    EXPECT_EQ(Import(AI, line.c_str()), 0) << edge;
    EXPECT_EQ(AreaOf(AI).RjtFixed(), std::stof(edge));
  }
  // Column 0 already holds 101, so this is the base line itself.
  EXPECT_EQ(Import(AI, LineWith(0, "101").c_str()), 0);
  EXPECT_EQ(AreaOf(AI).ID, 101);
  EXPECT_EQ(Import(AI, "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,FIX,21.25,0"), 0);
  EXPECT_EQ(AreaOf(AI).RjtFixed(), 21.25f);
  EXPECT_EQ(Import(AI, "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,AB12,0"), 0);
  EXPECT_EQ(AreaOf(AI).RjtChannel(), 12);
  // The totalizer's mode comes from the RANGE column and, like the function name, is read without
  // regard to case.
  EXPECT_EQ(Import(AI, "601,TOT,rres,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0"), 0);
  EXPECT_EQ(AreaOf(AI).FUNC(), unsigned{FUNC_TOT_RRES});
}

INSTANTIATE_TEST_SUITE_P(Lines, RefusedLineTest, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostTest, ImportChecksEverythingTheHostHandsIn) {
  // The same valid line is used in each call that passes one, so a refusal can only come from what
  // the host hands in.
  const char* good = "101,VOLT:DC,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0";
  const ChanDevSpecific before = Area(9, FUNC_RES, {{CDF_RANGE, 6}});
  ChanDev_Put(&records_[AI], before);

  EXPECT_EQ(Import(AI, nullptr), -1);
  EXPECT_EQ(Lib().importEx(nullptr, AI, good), -1);
  ExportContext noDevice{nullptr, 0, kGroup, 0};
  EXPECT_EQ(Lib().importEx(&noDevice, AI, good), -1);
  // On export -1 means the header, but on import there is no record for it.
  EXPECT_EQ(Import(-1, good), -1);
  // One past the last record, so the library has to compare with channelCount.
  EXPECT_EQ(Import(kRecords, good), -1);
  // Below the first group, a group without records, and one past the last.
  for (int group : {-1, 0, TAMUX_CF_MAX_GROUPS}) {
    ExportContext other{device_.get(), 0, group, 0};
    EXPECT_EQ(Lib().importEx(&other, AI, good), -1) << group;
  }
  // An empty separator cannot divide a line into columns.
  std::strcpy(device_->separator, "");
  EXPECT_EQ(Import(AI, good), -1);
  // With no zero byte in the array, the library must stop looking for the end of the separator at
  // the array's size.
  std::memset(device_->separator, ',', sizeof device_->separator);  // no terminator
  EXPECT_EQ(Import(AI, good), -1);

  const ChanDevSpecific after = AreaOf(AI);
  EXPECT_EQ(Bytes(&after, sizeof after), Bytes(&before, sizeof before));

  // Writes the comma and a zero byte; the bytes behind them are still commas from the memset, so
  // the import must stop at the terminator.
  std::strcpy(device_->separator, ",");
  // Accepted again once the separator is usable, which ties the refusals above to the host's data.
  EXPECT_EQ(Import(AI, good), 0);
  EXPECT_EQ(AreaOf(AI).ID, 101);
}

TEST_F(HostTest, ImportLeavesRecordsOtherThanAnalogInputAlone) {
  const char* good = "101,VOLT:DC,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0";
  // Each type in the fixture except the analog input. The result is 0, so a line for such a record
  // is passed over and not reported as an error.
  for (int channel : {AO, CI, DI, DO}) {
    const ChannelRecord before = records_[channel];
    EXPECT_EQ(Import(channel, good), 0) << channel;
    EXPECT_EQ(Bytes(&records_[channel], sizeof before), Bytes(&before, sizeof before)) << channel;
  }
}

TEST_F(HostTest, ExportOfDigitalRecordsIsEmptyAndOfOtherAnalogRecordsARow) {
  int rc = -1;
  EXPECT_EQ(Export(DI, &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Export(DO, &rc), "");
  EXPECT_EQ(rc, 0);
  ChanDev_Put(&records_[AO], Area(11, FUNC_VOLT_DC));
  // An analog output gives a row although the import would leave its record alone. RANGE 0 reads
  // as AUTO.
  EXPECT_EQ(Export(AO, &rc), "11,VOLT:DC,AUTO,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0");
  EXPECT_EQ(rc, 0);
}

TEST_F(HostTest, ExportChecksWhatTheHostHandsIn) {
  int status = 5;
  EXPECT_EQ(Lib().exportEx(&context_, AI, &status, nullptr), 0);
  EXPECT_EQ(status, 5);  // no line: nothing at all is done

  int rc = 0;
  // The helper also checks the status and the last byte of the line, so these failing calls must
  // still reset the one and terminate the other.
  EXPECT_EQ(Export(kRecords, &rc), "");
  EXPECT_EQ(rc, -1);
  // Only -1 stands for the header; other negative numbers are refused.
  EXPECT_EQ(Export(-2, &rc), "");
  EXPECT_EQ(rc, -1);
  // context_ keeps each change for the calls that follow, so the order of these steps matters: the
  // group is replaced first, and the device is removed last.
  context_.group = TAMUX_CF_MAX_GROUPS;
  EXPECT_EQ(Export(AI, &rc), "");
  EXPECT_EQ(rc, -1);
  context_.group = 0;  // an empty group
  EXPECT_EQ(Export(AI, &rc), "");
  EXPECT_EQ(rc, -1);
  context_.device = nullptr;
  // Even the header needs the device, because the separator is taken from it.
  EXPECT_EQ(Export(-1, &rc), "");
  EXPECT_EQ(rc, -1);

  std::vector<char> line(TAMUX_CF_LINE_SIZE, 'x');
  // A missing context and a missing status are both tolerated, and the line is still emptied.
  EXPECT_EQ(Lib().exportEx(nullptr, -1, nullptr, line.data()), -1);
  EXPECT_EQ(line[0], '\0');
  EXPECT_EQ(line[TAMUX_CF_LINE_SIZE - 1], '\0');
}

TEST_F(HostTest, ExportRefusesAreasThatCannotBeReadBack) {
  ChanDevSpecific badRef = Area(1, FUNC_TC_K, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}});
  // One letter followed by a zero byte, whereas the import demands two letters before the channel
  // number.
  badRef.SetRjtReference("A\0", 5);
  // Many rows sit one step past the last usable value: DC volts has ranges up to 5 (300) and DC
  // current up to 3 (1), so 6 and 4 have no text. A setting is checked even where the function has
  // little use for it, as with NPLC on a digital byte. Infinity has no text that the import would
  // take.
  const ChanDevSpecific corrupt[] = {
      Area(1, 24),
      Area(1, 31),
      Area(1, FUNC_VOLT_DC, {{CDF_RANGE, 6}}),
      Area(1, FUNC_CURR_DC, {{CDF_RANGE, 4}}),
      Area(1, FUNC_DIG_BYTE, {{CDF_NPLC, 9}}),
      Area(1, FUNC_VOLT_DC, {{CDF_RES, 3}}),
      Area(1, FUNC_VOLT_DC, {{CDF_FRQ_LIM, 3}}),
      Area(1, FUNC_VOLT_DC, {{CDF_TH_UNIT, 3}}),
      Area(1, FUNC_RTD, {{CDF_RTD_TYPE, 2}}),
      WithFixed(Area(1, FUNC_TC_J, {{CDF_RJT_TYPE, RJT_FIXED}}), std::numeric_limits<float>::infinity()),
      badRef,
  };
  for (const ChanDevSpecific& d : corrupt) {
    ChanDev_Put(&records_[AI], d);
    int rc = 0;
    EXPECT_EQ(Export(AI, &rc), "");
    // Prints the packed settings to tell which row of the table failed.
    EXPECT_EQ(rc, -1) << d.settings;
  }
  std::strcpy(device_->separator, "");
  ChanDev_Put(&records_[AI], Area(1, FUNC_VOLT_DC));
  int rc = 0;
  EXPECT_EQ(Export(AI, &rc), "");
  EXPECT_EQ(rc, -1);
}

TEST_F(HostTest, ExportRefusesRowsWhoseTextsHoldTheSeparator) {
  // A blank is a usable separator as long as no text in the row contains one.
  std::strcpy(device_->separator, " ");
  ChanDev_Put(&records_[AI], Area(301, FUNC_TC_J));
  int rc = 0;
  EXPECT_EQ(Export(AI, &rc), "");  // "TEMP TC J" could not be read back
  EXPECT_EQ(rc, -1);
  const ChanDevSpecific dc = Area(101, FUNC_VOLT_DC, {{CDF_RANGE, 3}});
  ChanDev_Put(&records_[AI], dc);
  const std::string line = Export(AI, &rc);
  // The empty RJT_VALUE leaves two blanks before the final 0. The import must count both as
  // separators and not merge them, or the row would come out one column short.
  EXPECT_EQ(line, "101 VOLT:DC 10 0.01 OFF OFF POS 1 0 0.02 3 C OFF INT  0");
  EXPECT_EQ(rc, 0);
  ChanDev_Put(&records_[AI], ChanDevSpecific{});
  ASSERT_EQ(Import(AI, line.c_str()), 0);
  const ChanDevSpecific back = AreaOf(AI);
  EXPECT_EQ(Bytes(&back, sizeof back), Bytes(&dc, sizeof dc));
}

TEST_F(HostTest, PasteOfEqualTypesCopiesTheWholeRecord) {
  // Starts as a copy and is then changed in the tag, description, flags, gain, settings and
  // reserved bytes, so a paste that carried over only some of them would fail the comparison.
  ChannelRecord source = records_[AI];
  std::strcpy(source.Tag, "SRC");
  std::strcpy(source.Description, "source channel");
  source.flags = 0x1234;
  source.analog.Gain = 2.5f;
  ChanDev_Put(&source, Area(301, FUNC_TC_J));
  std::memset(source.analog.reserved, 0x5A, sizeof source.analog.reserved);

  int changed = 0;
  // The target comes before the source. The four leading arguments can be null because this call
  // works with the two records and the flag alone.
  Lib().paste(nullptr, nullptr, nullptr, nullptr, &records_[AI], &source, &changed);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(Bytes(&records_[AI], sizeof source), Bytes(&source, sizeof source));
  EXPECT_TRUE(g_shown.empty());

  // Target and source are the same memory here, and the record must come through whole.
  Lib().paste(nullptr, nullptr, nullptr, nullptr, &records_[AI], &records_[AI], &changed);  // onto itself
  EXPECT_EQ(Bytes(&records_[AI], sizeof source), Bytes(&source, sizeof source));
}

TEST_F(HostTest, PasteOfDifferentTypesShowsTheMessageAndChangesNothing) {
  ChanDev_Put(&records_[AI], Area(101, FUNC_VOLT_DC));
  // Both records are kept, since a refused paste may alter neither the target nor the source.
  const ChannelRecord ai = records_[AI];
  const ChannelRecord ao = records_[AO];
  int changed = 0;
  Lib().paste(nullptr, nullptr, nullptr, nullptr, &records_[AO], &records_[AI], &changed);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(Bytes(&records_[AI], sizeof ai), Bytes(&ai, sizeof ai));
  EXPECT_EQ(Bytes(&records_[AO], sizeof ao), Bytes(&ao, sizeof ao));
  ASSERT_EQ(g_shown.size(), 1u);
  EXPECT_EQ(g_shown[0].text, "Error - Can not paste channels of different types.");
  EXPECT_EQ(g_shown[0].kind, TAMUX_CF_MSG_EXCLAMATION);

  // Without a message callback the text goes to standard error.
  tamux_cf_app.showMessage = nullptr;
  ::testing::internal::CaptureStderr();
  // The same refused paste again; changed is still 0 from the first call and must stay so.
  Lib().paste(nullptr, nullptr, nullptr, nullptr, &records_[AO], &records_[AI], &changed);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Looks for the text anywhere in the output, so a prefix or a line end around it is allowed.
  EXPECT_NE(err.find("Error - Can not paste channels of different types."), std::string::npos) << err;
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(Bytes(&records_[AO], sizeof ao), Bytes(&ao, sizeof ao));

  // Missing records are ignored.
  Lib().paste(nullptr, nullptr, nullptr, nullptr, nullptr, &records_[AI], &changed);
  Lib().paste(nullptr, nullptr, nullptr, nullptr, &records_[AO], nullptr, &changed);
  EXPECT_EQ(changed, 0);
}

// A host without Qt and without a usable display: the dialogs cannot be
// shown, so they say so through the callback and leave every byte as it was
// (not even the defaults of the communication settings are written). Qt is
// never asked to start on a platform that would end the process.
TEST_F(HostTest, WithoutADisplayTheDialogsSaySoAndChangeNothing) {
  // A null member means that the variable is removed, not set to an empty text.
  struct Env {
    const char* platform;
    const char* display;
    const char* wayland;
  } envs[] = {
      {nullptr, nullptr, nullptr},
      {"xcb", ":97", nullptr},          // no X server answers there
      {nullptr, ":97", nullptr},
      {nullptr, nullptr, "wayland-97"},  // no such socket
      {"no-such-platform", nullptr, nullptr},
  };
  for (const Env& e : envs) {
    const std::pair<const char*, const char*> vars[] = {
        {"QT_QPA_PLATFORM", e.platform}, {"DISPLAY", e.display}, {"WAYLAND_DISPLAY", e.wayland}};
    // The environment belongs to the process and outlasts the loop body, so each round sets or
    // removes all three variables; otherwise a value from the row before would remain.
    for (const auto& [name, value] : vars) {
      if (value == nullptr)
        ::unsetenv(name);
      else
        ::setenv(name, value, 1);
    }
    g_shown.clear();
    // Speed and port are emptied so that a default filled in by the dialog would show in the
    // comparison.
    device_->config.advanDevSpecific.speed = 0;
    std::memset(device_->config.advanDevSpecific.port, 0, sizeof device_->config.advanDevSpecific.port);
    ChanDev_Put(&records_[AI], Area(101, FUNC_VOLT_DC));
    // Copies the whole device object, including its pointer to the records; the record itself is
    // outside it and is kept separately.
    const HostDeviceData deviceBefore = *device_;
    const ChannelRecord recordBefore = records_[AI];
    int changed = 0;
    Lib().configAdvan(nullptr, device_.get(), &changed);
    Lib().configChan(nullptr, 1, 2, 3, &records_[AI], &changed);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(Bytes(device_.get(), sizeof deviceBefore), Bytes(&deviceBefore, sizeof deviceBefore));
    EXPECT_EQ(Bytes(&records_[AI], sizeof recordBefore), Bytes(&recordBefore, sizeof recordBefore));
    // One message from each of the two dialogs. This is an assertion that stops the test, and it
    // names the platform and display of the failing row.
    ASSERT_EQ(g_shown.size(), 2u) << (e.platform ? e.platform : "-") << " " << (e.display ? e.display : "-");
    for (const Shown& s : g_shown) {
      EXPECT_EQ(s.text, "The configuration dialog cannot be shown: no display is available. Nothing was changed.");
      EXPECT_EQ(s.kind, TAMUX_CF_MSG_STOP);
    }
  }
}

TEST_F(HostTest, DialogsIgnoreMissingRecordsAndRefuseDigitalOnes) {
  int changed = 0;
  Lib().configAdvan(nullptr, nullptr, &changed);
  // Without a place to report a change, the call returns silently, before any message about the
  // display.
  Lib().configAdvan(nullptr, device_.get(), nullptr);
  Lib().configChan(nullptr, 0, 0, 0, nullptr, &changed);
  Lib().configChan(nullptr, 0, 0, 0, &records_[AI], nullptr);
  EXPECT_TRUE(g_shown.empty());
  EXPECT_EQ(changed, 0);

  // A pattern in the analog part of the digital record, so that a write to settings it does not
  // have would be seen.
  std::memset(&records_[DI].analog, 0x5A, sizeof records_[DI].analog);
  const ChannelRecord before = records_[DI];
  Lib().configChan(nullptr, 0, 0, 0, &records_[DI], &changed);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(Bytes(&records_[DI], sizeof before), Bytes(&before, sizeof before));
  ASSERT_EQ(g_shown.size(), 1u);
  // This text arrives alone, with no message about a missing display, so the record's type is
  // checked before a dialog is attempted.
  EXPECT_EQ(g_shown[0].text, "Error - Channel settings apply to analog channels only.");
  EXPECT_EQ(g_shown[0].kind, TAMUX_CF_MSG_EXCLAMATION);
}

}  // namespace
