// Communication settings and the send-command test.
#include "Scanners/HP_Agilent/tamux_cf/cf_advance.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "Scanners/HP_Agilent/tamux_cf/cf_app.h"
#include "Scanners/HP_Agilent/tamux_cf/cf_limits.h"

namespace cfdlg {

namespace {

// The text "57600 baud" is one of SpeedItems, so a device that gets this default opens with that
// entry selected.
constexpr int32_t kDefaultSpeed = 57600;
// Ok uses this length for both the comparison and the copy, so a difference in spare alone neither
// sets *changed nor reaches the device. It has to follow any change to the layout of
// AdvanDevSpecific.
constexpr size_t kCompared = 80;  // the bytes before spare

// Each radio row ends with the first id of its group and its own code. The group is therefore read
// as Index(IDC_GPIB), and codes 0, 1 and 2 go unchanged into commType; renumbering them would
// change what stored settings mean.
const std::vector<ControlSpec> kAdvanceControls = {
    {IDC_COMM_GROUP, Kind::Group, "Communication Settings", 0, 0, 0, 4},
    {IDC_GPIB, Kind::Radio, "GPIB", IDC_COMM_GROUP, 0, 0, 1, IDC_GPIB, 0},
    {IDC_RS232, Kind::Radio, "RS-232", IDC_COMM_GROUP, 0, 1, 1, IDC_GPIB, 1},
    {IDC_VISA, Kind::Radio, "VISA", IDC_COMM_GROUP, 0, 2, 1, IDC_GPIB, 2},
    {IDC_BOARD_LABEL, Kind::Label, "Board", 0, 1, 0, 1},
    {IDC_BOARD, Kind::Edit, "", 0, 1, 1, 1},
    {IDC_ADDRESS_LABEL, Kind::Label, "Address", 0, 1, 2, 1},
    {IDC_ADDRESS, Kind::Edit, "", 0, 1, 3, 1},
    {IDC_PORT_LABEL, Kind::Label, "&Port:", 0, 2, 0, 1},
    {IDC_PORT, Kind::Combo, "", 0, 2, 1, 1},
    {IDC_SPEED_LABEL, Kind::Label, "&Speed:", 0, 2, 2, 1},
    {IDC_SPEED, Kind::Combo, "", 0, 2, 3, 1},
    {IDC_PARITY_LABEL, Kind::Label, "Parity:", 0, 3, 0, 1},
    {IDC_PARITY, Kind::Combo, "", 0, 3, 1, 1},
    {IDC_FLOW_LABEL, Kind::Label, "&Flow:", 0, 3, 2, 1},
    {IDC_FLOW, Kind::Combo, "", 0, 3, 3, 1},
    {IDC_VISA_LABEL, Kind::Label, "Address", 0, 4, 0, 1},
    {IDC_VISA_ADDRESS, Kind::Edit, "", 0, 4, 1, 3},
    {IDOK, Kind::Button, "&OK", 0, 5, 0, 1},
    {IDCANCEL, Kind::Button, "&Cancel", 0, 5, 1, 1},
    {ID_HELP, Kind::Button, "Help", 0, 5, 2, 1},
    {IDC_COMMAND_BUTTON, Kind::Button, "&Command", 0, 5, 3, 1},
};

const std::vector<ControlSpec> kSendControls = {
    {IDC_COMMAND, Kind::Edit, "", 0, 0, 0, 3},
    {IDC_RESPONSE, Kind::ReadOnly, "", 0, 1, 0, 3},
    {IDC_SEND, Kind::Button, "Send", 0, 2, 0, 1},
    {IDCANCEL, Kind::Button, "Cancel", 0, 2, 1, 1},
    {ID_HELP, Kind::Button, "Help", 0, 2, 2, 1},
};

// The decimal number at the start of a text ("%d"), 0 when there is none.
int32_t LeadingNumber(const std::string& text) {
  // Parsing stops at the first character that is no digit, so "57600 baud" gives 57600. Gather
  // relies on this to turn a speed entry back into a number.
  return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

// Index of text in items, -1 when absent.
int Find(const std::vector<std::string>& items, const std::string& text) {
  // The match is exact, including case and blanks. The -1 for an absent text doubles as the "no
  // selection" index of a list control.
  auto it = std::find(items.begin(), items.end(), text);
  return it == items.end() ? -1 : static_cast<int>(it - items.begin());
}

}  // namespace

std::optional<std::string> CompleteVisa(const std::string& text) {
  // The longest dotted quad has 15 characters, so the cut cannot make a longer, wrong text pass.
  const std::string t = text.substr(0, 64);
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= t.size() || t[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t digits = 0;
    unsigned value = 0;
    // A fourth digit is still consumed so that the check below sees it: "0001" is refused for its
    // length although its value is 1. Stopping there also keeps value at 9999 or less, so it
    // cannot overflow.
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(t[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
  }
  // Anything after the fourth number, even a blank or a fifth ".1", refuses the text.
  if (pos != t.size()) return std::nullopt;
  return "TCPIP::" + t + "::inst0::INSTR";
}

const std::vector<std::string>& AdvanceSpecModel::SpeedItems() {
  // The speed is stored as the number in the text, not as the position, so the order here is free
  // as long as each entry starts with its rate.
  static const std::vector<std::string> items = {"1200 baud",  "2400 baud",  "4800 baud",  "19200 baud",
                                                 "38400 baud", "57600 baud", "115200 baud"};
  return items;
}

const std::vector<std::string>& AdvanceSpecModel::ParityItems() {
  // The position of an entry is the stored parity code: "even, 7 bits" is 1. Reordering or
  // inserting entries would change the meaning of existing settings.
  static const std::vector<std::string> items = {"none, 8 bits", "even, 7 bits", "odd, 7 bits"};
  return items;
}

const std::vector<std::string>& AdvanceSpecModel::FlowItems() {
  // As with parity, the position is the stored code, so "RTS/CTS" is 2.
  static const std::vector<std::string> items = {"XON/XOFF", "DTR/DSR", "RTS/CTS"};
  return items;
}

AdvanceSpecModel::AdvanceSpecModel(AdvanDevSpecific* device, int* changed, uint16_t defaultPort, Services services)
    : Model(std::move(services)), device_(device), changed_(changed) {
  // These defaults go to the device before the dialog is shown, so they remain even if the user
  // cancels. With defaultPort 4 an empty port becomes "COM4".
  if (device_->port[0] == '\0') {
    PutField(device_->port, sizeof device_->port, ("COM" + std::to_string(defaultPort)).substr(0, CF_PORT_CHARS));
    *changed_ = 1;
  }
  if (device_->speed == 0) {
    device_->speed = kDefaultSpeed;
    *changed_ = 1;
  }
  // Taken after the defaults are filled in, so Ok does not see them as a difference made by the
  // user.
  std::memcpy(&working_, device_, sizeof working_);
}

const std::vector<ControlSpec>& AdvanceSpecModel::Controls() const { return kAdvanceControls; }
const char* AdvanceSpecModel::HelpTopic() const { return CF_TOPIC_COMM_SETTINGS; }

// The first field of the checked link kind, so that no key press meant for
// it lands on a radio button and switches the kind; with none checked, the
// first radio button.
int AdvanceSpecModel::InitialFocus() const {
  switch (Index(IDC_GPIB)) {
    case COMM_GPIB: return IDC_BOARD;
    case COMM_RS232: return IDC_PORT;
    case COMM_VISA: return IDC_VISA_ADDRESS;
    default: return IDC_GPIB;
  }
}

// Loads the controls from the working copy. ClearTouched has to follow the assignments, because
// Gather takes an untouched number from the stored byte, and ApplyVisibility comes last because it
// reads the link kind set here.
void AdvanceSpecModel::Init() {
  const std::string port = GetField(working_.port, sizeof working_.port);
  std::vector<std::string> ports = services_.serialPorts ? services_.serialPorts() : std::vector<std::string>{};
  // A stored port that the system does not list at the moment, such as an unplugged adapter, is
  // added so that it stays selected and survives OK.
  if (!port.empty() && Find(ports, port) < 0) ports.push_back(port);
  Mutable(IDC_PORT).items = ports;
  Mutable(IDC_PORT).index = Find(ports, port);

  // A stored kind above COMM_VISA checks no radio button; Gather then leaves that code as it is.
  Mutable(IDC_GPIB).index = working_.commType <= COMM_VISA ? working_.commType : -1;
  Mutable(IDC_BOARD).text = std::to_string(working_.gpibBoard);
  Mutable(IDC_ADDRESS).text = std::to_string(working_.gpibAddress);

  std::vector<std::string> speeds = SpeedItems();
  // A rate outside the standard list gets its own entry: 9600 is added as "9600 baud", and
  // LeadingNumber reads the same 9600 back.
  const std::string speed = std::to_string(working_.speed) + " baud";
  if (Find(speeds, speed) < 0) speeds.push_back(speed);
  Mutable(IDC_SPEED).items = speeds;
  Mutable(IDC_SPEED).index = Find(speeds, speed);

  Mutable(IDC_PARITY).items = ParityItems();
  Mutable(IDC_PARITY).index = working_.parity < ParityItems().size() ? working_.parity : -1;
  Mutable(IDC_FLOW).items = FlowItems();
  Mutable(IDC_FLOW).index = working_.flow < FlowItems().size() ? working_.flow : -1;
  Mutable(IDC_VISA_ADDRESS).text = GetField(working_.visaAddress, CF_VISA_CHARS);
  ClearTouched();
  ApplyVisibility();
}

// Each link kind shows its own controls and hides the others'.
void AdvanceSpecModel::ApplyVisibility() {
  // With no radio button checked the kind is -1, which matches none of the three tests, so the
  // fields of all links are hidden.
  const int kind = Index(IDC_GPIB);
  for (int id : {IDC_BOARD_LABEL, IDC_BOARD, IDC_ADDRESS_LABEL, IDC_ADDRESS}) Show(id, kind == COMM_GPIB);
  for (int id : {IDC_PORT_LABEL, IDC_PORT, IDC_SPEED_LABEL, IDC_SPEED, IDC_PARITY_LABEL, IDC_PARITY, IDC_FLOW_LABEL,
                 IDC_FLOW})
    Show(id, kind == COMM_RS232);
  for (int id : {IDC_VISA_LABEL, IDC_VISA_ADDRESS}) Show(id, kind == COMM_VISA);
}

void AdvanceSpecModel::CompleteVisaAddress() {
  // A text that is no dotted quad, such as a full VISA resource name, stays as typed.
  if (auto full = CompleteVisa(Text(IDC_VISA_ADDRESS))) Mutable(IDC_VISA_ADDRESS).text = *full;
}

std::optional<Invalid> AdvanceSpecModel::OnEvent(int id, Event event) {
  if (event == Event::Clicked && (id == IDC_GPIB || id == IDC_RS232 || id == IDC_VISA)) {
    ApplyVisibility();
    return std::nullopt;
  }
  if (event == Event::FocusLost && id == IDC_VISA_ADDRESS) CompleteVisaAddress();
  if (event == Event::Clicked && id == ID_HELP) Help();
  return std::nullopt;
}

// Reads every control; a list the user left on an entry that matches no
// stored code keeps the stored code.
std::optional<Invalid> AdvanceSpecModel::Gather() {
  // A number the user left alone is the stored byte, whatever its range (an
  // address above 30 from an older record must not block a serial device).
  uint32_t board = working_.gpibBoard, address = working_.gpibAddress;
  if (Touched(IDC_BOARD)) {
    if (auto bad = ReadUnsigned(IDC_BOARD, "Board", Text(IDC_BOARD), CF_GPIB_BOARD_MIN, CF_GPIB_BOARD_MAX, &board))
      return bad;
  }
  if (Touched(IDC_ADDRESS)) {
    if (auto bad = ReadUnsigned(IDC_ADDRESS, "Address", Text(IDC_ADDRESS), CF_GPIB_ADDRESS_MIN,
                                CF_GPIB_ADDRESS_MAX, &address))
      return bad;
  }
  // This is the last check, and nothing has been written to working_ before it, so a refused value
  // leaves the working copy whole. The address is checked whichever link kind is chosen.
  if (auto bad = ReadText(IDC_VISA_ADDRESS, "Address", Text(IDC_VISA_ADDRESS), CF_VISA_CHARS)) return bad;
  const int port = Index(IDC_PORT);
  // An index of -1 means no selection and keeps the stored port; the upper bound guards the access
  // into the list.
  if (port >= 0 && static_cast<size_t>(port) < Items(IDC_PORT).size())
    PutField(working_.port, sizeof working_.port, Items(IDC_PORT)[static_cast<size_t>(port)].substr(0, CF_PORT_CHARS));
  if (Index(IDC_GPIB) >= 0) working_.commType = static_cast<uint8_t>(Index(IDC_GPIB));
  working_.gpibBoard = static_cast<uint8_t>(board);
  working_.gpibAddress = static_cast<uint8_t>(address);
  const int speed = Index(IDC_SPEED);
  if (speed >= 0 && static_cast<size_t>(speed) < Items(IDC_SPEED).size())
    working_.speed = LeadingNumber(Items(IDC_SPEED)[static_cast<size_t>(speed)]);
  if (Index(IDC_PARITY) >= 0) working_.parity = static_cast<uint8_t>(Index(IDC_PARITY));
  if (Index(IDC_FLOW) >= 0) working_.flow = static_cast<uint8_t>(Index(IDC_FLOW));
  PutField(working_.visaAddress, sizeof working_.visaAddress, Text(IDC_VISA_ADDRESS));
  return std::nullopt;
}

std::optional<Invalid> AdvanceSpecModel::Ok() {
  // On an invalid value the device and *changed stay untouched.
  if (auto bad = Gather()) return bad;
  if (std::memcmp(&working_, device_, kCompared) != 0) {
    std::memcpy(device_, &working_, kCompared);  // spare stays as the device holds it
    *changed_ = 1;
  }
  return std::nullopt;
}

// Only the pointer is kept, so the settings must outlive the model. "*IDN?" is the standard
// identification query, which gives the user a command to try without typing.
SendCommandModel::SendCommandModel(const AdvanDevSpecific* settings, Services services)
    : Model(std::move(services)), settings_(settings) {
  Mutable(IDC_COMMAND).text = "*IDN?";
}

const std::vector<ControlSpec>& SendCommandModel::Controls() const { return kSendControls; }
const char* SendCommandModel::HelpTopic() const { return CF_TOPIC_SEND_COMMAND; }

std::optional<Invalid> SendCommandModel::OnEvent(int id, Event event) {
  if (event != Event::Clicked) return std::nullopt;
  if (id == ID_HELP) Help();
  if (id == IDC_SEND) return Send();
  return std::nullopt;
}

// Runs the whole exchange in one call. Each exit after wait(true) must call wait(false), and each
// exit after a successful open must also close the link; a new failure path has to do the same.
std::optional<Invalid> SendCommandModel::Send() {
  // Cleared first, so that the answer to an earlier command is not left standing beside a failure
  // message.
  Mutable(IDC_RESPONSE).text.clear();
  const std::string& command = Text(IDC_COMMAND);
  if (command.empty()) {
    Message(CF_TEXT_NO_COMMAND, ICON_STOP);
    return std::nullopt;
  }
  // A command longer than the instrument link takes is not sent cut short.
  if (auto bad = ReadText(IDC_COMMAND, "Command", command, CF_COMMAND_CHARS)) return bad;
  const Link& link = services_.link;
  auto wait = [&](bool on) {
    if (services_.waitCursor) services_.waitCursor(on);
  };
  wait(true);
  if (!link.open || link.open(settings_) == -1) {
    wait(false);
    Message(CF_TEXT_CANT_OPEN, ICON_STOP);
    return std::nullopt;
  }
  if (link.write(command.c_str(), static_cast<int>(command.size())) == -1) {
    // The link is closed and the cursor restored before the message is shown, so neither is held
    // while the user reads it.
    link.close();
    wait(false);
    Message(CF_TEXT_CANT_SEND, ICON_STOP);
    return std::nullopt;
  }
  // The buffer starts zeroed and strnlen below is bounded by its size, so a reply that fills it
  // without a terminator is still taken correctly. A reply with a zero byte inside is shown up to
  // that byte.
  std::vector<char> response(CF_RESPONSE_SIZE, '\0');
  if (link.read(response.data(), CF_RESPONSE_SIZE) == -1) {
    link.close();
    wait(false);
    Message(CF_TEXT_CANT_READ, ICON_STOP);
    return std::nullopt;
  }
  link.close();
  wait(false);
  Mutable(IDC_RESPONSE).text = std::string(response.data(), strnlen(response.data(), CF_RESPONSE_SIZE));
  return std::nullopt;
}

}  // namespace cfdlg
