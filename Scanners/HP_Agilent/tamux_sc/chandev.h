// Channel measurement settings of this device family.
//
// Every analog-input channel carries its instrument settings in the 16-byte
// hardware area of its ChannelRecord (offset 188). This header is the one
// place where that area, its packed bit fields and the code tables of those
// fields are defined; the scanner (SCPI set-up, scan read, thermocouple
// compensation) and the configuration library (channel dialog, text export
// and import) both use it.
//
// Each value of a coded field has three texts: the one sent in SCPI commands,
// the one written in the channel-settings text line, and the dialog label.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/chanrec.h"

// The packed fields of the settings word, in bit order.
enum ChanDevField : uint8_t {
  CDF_FUNC,
  CDF_RANGE,
  CDF_RES,
  CDF_DCI_REST,
  CDF_NPLC,
  CDF_DEL_AUTO,
  CDF_FRQ_LIM,
  CDF_OFFSET_COMP,
  CDF_TH_UNIT,
  CDF_RJT_TYPE,
  CDF_TH_CHECK,
  CDF_RTD_TYPE,
  CDF_EDGE_CNTT,
  CDF_COUNT
};

// Position of one packed field: bit 0 is the least significant bit of the word.
struct ChanDevBits {
  const char* name;  // the field's name, also its column in the text line
  uint8_t shift;
  uint8_t width;
};

inline constexpr ChanDevBits CHANDEV_BITS[CDF_COUNT] = {
    {"FUNC", 0, 5},      {"RANGE", 5, 3},       {"RES", 8, 2},          {"DCI_REST", 10, 1},
    {"NPLC", 11, 4},     {"DEL_AUTO", 15, 1},   {"FRQ_LIM", 16, 2},     {"OFFSET_COMP", 18, 1},
    {"TH_UNIT", 19, 2},  {"RJT_TYPE", 21, 2},   {"TH_CHECK", 23, 1},    {"RTD_TYPE", 24, 2},
    {"EDGE_CNTT", 26, 1},
};

// The fields follow each other without gaps from bit 0 to bit 26; bits 27-31 are reserved.
constexpr bool ChanDev_BitsContiguous() {
  unsigned next = 0;
  for (const ChanDevBits& b : CHANDEV_BITS) {
    if (b.shift != next || b.width == 0) return false;
    next = b.shift + b.width;
  }
  return next == 27;
}
static_assert(ChanDev_BitsContiguous());
inline constexpr uint32_t CHANDEV_RESERVED_BITS = 0xF8000000u;

// Measurement functions (FUNC). Codes 24-31 have no function.
enum ChanDevFunc : uint8_t {
  FUNC_VOLT_DC = 0,
  FUNC_VOLT_AC = 1,
  FUNC_RES = 2,
  FUNC_FRES = 3,
  FUNC_FREQ = 4,
  FUNC_PER = 5,
  FUNC_TC_B = 6,
  FUNC_TC_E = 7,
  FUNC_TC_J = 8,
  FUNC_TC_K = 9,
  FUNC_TC_N = 10,
  FUNC_TC_R = 11,
  FUNC_TC_S = 12,
  FUNC_TC_T = 13,
  FUNC_THER_2252 = 14,
  FUNC_THER_5000 = 15,
  FUNC_THER_10000 = 16,
  FUNC_RTD = 17,
  FUNC_FRTD = 18,
  FUNC_CURR_DC = 19,
  FUNC_CURR_AC = 20,
  FUNC_DIG_BYTE = 21,
  FUNC_TOT_READ = 22,
  FUNC_TOT_RRES = 23,
  FUNC_COUNT = 24
};

// Reference-junction kinds of a thermocouple (RJT_TYPE).
enum ChanDevRjt : uint8_t {
  RJT_INTERNAL = 0,
  RJT_FIXED = 1,
  RJT_EXTERNAL_CARD = 2,  // external reference on the card ("EXT (low)")
  RJT_EXTERNAL_SOFT = 3,  // external channel, compensated in software (types B, K, N, R, S)
};

// Which RANGE list applies to a function.
enum ChanDevRangeKind : uint8_t { RANGE_KIND_NONE, RANGE_KIND_VOLTS, RANGE_KIND_OHMS, RANGE_KIND_CURRENT };

