// SCPI program-message parsing.
#include "scpi_parse.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

namespace sim {

// Turns SCPI message text into units of upper-case header nodes, parameters and an error code, and
// tells whether those nodes fit a command pattern. ParseMessage cuts the message at ';' and hands
// each unit the path left by the one before it. HeaderPattern then compares the finished nodes
// with a pattern's short and long forms. Parameters stay trimmed text until ParseNumber,
// ParseBool, MnemonicIs or ParseChannelList reads them. Bad input comes back as a negative SCPI
// code or as nullopt.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

namespace {

// Splits at `sep` where it is outside quotes and parentheses.
std::vector<std::string> SplitTopLevel(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  int depth = 0;
  char quote = 0;
  for (char c : text) {
    // A doubled quote inside a string closes it and reopens it at once, so separators after it are
    // still protected.
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (c == sep && depth == 0) {
      parts.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  // The last part is added even when empty, so "1,,2" gives three parts and empty text gives one.
  parts.push_back(cur);
  return parts;
}

bool IsMnemonicChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Parses one unit's text; `base` is the path that a relative header continues.
MessageUnit ParseUnit(const std::string& raw, const std::vector<std::string>& base) {
  MessageUnit unit;
  std::string text = Trim(raw);
  size_t end = 0;
  while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
  std::string header = text.substr(0, end);
  std::string rest = Trim(text.substr(end));
  if (header.empty()) {
    unit.syntaxError = -102;
    return unit;
  }
  // The '?' must go before the node checks, because IsMnemonicChar refuses it. A lone "?" leaves
  // an empty header, which the node loop below reports as -102.
  if (header.back() == '?') {
    unit.query = true;
    header.pop_back();
  }
  if (header[0] == '*') {
    unit.common = true;
    std::string name = header.substr(1);
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsMnemonicChar)) {
      unit.syntaxError = -102;
      return unit;
    }
    unit.nodes.push_back(Upper(name));
  } else {
    bool absolute = header[0] == ':';
    if (absolute) header.erase(0, 1);
    if (!absolute) unit.nodes = base;
    for (const std::string& node : SplitTopLevel(header, ':')) {
      if (node.empty()) {
        unit.syntaxError = -102;
        return unit;
      }
      if (!std::all_of(node.begin(), node.end(), IsMnemonicChar)) {
        unit.syntaxError = -101;
        return unit;
      }
      if (node.size() > 12) {
        unit.syntaxError = -112;
        return unit;
      }
      unit.nodes.push_back(Upper(node));
    }
  }
  if (!rest.empty()) {
    unit.hasParams = true;
    // A channel list such as (@101,102) stays one parameter, since its comma is inside
    // parentheses. Quoted strings keep their quotes.
    for (const std::string& p : SplitTopLevel(rest, ',')) unit.params.push_back(Trim(p));
  }
  return unit;
}

}  // namespace

std::vector<MessageUnit> ParseMessage(const std::string& message) {
  std::vector<MessageUnit> units;
  std::vector<std::string> base;
  std::vector<std::string> parts = SplitTopLevel(message, ';');
  for (size_t k = 0; k < parts.size(); ++k) {
    const std::string& part = parts[k];
    if (Trim(part).empty()) {
      // An empty message, or a ";" before the terminator, is accepted; an
      // empty unit between two separators is not.
      if (k + 1 < parts.size()) {
        MessageUnit bad;
        bad.syntaxError = -102;
        units.push_back(bad);
      }
      continue;
    }
    MessageUnit unit = ParseUnit(part, base);
    // Common commands leave the path alone, so a relative header after *CLS continues from the
    // unit before it. The check for empty nodes keeps end() - 1 valid.
    if (!unit.common && !unit.nodes.empty()) {
      // The path is all nodes but the last: after "SENS:VOLT:RANG 10", a following "RES 1" is read
      // as SENS:VOLT:RES.
      base.assign(unit.nodes.begin(), unit.nodes.end() - 1);
    }
    units.push_back(std::move(unit));
  }
  return units;
}

HeaderPattern::HeaderPattern(const std::string& pattern) {
  // Tokens separated by ':'; "[X:]" or "[:X]" marks an optional node.
  std::string cur;
  bool optional = false;
  auto flush = [&]() {
    if (cur.empty()) return;
    Node n;
    // Capitals and digits form the short form, so "VOLTage" is matched as VOLT or VOLTAGE and
    // nothing between.
    for (char c : cur) {
      if (std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c))) n.shortForm += c;
    }
    n.longForm = Upper(cur);
    n.optional = optional;
    nodes_.push_back(n);
    cur.clear();
  };
  for (char c : pattern) {
    if (c == '[') {
      // Flushing before the flag changes gives the pending node the state it was written under.
      flush();
      optional = true;
    } else if (c == ']') {
      flush();
      optional = false;
    } else if (c == ':') {
      flush();
    } else {
      cur += c;
    }
  }
  flush();
}

