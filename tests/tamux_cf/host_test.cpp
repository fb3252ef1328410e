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
  // Held as a std::string, so the entry keeps its own copy of the text and does not depend on the
  // library's pointer after the callback returns.
  std::string text;
  unsigned kind;
};
// Filled during a library call and read by the test afterwards. It outlives a single test, so
// SetUp empties it; otherwise a message from an earlier test would upset the size checks.
std::vector<Shown> g_shown;

void RecordMessage(const char* text, unsigned kind) { g_shown.push_back({text, kind}); }

}  // namespace

// The host's application object, exported for the library.
extern "C" {
// The tests swap showMessage while the library stays loaded, and expect the next call to follow
// the new pointer. The library therefore has to read this object at the time of the call, not keep
// a copy from load time.
TamuxCfApp tamux_cf_app = {3, "", &RecordMessage};
}

namespace {

// The six entry points, bound once for the whole program.
struct Library {
  // Null when the load failed. In that case the six pointers below stay null as well, so a caller
  // has to check the handle before using any of them.
  void* handle = nullptr;
  DLL_ConfigAdvanDevSpecific_t configAdvan = nullptr;
  DLL_ConfigChanDevSpecific_t configChan = nullptr;
  DLL_Debug_Available_t debugAvailable = nullptr;
  DLL_ExportEx_t exportEx = nullptr;
  DLL_ImportEx_t importEx = nullptr;
  DLL_PasteChannel_t paste = nullptr;
};

// Yields null for a name the library does not export and reports nothing itself.
// AllSixEntryPointsResolveByName is the test that turns such a null into a readable failure.
template <typename T>
T Bind(void* handle, const char* name) {
  return reinterpret_cast<T>(::dlsym(handle, name));
}

// Loads on the first call and hands out the same object from then on. A failed load is remembered
// too and is not tried again, so all tests of the run then fail in SetUp.
const Library& Lib() {
  static const Library lib = [] {
    Library l;
    // RTLD_NOW resolves the library's undefined functions here, so a missing one shows up as a
    // failed load and not in the middle of a test. RTLD_LOCAL keeps the library's own symbols out
    // of the global lookup; they are reached through the handle alone.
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
  ChanDevSpecific d;
  // Zeroing first matters because the tests compare areas byte by byte: a bit that no field covers
  // must have a known value. It also makes index 0 the default of each field left out, which
  // exports as 0.01, OFF, OFF, POS, 1, 0, 0.02, 3, C, OFF, INT.
  std::memset(&d, 0, sizeof d);
  d.ID = id;
  d.Set(CDF_FUNC, func);
  for (const auto& [f, v] : fields) d.Set(f, v);
  return d;
}

// Like the other With helpers, it works on a copy and returns it, so calls can be nested inside a
// table row and the shared base areas stay as they are.
ChanDevSpecific WithNumbers(ChanDevSpecific d, uint16_t delMs, uint16_t rtd) {
  d.DEL_MS = delMs;
  d.RTD_VALUE = rtd;
  return d;
}

ChanDevSpecific WithFixed(ChanDevSpecific d, float t) {
  d.SetRjtFixed(t);
  return d;
}

// The rows write a one-letter code as "A\0", which spells out the second byte of the code as zero.
// With "A\0" and channel 7 the exported text is A7.
ChanDevSpecific WithReference(ChanDevSpecific d, const char* code, uint16_t channel) {
  d.SetRjtReference(code, channel);
  return d;
}

// Takes an explicit length so that zero bytes inside a record are kept; a plain C string would end
// at the first one and the comparison would miss the rest.
std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// The host's device object with one channel group, as the tool fills it.
class HostTest : public ::testing::Test {
 protected:
  // The one group that gets an array of records. The other entries of channels stay null from the
  // memset in SetUp, which is what the tests use as a group without an array.
  static constexpr int kGroup = 2;
  // The indexes into records_. Their order has to match the types array in SetUp, where position i
  // decides the record type; a new kind must be added in both places.
  enum { AI = 0, AO = 1, DI = 2, CI = 3, DO = 4, kRecords = 5 };

  void SetUp() override {
    // A fatal failure in SetUp makes the framework skip the test body, so no test goes on to call
    // through the null pointers of a library that did not load.
    ASSERT_NE(Lib().handle, nullptr) << ::dlerror();
    g_shown.clear();
    // The application object is global and the paste test sets this pointer to null, so it has to
    // be put back before each test.
    tamux_cf_app.showMessage = &RecordMessage;
    device_ = std::make_unique<HostDeviceData>();
    // Gives null group pointers and known bytes throughout, on which the comparison of the
    // complete device object in the display test relies.
    std::memset(device_.get(), 0, sizeof(HostDeviceData));
    std::strcpy(device_->separator, ",");
    const uint8_t types[kRecords] = {TYPE_AI, TYPE_AO, TYPE_DI, TYPE_CI, TYPE_DO};
    for (int i = 0; i < kRecords; ++i) {
      std::memset(&records_[i], 0, sizeof(ChannelRecord));
      records_[i].Type = types[i];
      std::snprintf(records_[i].Tag, sizeof records_[i].Tag, "TAG%d", i);
    }
    device_->channels[kGroup] = records_.data();
    // The context points into this fixture's device and selects kGroup, so the channel numbers
    // passed to the library are the enum values above. Some tests change device or group in place;
    // the next test starts with a fresh fixture.
    context_ = {device_.get(), 0, kGroup, 0};
  }

  // Exports one channel (or the header) and returns the line; rc gets the result.
  std::string Export(int channel, int* rc = nullptr) {
    // The filler makes untouched bytes visible: the check of the last byte below can only pass if
    // the library wrote the terminator there, even when the text is short or the export failed.
    // The buffer handed in must hold TAMUX_CF_LINE_SIZE characters.
    std::vector<char> line(TAMUX_CF_LINE_SIZE, 'x');
    // Starts at a value other than 0, so the check that follows proves that the library stored the
    // 0. It also holds for exports that return -1; success is told by the return value, not by
    // status.
    int status = 7;
    const int r = Lib().exportEx(&context_, channel, &status, line.data());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(line[TAMUX_CF_LINE_SIZE - 1], '\0');
    if (rc != nullptr) *rc = r;
    return std::string(line.data());
  }

  // Passes the pointer on unchanged, so a test can also hand in null as the line.
  int Import(int channel, const char* line) { return Lib().importEx(&context_, channel, line); }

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
  // There is no result to compare; the call shows only that the function can be entered and
  // returns.
  Lib().debugAvailable();
}

TEST_F(HostTest, HeaderLineUsesTheDeviceSeparator) {
  int rc = -1;
  // Channel -1 asks for the column names. There are 16 of them joined by 15 separators, with no
  // line end, and the import insists on the same 15 separators.
  EXPECT_EQ(Export(-1, &rc),
            "ID,FUNC,RANGE,RES,DCI_REST,OFFSET_COMP,EDGE_CNTT,DEL_AUTO,DEL_MS,NPLC,FRQ_LIM,TH_UNIT,TH_CHECK,"
            "RJT_TYPE,RJT_VALUE,RTD_VALUE");
  EXPECT_EQ(rc, 0);
  std::strcpy(device_->separator, ";");
  const std::string header = Export(-1);
  EXPECT_EQ(header.rfind("ID;FUNC;RANGE;RES;", 0), 0u);
  // "RJT_VALUE;RTD_VALUE" is 9 + 1 + 9 = 19 characters, so this compares the tail exactly and
  // would notice a separator or line end after the last name.
  EXPECT_EQ(header.substr(header.size() - 19), "RJT_VALUE;RTD_VALUE");
}

TEST_F(HostTest, DcVoltsChannelGivesTheDocumentedRow) {
  // Range index 3 of the volts function is written as 10. DEL_AUTO is stored the other way round
  // from its column: the stored 0 of this area means automatic and appears as 1.
  ChanDev_Put(&records_[AI], Area(101, FUNC_VOLT_DC, {{CDF_RANGE, 3}}));
  int rc = -1;
  EXPECT_EQ(Export(AI, &rc), "101,VOLT:DC,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0");
  EXPECT_EQ(rc, 0);
}

// One row per function family: the stored area, the line it exports to, and
// the import of that line restores the same 16 bytes.
struct RoundTrip {
  // Becomes part of the test's name, so it has to be unique in the table and made of letters and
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

  // Filling the area with a pattern first shows whether the import sets all 16 bytes; a field or
  // spare bit it left alone would keep bits of 0xA5 and fail the comparison.
  ChanDevSpecific junk;
  std::memset(&junk, 0xA5, sizeof junk);
  ChanDev_Put(&records_[AI], junk);
  ASSERT_EQ(Import(AI, line.c_str()), 0);
  const ChanDevSpecific back = AreaOf(AI);
  EXPECT_EQ(Bytes(&back, sizeof back), Bytes(&row.area, sizeof row.area));
}

// The function decides how the range index reads: index 3 is 10 for volts but 1 for current, and
// index 2 is 1000 for ohms. Thermocouple, thermistor, RTD and digital rows leave that column
// empty, while the totalizer puts its mode there, as in "TOT,READ". The RTD type has no column of
// its own and is part of the function text: type 1 gives "TEMP RTD 91".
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
     "307,TEMP TC B,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT, 0,0"},
    {"ThermocoupleNOneLetterCode", WithReference(Area(309, FUNC_TC_N, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}}), "A\0", 7),
     "309,TEMP TC N,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,A7,0"},
    {"ThermocoupleROneK", WithReference(Area(310, FUNC_TC_R, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}}), "ab", 1000),
     "310,TEMP TC R,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,ab1000,0"},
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
    {"LargestNumbers", WithNumbers(Area(65535, FUNC_VOLT_DC, {{CDF_DEL_AUTO, 1}}), 65535, 65535),
     "65535,VOLT:DC,AUTO,0.01,OFF,OFF,POS,0,65535,0.02,3,C,OFF,INT,,65535"},
};

