// Toolkit-neutral dialog model: the controls of a dialog by resource id, the
// value, item list and visibility of each, validation that names the control
// at fault, and the services a dialog uses (the instrument link, the list of
// serial ports, messages, help), injected so that a test can run a dialog's
// whole logic without a screen. A view (the Qt front end) builds its widgets
// from Controls(), shows State() and reports user actions through Set* and
// Event().
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "devconfig.h"

namespace cfdlg {

// Standard button ids of the dialogs.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int ID_HELP = 57670;

enum class Kind : uint8_t {
  Label,     // static text
  Group,     // group box; its children name it as parent
  Edit,      // text or number edit
  ReadOnly,  // read-only multi-line text
  Combo,     // drop-down list
  Radio,     // one button of a radio group; value lives in the group's key
  Check,     // check box; index 0 or 1
  Button,    // push button
};

// One control of a dialog's template. Rows and columns place it in its
// parent's grid (the dialog's, or a group box's).
struct ControlSpec {
  int id;
  Kind kind;
  const char* text;  // caption (labels, groups, buttons, radios, check boxes)
  int parent;        // group box id, 0 for the dialog itself
  int row, col, colSpan;
  int group = 0;     // radios: key of their group (the first radio's id)
  int index = 0;     // radios: index of this button in its group
};

// The value of one control (radio buttons share their group's value).
struct ControlState {
  std::string text;                // edit text
  int index = -1;                  // combo selection, radio group index, check state; -1 none
  std::vector<std::string> items;  // combo items
};

// A value that cannot be taken: the control at fault and the message.
struct Invalid {
  int control;
  std::string message;
};

// Message-box icons, as the host's callback receives them.
constexpr unsigned ICON_STOP = 0x10u;
constexpr unsigned ICON_EXCLAMATION = 0x30u;

// The instrument link as the send-command test uses it.
struct Link {
  std::function<int(const AdvanDevSpecific*)> open;
  std::function<int(const char*, int)> write;
  std::function<int(char*, unsigned)> read;
  std::function<void()> close;
};

// Services of a dialog, each of which may be left empty.
struct Services {
  Link link;
  std::function<std::vector<std::string>()> serialPorts;  // port names to offer
  std::function<void(const std::string&, unsigned)> message;
  std::function<void(const char*)> help;                   // opens a help topic
  std::function<void(bool)> waitCursor;                    // on / off around a transfer
  // Decimal separators of the host's locale that number fields accept beside ".".
  std::vector<std::string> decimalSeparators;
};

// The state of every control of one dialog, and the rules between them.
class Model {
 public:
  virtual ~Model() = default;

  virtual const char* Caption() const = 0;
  virtual const std::vector<ControlSpec>& Controls() const = 0;
  // Help topic of the dialog, appended to the help-file path.
  virtual const char* HelpTopic() const = 0;
  // The control that has the input focus when the dialog opens.
  virtual int InitialFocus() const = 0;

  // Value of a control; radios answer with their group's value.
  const ControlState& State(int id) const;
  // Visibility of the control itself.
  bool Visible(int id) const;
  const std::string& Text(int id) const { return State(id).text; }
  int Index(int id) const { return State(id).index; }
  const std::vector<std::string>& Items(int id) const { return State(id).items; }

  // User input. A radio id selects its own button in its group.
  void SetText(int id, const std::string& text);
  void SetIndex(int id, int index);

  // Events of the message map: a click, a selection change, a lost focus.
  // The handler's message, when it has one, is returned for the view to show.
  enum class Event : uint8_t { Clicked, SelectionChanged, FocusLost };
  virtual std::optional<Invalid> OnEvent(int id, Event event) = 0;

  // OK: validates and applies; a returned Invalid keeps the dialog open.
  virtual std::optional<Invalid> Ok() = 0;

  // Shows a message through the services (nothing when there is no sink).
  void Message(const std::string& text, unsigned icon) const;
  // Opens the dialog's help topic.
  void Help() const;

  const Services& services() const { return services_; }

 protected:
  explicit Model(Services services) : services_(std::move(services)) {}
  ControlState& Mutable(int id);
  // The key under which a control's state is kept (its radio group, or itself).
  int Key(int id) const;
  // True when the user has set the control since the dialog was filled.
  bool Touched(int id) const;
  void ClearTouched() { touched_.clear(); }
  void Show(int id, bool visible) { hidden_[id] = !visible; }

  Services services_;

 private:
  std::map<int, ControlState> states_;
  std::map<int, bool> touched_;
  std::map<int, bool> hidden_;
};

// Reads an unsigned decimal number in [lo, hi] from a field; leading and
// trailing blanks are allowed, nothing else. The message names the field,
// and the range whenever the text holds a number.
std::optional<Invalid> ReadUnsigned(int control, const char* field, const std::string& text, uint32_t lo,
                                    uint32_t hi, uint32_t* out);
// Reads a decimal number in [lo, hi], its decimal separator "." or one of
// `separators` (the host locale's); the message names the range and the form.
std::optional<Invalid> ReadFloat(int control, const char* field, const std::string& text, float lo, float hi,
                                 const std::vector<std::string>& separators, float* out);
// A text of at most maxChars characters; a longer one is refused, never cut.
std::optional<Invalid> ReadText(int control, const char* field, const std::string& text, size_t maxChars);
// The shortest C-locale text that reads back as exactly v.
std::string FloatText(float v);

// Copies text into a fixed field of size bytes, NUL-padded; a text of the
// full size leaves no terminator.
void PutField(char* field, size_t size, const std::string& text);
// The text of a fixed field (at most size characters).
std::string GetField(const char* field, size_t size);

}  // namespace cfdlg
