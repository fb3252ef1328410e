// Software cold-junction compensation of thermocouples.
//
// The coefficients are the ITS-90 reference functions and inverse functions
// of NIST Monograph 175, typed as published: temperatures in degrees Celsius,
// EMF in millivolts. The functions here take and log microvolts, as the rest
// of the scanner does, and convert at the polynomial.
#include "tc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "chandev.h"
#include "runtime/debug.h"
#include "runtime/module.h"
#include "runtime/shm.h"
#include "scpi.h"

namespace {

// One piece of a reference or inverse function, valid for x in [lo, hi].
struct TcRange {
  double lo;
  double hi;
  TcCoefficientSet set;
};

// One function of one type: its pieces in ascending order.
struct TcFunction {
  const TcRange* ranges;
  int count;
};

// ITS-90 reference functions, E (mV) of t (deg C).
constexpr TcRange REF_B[] = {
    {0.0, 630.615,
     {{-2.4650818346E-04, 5.9040421171E-06, -1.3257931636E-09, 1.5668291901E-12, -1.6944529240E-15,
       6.2990347094E-19},
      1}},
    {630.615, 1820.0,
     {{-3.8938168621E+00, 2.8571747470E-02, -8.4885104785E-05, 1.5785280164E-07, -1.6835344864E-10,
       1.1109794013E-13, -4.4515431033E-17, 9.8975640821E-21, -9.3791330289E-25},
      0}},
};
constexpr TcRange REF_K[] = {
    {-270.0, 0.0,
     {{3.9450128025E-02, 2.3622373598E-05, -3.2858906784E-07, -4.9904828777E-09, -6.7509059173E-11,
       -5.7410327428E-13, -3.1088872894E-15, -1.0451609365E-17, -1.9889266878E-20, -1.6322697486E-23},
      1}},
    {0.0, 1372.0,
     {{-1.7600413686E-02, 3.8921204975E-02, 1.8558770032E-05, -9.9457592874E-08, 3.1840945719E-10,
       -5.6072844889E-13, 5.6075059059E-16, -3.2020720003E-19, 9.7151147152E-23, -1.2104721275E-26},
      0}},
};
// The exponential term of type K above 0 deg C: a0 * exp(a1 * (t - a2)^2).
constexpr double K_A0 = 1.185976E-01;
constexpr double K_A1 = -1.183432E-04;
constexpr double K_A2 = 1.269686E+02;

constexpr TcRange REF_N[] = {
    {-270.0, 0.0,
     {{2.6159105962E-02, 1.0957484228E-05, -9.3841111554E-08, -4.6412039759E-11, -2.6303357716E-12,
       -2.2653438003E-14, -7.6089300791E-17, -9.3419667835E-20},
      1}},
    {0.0, 1300.0,
     {{2.5929394601E-02, 1.5710141880E-05, 4.3825627237E-08, -2.5261169794E-10, 6.4311819339E-13,
       -1.0063471519E-15, 9.9745338992E-19, -6.0863245607E-22, 2.0849229339E-25, -3.0682196151E-29},
      1}},
};
constexpr TcRange REF_R[] = {
    {-50.0, 1064.18,
     {{5.28961729765E-03, 1.39166589782E-05, -2.38855693017E-08, 3.56916001063E-11, -4.62347666298E-14,
       5.00777441034E-17, -3.73105886191E-20, 1.57716482367E-23, -2.81038625251E-27},
      1}},
    {1064.18, 1664.5,
     {{2.95157925316E+00, -2.52061251332E-03, 1.59564501865E-05, -7.64085947576E-09, 2.05305291024E-12,
       -2.93359668173E-16},
      0}},
    {1664.5, 1768.1,
     {{1.52232118209E+02, -2.68819888545E-01, 1.71280280471E-04, -3.45895706453E-08, -9.34633971046E-15},
      0}},
};
constexpr TcRange REF_S[] = {
    {-50.0, 1064.18,
     {{5.40313308631E-03, 1.25934289740E-05, -2.32477968689E-08, 3.22028823036E-11, -3.31465196389E-14,
       2.55744251786E-17, -1.25068871393E-20, 2.71443176145E-24},
      1}},
    {1064.18, 1664.5,
     {{1.32900444085E+00, 3.34509311344E-03, 6.54805192818E-06, -1.64856259209E-09, 1.29989605174E-14}, 0}},
    {1664.5, 1768.1,
     {{1.46628232636E+02, -2.58430516752E-01, 1.63693574641E-04, -3.30439046987E-08, -9.43223690612E-15},
      0}},
};

// ITS-90 inverse functions, t (deg C) of E (mV). The outer bounds are the
// EMF at the temperature ends of each function, rounded outward to the
// microvolt, so that every temperature of the range converts back.
constexpr TcRange INV_B[] = {
    {0.291, 2.431,
     {{9.8423321E+01, 6.9971500E+02, -8.4765304E+02, 1.0052644E+03, -8.3345952E+02, 4.5508542E+02,
       -1.5523037E+02, 2.9886750E+01, -2.4742860E+00},
      0}},
    {2.431, 13.821,
     {{2.1315071E+02, 2.8510504E+02, -5.2742887E+01, 9.9160804E+00, -1.2965303E+00, 1.1195870E-01,
       -6.0625199E-03, 1.8661696E-04, -2.4878585E-06},
      0}},
};
constexpr TcRange INV_K[] = {
    {-5.892, 0.0,
     {{2.5173462E+01, -1.1662878E+00, -1.0833638E+00, -8.9773540E-01, -3.7342377E-01, -8.6632643E-02,
       -1.0450598E-02, -5.1920577E-04},
      1}},
    {0.0, 20.644,
     {{2.508355E+01, 7.860106E-02, -2.503131E-01, 8.315270E-02, -1.228034E-02, 9.804036E-04, -4.413030E-05,
       1.057734E-06, -1.052755E-08},
      1}},
    {20.644, 54.887,
     {{-1.318058E+02, 4.830222E+01, -1.646031E+00, 5.464731E-02, -9.650715E-04, 8.802193E-06, -3.110810E-08},
      0}},
};
constexpr TcRange INV_N[] = {
    {-3.991, 0.0,
     {{3.8436847E+01, 1.1010485E+00, 5.2229312E+00, 7.2060525E+00, 5.8488586E+00, 2.7754916E+00,
       7.7075166E-01, 1.1582665E-01, 7.3138868E-03},
      1}},
    {0.0, 20.613,
     {{3.86896E+01, -1.08267E+00, 4.70205E-02, -2.12169E-06, -1.17272E-04, 5.39280E-06, -7.98156E-08}, 1}},
    {20.613, 47.514,
     {{1.972485E+01, 3.300943E+01, -3.915159E-01, 9.855391E-03, -1.274371E-04, 7.767022E-07}, 0}},
};
constexpr TcRange INV_R[] = {
    {-0.227, 1.923,
     {{1.8891380E+02, -9.3835290E+01, 1.3068619E+02, -2.2703580E+02, 3.5145659E+02, -3.8953900E+02,
       2.8239471E+02, -1.2607281E+02, 3.1353611E+01, -3.3187769E+00},
      1}},
    {1.923, 11.361,
     {{1.334584505E+01, 1.472644573E+02, -1.844024844E+01, 4.031129726E+00, -6.249428360E-01, 6.468412046E-02,
       -4.458750426E-03, 1.994710149E-04, -5.313401790E-06, 6.481976217E-08},
      0}},
    {11.361, 19.739,
     {{-8.199599416E+01, 1.553962042E+02, -8.342197663E+00, 4.279433549E-01, -1.191577910E-02,
       1.492290091E-04},
      0}},
    {19.739, 21.104,
     {{3.406177836E+04, -7.023729171E+03, 5.582903813E+02, -1.952394635E+01, 2.560740231E-01}, 0}},
};
constexpr TcRange INV_S[] = {
    {-0.236, 1.874,
     {{1.84949460E+02, -8.00504062E+01, 1.02237430E+02, -1.52248592E+02, 1.88821343E+02, -1.59085941E+02,
       8.23027880E+01, -2.34181944E+01, 2.79786260E+00},
      1}},
    {1.874, 10.332,
     {{1.291507177E+01, 1.466298863E+02, -1.534713402E+01, 3.145945973E+00, -4.163257839E-01, 3.187963771E-02,
       -1.291637500E-03, 2.183475087E-05, -1.447379511E-07, 8.211272125E-09},
      0}},
    {10.332, 17.536,
     {{-8.087801117E+01, 1.621573104E+02, -8.536869453E+00, 4.719686976E-01, -1.441693666E-02,
       2.081618890E-04},
      0}},
    {17.536, 18.694,
     {{5.333875126E+04, -1.235892298E+04, 1.092657613E+03, -4.265693686E+01, 6.247205420E-01}, 0}},
};

template <int N>
constexpr TcFunction Fn(const TcRange (&r)[N]) {
  return {r, N};
}

// Pieces follow each other without gaps.
constexpr bool Contiguous(TcFunction f) {
  for (int k = 1; k < f.count; ++k)
    if (f.ranges[k].lo != f.ranges[k - 1].hi) return false;
  return true;
}
static_assert(Contiguous(Fn(REF_B)) && Contiguous(Fn(REF_K)) && Contiguous(Fn(REF_N)) &&
              Contiguous(Fn(REF_R)) && Contiguous(Fn(REF_S)));
static_assert(Contiguous(Fn(INV_B)) && Contiguous(Fn(INV_K)) && Contiguous(Fn(INV_N)) &&
              Contiguous(Fn(INV_R)) && Contiguous(Fn(INV_S)));

// The reference (inverse = false) or inverse function of a type letter.
bool Function(char letter, bool inverse, TcFunction* out) {
  switch (letter) {
    case 'B': *out = inverse ? Fn(INV_B) : Fn(REF_B); return true;
    case 'K': *out = inverse ? Fn(INV_K) : Fn(REF_K); return true;
    case 'N': *out = inverse ? Fn(INV_N) : Fn(REF_N); return true;
    case 'R': *out = inverse ? Fn(INV_R) : Fn(REF_R); return true;
    case 'S': *out = inverse ? Fn(INV_S) : Fn(REF_S); return true;
    default: return false;
  }
}

// The piece of f that holds x (a shared bound belongs to the upper piece),
// or nullptr outside [first lo, last hi] and for NaN.
const TcRange* Piece(TcFunction f, double x) {
  if (!(x >= f.ranges[0].lo && x <= f.ranges[f.count - 1].hi)) return nullptr;
  for (int k = 0; k < f.count - 1; ++k)
    if (x < f.ranges[k].hi) return &f.ranges[k];
  return &f.ranges[f.count - 1];
}

// Sum of c[k] * x^(s + k), the powers formed one by one.
double Evaluate(const TcCoefficientSet& set, double x) {
  double p = 1.0;
  for (int k = 0; k < set.s; ++k) p *= x;
  double sum = 0.0;
  for (double c : set.c) {
    sum += c * p;
    p *= x;
  }
  return sum;
}

// The derivative of the sum above: c[k] * (s + k) * x^(s + k - 1), the powers
// formed one by one (a term of power 0 has none).
double Slope(const TcCoefficientSet& set, double x) {
  const int first = set.s == 0 ? 1 : 0;
  double q = 1.0;  // x^(s + k - 1)
  for (int j = 1; j < set.s + first; ++j) q *= x;
  double sum = 0.0;
  for (int k = first; k < 10; ++k) {
    sum += set.c[k] * (set.s + k) * q;
    q *= x;
  }
  return sum;
}

// The reference function's EMF (uV) and its slope (uV per deg C) at t, from
// the same piece; false outside the function's range.
bool EmfAndSlope(char letter, TcFunction f, double t, double* microvolts, double* slope) {
  const TcRange* r = Piece(f, t);
  if (r == nullptr) return false;
  double mv = Evaluate(r->set, t);
  double dmv = Slope(r->set, t);
  if (letter == 'K' && t >= 0.0) {
    const double d = t - K_A2;
    const double term = K_A0 * std::exp(K_A1 * d * d);
    mv += term;
    dmv += term * 2.0 * K_A1 * d;
  }
  *microvolts = mv * 1000.0;
  *slope = dmv * 1000.0;
  return true;
}

// The status word and the value of channel n (1-based) of another module's
// values block; false when the module, the channel or the block's size does
// not allow the read. Read without the module's lock, each word in one load.
bool ReadModuleChannel(const char code[2], uint16_t n, uint32_t* status, float* value) {
  const char name[3] = {code[0], code[1], 0};
  SharedBlock* block = Db_GetDataBlock(name);
  if (block == nullptr) return false;
  const auto* base = reinterpret_cast<const uint8_t*>(block);
  const size_t mapped = Shm_MappedLength(block);
  if (mapped < MODULE_STATUS_OFFSET) return false;
  uint16_t channels;
  std::memcpy(&channels, base + MODULE_HEADER_OFFSET + offsetof(ModuleHeader, channelCount), sizeof channels);
  if (n > channels) return false;
  // Status words and values must both lie inside the mapping.
  if (MODULE_STATUS_OFFSET + size_t{8} * channels > mapped) return false;
  const auto* words = reinterpret_cast<const uint32_t*>(base + MODULE_STATUS_OFFSET);
  *status = __atomic_load_n(words + (n - 1), __ATOMIC_RELAXED);
  const uint32_t bits = __atomic_load_n(words + channels + (n - 1), __ATOMIC_RELAXED);
  std::memcpy(value, &bits, sizeof *value);
  return true;
}

// A cold junction below 0 deg C, down to this, takes type B's lowest piece
// for its EMF: the EMF there is a few microvolts, and a reference junction
// that freezes must not make a type B channel bad.
constexpr double REF_B_COLD_LO = -50.0;

// EMF (uV) of the reference junction at t: the reference function, with type
// B's lowest piece carried on below 0 deg C to REF_B_COLD_LO. Only the
// reference takes this extension; the inverse keeps its own range.
int ReferenceEmf(char letter, double t, double* microvolts, int* startPower) {
  const TcRange& lowest = REF_B[0];
  if (letter == 'B' && t >= REF_B_COLD_LO && t < lowest.lo) {
    *microvolts = Evaluate(lowest.set, t) * 1000.0;
    *startPower = lowest.set.s;
    return 1;
  }
  return Tc_TempToEmf(letter, t, microvolts, startPower);
}

// ReferenceEmf of the last few reference temperatures: the thermocouples
// that share a reference channel take its EMF from here, so it is computed
// once per reference reading. The function is pure, so an entry stays right
// for as long as it is kept.
int CachedReferenceEmf(char letter, float t, double* microvolts, int* startPower) {
  struct Entry {
    uint32_t bits;
    char letter;  // 0: empty
    int ok;
    double emf;
    int power;
  };
  thread_local Entry cache[8] = {};
  thread_local unsigned next = 0;
  uint32_t bits;
  std::memcpy(&bits, &t, sizeof bits);
  for (const Entry& e : cache) {
    if (e.letter == letter && e.bits == bits) {
      *microvolts = e.emf;
      *startPower = e.power;
      return e.ok;
    }
  }
  Entry& e = cache[next++ % 8];
  e = Entry{bits, letter, 0, 0.0, 0};
  e.ok = ReferenceEmf(letter, t, &e.emf, &e.power);
  *microvolts = e.emf;
  *startPower = e.power;
  return e.ok;
}

// ASCII upper case: module codes are letters and digits, whatever the locale.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameCode(const char* a, const char* b) { return Upper(a[0]) == Upper(b[0]) && Upper(a[1]) == Upper(b[1]); }

}  // namespace