INSTANTIATE_TEST_SUITE_P(Families, RoundTripTest, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

// A fixed reference temperature reads back as the same float, across the
// whole finite range: ordinary values keep the six decimals of "%f", others
// (1.0000001, tiny and huge values) get as many digits as they need.
TEST_F(HostTest, FixedReferenceTemperatureRoundTripsAcrossTheFloatRange) {
  // Chosen for the edges: the comparison is by bytes, so -0.0f must come back with its sign, and
  // the smallest and largest floats must keep all their digits.
  std::vector<float> temps = {1.0000001f, 25.5f, -20.0f, 0.0f, -0.0f, 1e-7f, 0.1f, 79.99999f, 100.0f, -273.15f,
                              std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
                              std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()};
  const float inf = std::numeric_limits<float>::infinity();
  // Steps by a factor of 1.37 to cover all magnitudes in a modest number of values. The nextafter
  // is needed at the bottom: 1.37 times the smallest denormal rounds back to that same value, and
  // the loop would not advance. At the top the product overflows to infinity, which ends the loop.
  for (float t = std::numeric_limits<float>::denorm_min(); std::isfinite(t);
       t = std::max(t * 1.37f, std::nextafter(t, inf))) {
    temps.push_back(t);
    // Adds direct neighbours of t, one of them negated. Floats that differ only in their last bit
    // show whether the export writes enough digits to tell them apart.
    temps.push_back(-std::nextafter(t, 0.0f));
    temps.push_back(std::nextafter(t, inf));
  }
  const ChanDevSpecific base = Area(302, FUNC_TC_K, {{CDF_RJT_TYPE, RJT_FIXED}});
  for (float t : temps) {
    const ChanDevSpecific area = WithFixed(base, t);
    ChanDev_Put(&records_[AI], area);
    int rc = -1;
    const std::string line = Export(AI, &rc);
    ASSERT_EQ(rc, 0) << t;
    // Clears the area in between, so that a match below must come from the imported line and not
    // from what was stored before the export.
    ChanDev_Put(&records_[AI], ChanDevSpecific{});
    ASSERT_EQ(Import(AI, line.c_str()), 0) << line;
    const ChanDevSpecific back = AreaOf(AI);
    ASSERT_EQ(Bytes(&back, sizeof back), Bytes(&area, sizeof area)) << line;
  }
  ChanDev_Put(&records_[AI], WithFixed(base, 25.0f));
  EXPECT_EQ(Export(AI), "302,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,FIX,25.000000,0");
  ChanDev_Put(&records_[AI], WithFixed(base, 1.0000001f));
  // With six decimals this would read 1.000000 and come back as 1.0, one of the cases where the
  // export has to use more digits.
  EXPECT_EQ(Export(AI), "302,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,FIX,1.0000001,0");
}

TEST_F(HostTest, ImportAcceptsOtherCaseLineEndsAndLongerSeparators) {
  // The line end falls into the last field, which is read as a number from its start, so "0\r\n"
  // still gives 0.
  ASSERT_EQ(Import(AI, "101,volt:dc,auto,0.01,off,off,pos,,0,0.02,3,c,off,int,,0\r\n"), 0);
  const ChanDevSpecific d = AreaOf(AI);
  EXPECT_EQ(d.ID, 101);
  EXPECT_EQ(d.FUNC(), unsigned{FUNC_VOLT_DC});
  EXPECT_EQ(d.DEL_AUTO(), 0u);  // an empty DEL_AUTO means automatic

  // A separator of two characters is skipped whole, so the tool's own
  // export reads back whatever separator it keeps.
  std::strcpy(device_->separator, "; ");
  // Skipping only the first character would leave a blank in front of the next field. Field texts
  // are not trimmed, so " TEMP TC K" would not be recognised and the function would fall back to
  // index 0.
  const ChanDevSpecific area = WithReference(Area(9, FUNC_TC_K, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}}), "AI", 3);
  ChanDev_Put(&records_[AI], area);
  const std::string line = Export(AI);
  EXPECT_EQ(line, "9; TEMP TC K; ; 0.01; OFF; OFF; POS; 1; 0; 0.02; 3; C; OFF; EXT; AI3; 0");
  ChanDev_Put(&records_[AI], ChanDevSpecific{});
  ASSERT_EQ(Import(AI, line.c_str()), 0);
  const ChanDevSpecific back = AreaOf(AI);
  EXPECT_EQ(Bytes(&back, sizeof back), Bytes(&area, sizeof area));
}

