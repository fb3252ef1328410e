// Thermocouple conversion against the NIST ITS-90 tables, and the
// cold-junction compensation with its reference in this scan or in another
// data module.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "chandev.h"
#include "runtime/lock.h"
#include "runtime/module.h"
#include "scpi.h"
#include "scpi/log_capture.h"
#include "tc.h"
#include "testenv.h"

namespace {

struct TablePoint {
  char letter;
  double t;   // deg C
  double mv;  // NIST reference table, mV (3 decimals)
};

// NIST Monograph 175 reference-table values, at range edges, room temperature
// and in between.
const TablePoint kTable[] = {
    {'K', -200, -5.891}, {'K', -100, -3.554}, {'K', 0, 0.000},     {'K', 25, 1.000},   {'K', 100, 4.096},
    {'K', 500, 20.644},  {'K', 1000, 41.276}, {'K', 1372, 54.886}, {'N', -200, -3.990}, {'N', 0, 0.000},
    {'N', 100, 2.774},   {'N', 600, 20.613},  {'N', 1000, 36.256}, {'N', 1300, 47.513}, {'B', 250, 0.291},
    {'B', 700, 2.431},   {'B', 1000, 4.834},  {'B', 1820, 13.820}, {'R', -50, -0.226},  {'R', 100, 0.647},
    {'R', 250, 1.923},   {'R', 1000, 10.506}, {'R', 1664.5, 19.739}, {'R', 1768.1, 21.103}, {'S', -50, -0.236},
    {'S', 100, 0.646},   {'S', 250, 1.874},   {'S', 1000, 9.587},  {'S', 1664.5, 17.536}, {'S', 1768.1, 18.693},
};

TEST(TcTable, ReferenceAndInverseMatchNistTable) {
  for (const TablePoint& p : kTable) {
    SCOPED_TRACE(std::string(1, p.letter) + " " + std::to_string(p.t));
    double uv = 0;
    ASSERT_EQ(Tc_TempToEmf(p.letter, p.t, &uv, nullptr), 1);
    EXPECT_NEAR(uv / 1000.0, p.mv, 0.0006);  // the table rounds to the microvolt
    double t = 0;
    ASSERT_EQ(Tc_EmfToTempC(p.letter, uv, &t, nullptr), 1);
    EXPECT_NEAR(t, p.t, 0.001);
  }
}

// Every temperature of each type's inverse range converts to EMF and back
// (the inverse polynomials alone are off by up to the error NIST states for
// them, 0.02 to 0.06 deg C; the conversion agrees with the reference function).
TEST(TcTable, RoundTripOverWholeRange) {
  struct Span { char letter; double lo, hi; };
  const Span spans[] = {{'B', 250, 1820}, {'K', -200, 1372}, {'N', -200, 1300}, {'R', -50, 1768.1}, {'S', -50, 1768.1}};
  for (const Span& s : spans) {
    for (double t = s.lo; t <= s.hi; t += 0.25) {
      double uv, back;
      ASSERT_EQ(Tc_TempToEmf(s.letter, t, &uv, nullptr), 1) << s.letter << t;
      ASSERT_EQ(Tc_EmfToTempC(s.letter, uv, &back, nullptr), 1) << s.letter << t;
      ASSERT_NEAR(back, t, 0.001) << s.letter << " at " << t;
    }
  }
}

TEST(TcTable, OutsideTheFunctionsIsRefused) {
  struct Case { char letter; double t; int ok; };
  const Case ref[] = {{'K', -270.0, 1}, {'K', -270.1, 0}, {'K', 1372.0, 1}, {'K', 1372.1, 0}, {'N', 1300.1, 0},
                      {'B', -0.1, 0},   {'B', 1820.1, 0}, {'R', -50.1, 0},  {'R', 1768.1, 1}, {'S', 1768.2, 0},
                      {'E', 25.0, 0},   {'U', 25.0, 0}};
  for (const Case& c : ref) {
    double uv = 0;
    EXPECT_EQ(Tc_TempToEmf(c.letter, c.t, &uv, nullptr), c.ok) << c.letter << " " << c.t;
  }
  double uv = 0;
  EXPECT_EQ(Tc_TempToEmf('K', std::nan(""), &uv, nullptr), 0);

  const Case inv[] = {{'K', -5893, 0}, {'K', 54888, 0}, {'S', -237, 0}, {'S', -100, 1}, {'R', -228, 0},
                      {'R', -100, 1},  {'B', 290, 0},   {'B', 13822, 0}, {'N', 47515, 0}, {'T', 100, 0}};
  for (const Case& c : inv) {
    double t = 0;
    EXPECT_EQ(Tc_EmfToTempC(c.letter, c.t, &t, nullptr), c.ok) << c.letter << " " << c.t;
  }
}

TEST(TcEmfToTemp, OutOfRangeMarksBadAndKeepsVolts) {
  uint32_t status = 0;
  float value = 0.5f;
  EXPECT_EQ(Tc_EmfToTemp(0.5, 'K', &status, &value), 0);
  EXPECT_EQ(status, uint32_t{STATUS_BAD});
  EXPECT_EQ(value, 0.5f);

  status = STATUS_ANALOG;
  value = -1e-4f;
  EXPECT_EQ(Tc_EmfToTemp(-0.001, 'S', &status, &value), 0);  // below -50 deg C on type S
  EXPECT_EQ(status, uint32_t{STATUS_ANALOG | STATUS_BAD});

  status = 0;
  EXPECT_EQ(Tc_EmfToTemp(0.004096, 'K', &status, &value), 1);
  EXPECT_EQ(status, 0u);
  EXPECT_NEAR(value, 100.0f, 0.05f);
}

// A channel record: a type K (or other) thermocouple compensated in software
// against module `code`, channel n.
ChannelRecord TcRecord(unsigned func, const char* code, uint16_t n) {
  ChannelRecord rec{};
  rec.Type = TYPE_AI;
  rec.flags = AnalogFlags::Enable;
  ChanDevSpecific d{};
  d.ID = 101;
  d.Set(CDF_FUNC, func);
  d.Set(CDF_RJT_TYPE, RJT_EXTERNAL_SOFT);
  d.SetRjtReference(code, n);
  ChanDev_Put(&rec, d);
  return rec;
}

class TcComp : public ::testing::Test {
 protected:
  void SetUp() override {
    info_.aiModule[0] = 'A';
    info_.aiModule[1] = 'I';
  }
  // Creates values block "qn_<code>" with the given status words and values.
  void MakeModule(const char* code, const std::vector<uint32_t>& status, const std::vector<float>& values) {
    const std::string name = std::string("qn_") + code;
    const uint16_t n = static_cast<uint16_t>(status.size());
    SharedBlock* b = Lock_Create(name.c_str(), 20 + 8 * n);
    ASSERT_NE(b, nullptr);
    auto* base = reinterpret_cast<uint8_t*>(b);
    ModuleHeader h{};
    std::memcpy(h.moduleCode, code, 2);
    h.valueBytes = 8;
    h.channelCount = n;
    std::memcpy(base + MODULE_HEADER_OFFSET, &h, sizeof h);
    std::memcpy(base + MODULE_STATUS_OFFSET, status.data(), 4 * n);
    std::memcpy(base + MODULE_STATUS_OFFSET + 4 * n, values.data(), 4 * n);
  }

