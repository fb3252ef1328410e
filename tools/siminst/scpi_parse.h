// SCPI program-message parsing in the IEEE 488.2 style: message units joined
// by ";", headers of short/long mnemonics joined by ":", parameters separated
// by commas, channel lists "(@101,103:105)".
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// One message unit: "SENS:VOLT:DC:NPLC 1,(@101)" or "*IDN?".
struct MessageUnit {
  std::vector<std::string> nodes;   // upper-cased mnemonics, e.g. SENS VOLT DC NPLC
  bool common = false;              // "*XXX"
  bool query = false;               // header ended in "?"
  std::vector<std::string> params;  // trimmed, split at top-level commas
  bool hasParams = false;           // any text after the header
  int syntaxError = 0;              // non-zero: the unit is malformed (an SCPI error code)
};

// Splits a program message into units. A unit that does not start with ":"
// or "*" continues the path of the unit before it (its nodes less the last).
std::vector<MessageUnit> ParseMessage(const std::string& message);

// A header pattern such as "[SENSe:]VOLTage[:DC]:NPLC".
class HeaderPattern {
 public:
  explicit HeaderPattern(const std::string& pattern);
  bool Matches(const std::vector<std::string>& nodes) const;

 private:
  struct Node {
    std::string shortForm, longForm;
    bool optional = false;
  };
  bool MatchFrom(size_t p, const std::vector<std::string>& nodes, size_t i) const;
  std::vector<Node> nodes_;
};

// True when `word` (any case) is the short or long form of a mnemonic such as "INFinity".
bool MnemonicIs(const std::string& word, const char* mnemonic);

// SCPI decimal number in the C locale ("+1.5E-3", ".1", "1E+006"); nullopt otherwise.
std::optional<double> ParseNumber(const std::string& text);

// Boolean parameter: ON/OFF or a number (non-zero is ON).
std::optional<bool> ParseBool(const std::string& text);

// Channel list "(@...)" into sorted, distinct channel numbers. Returns 0, or an
// SCPI error code: -104 when the text is not a channel list, -222 when a
// channel or a range end does not exist (exists() says which do; a range
// takes the channels between its ends that exist).
int ParseChannelList(const std::string& text, std::vector<int>* channels, const std::function<bool(int)>& exists);

bool IsChannelList(const std::string& text);

std::string Upper(std::string text);
std::string Trim(const std::string& text);

}  // namespace sim
