// Channel-settings dialog (dialog 132) on the ChanDevSpecific area of one
// analog ChannelRecord, as a toolkit-neutral model.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "Scanners/HP_Agilent/tamux_cf/cf_dialog.h"
#include "chandev.h"

namespace cfdlg {

// Control ids of dialog 132.
enum : int {
  IDC_ID = 1033,
  IDC_ID_LABEL = 1046,
  IDC_FUNC = 1025,
  IDC_FUNC_LABEL = 1048,
  IDC_RANGE = 1026,
  IDC_RANGE_LABEL = 1049,
  IDC_RES = 1027,
  IDC_RES_LABEL = 1050,
  IDC_ADVANCED = 1051,
  IDC_OCOMP_GROUP = 1053,
  IDC_OCOMP_OFF = 1030,
  IDC_OCOMP_ON = 1031,
  IDC_DCI_GROUP = 1052,
  IDC_DCI_10M = 1028,
  IDC_DCI_HIGH = 1029,
  IDC_DELAY_GROUP = 1055,
  IDC_DELAY = 1032,
  IDC_DELAY_MS = 1023,
  IDC_FRQ_GROUP = 1056,
  IDC_FRQ_SLOW = 1035,
  IDC_FRQ_MED = 1034,
  IDC_FRQ_FAST = 1036,
  IDC_NPLC_GROUP = 1054,
  IDC_NPLC = 1024,
  IDC_UNIT_GROUP = 1057,
  IDC_UNIT_C = 1037,
  IDC_UNIT_F = 1038,
  IDC_UNIT_K = 1039,
  IDC_TCCHECK_GROUP = 1058,
  IDC_TCCHECK = 1040,
  IDC_RJT_GROUP = 1059,
  IDC_RJT_INTERNAL = 1041,
  IDC_RJT_FIXED = 1042,
  IDC_RJT_EXT_LOW = 1043,
  IDC_RJT_EXTERNAL = 1044,
  IDC_RJT_FIXED_VALUE = 1045,
  IDC_RJT_REFERENCE = 1047,
  IDC_RTD_GROUP = 1060,
  IDC_RTD_385 = 1061,
  IDC_RTD_391 = 1062,
  IDC_R0_LABEL = 1064,
  IDC_R0 = 1063,
  IDC_EDGE_GROUP = 1065,
  IDC_EDGE_RISE = 1066,
  IDC_EDGE_FALL = 1067,
};

class ChanDevSpecModel : public Model {
 public:
  // a1 and a2 are the export's arguments, kept and not used.
  ChanDevSpecModel(ChannelRecord* record, int* changed, int a1, int a2, Services services);

  const char* Caption() const override { return "Channel Device  Specific Configuration"; }
  const std::vector<ControlSpec>& Controls() const override;
  const char* HelpTopic() const override;
  int InitialFocus() const override { return IDC_ID; }

  // OnInitDialog: the values of the record, then the visibility rules.
  void Init();
  std::optional<Invalid> OnEvent(int id, Event event) override;
  // OK: validates every value (hidden ones too) and writes the record when
  // any differs, keeping the reserved bits and words.
  std::optional<Invalid> Ok() override;

  // The range list of a function's range kind (ohms, current, else volts).
  static std::vector<std::string> RangeItems(unsigned func);

 private:
  // The function whose rules apply: the selection, else the stored code.
  unsigned Function() const;
  // A list or radio value: the selection, else the stored code.
  unsigned Value(int id, ChanDevField field) const;
  void ApplyVisibility();
  std::optional<Invalid> ReadNumbers(uint32_t* id, uint32_t* delMs, float* fixed, uint32_t* r0) const;

  ChannelRecord* record_;
  int* changed_;
  int a1_, a2_;
  ChanDevSpecific stored_{};
};

}  // namespace cfdlg