// Tries to consume a node first, then to skip it if optional; both lists must end together. With
// "[SENSe:]VOLTage" and the single node VOLT, SENSe is skipped and VOLTage matches.
bool HeaderPattern::MatchFrom(size_t p, const std::vector<std::string>& nodes, size_t i) const {
  if (p == nodes_.size()) return i == nodes.size();
  const Node& n = nodes_[p];
  if (i < nodes.size() && (nodes[i] == n.shortForm || nodes[i] == n.longForm) && MatchFrom(p + 1, nodes, i + 1)) {
    return true;
  }
  return n.optional && MatchFrom(p + 1, nodes, i);
}

bool HeaderPattern::Matches(const std::vector<std::string>& nodes) const { return MatchFrom(0, nodes, 0); }

bool MnemonicIs(const std::string& word, const char* mnemonic) {
  std::string shortForm;
  for (const char* c = mnemonic; *c; ++c) {
    if (std::isupper(static_cast<unsigned char>(*c)) || std::isdigit(static_cast<unsigned char>(*c))) shortForm += *c;
  }
  std::string up = Upper(word);
  return up == shortForm || up == Upper(mnemonic);
}

std::optional<double> ParseNumber(const std::string& text) {
  std::string t = Trim(text);
  if (t.empty()) return std::nullopt;
  bool negative = false;
  size_t i = 0;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    i = 1;
  }
  // The sign is taken by hand because from_chars refuses '+'. Requiring a digit or point next
  // keeps out "--5", "inf" and "nan".
  if (i >= t.size() || !(std::isdigit(static_cast<unsigned char>(t[i])) || t[i] == '.')) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(t.data() + i, t.data() + t.size(), value, std::chars_format::general);
  // Trailing text such as the V in "10V" fails the whole number, as does a value out of range.
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return negative ? -value : value;
}

std::optional<bool> ParseBool(const std::string& text) {
  std::string up = Upper(Trim(text));
  if (up == "ON") return true;
  if (up == "OFF") return false;
  auto n = ParseNumber(up);
  if (!n) return std::nullopt;
  // Any nonzero number counts as true, even 0.4.
  return *n != 0.0;
}

bool IsChannelList(const std::string& text) {
  std::string t = Trim(text);
  return t.size() >= 3 && t[0] == '(' && t[1] == '@' && t.back() == ')';
}

namespace {

std::optional<int> ParseChannel(const std::string& text) {
  std::string t = Trim(text);
  // Six digits at most, so stoi cannot overflow.
  if (t.empty() || t.size() > 6 || !std::all_of(t.begin(), t.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  return std::stoi(t);
}

}  // namespace

// Gives the channels in ascending order without duplicates. The output is cleared first and filled
// only on success, so an error leaves it empty.
int ParseChannelList(const std::string& text, std::vector<int>* channels, const std::function<bool(int)>& exists) {
  channels->clear();
  if (!IsChannelList(text)) return -104;
  std::string t = Trim(text);
  std::string body = Trim(t.substr(2, t.size() - 3));
  if (body.empty()) return 0;
  std::set<int> set;
  for (const std::string& item : SplitTopLevel(body, ',')) {
    size_t colon = item.find(':');
    // Without a colon, substr takes the whole item and the channel becomes a range from itself to
    // itself.
    auto first = ParseChannel(item.substr(0, colon));
    auto last = colon == std::string::npos ? first : ParseChannel(item.substr(colon + 1));
    if (!first || !last) return -104;
    if (!exists(*first) || !exists(*last)) return -222;
    int lo = std::min(*first, *last), hi = std::max(*first, *last);
    for (int ch = lo; ch <= hi; ++ch) {
      // Both ends of a range must exist, but gaps between them are passed over. A reversed range
      // gives the same channels.
      if (exists(ch)) set.insert(ch);
    }
  }
  channels->assign(set.begin(), set.end());
  return 0;
}

}  // namespace sim