// A line with every separator is taken whatever its fields hold: a text that
// is not recognised gives index 0, a number is read from the start of its
// text and kept in its 16 bits, a reference that does not parse is none.
struct Lenient {
  const char* name;
  const char* line;
  ChanDevSpecific area;  // what the import stores
};

class LenientImportTest : public HostTest, public ::testing::WithParamInterface<Lenient> {};

TEST_P(LenientImportTest, LineIsTakenAsThePartsOfItThatReadAsSettings) {
  const Lenient& row = GetParam();
  ChanDevSpecific junk;
  std::memset(&junk, 0xA5, sizeof junk);
  ChanDev_Put(&records_[AI], junk);
  // Taken after the pattern is stored, to show below that the import leaves the bytes in front of
  // CHANDEV_RECORD_OFFSET alone. That check does not cover the rest of the record.
  const ChannelRecord before = records_[AI];
  ASSERT_EQ(Import(AI, row.line), 0) << row.line;
  const ChanDevSpecific back = AreaOf(AI);
  EXPECT_EQ(Bytes(&back, sizeof back), Bytes(&row.area, sizeof row.area)) << row.line;
  EXPECT_EQ(Bytes(&records_[AI], CHANDEV_RECORD_OFFSET), Bytes(&before, CHANDEV_RECORD_OFFSET));
}

// The rows start from "101,VOLT:DC,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0".
const ChanDevSpecific kDc = Area(101, FUNC_VOLT_DC, {{CDF_RANGE, 3}});
ChanDevSpecific WithId(ChanDevSpecific d, uint16_t id) {
  d.ID = id;
  return d;
}
// Sets one field on a copy. Mostly used for CDF_DEL_AUTO 1, the stored form of a fixed delay,
// which a line selects with 0 or with a text that is not a number.
ChanDevSpecific With(ChanDevSpecific d, ChanDevField f, unsigned v) {
  d.Set(f, v);
  return d;
}
// Its reference bytes are zero, which is what the import stores for a reference it cannot parse.
// That differs from "AI0", where the channel is 0 but the code is kept.
const ChanDevSpecific kK = Area(1, FUNC_TC_K, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}});
// The base for lines with FIX. Values that are not finite as a float, such as nan, -inf or 1e39,
// are expected to be stored as 0.0.
const ChanDevSpecific kKFixed = Area(1, FUNC_TC_K, {{CDF_RJT_TYPE, RJT_FIXED}});