  testenv::Isolated env_;
  LogCapture log_{env_.dir()};
  ScanReadInfo info_;
};

TEST_F(TcComp, ReferenceInOwnModule) {
  // Channel 1 is the thermocouple (0 V), channel 2 its reference at 25 deg C.
  std::vector<ChannelRecord> recs = {TcRecord(FUNC_TC_K, "ai", 2), ChannelRecord{}};
  uint32_t status[2] = {0, 0};
  float values[2] = {0.0f, 25.0f};
  EXPECT_EQ(Tc_ColdJunctionComp(info_, 2, 0, recs.data(), status, values), 0);
  EXPECT_EQ(status[0], 0u);
  EXPECT_NEAR(values[0], 25.0f, 0.005f);
  const std::string log = log_.Take();
  EXPECT_NE(log.find("RTDValue is 25.000000\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Term Type is K, Start power is 0, Utc is 25.000000 Ref is 1000.2"), std::string::npos) << log;
  EXPECT_NE(log.find("Term Type is K, Start power is 1, E is 25.000000"), std::string::npos) << log;

  // Type N in the same case reads 25 deg C too (the older scale gave 25.0128).
  recs[0] = TcRecord(FUNC_TC_N, "AI", 2);
  values[0] = 0.0f;
  EXPECT_EQ(Tc_ColdJunctionComp(info_, 2, 0, recs.data(), status, values), 0);
  EXPECT_NEAR(values[0], 25.0f, 0.005f);

  // A measured EMF adds to the reference: type S 1000 deg C above a 0 deg C junction.
  recs[0] = TcRecord(FUNC_TC_S, "AI", 2);
  values[0] = 0.009587f;
  values[1] = 0.0f;
  EXPECT_EQ(Tc_ColdJunctionComp(info_, 2, 0, recs.data(), status, values), 0);
  EXPECT_NEAR(values[0], 1000.0f, 0.05f);
}

// A type B junction below 0 deg C (down to -50) still has an EMF: its lowest
// reference piece carried on, a few microvolts. The sum then converts as usual.
TEST_F(TcComp, TypeBColdJunctionBelowZero) {
  std::vector<ChannelRecord> recs = {TcRecord(FUNC_TC_B, "AI", 2), ChannelRecord{}};
  for (float junction : {-5.0f, -50.0f}) {
    SCOPED_TRACE(junction);
    uint32_t status[2] = {STATUS_ANALOG, 0};
    float values[2] = {0.002f, junction};  // 2.0 mV measured
    log_.Take();
    EXPECT_EQ(Tc_ColdJunctionComp(info_, 2, 0, recs.data(), status, values), 0);
    EXPECT_EQ(status[0], uint32_t{STATUS_ANALOG});
    // The lowest piece in mV: c1 t + c2 t^2 + ... (NIST Monograph 175, type B).
    const double t = junction;
    const double eref = 1000.0 * (-2.4650818346E-04 * t + 5.9040421171E-06 * t * t - 1.3257931636E-09 * t * t * t);
    EXPECT_GT(eref, 0.0);
    EXPECT_LT(eref, 30.0);  // microvolts
    // The temperature read gives back 2.0 mV plus the junction's EMF.
    double back = 0;
    ASSERT_EQ(Tc_TempToEmf('B', values[0], &back, nullptr), 1);
    EXPECT_NEAR(back, 2000.0 + eref, 0.05);
    EXPECT_NE(log_.Take().find("Term Type is B, Start power is 1, Utc is "), std::string::npos);
  }
  // The reference function itself, and the inverse, keep their ranges.
  double uv = 0;
  EXPECT_EQ(Tc_TempToEmf('B', -5.0, &uv, nullptr), 0);
  uint32_t status = 0;
  float value = 0.0001f;
  EXPECT_EQ(Tc_EmfToTemp(0.0001, 'B', &status, &value), 0);  // 100 uV is below B's 291
  EXPECT_EQ(status, uint32_t{STATUS_BAD});
}

TEST_F(TcComp, BadReferencesMarkOnlyThisChannel) {
  struct Case {
    const char* what;
    ChannelRecord rec;
    uint32_t refStatus;
    float refValue;
  };
  const Case cases[] = {
      {"channel 0", TcRecord(FUNC_TC_K, "AI", 0), 0, 25.0f},
      {"beyond count", TcRecord(FUNC_TC_K, "AI", 3), 0, 25.0f},
      {"bad reference", TcRecord(FUNC_TC_K, "AI", 2), STATUS_BAD, 25.0f},
      {"missing module", TcRecord(FUNC_TC_K, "Z9", 1), 0, 25.0f},
      {"reference beyond R function", TcRecord(FUNC_TC_R, "AI", 2), 0, 1800.0f},
      {"reference below B's cold-junction range", TcRecord(FUNC_TC_B, "AI", 2), 0, -50.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChannelRecord recs[2] = {c.rec, ChannelRecord{}};
    uint32_t status[2] = {STATUS_ANALOG, c.refStatus};
    float values[2] = {0.001f, c.refValue};
    log_.Take();
    EXPECT_EQ(Tc_ColdJunctionComp(info_, 2, 0, recs, status, values), -1);
    EXPECT_EQ(status[0], uint32_t{STATUS_ANALOG | STATUS_BAD});
    EXPECT_EQ(values[0], 0.001f);
    EXPECT_EQ(status[1], c.refStatus);
  }
}

TEST_F(TcComp, ReferenceInAnotherModule) {
  MakeModule("T1", {0, 0, STATUS_BAD}, {0.0f, 25.0f, 30.0f});
  ChannelRecord rec = TcRecord(FUNC_TC_K, "t1", 2);  // case is ignored
  uint32_t status = 0;
  float value = 0.0f;
  EXPECT_EQ(Tc_ColdJunctionComp(info_, 1, 0, &rec, &status, &value), 0);
  EXPECT_EQ(status, 0u);
  EXPECT_NEAR(value, 25.0f, 0.02f);

  // Bad reference word, channel beyond the module's count.
  for (uint16_t n : {uint16_t{3}, uint16_t{4}}) {
    rec = TcRecord(FUNC_TC_K, "T1", n);
    status = 0;
    value = 0.0f;
    EXPECT_EQ(Tc_ColdJunctionComp(info_, 1, 0, &rec, &status, &value), -1) << n;
    EXPECT_EQ(status, uint32_t{STATUS_BAD});
  }
}

// A module whose header claims more channels than its block holds is not read.
TEST_F(TcComp, ModuleHeaderBeyondBlockIsRefused) {
  MakeModule("T2", {0}, {25.0f});
  SharedBlock* b = Db_GetDataBlock("T2");
  ASSERT_NE(b, nullptr);
  const uint16_t lie = 60000;
  std::memcpy(reinterpret_cast<uint8_t*>(b) + MODULE_HEADER_OFFSET + offsetof(ModuleHeader, channelCount), &lie, 2);
  ChannelRecord rec = TcRecord(FUNC_TC_K, "T2", 50000);
  uint32_t status = 0;
  float value = 0.0f;
  EXPECT_EQ(Tc_ColdJunctionComp(info_, 1, 0, &rec, &status, &value), -1);
  EXPECT_EQ(status, uint32_t{STATUS_BAD});
}

}  // namespace
