// Dialog model: control states, input, validation helpers.
#include "Scanners/HP_Agilent/tamux_cf/cf_dialog.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace cfdlg {

namespace {

// The text without leading and trailing blanks.
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

// Radio ids map to their group's key and other ids map to themselves, so the buttons of a group
// share one state and one touched flag.
int Model::Key(int id) const {
  for (const ControlSpec& c : Controls())
    if (c.id == id && c.kind == Kind::Radio) return c.group;
  return id;
}

// An id with no stored state gets the shared default: empty text, no items, index -1. Reading
// never adds an entry.
const ControlState& Model::State(int id) const {
  static const ControlState none;
  auto it = states_.find(Key(id));
  return it == states_.end() ? none : it->second;
}

// Looked up by the id itself, not by Key(), so one button of a radio group can be hidden alone. An
// id with no entry is visible.
bool Model::Visible(int id) const {
  auto it = hidden_.find(id);
  return it == hidden_.end() || !it->second;
}

// Creates the entry on first use and leaves touched_ alone, unlike SetText and SetIndex.
ControlState& Model::Mutable(int id) { return states_[Key(id)]; }

bool Model::Touched(int id) const {
  auto it = touched_.find(Key(id));
  return it != touched_.end() && it->second;
}

void Model::SetText(int id, const std::string& text) {
  states_[id].text = text;
  touched_[id] = true;
}

void Model::SetIndex(int id, int index) {
  const int key = Key(id);
  // With radios 10 and 11 in group 10, a call for 11 stores 11's own index under 10 and ignores
  // the argument. The first radio's id is the key itself, so there the argument is stored as
  // passed.
  if (key != id) {
    for (const ControlSpec& c : Controls())
      if (c.id == id) index = c.index;
  }
  states_[key].index = index;
  touched_[key] = true;
}

void Model::Message(const std::string& text, unsigned icon) const {
  if (services_.message) services_.message(text, icon);
}

void Model::Help() const {
  if (services_.help) services_.help(HelpTopic());
}

std::optional<Invalid> ReadUnsigned(int control, const char* field, const std::string& text, uint32_t lo,
                                    uint32_t hi, uint32_t* out) {
  const std::string t = Trim(text);
  const std::string range = std::string(field) + ": Please enter an integer between " + std::to_string(lo) +
                            " and " + std::to_string(hi) + ".";
  // 64 bits wide, so 4294967296 still parses and gets the range message.
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // On overflow from_chars still moves p past all the digits, so a long run of digits counts as a
  // number out of range, while digits followed by a letter do not.
  const bool tooLarge = ec == std::errc::result_out_of_range;
  if (t.empty() || p != t.data() + t.size() || (ec != std::errc() && !tooLarge))
    return Invalid{control, std::string(field) + ": Please enter an integer."};
  if (tooLarge) return Invalid{control, range};
  // This check makes the narrowing cast below lossless.
  if (v < lo || v > hi) return Invalid{control, range};
  *out = static_cast<uint32_t>(v);
  return std::nullopt;
}

std::optional<Invalid> ReadFloat(int control, const char* field, const std::string& text, float lo, float hi,
                                 const std::vector<std::string>& separators, float* out) {
  std::string t = Trim(text);
  // The example of the message shows every separator the field takes.
  std::string form = "21.5";
  for (const std::string& sep : separators) {
    if (sep.empty() || sep == ".") continue;
    form += " or 21" + sep + "5";
    // Only the first separator is replaced, and only when there is no point yet: "21,5" becomes
    // "21.5", while "1.234,5" keeps its comma and fails the full-length check below.
    if (t.find('.') == std::string::npos) {
      const size_t at = t.find(sep);
      if (at != std::string::npos) t.replace(at, sep.size(), ".");
    }
  }
  const Invalid bad{control, std::string(field) + ": Please enter a number between " + FloatText(lo) + " and " +
                                 FloatText(hi) + ", written like " + form + "."};
  float v = 0;
  const char* b = t.data();
  // from_chars accepts a leading minus but not a plus.
  if (!t.empty() && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, t.data() + t.size(), v, std::chars_format::general);
  // from_chars also reads "inf" and "nan"; NaN would pass both range comparisons, hence the
  // isfinite test.
  if (t.empty() || ec != std::errc() || p != t.data() + t.size() || !std::isfinite(v) || v < lo || v > hi) return bad;
  *out = v;
  return std::nullopt;
}

std::optional<Invalid> ReadText(int control, const char* field, const std::string& text, size_t maxChars) {
  // The limit counts bytes, so a multi-byte character uses up more than one.
  if (text.size() <= maxChars) return std::nullopt;
  return Invalid{control, std::string(field) + ": Please enter no more than " + std::to_string(maxChars) +
                              " characters."};
}

std::string FloatText(float v) {
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "0";
  return std::string(buf, p);
}

void PutField(char* field, size_t size, const std::string& text) {
  // Clearing first supplies the padding: in a 6-byte field "COM10" is followed by one NUL,
  // "COM100" by none.
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), text.size() < size ? text.size() : size);
}

// strnlen stops at size, so a full field without a terminator is read whole and not overrun.
std::string GetField(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace cfdlg