// Numbers wrap at 16 bits: 65537 becomes 1, -1 becomes 65535 and 70000 becomes 4464. In IdHuge the
// value is 10^20 - 1; since 10^20 is a multiple of 65536, its low 16 bits are 65535, the same as
// those of the largest 64-bit integer, so wrapping and clamping agree. In a reference the K counts
// as a thousand, so "ab1K" is channel 1000, five digits are accepted and wrap, and six make the
// reference invalid. A reference value on a line with INT is ignored.
const Lenient kLenient[] = {
    {"Documented", "101,VOLT:DC,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0", kDc},
    // Numbers: from the start of the text, in their 16 bits.
    {"Id65537", "65537,VOLT:DC,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0", WithId(kDc, 1)},
    {"IdNegative", "-1,VOLT:DC,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0", WithId(kDc, 65535)},
    {"IdLeadingBlank", " 101,VOLT:DC,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0", kDc},
    {"IdLeadingPlus", "+101,VOLT:DC,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0", kDc},
    {"IdTrailingText", "101 (slot 1),VOLT:DC,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0", kDc},
    {"IdNotANumber", "abc,VOLT:DC,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0", WithId(kDc, 0)},
    {"IdHuge", "99999999999999999999,VOLT:DC,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0",
     WithId(kDc, 65535)},  // its low 16 bits
    {"DelMs70000", "101,VOLT:DC,10,0.01,OFF,OFF,POS,0,70000,0.02,3,C,OFF,INT,,0",
     WithNumbers(With(kDc, CDF_DEL_AUTO, 1), 70000 - 65536, 0)},
    {"DelMs60001", "101,VOLT:DC,10,0.01,OFF,OFF,POS,0,60001,0.02,3,C,OFF,INT,,0",
     WithNumbers(With(kDc, CDF_DEL_AUTO, 1), 60001, 0)},
    {"DelMsDecimal", "101,VOLT:DC,10,0.01,OFF,OFF,POS,0,1.5,0.02,3,C,OFF,INT,,0",
     WithNumbers(With(kDc, CDF_DEL_AUTO, 1), 1, 0)},
    // DEL_AUTO: empty or any number but 0 is automatic (stored 0).
    {"DelAutoFive", "101,VOLT:DC,10,0.01,OFF,OFF,POS,5,250,0.02,3,C,OFF,INT,,0", WithNumbers(kDc, 250, 0)},
    {"DelAutoNegative", "101,VOLT:DC,10,0.01,OFF,OFF,POS,-1,0,0.02,3,C,OFF,INT,,0", kDc},
    {"DelAutoEmpty", "101,VOLT:DC,10,0.01,OFF,OFF,POS,,0,0.02,3,C,OFF,INT,,0", kDc},
    {"DelAutoZero", "101,VOLT:DC,10,0.01,OFF,OFF,POS,0,0,0.02,3,C,OFF,INT,,0", With(kDc, CDF_DEL_AUTO, 1)},
    {"DelAutoZeros", "101,VOLT:DC,10,0.01,OFF,OFF,POS,000,0,0.02,3,C,OFF,INT,,0", With(kDc, CDF_DEL_AUTO, 1)},
    {"DelAutoNotANumber", "101,VOLT:DC,10,0.01,OFF,OFF,POS,yes,0,0.02,3,C,OFF,INT,,0", With(kDc, CDF_DEL_AUTO, 1)},
    // Texts not recognised give index 0; they are not trimmed.
    {"UnknownFunction", "101,VOLT:DX,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0", Area(101, FUNC_VOLT_DC)},
    {"FunctionWithBlank", "101, VOLT:AC,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0", Area(101, FUNC_VOLT_DC)},
    {"UnknownThermocouple", "101,TEMP TC X,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0", Area(101, FUNC_VOLT_DC)},
    {"RtdUnknownType", "101,TEMP RTD 99,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0", Area(101, FUNC_RTD)},
    {"RtdWithoutType", "101,TEMP RTD ,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0", Area(101, FUNC_RTD)},
    {"FourWireRtdOtherCase", "101,temp frtd 91,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0",
     Area(101, FUNC_FRTD, {{CDF_RTD_TYPE, 1}})},
    {"TotalizerUnknownMode", "101,TOT,XYZ,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0", Area(101, FUNC_VOLT_DC)},
    {"TotalizerResetOtherCase", "101,tot,rres,0.01,OFF,OFF,NEG,1,0,0.02,3,C,OFF,INT,,0",
     Area(101, FUNC_TOT_RRES, {{CDF_EDGE_CNTT, 1}})},
    {"VoltsWithOhmsRange", "101,VOLT:DC,1K,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0", Area(101, FUNC_VOLT_DC)},
    {"OhmsRange", "101,RES,1E+006,0.01,OFF,ON,POS,1,0,0.02,3,C,OFF,INT,,0",
     Area(101, FUNC_RES, {{CDF_RANGE, 5}, {CDF_OFFSET_COMP, 1}})},
    {"CurrentRange", "101,CURR:AC,0.1,1,OFF,OFF,POS,1,0,0.02,200,C,OFF,INT,,0",
     Area(101, FUNC_CURR_AC, {{CDF_RANGE, 2}, {CDF_RES, 2}, {CDF_FRQ_LIM, 2}})},
    {"UnknownCodes", "101,VOLT:DC,10,0.5,MAYBE,1,UP,1,0,0.5,2000,R,1,EXT(low),,0", kDc},
    {"HeaderLine",
     "ID,FUNC,RANGE,RES,DCI_REST,OFFSET_COMP,EDGE_CNTT,DEL_AUTO,DEL_MS,NPLC,FRQ_LIM,TH_UNIT,TH_CHECK,RJT_TYPE,"
     "RJT_VALUE,RTD_VALUE",
     Area(0, FUNC_VOLT_DC, {{CDF_DEL_AUTO, 1}})},
    // RJT_VALUE by the reference kind of the same line.
    {"FixedTemperature", "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,FIX,21.25,0", WithFixed(kKFixed, 21.25f)},
    {"FixedTemperatureOutsideTheDialogsRange", "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,FIX,100,0",
     WithFixed(kKFixed, 100.0f)},
    {"FixedTemperatureWithUnit", "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,FIX, 25.5 C,0",
     WithFixed(kKFixed, 25.5f)},
    {"FixedTemperatureEmpty", "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,FIX,,0", WithFixed(kKFixed, 0.0f)},
    {"FixedTemperatureNotANumber", "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,FIX,warm,0",
     WithFixed(kKFixed, 0.0f)},
    {"FixedTemperatureNan", "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,FIX,nan,0", WithFixed(kKFixed, 0.0f)},
    {"FixedTemperatureInfinite", "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,FIX,-inf,0",
     WithFixed(kKFixed, 0.0f)},
    {"FixedTemperatureBeyondFloat", "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,FIX,1e39,0",
     WithFixed(kKFixed, 0.0f)},
    {"ReferenceAB12", "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,AB12,0", WithReference(kK, "AB", 12)},
    {"ReferenceA7", "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,A7,0", WithReference(kK, "A\0", 7)},
    {"Referenceab1K", "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,ab1K,0", WithReference(kK, "ab", 1000)},
    {"ReferenceChannelZero", "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,AI0,0", WithReference(kK, "AI", 0)},
    {"ReferenceChannelBeyond16Bits", "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,AB70000,0",
     WithReference(kK, "AB", 70000 - 65536)},
    {"ReferenceWithBlank", "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,AI 12,0", WithReference(kK, "AI", 12)},
    {"Reference12AB", "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,12AB,0", kK},
    {"ReferenceABC1", "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,ABC1,0", kK},
    {"ReferenceSixDigits", "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,AB123456,0", kK},
    {"ReferenceOneCharacter", "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,7,0", kK},
    {"ReferenceEmpty", "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,,0", kK},
    {"ReferenceOnInternal", "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,AB12,0", Area(1, FUNC_TC_K)},
    // RTD_VALUE is the rest of the line.
    {"RtdValueWithEmptyReference", "401,TEMP RTD 85,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,100",
     WithNumbers(Area(401, FUNC_RTD), 0, 100)},
    {"SeventeenthField", "401,TEMP RTD 85,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,100,7",
     WithNumbers(Area(401, FUNC_RTD), 0, 100)},
    {"RtdValueAndLineEnd", "401,TEMP RTD 85,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,1000\r\n",
     WithNumbers(Area(401, FUNC_RTD), 0, 1000)},
    {"RtdValue65536", "401,TEMP RTD 85,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,65536",
     WithNumbers(Area(401, FUNC_RTD), 0, 0)},
    {"RtdValueTenKilohm", "401,TEMP RTD 85,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,10000",
     WithNumbers(Area(401, FUNC_RTD), 0, 10000)},
};