char Tc_Letter(unsigned func) {
  switch (func) {
    case FUNC_TC_B: return 'B';
    case FUNC_TC_K: return 'K';
    case FUNC_TC_N: return 'N';
    case FUNC_TC_R: return 'R';
    case FUNC_TC_S: return 'S';
    default: return 'U';
  }
}

// Reference function: EMF (uV) at t (deg C).
int Tc_TempToEmf(char letter, double t, double* microvolts, int* startPower) {
  TcFunction f;
  if (!Function(letter, false, &f)) return 0;
  const TcRange* r = Piece(f, t);
  if (r == nullptr) return 0;
  double mv = Evaluate(r->set, t);
  if (letter == 'K' && t >= 0.0) mv += K_A0 * std::exp(K_A1 * (t - K_A2) * (t - K_A2));
  *microvolts = mv * 1000.0;
  if (startPower != nullptr) *startPower = r->set.s;
  return 1;
}

// Inverse function: t (deg C) at e (uV).
int Tc_EmfToTempC(char letter, double microvolts, double* t, int* startPower) {
  TcFunction f;
  if (!Function(letter, true, &f)) return 0;
  const double mv = microvolts / 1000.0;
  const TcRange* r = Piece(f, mv);
  if (r == nullptr) return 0;
  double x = Evaluate(r->set, mv);
  // The inverse polynomial approximates the reference function to a few
  // hundredths of a degree; up to two Newton steps on the reference function make
  // the two agree (a K junction at 25 deg C with 0 V reads 25.00, not 24.99).
  TcFunction ref{};
  if (!Function(letter, false, &ref)) return 0;
  const double lo = ref.ranges[0].lo, hi = ref.ranges[ref.count - 1].hi;
  for (int step = 0; step < 2; ++step) {
    x = std::clamp(x, lo, hi);
    double e0, slope;  // uV, uV per deg C
    if (!EmfAndSlope(letter, ref, x, &e0, &slope)) break;
    if (!(slope > 0.0)) break;
    const double dx = (microvolts - e0) / slope;
    if (!(std::fabs(dx) < 1.0)) break;  // never move beyond the polynomial's own error
    x += dx;
    // Newton converges quadratically: after a first step of less than a
    // tenth of a degree the remaining error is below 1e-4 deg C.
    if (std::fabs(dx) < 0.1) break;
  }
  *t = x;
  if (startPower != nullptr) *startPower = r->set.s;
  return 1;
}

