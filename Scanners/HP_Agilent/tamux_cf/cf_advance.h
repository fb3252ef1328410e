// Communication-settings dialog (dialog 133) and its send-command test
// (dialog 137), as toolkit-neutral models.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Scanners/HP_Agilent/tamux_cf/cf_dialog.h"

namespace cfdlg {

// Control ids of dialog 133.
enum : int {
  IDC_PORT = 601,
  IDC_SPEED = 602,
  IDC_PARITY = 603,
  IDC_FLOW = 604,
  IDC_GPIB = 1017,
  IDC_RS232 = 1018,
  IDC_VISA = 1028,
  IDC_BOARD_LABEL = 1019,
  IDC_ADDRESS_LABEL = 1020,
  IDC_PORT_LABEL = 1021,
  IDC_BOARD = 1022,
  IDC_ADDRESS = 1023,
  IDC_SPEED_LABEL = 1024,
  IDC_PARITY_LABEL = 1025,
  IDC_FLOW_LABEL = 1026,
  IDC_VISA_LABEL = 1029,
  IDC_VISA_ADDRESS = 1030,
  IDC_COMMAND_BUTTON = 3,
  IDC_COMM_GROUP = -1,  // the group box has no id of its own
};

// Control ids of dialog 137.
enum : int {
  IDC_COMMAND = 1071,
  IDC_RESPONSE = 1072,
  IDC_SEND = 1095,
};

// Dialog 133 on a device's AdvanDevSpecific.
class AdvanceSpecModel : public Model {
 public:
  // Construction: an empty port gets "COM<defaultPort>" cut to the field's 6
  // characters and a speed of 0 gets 57600, both written straight into the
  // device's settings with *changed set; then the working copy is taken.
  AdvanceSpecModel(AdvanDevSpecific* device, int* changed, uint16_t defaultPort, Services services);

  const char* Caption() const override { return "Advanced Device Specific Configuration"; }
  const std::vector<ControlSpec>& Controls() const override;
  const char* HelpTopic() const override;
  int InitialFocus() const override;

  // OnInitDialog: the port and speed lists, the values, the visibility.
  void Init();
  std::optional<Invalid> OnEvent(int id, Event event) override;
  // OK: gathers; when the 80 bytes differ from the device's, copies them
  // (spare kept) and sets *changed.
  std::optional<Invalid> Ok() override;
  // Reads the controls into the working copy, without touching the device.
  // A VISA address longer than its 61 characters is refused, not cut.
  std::optional<Invalid> Gather();

  const AdvanDevSpecific& Working() const { return working_; }

  static const std::vector<std::string>& SpeedItems();
  static const std::vector<std::string>& ParityItems();
  static const std::vector<std::string>& FlowItems();

 private:
  void ApplyVisibility();
  void CompleteVisaAddress();

  AdvanDevSpecific* device_;
  int* changed_;
  AdvanDevSpecific working_{};
};

// "TCPIP::<text>::inst0::INSTR" when text is a strict dotted quad (four
// numbers 0-255 of 1 to 3 digits, nothing else), else nullopt.
std::optional<std::string> CompleteVisa(const std::string& text);

// Dialog 137: sends one command on the settings given and shows the response.
class SendCommandModel : public Model {
 public:
  SendCommandModel(const AdvanDevSpecific* settings, Services services);

  const char* Caption() const override { return "Send Command"; }
  const std::vector<ControlSpec>& Controls() const override;
  const char* HelpTopic() const override;
  int InitialFocus() const override { return IDC_COMMAND; }

  std::optional<Invalid> OnEvent(int id, Event event) override;
  std::optional<Invalid> Ok() override { return std::nullopt; }
  // Send: opens the link, writes the command, reads one response, closes
  // (which sends "ABORT"); failures are shown as messages with the stop icon.
  // A command longer than 255 characters is returned as invalid, unsent.
  std::optional<Invalid> Send();

 private:
  const AdvanDevSpecific* settings_;
};

}  // namespace cfdlg