INSTANTIATE_TEST_SUITE_P(Lines, LenientImportTest, ::testing::ValuesIn(kLenient),
                         [](const auto& info) { return std::string(info.param.name); });

// Only a line without all 15 separators is refused: -1, and the channel's
// settings zeroed; the rest of the record stays.
TEST_F(HostTest, LineWithoutAllSeparatorsIsRefusedAndZeroesTheSettings) {
  const char* const refused[] = {
      "101,VOLT:DC,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,0",  // only 14 separators
      "101;VOLT:DC;10;0.01;OFF;OFF;POS;1;0;0.02;3;C;OFF;INT;;0",  // another separator
      "101,VOLT:DC,10,0.01,OFF,OFF,POS,1,0",
      "",
  };
  for (const char* line : refused) {
    // Starts from settings that are not zero, so the zeroing can be seen. After this kind of
    // refusal the old settings are gone, and a caller that wants to keep them must save them
    // before the import.
    ChanDev_Put(&records_[AI], WithFixed(Area(777, FUNC_TC_K, {{CDF_RJT_TYPE, 1}, {CDF_NPLC, 2}}), 21.0f));
    const ChannelRecord before = records_[AI];
    EXPECT_EQ(Import(AI, line), -1) << line;
    EXPECT_EQ(Bytes(records_[AI].analog.Analogue, sizeof(ChanDevSpecific)), std::string(sizeof(ChanDevSpecific), '\0'))
        << line;
    EXPECT_EQ(Bytes(&records_[AI], CHANDEV_RECORD_OFFSET), Bytes(&before, CHANDEV_RECORD_OFFSET)) << line;
  }
}

