// Channel-settings dialog: values, visibility rules, range lists, OK.
#include "Scanners/HP_Agilent/tamux_cf/cf_chandev_dialog.h"

#include <cstring>
#include <strings.h>

#include "Scanners/HP_Agilent/tamux_cf/cf_app.h"
#include "Scanners/HP_Agilent/tamux_cf/cf_limits.h"
#include "Scanners/HP_Agilent/tamux_cf/cf_text.h"

namespace cfdlg {

namespace {

// Parent id of the groups nested in the advanced frame. Rows that name it count their row and
// column from 0 again, inside that frame.
constexpr int A = IDC_ADVANCED;

// The last two values of a radio row are the first id of its group and the code it stands for. The
// codes do not follow the ids: in the frequency group IDC_FRQ_SLOW (1035) is 0 and IDC_FRQ_MED
// (1034) is 1. These codes are what the record stores, so they must not be renumbered.
const std::vector<ControlSpec> kControls = {
    {IDC_ID_LABEL, Kind::Label, "Id (slot + channel number)", 0, 0, 0, 1},
    {IDC_ID, Kind::Edit, "", 0, 0, 1, 1},
    {IDC_FUNC_LABEL, Kind::Label, "&Function:", 0, 1, 0, 1},
    {IDC_FUNC, Kind::Combo, "", 0, 1, 1, 3},
    {IDC_RANGE_LABEL, Kind::Label, "&Range:", 0, 2, 0, 1},
    {IDC_RANGE, Kind::Combo, "", 0, 2, 1, 1},
    {IDC_RES_LABEL, Kind::Label, "R&esolution:", 0, 2, 2, 1},
    {IDC_RES, Kind::Combo, "", 0, 2, 3, 1},
    {IDC_ADVANCED, Kind::Group, "Advanced Settings ", 0, 3, 0, 4},
    {IDC_OCOMP_GROUP, Kind::Group, "Offset Compensation", A, 0, 0, 1},
    {IDC_OCOMP_OFF, Kind::Radio, "Off", IDC_OCOMP_GROUP, 0, 0, 1, IDC_OCOMP_OFF, 0},
    {IDC_OCOMP_ON, Kind::Radio, "On", IDC_OCOMP_GROUP, 0, 1, 1, IDC_OCOMP_OFF, 1},
    {IDC_DCI_GROUP, Kind::Group, "DC Input Resistance", A, 0, 1, 1},
    {IDC_DCI_10M, Kind::Radio, "10M", IDC_DCI_GROUP, 0, 0, 1, IDC_DCI_10M, 0},
    {IDC_DCI_HIGH, Kind::Radio, "High", IDC_DCI_GROUP, 0, 1, 1, IDC_DCI_10M, 1},
    {IDC_DELAY_GROUP, Kind::Group, "Channel Delay (milliseconds)", A, 1, 0, 1},
    {IDC_DELAY, Kind::Combo, "", IDC_DELAY_GROUP, 0, 0, 1},
    {IDC_DELAY_MS, Kind::Edit, "", IDC_DELAY_GROUP, 0, 1, 1},
    {IDC_FRQ_GROUP, Kind::Group, "Lower Frequency Limit", A, 1, 1, 1},
    {IDC_FRQ_SLOW, Kind::Radio, "3 HZ (Slow)", IDC_FRQ_GROUP, 0, 0, 1, IDC_FRQ_SLOW, 0},
    {IDC_FRQ_MED, Kind::Radio, "20 HZ (Med)", IDC_FRQ_GROUP, 1, 0, 1, IDC_FRQ_SLOW, 1},
    {IDC_FRQ_FAST, Kind::Radio, "200 HZ (Fast)", IDC_FRQ_GROUP, 2, 0, 1, IDC_FRQ_SLOW, 2},
    {IDC_NPLC_GROUP, Kind::Group, "Power Line Cycles - NPLC", A, 2, 0, 1},
    {IDC_NPLC, Kind::Combo, "", IDC_NPLC_GROUP, 0, 0, 1},
    {IDC_UNIT_GROUP, Kind::Group, "Units", A, 2, 1, 1},
    {IDC_UNIT_C, Kind::Radio, "C", IDC_UNIT_GROUP, 0, 0, 1, IDC_UNIT_C, 0},
    {IDC_UNIT_F, Kind::Radio, "F", IDC_UNIT_GROUP, 0, 1, 1, IDC_UNIT_C, 1},
    {IDC_UNIT_K, Kind::Radio, "K", IDC_UNIT_GROUP, 0, 2, 1, IDC_UNIT_C, 2},
    {IDC_TCCHECK_GROUP, Kind::Group, "Thermocouple Check", A, 3, 0, 1},
    {IDC_TCCHECK, Kind::Check, "Auto-Check", IDC_TCCHECK_GROUP, 0, 0, 1},
    {IDC_RJT_GROUP, Kind::Group, "Reference Junction Temperature", A, 3, 1, 1},
    {IDC_RJT_INTERNAL, Kind::Radio, "Internal", IDC_RJT_GROUP, 0, 0, 1, IDC_RJT_INTERNAL, 0},
    {IDC_RJT_FIXED, Kind::Radio, "Fixed", IDC_RJT_GROUP, 1, 0, 1, IDC_RJT_INTERNAL, 1},
    {IDC_RJT_FIXED_VALUE, Kind::Edit, "", IDC_RJT_GROUP, 1, 1, 1},
    {IDC_RJT_EXT_LOW, Kind::Radio, "External (low)", IDC_RJT_GROUP, 2, 0, 1, IDC_RJT_INTERNAL, 2},
    {IDC_RJT_EXTERNAL, Kind::Radio, "External", IDC_RJT_GROUP, 3, 0, 1, IDC_RJT_INTERNAL, 3},
    {IDC_RJT_REFERENCE, Kind::Edit, "", IDC_RJT_GROUP, 3, 1, 1},
    {IDC_RTD_GROUP, Kind::Group, "RTD Type", A, 4, 0, 1},
    {IDC_RTD_385, Kind::Radio, "0.00385 (DIN)", IDC_RTD_GROUP, 0, 0, 2, IDC_RTD_385, 0},
    {IDC_RTD_391, Kind::Radio, "0.00391", IDC_RTD_GROUP, 1, 0, 2, IDC_RTD_385, 1},
    {IDC_R0_LABEL, Kind::Label, "R0", IDC_RTD_GROUP, 2, 0, 1},
    {IDC_R0, Kind::Edit, "", IDC_RTD_GROUP, 2, 1, 1},
    {IDC_EDGE_GROUP, Kind::Group, "Edge to Count", A, 4, 1, 1},
    {IDC_EDGE_RISE, Kind::Radio, "Rise", IDC_EDGE_GROUP, 0, 0, 1, IDC_EDGE_RISE, 0},
    {IDC_EDGE_FALL, Kind::Radio, "Fall", IDC_EDGE_GROUP, 0, 1, 1, IDC_EDGE_RISE, 1},
    {IDOK, Kind::Button, "&OK", 0, 4, 1, 1},
    {IDCANCEL, Kind::Button, "&Cancel", 0, 4, 2, 1},
    {ID_HELP, Kind::Button, "Help", 0, 4, 3, 1},
};

// A coded field and the control that carries it.
struct Binding {
  // For a radio group this is the id of its first button, since the index of the group is kept
  // there.
  int control;
  ChanDevField field;
};
// Init loads and Ok saves through this one table, so a new coded field needs a row here to be
// shown and stored. The number and text fields (id, delay in milliseconds, R0, reference junction
// value) are handled separately in both methods.
constexpr Binding kCoded[] = {
    {IDC_FUNC, CDF_FUNC},           {IDC_RANGE, CDF_RANGE},        {IDC_RES, CDF_RES},
    {IDC_DCI_10M, CDF_DCI_REST},    {IDC_OCOMP_OFF, CDF_OFFSET_COMP}, {IDC_NPLC, CDF_NPLC},
    {IDC_FRQ_SLOW, CDF_FRQ_LIM},    {IDC_DELAY, CDF_DEL_AUTO},     {IDC_UNIT_C, CDF_TH_UNIT},
    {IDC_TCCHECK, CDF_TH_CHECK},    {IDC_RJT_INTERNAL, CDF_RJT_TYPE}, {IDC_RTD_385, CDF_RTD_TYPE},
    {IDC_EDGE_RISE, CDF_EDGE_CNTT},
};

// Dialog texts of a value list.
std::vector<std::string> Labels(const ChanDevValueList& list) {
  // Entry i of the result is the text of code i. The selected index is stored as the code, so
  // entries must not be sorted or skipped.
  std::vector<std::string> out;
  for (unsigned i = 0; i < list.count; ++i) out.emplace_back(list[i].dialog);
  return out;
}

// Number of entries a coded field's control offers.
unsigned Offered(ChanDevField field, unsigned func) {
  // Init compares a stored code with this count, so the count has to match the list the control
  // shows. The range list therefore goes through RangeItems, which picks it by the function's
  // range kind.
  if (field == CDF_FUNC) return FUNC_COUNT;
  if (field == CDF_RANGE) return static_cast<unsigned>(ChanDevSpecModel::RangeItems(func).size());
  return ChanDev_Values(field, func).count;
}

// Both ends belong to the range: In(f, 9, 12) holds for 9, 10, 11 and 12.
bool In(unsigned f, unsigned lo, unsigned hi) { return f >= lo && f <= hi; }

}  // namespace

// One function stands for each kind: the list of FUNC_RES serves all resistance kinds and that of
// FUNC_CURR_DC all current kinds. Any other kind gets the voltage list, so the result is defined
// for each function code.
std::vector<std::string> ChanDevSpecModel::RangeItems(unsigned func) {
  switch (ChanDev_RangeKind(func)) {
    case RANGE_KIND_OHMS: return Labels(ChanDev_Values(CDF_RANGE, FUNC_RES));
    case RANGE_KIND_CURRENT: return Labels(ChanDev_Values(CDF_RANGE, FUNC_CURR_DC));
    default: return Labels(ChanDev_Values(CDF_RANGE, FUNC_VOLT_DC));
  }
}

// The record is not read here. Init has to run before the model is used, as stored_ is all zero
// until then. The record and *changed are kept as pointers and must outlive the model.
ChanDevSpecModel::ChanDevSpecModel(ChannelRecord* record, int* changed, int a1, int a2, Services services)
    : Model(std::move(services)), record_(record), changed_(changed), a1_(a1), a2_(a2) {
  (void)a1_;
  (void)a2_;
}

const std::vector<ControlSpec>& ChanDevSpecModel::Controls() const { return kControls; }
const char* ChanDevSpecModel::HelpTopic() const { return CF_TOPIC_CHANNEL_SETTINGS; }

// The fallback lets a stored code that no entry offers drive the visibility rules and go back
// unchanged in Ok, instead of turning into -1 or 0.
unsigned ChanDevSpecModel::Value(int id, ChanDevField field) const {
  const int index = Index(id);
  return index >= 0 ? static_cast<unsigned>(index) : stored_.Get(field);
}

unsigned ChanDevSpecModel::Function() const { return Value(IDC_FUNC, CDF_FUNC); }

void ChanDevSpecModel::Init() {
  // This snapshot serves three purposes: it supplies the codes where nothing is selected, it is
  // the starting point of the new record in Ok, and it decides there whether anything changed.
  stored_ = ChanDev_Get(record_);
  const unsigned func = stored_.FUNC();
  std::vector<std::string> funcs;
  for (const ChanDevFuncInfo& f : CHANDEV_FUNCS) funcs.emplace_back(f.dialog);
  Mutable(IDC_FUNC).items = funcs;
  Mutable(IDC_RES).items = Labels(ChanDev_Values(CDF_RES, func));
  Mutable(IDC_NPLC).items = Labels(ChanDev_Values(CDF_NPLC, func));
  Mutable(IDC_DELAY).items = Labels(ChanDev_Values(CDF_DEL_AUTO, func));
  // A stored code that no entry offers shows no selection and stays as it
  // is unless the user picks an entry.
  for (const Binding& b : kCoded) {
    const unsigned code = stored_.Get(b.field);
    Mutable(b.control).index = code < Offered(b.field, func) ? static_cast<int>(code) : -1;
  }
  Mutable(IDC_RANGE).items = RangeItems(func);

  Mutable(IDC_ID).text = std::to_string(stored_.ID);
  Mutable(IDC_DELAY_MS).text = std::to_string(stored_.DEL_MS);
  // The value is read as a fixed temperature only when the stored type says so. In other cases the
  // field starts at "0" rather than empty, because ReadNumbers parses it even while it is hidden.
  Mutable(IDC_RJT_FIXED_VALUE).text = stored_.RJT_TYPE() == RJT_FIXED ? FloatText(stored_.RjtFixed()) : "0";
  std::string reference;
  // Channel 0 means that no reference is set, which is shown as an empty text.
  if (stored_.RJT_TYPE() == RJT_EXTERNAL_SOFT && stored_.RjtChannel() != 0) {
    char buf[16];
    ChanDev_FormatReference(stored_, buf, sizeof buf);
    reference = buf;
  }
  Mutable(IDC_RJT_REFERENCE).text = reference;
  Mutable(IDC_R0).text = std::to_string(ChanDev_RtdOhms(stored_));
  // Ok asks whether the reference text was touched, so the marks are cleared once all values are
  // in place. ApplyVisibility follows because it works from the selections made above.
  ClearTouched();
  ApplyVisibility();
}

// The visibility rules of the function f, the range-list refill and the
// reference-type reset.
void ChanDevSpecModel::ApplyVisibility() {
  const unsigned f = Function();
  // Functions 0 to 5, 19 and 20 have range and resolution lists; for the others both lists and
  // their labels are hidden.
  const bool ranged = f < 6 || f == 19 || f == 20;
  for (int id : {IDC_RANGE_LABEL, IDC_RANGE, IDC_RES_LABEL, IDC_RES}) Show(id, ranged);
  // For function 21 none of the nested groups applies, so the frame around them is hidden as well.
  Show(IDC_ADVANCED, f != 21);
  Show(IDC_DELAY_GROUP, f <= 20);
  Show(IDC_DELAY, f <= 20);
  // The edit for milliseconds appears only while the delay list stands at code 1, which is why
  // OnEvent runs these rules for a change of IDC_DELAY too.
  Show(IDC_DELAY_MS, f <= 20 && Value(IDC_DELAY, CDF_DEL_AUTO) == 1);
  for (int id : {IDC_EDGE_GROUP, IDC_EDGE_RISE, IDC_EDGE_FALL}) Show(id, f == 22 || f == 23);

  const std::vector<std::string> ranges = RangeItems(f);
  ControlState& range = Mutable(IDC_RANGE);
  if (range.items.size() != ranges.size()) {
    // Read before the items are replaced, so the choice carries over where it fits. On a change to
    // a list of 5 entries, index 3 stays 3, while index 6 falls back to 0.
    const unsigned current = Value(IDC_RANGE, CDF_RANGE);
    range.items = ranges;
    range.index = current < ranges.size() ? static_cast<int>(current) : 0;
  }

  // Only functions 6 and 9 to 12 may take their reference from another channel; 7, 8 and 13 share
  // the rest of the reference group but not that choice.
  const bool softOk = f == 6 || In(f, 9, 12);
  // The "External" button is about to be hidden for these functions, so a selection on it moves to
  // "Internal". This has to happen before rjt is read below, or the reference edit would follow
  // the old choice. Going back to another function does not restore it.
  if (Index(IDC_RJT_INTERNAL) == RJT_EXTERNAL_SOFT && (f == 7 || f == 8 || f == 13))
    Mutable(IDC_RJT_INTERNAL).index = RJT_INTERNAL;

  for (int id : {IDC_DCI_GROUP, IDC_DCI_10M, IDC_DCI_HIGH}) Show(id, f == 0);
  for (int id : {IDC_OCOMP_GROUP, IDC_OCOMP_OFF, IDC_OCOMP_ON}) Show(id, f == 2 || f == 3);
  // The NPLC and frequency groups exclude each other: functions 1, 4, 5 and 20 show the frequency
  // limit, the remaining ones below 20 show NPLC, and from 21 on neither appears.
  for (int id : {IDC_NPLC_GROUP, IDC_NPLC}) Show(id, f < 20 && f != 1 && f != 4 && f != 5);
  for (int id : {IDC_FRQ_GROUP, IDC_FRQ_SLOW, IDC_FRQ_MED, IDC_FRQ_FAST}) Show(id, f == 1 || f == 4 || f == 5 || f == 20);
  // The three temperature rules overlap: units cover 6 to 18, the thermocouple and reference
  // groups 6 to 13, and the RTD group only 17 and 18. Function 17 thus shows units and RTD type
  // but no reference junction.
  for (int id : {IDC_UNIT_GROUP, IDC_UNIT_C, IDC_UNIT_F, IDC_UNIT_K}) Show(id, In(f, 6, 18));
  for (int id : {IDC_TCCHECK_GROUP, IDC_TCCHECK, IDC_RJT_GROUP, IDC_RJT_INTERNAL, IDC_RJT_FIXED, IDC_RJT_EXT_LOW})
    Show(id, In(f, 6, 13));
  Show(IDC_RJT_EXTERNAL, softOk);
  const unsigned rjt = Value(IDC_RJT_INTERNAL, CDF_RJT_TYPE);
  Show(IDC_RJT_FIXED_VALUE, In(f, 6, 13) && rjt == RJT_FIXED);
  Show(IDC_RJT_REFERENCE, softOk && rjt == RJT_EXTERNAL_SOFT);
  for (int id : {IDC_RTD_GROUP, IDC_RTD_385, IDC_RTD_391, IDC_R0_LABEL, IDC_R0}) Show(id, f == 17 || f == 18);
}

std::optional<Invalid> ChanDevSpecModel::ReadNumbers(uint32_t* id, uint32_t* delMs, float* fixed,
                                                     uint32_t* r0) const {
  // The checks run in this order and stop at the first bad value, so one problem is reported at a
  // time. The outputs are complete only when the result is empty.
  if (auto bad = ReadUnsigned(IDC_ID, "Id (slot + channel number)", Text(IDC_ID), CF_ID_MIN, CF_ID_MAX, id))
    return bad;
  if (auto bad = ReadUnsigned(IDC_DELAY_MS, "Channel Delay (milliseconds)", Text(IDC_DELAY_MS), CF_DEL_MS_MIN,
                              CF_DEL_MS_MAX, delMs))
    return bad;
  if (auto bad = ReadFloat(IDC_RJT_FIXED_VALUE, "Reference Junction Temperature", Text(IDC_RJT_FIXED_VALUE),
                           CF_RJT_FIXED_MIN, CF_RJT_FIXED_MAX, services_.decimalSeparators, fixed))
    return bad;
  if (auto bad = ReadUnsigned(IDC_R0, "R0", Text(IDC_R0), CF_R0_MIN, CF_R0_MAX, r0)) return bad;
  // The reference text counts only while "External" is chosen.
  if (Value(IDC_RJT_INTERNAL, CDF_RJT_TYPE) == RJT_EXTERNAL_SOFT)
    return ReadText(IDC_RJT_REFERENCE, "External reference", Text(IDC_RJT_REFERENCE), CF_REFERENCE_CHARS);
  return std::nullopt;
}

std::optional<Invalid> ChanDevSpecModel::OnEvent(int id, Event event) {
  // Only these controls affect what is visible. The other radio buttons, such as units or edge,
  // need no new pass over the rules.
  const bool rules = (event == Event::SelectionChanged && (id == IDC_FUNC || id == IDC_DELAY)) ||
                     (event == Event::Clicked && (id == IDC_RJT_INTERNAL || id == IDC_RJT_FIXED ||
                                                  id == IDC_RJT_EXT_LOW || id == IDC_RJT_EXTERNAL));
  if (event == Event::Clicked && id == ID_HELP) Help();
  if (!rules) return std::nullopt;
  // The numbers read here are thrown away; the call serves only to report an invalid entry at
  // once.
  uint32_t n = 0, d = 0, r0 = 0;
  float t = 0;
  // The check comes before the rules, since they may move the reference type away from "External"
  // and the reference text would then go unchecked. The rules run even when a number is refused,
  // so the visible controls always match the selection.
  auto bad = ReadNumbers(&n, &d, &t, &r0);
  ApplyVisibility();
  return bad;
}

std::optional<Invalid> ChanDevSpecModel::Ok() {
  uint32_t id = 0, delMs = 0, r0 = 0;
  float fixed = 0;
  if (auto bad = ReadNumbers(&id, &delMs, &fixed, &r0)) return bad;

  // Starting from the stored copy keeps whatever the dialog does not show.
  ChanDevSpecific next = stored_;
  next.ID = static_cast<uint16_t>(id);
  // With nothing selected, Value returns the stored code, so this writes back the same code.
  for (const Binding& b : kCoded) next.Set(b.field, Value(b.control, b.field));
  next.DEL_MS = static_cast<uint16_t>(delMs);
  next.RTD_VALUE = static_cast<uint16_t>(r0);

  // An untouched reference text is the stored reference: it is neither
  // compared nor rewritten, so a reference the text cannot show survives.
  const unsigned rjt = next.RJT_TYPE();
  // The type is taken from next, after the loop above has set it, so the value stored with it
  // belongs to the new type and not the old one.
  if (rjt == RJT_FIXED) {
    next.SetRjtFixed(fixed);
  } else if (rjt == RJT_EXTERNAL_SOFT && (Touched(IDC_RJT_REFERENCE) || stored_.RJT_TYPE() != RJT_EXTERNAL_SOFT)) {
    char code[2] = {0, 0};
    int channel = 0;
    if (ParseChannelReference(Text(IDC_RJT_REFERENCE).c_str(), code, &channel) != 0) {
      // A text that does not parse is stored as no reference, with an empty code and channel 0,
      // and is not reported as invalid. Both are set again so that nothing from the failed parse
      // remains.
      code[0] = code[1] = '\0';
      channel = 0;
    }
    // The module code is compared without regard to case, so retyping the same reference in other
    // letters keeps the stored bytes and does not by itself mark the record as changed. If the
    // stored type was not external, the reference is always written.
    const bool same = stored_.RJT_TYPE() == RJT_EXTERNAL_SOFT && strncasecmp(code, stored_.RjtModule(), 2) == 0 &&
                      static_cast<uint16_t>(channel) == stored_.RjtChannel();
    if (!same) next.SetRjtReference(code, static_cast<uint16_t>(channel));
  }
  // The record is written and *changed set only on a real difference. The flag is never cleared
  // here, so a change noted earlier by the caller is kept.
  if (std::memcmp(&next, &stored_, sizeof next) != 0) {
    ChanDev_Put(record_, next);
    *changed_ = 1;
  }
  return std::nullopt;
}

}  // namespace cfdlg
