// Channel measurement settings: which fields apply to which function, and
// the value lists of the coded fields.
#include "chandev.h"

#include <cstdio>

namespace {

template <size_t N>
constexpr ChanDevValueList List(const ChanDevValue (&values)[N]) {
  return {values, static_cast<uint8_t>(N)};
}

constexpr bool In(unsigned f, unsigned lo, unsigned hi) { return f >= lo && f <= hi; }

}  // namespace

// The range kind of function f.
ChanDevRangeKind ChanDev_RangeKind(unsigned func) {
  return func < FUNC_COUNT ? CHANDEV_FUNCS[func].rangeKind : RANGE_KIND_NONE;
}

// The list of stored codes and texts of a field.
ChanDevValueList ChanDev_Values(ChanDevField field, unsigned func) {
  switch (field) {
    case CDF_RANGE:
      switch (ChanDev_RangeKind(func)) {
        case RANGE_KIND_VOLTS: return List(CHANDEV_VOLTS_RANGES);
        case RANGE_KIND_OHMS: return List(CHANDEV_OHMS_RANGES);
        case RANGE_KIND_CURRENT: return List(CHANDEV_CURRENT_RANGES);
        case RANGE_KIND_NONE: break;
      }
      return {nullptr, 0};
    case CDF_RES: return List(CHANDEV_RES);
    case CDF_DCI_REST: return List(CHANDEV_DCI_REST);
    case CDF_NPLC: return List(CHANDEV_NPLC);
    case CDF_DEL_AUTO: return List(CHANDEV_DEL_AUTO);
    case CDF_FRQ_LIM: return List(CHANDEV_FRQ_LIM);
    case CDF_OFFSET_COMP: return List(CHANDEV_ON_OFF);
    case CDF_TH_UNIT: return List(CHANDEV_TH_UNIT);
    case CDF_RJT_TYPE: return List(CHANDEV_RJT_TYPE);
    case CDF_TH_CHECK: return List(CHANDEV_ON_OFF);
    case CDF_RTD_TYPE: return List(CHANDEV_RTD_TYPE);
    case CDF_EDGE_CNTT: return List(CHANDEV_EDGE_CNTT);
    case CDF_FUNC:
    case CDF_COUNT: break;
  }
  return {nullptr, 0};
}

bool ChanDev_IsThermocouple(unsigned func) { return In(func, FUNC_TC_B, FUNC_TC_T); }

bool ChanDev_CanSoftwareComp(unsigned func) {
  return func == FUNC_TC_B || In(func, FUNC_TC_K, FUNC_TC_S);
}

bool ChanDev_SendsRes(unsigned func) { return func == FUNC_FREQ || func == FUNC_PER; }

// Which fields the dialog shows and the scanner sends for each function.
bool ChanDev_Applies(ChanDevField field, unsigned func) {
  if (func >= FUNC_COUNT) return false;
  switch (field) {
    case CDF_FUNC: return true;
    case CDF_RANGE:
    case CDF_RES: return In(func, FUNC_VOLT_DC, FUNC_PER) || func == FUNC_CURR_DC || func == FUNC_CURR_AC;
    case CDF_DCI_REST: return func == FUNC_VOLT_DC;
    case CDF_OFFSET_COMP: return func == FUNC_RES || func == FUNC_FRES;
    case CDF_EDGE_CNTT: return func == FUNC_TOT_READ || func == FUNC_TOT_RRES;
    case CDF_NPLC:
      return func == FUNC_VOLT_DC || func == FUNC_RES || func == FUNC_FRES || In(func, FUNC_TC_B, FUNC_CURR_DC);
    case CDF_FRQ_LIM: return func == FUNC_VOLT_AC || func == FUNC_FREQ || func == FUNC_PER || func == FUNC_CURR_AC;
    case CDF_TH_UNIT: return In(func, FUNC_TC_B, FUNC_FRTD);
    case CDF_TH_CHECK:
    case CDF_RJT_TYPE: return ChanDev_IsThermocouple(func);
    case CDF_RTD_TYPE: return func == FUNC_RTD || func == FUNC_FRTD;
    case CDF_DEL_AUTO: return func <= FUNC_CURR_AC;
    case CDF_COUNT: break;
  }
  return false;
}

bool ChanDev_IsSoftwareTc(const ChanDevSpecific& d) {
  return ChanDev_CanSoftwareComp(d.FUNC()) && d.RJT_TYPE() == RJT_EXTERNAL_SOFT;
}

unsigned ChanDev_RtdOhms(const ChanDevSpecific& d) { return d.RTD_VALUE == 0 ? 100u : d.RTD_VALUE; }

// "%1.2s%d": the precision keeps the read within the two code bytes, which
// are not NUL-ended when the code fills them.
int ChanDev_FormatReference(const ChanDevSpecific& d, char* out, size_t size) {
  return std::snprintf(out, size, "%1.2s%d", d.RjtModule(), static_cast<int>(d.RjtChannel()));
}