TEST_F(HostTest, ImportChecksWhatTheHostHandsIn) {
  const char* good = "101,VOLT:DC,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0";
  // Distinct settings that none of the refused calls below may alter. Unlike a line with too few
  // separators, a bad argument must not zero the channel.
  const ChanDevSpecific before = Area(9, FUNC_RES, {{CDF_RANGE, 6}});
  ChanDev_Put(&records_[AI], before);

  EXPECT_EQ(Import(AI, nullptr), -1);
  EXPECT_EQ(Lib().importEx(nullptr, AI, good), -1);
  ExportContext noDevice{nullptr, 0, kGroup, 0};
  EXPECT_EQ(Lib().importEx(&noDevice, AI, good), -1);
  EXPECT_EQ(Import(-1, good), -1);
  // -1 and TAMUX_CF_MAX_GROUPS lie just outside the valid indexes on either side, so the range has
  // to be checked before the group's pointer is read.
  for (int group : {-1, 0, TAMUX_CF_MAX_GROUPS}) {  // 0: a group without an array
    ExportContext other{device_.get(), 0, group, 0};
    EXPECT_EQ(Lib().importEx(&other, AI, good), -1) << group;
  }
  // A separator the line cannot be split by is the host's fault: refused,
  // and the channel left as it is.
  std::strcpy(device_->separator, "");
  EXPECT_EQ(Import(AI, good), -1);
  // Fills the complete array, leaving no zero byte in it. The library has to limit its search for
  // the terminator to the array, or it would read on into the fields behind it.
  std::memset(device_->separator, ',', sizeof device_->separator);  // no terminator
  EXPECT_EQ(Import(AI, good), -1);

  const ChanDevSpecific after = AreaOf(AI);
  EXPECT_EQ(Bytes(&after, sizeof after), Bytes(&before, sizeof before));

  // With the separator restored the same line is accepted, which shows that it was the arguments
  // that caused the refusals above and that they left nothing behind.
  std::strcpy(device_->separator, ",");
  EXPECT_EQ(Import(AI, good), 0);
  EXPECT_EQ(AreaOf(AI).ID, 101);
}

TEST_F(HostTest, ImportLeavesRecordsOtherThanAnalogInputAlone) {
  // The second line has only 14 separators, yet the result expected is 0. The record type must
  // therefore be looked at before the line is split; the other order would give -1 here.
  const char* const lines[] = {"101,VOLT:DC,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0",
                               "101,VOLT:DC,10,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,0"};
  for (const char* line : lines) {
    for (int channel : {AO, CI, DI, DO}) {
      // A pattern other than zero reveals both kinds of unwanted write: stored settings and the
      // zeroing done for a refused line.
      std::memset(&records_[channel].analog, 0x5A, sizeof records_[channel].analog);
      const ChannelRecord before = records_[channel];
      EXPECT_EQ(Import(channel, line), 0) << channel;
      EXPECT_EQ(Bytes(&records_[channel], sizeof before), Bytes(&before, sizeof before)) << channel;
    }
  }
}