// One measurement function. `command` and `text` of the RTD functions are
// formats taking the RTD_TYPE text; the totalizers carry their READ/RRES
// parameter in `param` (sent as the second parameter and written as the
// RANGE column of the text line).
struct ChanDevFuncInfo {
  const char* dialog;   // entry of the dialog's function list
  const char* command;  // function as sent in the CONF command
  const char* text;     // FUNC column of the text line
  ChanDevRangeKind rangeKind;
  const char* param;    // totalizer parameter, else nullptr
};

inline constexpr ChanDevFuncInfo CHANDEV_FUNCS[FUNC_COUNT] = {
    {"DC Volts", "VOLT:DC", "VOLT:DC", RANGE_KIND_VOLTS, nullptr},
    {"AC Volts", "VOLT:AC", "VOLT:AC", RANGE_KIND_VOLTS, nullptr},
    {"2w ohms", "RES", "RES", RANGE_KIND_OHMS, nullptr},
    {"4w ohms", "FRES", "FRES", RANGE_KIND_OHMS, nullptr},
    {"Frequency", "FREQ", "FREQ", RANGE_KIND_VOLTS, nullptr},
    {"Period", "PER", "PER", RANGE_KIND_VOLTS, nullptr},
    {"Temp (type B)", "TEMP TC,B", "TEMP TC B", RANGE_KIND_NONE, nullptr},
    {"Temp (type E)", "TEMP TC,E", "TEMP TC E", RANGE_KIND_NONE, nullptr},
    {"Temp (type J)", "TEMP TC,J", "TEMP TC J", RANGE_KIND_NONE, nullptr},
    {"Temp (type K)", "TEMP TC,K", "TEMP TC K", RANGE_KIND_NONE, nullptr},
    {"Temp (type N)", "TEMP TC,N", "TEMP TC N", RANGE_KIND_NONE, nullptr},
    {"Temp (type R)", "TEMP TC,R", "TEMP TC R", RANGE_KIND_NONE, nullptr},
    {"Temp (type S)", "TEMP TC,S", "TEMP TC S", RANGE_KIND_NONE, nullptr},
    {"Temp (type T)", "TEMP TC,T", "TEMP TC T", RANGE_KIND_NONE, nullptr},
    {"Temp 2.2K Therm", "TEMP THER,2252", "TEMP THERM 2252", RANGE_KIND_NONE, nullptr},
    {"Temp 5K Therm", "TEMP THER,5000", "TEMP THERM 5000", RANGE_KIND_NONE, nullptr},
    {"Temp 10K Therm", "TEMP THER,10000", "TEMP THERM 10000", RANGE_KIND_NONE, nullptr},
    {"Temp 2w RTD", "TEMP RTD,%s", "TEMP RTD %s", RANGE_KIND_NONE, nullptr},
    {"Temp 4w RTD", "TEMP FRTD,%s", "TEMP FRTD %s", RANGE_KIND_NONE, nullptr},
    {"DC current", "CURR:DC", "CURR:DC", RANGE_KIND_CURRENT, nullptr},
    {"AC Current", "CURR:AC", "CURR:AC", RANGE_KIND_CURRENT, nullptr},
    {"Digitial Read 8 bit", "DIG:BYTE", "DIG:BYTE", RANGE_KIND_NONE, nullptr},
    {"Totalize", "TOT", "TOT", RANGE_KIND_NONE, "READ"},
    {"Totalize (RESET)", "TOT", "TOT", RANGE_KIND_NONE, "RRES"},
};

// One value of a coded field: command text, text-line text, dialog label.
struct ChanDevValue {
  const char* command;
  const char* text;
  const char* dialog;
};

// A list of values indexed by the field's stored code.
struct ChanDevValueList {
  const ChanDevValue* values;
  uint8_t count;
  const ChanDevValue& operator[](unsigned i) const { return values[i]; }
  bool Has(unsigned i) const { return i < count; }
};