// Total EMF in volts to degrees; bad outside the inverse function's range.
int Tc_EmfToTemp(double volts, char letter, uint32_t* status, float* value) {
  double t;
  int s;
  if (!Tc_EmfToTempC(letter, volts * 1000000.0, &t, &s)) {
    *status |= STATUS_BAD;
    return 0;
  }
  Debug_Print("Term Type is %c, Start power is %d, E is %f\r\n", letter, s, t);
  *value = static_cast<float>(t);
  return 1;
}

// Compensates channel i: reference temperature, its EMF, then the inverse.
int Tc_ColdJunctionComp(const ScanReadInfo& info, uint16_t count, uint16_t i, const ChannelRecord* records,
                        uint32_t status[], float values[]) {
  const ChanDevSpecific dev = ChanDev_Get(&records[i]);
  const uint16_t n = dev.RjtChannel();
  const char* code = dev.RjtModule();
  float t;
  if (n == 0) {
    status[i] |= STATUS_BAD;
    return -1;
  }
  if (SameCode(code, info.aiModule)) {
    // A channel of this scan: this reply's value when it came earlier, else the previous scan's.
    if (n > count || Status_IsBad(status[n - 1])) {
      status[i] |= STATUS_BAD;
      return -1;
    }
    t = values[n - 1];
  } else {
    uint32_t refStatus;
    if (!ReadModuleChannel(code, n, &refStatus, &t) || Status_IsBad(refStatus)) {
      status[i] |= STATUS_BAD;
      return -1;
    }
  }
  Debug_Print("RTDValue is %f\r\n", static_cast<double>(t));

  const char letter = Tc_Letter(dev.FUNC());
  double eref;
  int s;
  if (!CachedReferenceEmf(letter, t, &eref, &s)) {
    // No EMF for this reference temperature: the channel cannot be compensated.
    status[i] |= STATUS_BAD;
    return -1;
  }
  Debug_Print("Term Type is %c, Start power is %d, Utc is %f Ref is %f\r\n", letter, s, static_cast<double>(t),
              eref);
  Tc_EmfToTemp(eref / 1000000.0 + values[i], letter, &status[i], &values[i]);
  return 0;
}