TEST_F(HostTest, ExportOfDigitalRecordsIsEmptyAndOfOtherAnalogRecordsARow) {
  int rc = -1;
  EXPECT_EQ(Export(DI, &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Export(DO, &rc), "");
  EXPECT_EQ(rc, 0);
  // An analog output record is exported like an input, but the import skips it, so this row cannot
  // be used to restore the record.
  ChanDev_Put(&records_[AO], Area(11, FUNC_VOLT_DC));
  EXPECT_EQ(Export(AO, &rc), "11,VOLT:DC,AUTO,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0");
  EXPECT_EQ(rc, 0);
}

TEST_F(HostTest, ExportChecksWhatTheHostHandsIn) {
  int status = 5;
  // Calls the library directly because the Export helper supplies its own buffer. A null line
  // counts as success, and status keeps its 5.
  EXPECT_EQ(Lib().exportEx(&context_, AI, &status, nullptr), 0);
  EXPECT_EQ(status, 5);  // no line: nothing at all is done

  int rc = 0;
  // Only -1 stands for the header; other negative channel numbers fail. The helper also checks
  // that a failed export still sets status to 0 and ends the buffer.
  EXPECT_EQ(Export(-2, &rc), "");
  EXPECT_EQ(rc, -1);
  context_.group = TAMUX_CF_MAX_GROUPS;
  EXPECT_EQ(Export(AI, &rc), "");
  EXPECT_EQ(rc, -1);
  context_.group = 0;  // a group without an array
  EXPECT_EQ(Export(AI, &rc), "");
  EXPECT_EQ(rc, -1);
  // Goes back to a valid group first, so the failure that follows can only come from the
  // separator.
  context_.group = kGroup;
  std::memset(device_->separator, ',', sizeof device_->separator);  // no terminator
  EXPECT_EQ(Export(-1, &rc), "");
  EXPECT_EQ(rc, -1);
  context_.device = nullptr;
  EXPECT_EQ(Export(-1, &rc), "");
  EXPECT_EQ(rc, -1);

  std::vector<char> line(TAMUX_CF_LINE_SIZE, 'x');
  // A null status pointer has to be tolerated together with the null context. The line is still
  // emptied and terminated, so a host that ignores the result reads an empty text.
  EXPECT_EQ(Lib().exportEx(nullptr, -1, nullptr, line.data()), -1);
  EXPECT_EQ(line[0], '\0');
  EXPECT_EQ(line[TAMUX_CF_LINE_SIZE - 1], '\0');
}

// The export fails only without a device: what a stored value cannot show
// is an empty column, and a reference is written "%1.2s%d" as it is stored.
TEST_F(HostTest, ExportWritesEveryStoredArea) {
  ChanDevSpecific noCode = Area(1, FUNC_TC_K, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}});
  // The code begins with a zero byte, so as a string it is empty and the B behind it is not
  // printed. Padded to one character it gives a blank, hence " 5" in the row below.
  noCode.SetRjtReference("\0B", 5);
  // The rows cover indexes that have no text: functions 24 and 31, volts range 6 (the last one is
  // 5, for 300) and current range 4. Such a column stays empty, but its separators are written, so
  // the line keeps its 16 columns. Infinity is written as inf, which the import would store as
  // 0.0.
  const struct {
    ChanDevSpecific area;
    const char* line;
  } rows[] = {
      {WithReference(kK, "A\0", 7), "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,A7,0"},
      {WithReference(kK, "A1", 5), "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,A15,0"},
      {WithReference(kK, "AB", 0), "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT,AB0,0"},
      {noCode, "1,TEMP TC K,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,EXT, 5,0"},  // "%1.2s" pads to one character
      {Area(1, 24), "1,,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0"},
      {Area(1, 31, {{CDF_RANGE, 7}}), "1,,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0"},
      {Area(1, FUNC_VOLT_DC, {{CDF_RANGE, 6}}), "1,VOLT:DC,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0"},
      {Area(1, FUNC_CURR_DC, {{CDF_RANGE, 4}}), "1,CURR:DC,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0"},
      {Area(1, FUNC_DIG_BYTE, {{CDF_NPLC, 9}, {CDF_RES, 3}, {CDF_FRQ_LIM, 3}, {CDF_TH_UNIT, 3}}),
       "1,DIG:BYTE,,,OFF,OFF,POS,1,0,,,,OFF,INT,,0"},
      {Area(1, FUNC_RTD, {{CDF_RTD_TYPE, 2}}), "1,TEMP RTD ,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,INT,,0"},
      {WithFixed(Area(1, FUNC_TC_J, {{CDF_RJT_TYPE, RJT_FIXED}}), std::numeric_limits<float>::infinity()),
       "1,TEMP TC J,,0.01,OFF,OFF,POS,1,0,0.02,3,C,OFF,FIX,inf,0"},
  };
  for (const auto& row : rows) {
    ChanDev_Put(&records_[AI], row.area);
    int rc = -1;
    EXPECT_EQ(Export(AI, &rc), row.line);
    EXPECT_EQ(rc, 0) << row.line;
  }
  // Each reads back: the reference as its parser sees the text, an empty
  // column as index 0.
  ChanDev_Put(&records_[AI], WithReference(kK, "A1", 5));
  // The text does not show where the code ends: code "A1" with channel 5 is written as "A15" and
  // read back as code "A" with channel 15. The line is accepted, but the stored bytes differ from
  // the original.
  ASSERT_EQ(Import(AI, Export(AI).c_str()), 0);
  EXPECT_EQ(Bytes(AreaOf(AI).RJT_VALUE, 4), Bytes(WithReference(kK, "A\0", 15).RJT_VALUE, 4));
  ChanDev_Put(&records_[AI], Area(1, FUNC_RTD, {{CDF_RTD_TYPE, 2}}));
  // Type index 2 has no text, so the line says "TEMP RTD " with nothing after it. The import still
  // recognises the function and takes type 0.
  ASSERT_EQ(Import(AI, Export(AI).c_str()), 0);
  EXPECT_EQ(AreaOf(AI).FUNC(), unsigned{FUNC_RTD});
  EXPECT_EQ(AreaOf(AI).RTD_TYPE(), 0u);
}

// The separator goes between the columns as it is, also where a text holds it.
TEST_F(HostTest, ExportWritesTheSeparatorAsItIs) {
  // The blanks inside "TEMP TC K" look the same as the separators around it, so this line cannot
  // be split back into its columns. The empty range column shows as two blanks in a row.
  std::strcpy(device_->separator, " ");
  ChanDev_Put(&records_[AI], Area(301, FUNC_TC_K));
  int rc = -1;
  EXPECT_EQ(Export(AI, &rc), "301 TEMP TC K  0.01 OFF OFF POS 1 0 0.02 3 C OFF INT  0");
  EXPECT_EQ(rc, 0);
  // The columns run together: 1, 0, 0.02 and 3 become "100.023". The export accepts an empty
  // separator, whereas the import refuses it, since there is nothing to split by.
  std::strcpy(device_->separator, "");
  EXPECT_EQ(Export(AI, &rc), "301TEMP TC K0.01OFFOFFPOS100.023COFFINT0");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Export(-1, &rc), "IDFUNCRANGERESDCI_RESTOFFSET_COMPEDGE_CNTTDEL_AUTODEL_MSNPLCFRQ_LIMTH_UNITTH_CHECKRJT_TYPE"
                             "RJT_VALUERTD_VALUE");
  EXPECT_EQ(rc, 0);
}

TEST_F(HostTest, PasteOfEqualTypesCopiesTheWholeRecord) {
  ChannelRecord source = records_[AI];
  std::strcpy(source.Tag, "SRC");
  std::strcpy(source.Description, "source channel");
  source.flags = 0x1234;
  source.analog.Gain = 2.5f;
  ChanDev_Put(&source, Area(301, FUNC_TC_J));
  // Marks the reserved bytes too, so that a paste which copied the record field by field and left
  // them out would fail the comparison.
  std::memset(source.analog.reserved, 0x5A, sizeof source.analog.reserved);

  int changed = 0;
  // The destination comes before the source. The first four arguments are null here and in the
  // other paste tests, so the library must manage without them.
  Lib().paste(nullptr, nullptr, nullptr, nullptr, &records_[AI], &source, &changed);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(Bytes(&records_[AI], sizeof source), Bytes(&source, sizeof source));
  EXPECT_TRUE(g_shown.empty());

  // Source and destination are the same record, so a paste that cleared the destination before
  // copying would lose the contents.
  Lib().paste(nullptr, nullptr, nullptr, nullptr, &records_[AI], &records_[AI], &changed);  // onto itself
  EXPECT_EQ(Bytes(&records_[AI], sizeof source), Bytes(&source, sizeof source));
}