inline constexpr ChanDevValue CHANDEV_VOLTS_RANGES[] = {
    {"AUTO", "AUTO", "AUTO"}, {".1", ".1", "100mV"},   {"1", "1", "1V"},
    {"10", "10", "10V"},      {"100", "100", "100V"}, {"300", "300", "300V"},
};
inline constexpr ChanDevValue CHANDEV_OHMS_RANGES[] = {
    {"AUTO", "AUTO", "AUTO"},       {"100", "100", "100"},          {"1000", "1000", "1K"},
    {"10000", "10000", "10K"},      {"100000", "100000", "100K"},   {"1E+006", "1E+006", "1M"},
    {"1E+007", "1E+007", "10M"},    {"1E+008", "1E+008", "100M"},
};
inline constexpr ChanDevValue CHANDEV_CURRENT_RANGES[] = {
    {"AUTO", "AUTO", "AUTO"}, {"0.01", "0.01", "10mA"}, {"0.1", "0.1", "100mA"}, {"1", "1", "1A"},
};
inline constexpr ChanDevValue CHANDEV_RES[] = {
    {"0.01", "0.01", "6.5 digits"}, {"0.1", "0.1", "5.5 digits"}, {"1", "1", "4.5 digits"},
};
inline constexpr ChanDevValue CHANDEV_DCI_REST[] = {{"OFF", "OFF", "10M"}, {"ON", "ON", "High"}};
inline constexpr ChanDevValue CHANDEV_NPLC[] = {
    {"0.02", "0.02", "0.02"}, {"0.2", "0.2", "0.2"}, {"1", "1", "1"},       {"2", "2", "2"},
    {"10", "10", "10"},       {"20", "20", "20"},    {"100", "100", "100"},
};
// Stored 0 is the automatic delay; the command parameter and the text carry the opposite sense.
inline constexpr ChanDevValue CHANDEV_DEL_AUTO[] = {{"1", "1", "AUTO"}, {"0", "0", "TIME"}};
inline constexpr ChanDevValue CHANDEV_FRQ_LIM[] = {
    {"3", "3", "3 HZ (Slow)"}, {"20", "20", "20 HZ (Med)"}, {"200", "200", "200 HZ (Fast)"},
};
inline constexpr ChanDevValue CHANDEV_ON_OFF[] = {{"OFF", "OFF", "Off"}, {"ON", "ON", "On"}};
inline constexpr ChanDevValue CHANDEV_TH_UNIT[] = {{"C", "C", "C"}, {"F", "F", "F"}, {"K", "K", "K"}};
// Code 3 sends no reference command for types B, K, N, R, S (software
// compensation) and "INT" for the other thermocouple types.
inline constexpr ChanDevValue CHANDEV_RJT_TYPE[] = {
    {"INT", "INT", "Internal"},
    {"FIX", "FIX", "Fixed"},
    {"EXT", "EXT (low)", "External (low)"},
    {"INT", "EXT", "External"},
};
inline constexpr ChanDevValue CHANDEV_RTD_TYPE[] = {{"85", "85", "0.00385 (DIN)"}, {"91", "91", "0.00391"}};
inline constexpr ChanDevValue CHANDEV_EDGE_CNTT[] = {{"POS", "POS", "Rise"}, {"NEG", "NEG", "Fall"}};

// The 16-byte hardware area of an analog ChannelRecord for this family.
// Little-endian; at byte 188 of the record.
struct ChanDevSpecific {
  uint16_t ID;         // 0: slot * 100 + channel on the card; 0 = not configured
  uint16_t reserved;   // 2
  uint16_t DEL_MS;     // 4: fixed channel delay in ms (DEL_AUTO 1)
  uint16_t RTD_VALUE;  // 6: RTD R0 in ohms; 0 means 100
  uint32_t settings;   // 8: packed fields, see CHANDEV_BITS
  uint8_t RJT_VALUE[4];  // 12: f32 fixed temperature, or module code[2] + u16 channel

  uint32_t Get(ChanDevField f) const {
    const ChanDevBits& b = CHANDEV_BITS[f];
    return (settings >> b.shift) & ((1u << b.width) - 1u);
  }
  // Stores the low bits of v that fit the field; every other bit is kept.
  void Set(ChanDevField f, uint32_t v) {
    const ChanDevBits& b = CHANDEV_BITS[f];
    const uint32_t mask = ((1u << b.width) - 1u) << b.shift;
    settings = (settings & ~mask) | ((v << b.shift) & mask);
  }

  uint32_t FUNC() const { return Get(CDF_FUNC); }
  uint32_t RANGE() const { return Get(CDF_RANGE); }
  uint32_t RES() const { return Get(CDF_RES); }
  uint32_t DCI_REST() const { return Get(CDF_DCI_REST); }
  uint32_t NPLC() const { return Get(CDF_NPLC); }
  uint32_t DEL_AUTO() const { return Get(CDF_DEL_AUTO); }
  uint32_t FRQ_LIM() const { return Get(CDF_FRQ_LIM); }
  uint32_t OFFSET_COMP() const { return Get(CDF_OFFSET_COMP); }
  uint32_t TH_UNIT() const { return Get(CDF_TH_UNIT); }
  uint32_t RJT_TYPE() const { return Get(CDF_RJT_TYPE); }
  uint32_t TH_CHECK() const { return Get(CDF_TH_CHECK); }
  uint32_t RTD_TYPE() const { return Get(CDF_RTD_TYPE); }
  uint32_t EDGE_CNTT() const { return Get(CDF_EDGE_CNTT); }

  // RJT_VALUE with RJT_TYPE 1: the fixed reference-junction temperature.
  float RjtFixed() const {
    float t;
    std::memcpy(&t, RJT_VALUE, sizeof t);
    return t;
  }
  void SetRjtFixed(float t) { std::memcpy(RJT_VALUE, &t, sizeof t); }
  // RJT_VALUE with RJT_TYPE 3: module code (2 characters, not NUL-ended) and 1-based channel.
  const char* RjtModule() const { return reinterpret_cast<const char*>(RJT_VALUE); }
  uint16_t RjtChannel() const {
    uint16_t n;
    std::memcpy(&n, RJT_VALUE + 2, sizeof n);
    return n;
  }
  void SetRjtReference(const char code[2], uint16_t channel) {
    std::memcpy(RJT_VALUE, code, 2);
    std::memcpy(RJT_VALUE + 2, &channel, sizeof channel);
  }
};
static_assert(sizeof(ChanDevSpecific) == 16);
static_assert(offsetof(ChanDevSpecific, ID) == 0);
static_assert(offsetof(ChanDevSpecific, DEL_MS) == 4);
static_assert(offsetof(ChanDevSpecific, RTD_VALUE) == 6);
static_assert(offsetof(ChanDevSpecific, settings) == 8);
static_assert(offsetof(ChanDevSpecific, RJT_VALUE) == 12);
static_assert(sizeof(AnalogChannel::Analogue) == sizeof(ChanDevSpecific));
inline constexpr size_t CHANDEV_RECORD_OFFSET = 188;  // offset of the area in a ChannelRecord
static_assert(offsetof(ChannelRecord, analog) + offsetof(AnalogChannel, Analogue) == CHANDEV_RECORD_OFFSET);

// Copy of the hardware area of an analog record.
inline ChanDevSpecific ChanDev_Get(const ChannelRecord* rec) {
  ChanDevSpecific d;
  std::memcpy(&d, rec->analog.Analogue, sizeof d);
  return d;
}
// Stores the area into an analog record.
inline void ChanDev_Put(ChannelRecord* rec, const ChanDevSpecific& d) {
  std::memcpy(rec->analog.Analogue, &d, sizeof d);
}

// The value list of a coded field. For RANGE the list of the function's range
// kind (an empty list for a function without range); for FUNC an empty list
// (use CHANDEV_FUNCS).
ChanDevValueList ChanDev_Values(ChanDevField field, unsigned func);

// The range kind of a function; RANGE_KIND_NONE for codes without a function.
ChanDevRangeKind ChanDev_RangeKind(unsigned func);

// True when the field is shown by the dialog and exported for the function
// (RES: shown for the ranged functions; ChanDev_SendsRes tells when it is sent).
// CDF_FUNC always applies. RJT_TYPE 3 is a separate question: ChanDev_IsSoftwareTc.
bool ChanDev_Applies(ChanDevField field, unsigned func);
// True for frequency and period, the functions whose aperture is sent.
bool ChanDev_SendsRes(unsigned func);
// True for the thermocouple functions (types B to T).
bool ChanDev_IsThermocouple(unsigned func);
// True for types B, K, N, R and S, which may be compensated in software.
bool ChanDev_CanSoftwareComp(unsigned func);
// True when the channel is measured as DC volts and compensated in software
// (types B, K, N, R, S with RJT_TYPE 3).
bool ChanDev_IsSoftwareTc(const ChanDevSpecific& d);
// RTD_VALUE as used: 0 stands for 100 ohms.
unsigned ChanDev_RtdOhms(const ChanDevSpecific& d);

// Text form of a software-compensation reference: "%1.2s%d" of module code
// and channel (for example AI12). Writes at most size bytes, NUL included;
// returns the length it would have written.
int ChanDev_FormatReference(const ChanDevSpecific& d, char* out, size_t size);