TEST_F(HostTest, PasteOfDifferentTypesShowsTheMessageAndChangesNothing) {
  ChanDev_Put(&records_[AI], Area(101, FUNC_VOLT_DC));
  const ChannelRecord ai = records_[AI];
  const ChannelRecord ao = records_[AO];
  int changed = 0;
  Lib().paste(nullptr, nullptr, nullptr, nullptr, &records_[AO], &records_[AI], &changed);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(Bytes(&records_[AI], sizeof ai), Bytes(&ai, sizeof ai));
  EXPECT_EQ(Bytes(&records_[AO], sizeof ao), Bytes(&ao, sizeof ao));
  // Has to be a fatal check: the two lines below index the first entry, which would not exist if
  // no message had been shown.
  ASSERT_EQ(g_shown.size(), 1u);
  EXPECT_EQ(g_shown[0].text, "Error - Can not paste channels of different types.");
  EXPECT_EQ(g_shown[0].kind, TAMUX_CF_MSG_EXCLAMATION);

  // Without a message callback the text goes to standard error.
  tamux_cf_app.showMessage = nullptr;
  ::testing::internal::CaptureStderr();
  Lib().paste(nullptr, nullptr, nullptr, nullptr, &records_[AO], &records_[AI], &changed);
  // Ends the capture started before the paste. The two calls belong together; without this one,
  // later output to standard error would stay hidden.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error - Can not paste channels of different types."), std::string::npos) << err;
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(Bytes(&records_[AO], sizeof ao), Bytes(&ao, sizeof ao));

  // Missing records are ignored.
  Lib().paste(nullptr, nullptr, nullptr, nullptr, nullptr, &records_[AI], &changed);
  // With either record missing the paste returns without touching changed, which is still 0 from
  // the refused pastes above.
  Lib().paste(nullptr, nullptr, nullptr, nullptr, &records_[AO], nullptr, &changed);
  EXPECT_EQ(changed, 0);
}

// A host without Qt and without a usable display: the dialogs cannot be
// shown, so they say so through the callback and leave every byte as it was
// (not even the defaults of the communication settings are written). Qt is
// never asked to start on a platform that would end the process.
TEST_F(HostTest, WithoutADisplayTheDialogsSaySoAndChangeNothing) {
  // A null member means that the variable is to be unset, which is different from setting it to an
  // empty text.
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
    // Each case handles all three variables, including those to be unset. A value left from the
    // previous case or from the user's session could otherwise give Qt a working display, and the
    // dialog would open and wait for input.
    for (const auto& [name, value] : vars) {
      if (value == nullptr)
        ::unsetenv(name);
      else
        ::setenv(name, value, 1);
    }
    // SetUp runs once for the whole loop, so the list has to be emptied here for the count of two
    // messages to hold in each case.
    g_shown.clear();
    // An unset speed and port are the state in which a dialog would have defaults to fill in, so a
    // write made before the display check would show in the comparison below.
    device_->config.advanDevSpecific.speed = 0;
    std::memset(device_->config.advanDevSpecific.port, 0, sizeof device_->config.advanDevSpecific.port);
    ChanDev_Put(&records_[AI], Area(101, FUNC_VOLT_DC));
    const HostDeviceData deviceBefore = *device_;
    const ChannelRecord recordBefore = records_[AI];
    int changed = 0;
    Lib().configAdvan(nullptr, device_.get(), &changed);
    Lib().configChan(nullptr, 1, 2, 3, &records_[AI], &changed);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(Bytes(device_.get(), sizeof deviceBefore), Bytes(&deviceBefore, sizeof deviceBefore));
    EXPECT_EQ(Bytes(&records_[AI], sizeof recordBefore), Bytes(&recordBefore, sizeof recordBefore));
    // One message from each of the two calls. The count also shows that the first failure does not
    // silence the second dialog.
    ASSERT_EQ(g_shown.size(), 2u) << (e.platform ? e.platform : "-") << " " << (e.display ? e.display : "-");
    for (const Shown& s : g_shown) {
      EXPECT_EQ(s.text, "The configuration dialog cannot be shown: no display is available. Nothing was changed.");
      EXPECT_EQ(s.kind, TAMUX_CF_MSG_STOP);
    }
  }
}

// A missing record is ignored without a message, unlike a missing display. The arguments must
// therefore be checked before the display is tried; otherwise a message would be shown or a dialog
// would open.
TEST_F(HostTest, DialogsIgnoreMissingRecords) {
  int changed = 0;
  Lib().configAdvan(nullptr, nullptr, &changed);
  // A null changed pointer counts as a missing argument as well, even with a valid device, because
  // the dialog would have no way to report its result.
  Lib().configAdvan(nullptr, device_.get(), nullptr);
  Lib().configChan(nullptr, 0, 0, 0, nullptr, &changed);
  Lib().configChan(nullptr, 0, 0, 0, &records_[AI], nullptr);
  EXPECT_TRUE(g_shown.empty());
  EXPECT_EQ(changed, 0);
}

}  // namespace
