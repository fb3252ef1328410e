// The simulated data-acquisition unit.
#include "instrument.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "session.h"

namespace sim {
namespace {

// The queue holds this many errors; one more replaces the newest entry with -350, so the oldest
// errors survive an overflow.
constexpr size_t kErrorQueueSize = 20;
constexpr size_t kReadingMemory = 50000;
// Floor for the time between sweeps, so that TimerLoop has a pause even when the scan list adds up
// to less than this.
constexpr long long kMinScanMs = 10;

// Sign, one digit, eight decimals and an exponent: 0.012345 becomes +1.23450000E-02, which is 15
// characters.
std::string Sci(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%+.8E", v);
  return text;
}

std::string JoinChannels(const std::vector<int>& channels) {
  std::string out;
  for (int ch : channels) {
    if (!out.empty()) out += ',';
    out += std::to_string(ch);
  }
  return out;
}

// Tests the words in order and, on the first match, writes the short form of that word to
// *canonical; without a match *canonical is untouched. Settings are stored in this short form, so
// later code can compare with MIN, DEF or OFF whatever spelling the client sent.
bool IsKeyword(const std::string& text, std::initializer_list<const char*> words, std::string* canonical) {
  for (const char* w : words) {
    if (MnemonicIs(text, w)) {
      std::string shortForm;
      // The short form is the capitals and digits of the pattern: MINimum gives MIN, and ALARm1
      // gives ALAR1 because the digit must survive to tell the alarms apart.
      for (const char* c = w; *c; ++c) {
        if (std::isupper(static_cast<unsigned char>(*c)) || std::isdigit(static_cast<unsigned char>(*c))) shortForm += *c;
      }
      *canonical = shortForm;
      return true;
    }
  }
  return false;
}

// A parameter that is neither a number nor a keyword of the list.
int BadValue(const std::string& text) {
  // Text starting with a letter is taken for an unknown keyword (-224), empty text for a missing
  // parameter (-109), and the rest for a malformed number (-121).
  if (!text.empty() && std::isalpha(static_cast<unsigned char>(text[0]))) return -224;
  return text.empty() ? -109 : -121;
}

// Numeric parameter from a fixed set (or MIN/MAX/DEF); kept as given.
auto OneOf(std::initializer_list<double> allowed) {
  // The values are copied because the returned validator outlives the array behind the initializer
  // list.
  std::vector<double> values(allowed);
  return [values](const std::string& in, std::string* out) -> int {
    std::string kw;
    if (IsKeyword(in, {"MINimum", "MAXimum", "DEFault"}, &kw)) {
      *out = kw;
      return 0;
    }
    auto n = ParseNumber(in);
    if (!n) return BadValue(in);
    for (double v : values) {
      // The tolerance absorbs rounding in decimal text, so 0.2 and 0.20 both match; the text
      // itself is stored as sent, not the table value.
      if (std::fabs(*n - v) <= 1e-9 * std::max(1.0, std::fabs(v))) {
        *out = in;
        return 0;
      }
    }
    return -222;
  };
}

// Makes a validator for a number from lo to hi, both ends included; MIN, MAX and DEF pass without
// a range check and are stored as keywords for SettingValue to resolve.
auto Between(double lo, double hi) {
  return [lo, hi](const std::string& in, std::string* out) -> int {
    std::string kw;
    if (IsKeyword(in, {"MINimum", "MAXimum", "DEFault"}, &kw)) {
      *out = kw;
      return 0;
    }
    auto n = ParseNumber(in);
    if (!n) return BadValue(in);
    if (*n < lo || *n > hi) return -222;
    *out = in;
    return 0;
  };
}

// Normalises a boolean to ON or OFF, the spellings that ChannelTimeMs and the defaults in
// ChannelAt rely on.
int BoolValue(const std::string& in, std::string* out) {
  auto b = ParseBool(in);
  if (!b) return BadValue(in);
  *out = *b ? "ON" : "OFF";
  return 0;
}

// Makes a validator that stores the short form of the matching word. The list keeps bare pointers,
// so the words passed in must be string literals or live as long as the command table.
auto Keywords(std::initializer_list<const char*> words) {
  std::vector<const char*> list(words);
  return [list](const std::string& in, std::string* out) -> int {
    for (const char* w : list) {
      std::string kw;
      if (IsKeyword(in, {w}, &kw)) {
        *out = kw;
        return 0;
      }
    }
    return in.empty() ? -109 : -224;
  };
}

// The unit text stored with each reading. Digital and totalizer channels get an empty string,
// which makes FormatReading leave the unit out; an unrecognised temperature unit counts as C.
const char* UnitOf(const std::string& func, const std::string& tempUnit) {
  if (func == "VOLT:DC") return "VDC";
  if (func == "VOLT:AC") return "VAC";
  if (func == "RES" || func == "FRES") return "OHM";
  if (func == "FREQ") return "HZ";
  if (func == "PER") return "SEC";
  if (func == "CURR:DC") return "ADC";
  if (func == "CURR:AC") return "AAC";
  if (func == "TEMP") return tempUnit == "F" ? "F" : tempUnit == "K" ? "K" : "C";
  return "";
}

// A numeric setting in the state, with the MIN/MAX/DEF keywords its command takes.
double SettingValue(const StateMap& s, const char* key, double def, double min, double max) {
  // A missing key and text that is not a number, such as a range of AUTO, both give def, so
  // callers choose def to stand for the automatic case.
  auto it = s.find(key);
  if (it == s.end() || it->second == "DEF") return def;
  if (it->second == "MIN") return min;
  if (it->second == "MAX") return max;
  auto n = ParseNumber(it->second);
  return n ? *n : def;
}

// Milliseconds the unit spends on one channel of a sweep: the channel delay
// (automatic: the settling time of the function, its range or its AC filter;
// fixed: as set) and the integration time (20 ms per power-line cycle) or
// the gate time.
double ChannelTimeMs(const StateMap& s) {
  // With the defaults, VOLT:DC takes 2 ms delay plus 20 ms for one power-line cycle, 22 ms in all;
  // VOLT:AC takes 1000 + 1 ms; FREQ takes 600 ms plus a gate of 100 ms.
  const std::string& func = s.at("func");
  double delay = 2;
  if (func == "VOLT:AC" || func == "CURR:AC") {
    const double band = SettingValue(s, "band", 20, 3, 200);
    delay = band < 20 ? 7000 : band < 200 ? 1000 : 120;
  } else if (func == "FREQ" || func == "PER") {
    delay = SettingValue(s, "freq_low", 20, 3, 200) < 20 ? 1000 : 600;
  } else if (func == "RES" || func == "FRES") {
    // An automatic range resolves to 0 here and so gets the short delay of 2 ms; a fixed range of
    // 1e6 takes 25 ms and one of 1e7 takes 200 ms.
    const double range = SettingValue(s, "range", 0, 100, 1e8);
    delay = range >= 1e7 ? 200 : range >= 1e6 ? 25 : 2;
  }
  // This comes after the automatic choices because a fixed delay replaces them outright. The
  // setting is in seconds, so 0.5 gives 500 ms.
  if (s.count("delay_auto") && s.at("delay_auto") == "OFF") delay = 1000.0 * SettingValue(s, "delay", 0, 0, 60);
  double integration = 1;
  // Functions whose settings have no nplc entry keep the nominal 1 ms, so Configure must add that
  // entry just for functions that integrate.
  if (s.count("nplc")) integration = 20.0 * SettingValue(s, "nplc", 1, 0.02, 200);
  if (func == "FREQ" || func == "PER") integration = 1000.0 * SettingValue(s, "aper", 0.1, 0.01, 1);
  return delay + integration;
}

}  // namespace

// Reads comma-separated card names, slot 1 first, ignoring case and surrounding blanks. Fewer
// names than slots leave the rest empty; an unknown name, an empty name (as after a trailing
// comma) or too many names fail, and *cards then keeps its old contents.
bool ParseCards(const std::string& text, Cards* cards) {
  Cards out{};
  size_t slot = 0, start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string name = Upper(Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    // Tested before the slot is written, so a surplus name cannot index past the array.
    if (slot >= out.size()) return false;
    if (name == "34901A") out[slot] = Card::kMux20;
    else if (name == "34902A") out[slot] = Card::kMux16;
    else if (name == "34907A") out[slot] = Card::kMulti;
    else if (name == "NONE") out[slot] = Card::kEmpty;
    else return false;
    ++slot;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  for (; slot < out.size(); ++slot) out[slot] = Card::kEmpty;
  *cards = out;
  return true;
}

// The hundreds digit selects the slot: channel 203 is channel 3 of the card in slot 2, at
// cards_[1]. Numbers outside slots 1 to 3 count as an empty slot.
Card Instrument::CardOf(int channel) const {
  const int slot = channel / 100;
  return slot >= 1 && slot <= 3 ? cards_[slot - 1] : Card::kEmpty;
}

// Channels 21 and 22 of the 20-channel multiplexer are its current inputs, so that card accepts
// numbers up to 22.
bool Instrument::Exists(int channel) const {
  const int n = channel % 100;
  switch (CardOf(channel)) {
    case Card::kMux20: return n >= 1 && n <= 22;
    case Card::kMux16: return n >= 1 && n <= 16;
    case Card::kMulti: return n >= 1 && n <= 3;
    case Card::kEmpty: return false;
  }
  return false;
}

// Current only on the current channels (and nothing else there), 4-wire
// functions only on the first channel of a pair, digital and totalizer
// functions only on their own channels of the multifunction card.
int Instrument::FunctionAllowed(int channel, const std::string& func, const std::string& probe) const {
  const int n = channel % 100;
  const bool current = func == "CURR:DC" || func == "CURR:AC";
  // A four-wire measurement uses a pair of channels, and just the lower half of a card can name
  // the pair: FRES on channel 110 of the 20-channel card is accepted, on 111 it is a settings
  // conflict.
  const bool fourWire = func == "FRES" || (func == "TEMP" && probe == "FRTD");
  const bool digital = func == "DIG:BYTE" || func == "TOT";
  switch (CardOf(channel)) {
    case Card::kMux20:
      if (n > 20) return current ? 0 : -221;
      return current || digital || (fourWire && n > 10) ? -221 : 0;
    case Card::kMux16: return current || digital || (fourWire && n > 8) ? -221 : 0;
    case Card::kMulti:
      if (n <= 2) return func == "DIG:BYTE" ? 0 : -221;
      return func == "TOT" ? 0 : -221;
    case Card::kEmpty: return -221;
  }
  return -221;
}

// An external reference needs channel 1 of the card set up as a thermistor or RTD.
bool Instrument::HasReference(int channel) {
  // Drops the channel part and adds one, so 215 gives 201, the first channel of the same card.
  const int first = channel - channel % 100 + 1;
  if (!Exists(first)) return false;
  const StateMap& s = ChannelAt(first).settings;
  if (s.at("func") != "TEMP") return false;
  // Configure stores a probe together with the TEMP function, so this lookup cannot fail once the
  // test above has passed.
  const std::string& probe = s.at("probe");
  return probe == "THER" || probe == "RTD" || probe == "FRTD";
}

// A sweep starts when the timer fires and the one before it has ended.
long long Instrument::ScanIntervalMs() {
  // With three default VOLT:DC channels a sweep lasts 66 ms: a 10 s timer gives 10000 ms, a timer
  // of 0 gives 66 ms. A single digital channel needs 3 ms, which is raised to 10. Sources other
  // than TIM ignore the timer setting.
  const long long timer = m_.trigSource == "TIM" ? m_.trigTimerMs : 0;
  return std::max({timer, SweepMs(), kMinScanMs});
}

// Adds up the fractional channel times and rounds once at the end, so rounding errors do not grow
// with the list. An empty list gives 0. Looking up a channel may create its default settings, so
// the caller must hold mu_.
long long Instrument::SweepMs() {
  double ms = 0;
  for (int ch : m_.scanList) ms += ChannelTimeMs(ChannelAt(ch).settings);
  return std::llround(ms);
}

Instrument::Instrument(std::string idn, bool timerEnabled, Cards cards)
    : idn_(std::move(idn)), cards_(cards), timerEnabled_(timerEnabled) {
  // The command table is complete before the timer thread starts, and the thread comes last
  // because it uses the other members at once.
  BuildCommands();
  timer_ = std::thread([this] { TimerLoop(); });
}

Instrument::~Instrument() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that TimerLoop cannot test the flag, miss the notification and then sleep
    // for good. The join must finish before the members it uses are destroyed.
    stopping_ = true;
  }
  timerCv_.notify_all();
  timer_.join();
}

const char* Instrument::ErrorText(int code) {
  switch (code) {
    case 0: return "No error";
    case -100: return "Command error";
    case -101: return "Invalid character";
    case -102: return "Syntax error";
    case -103: return "Invalid separator";
    case -104: return "Data type error";
    case -108: return "Parameter not allowed";
    case -109: return "Missing parameter";
    case -112: return "Program mnemonic too long";
    case -113: return "Undefined header";
    case -121: return "Invalid character in number";
    case -211: return "Trigger ignored";
    case -213: return "Init ignored";
    case -221: return "Settings conflict";
    case -222: return "Data out of range";
    case -224: return "Illegal parameter value";
    case -350: return "Queue overflow";
    case -410: return "Query INTERRUPTED";
    case -420: return "Query UNTERMINATED";
    default: return "Unknown error";
  }
}

// One error queue entry as SYST:ERR? answers it: -113,"Undefined header".
static std::string FormatError(int code) {
  char text[96];
  // The explicit plus sign makes an empty queue answer +0,"No error".
  std::snprintf(text, sizeof text, "%+d,\"%s\"", code, Instrument::ErrorText(code));
  return text;
}

// Takes mu_ itself, so it is meant for callers that do not hold the lock; Execute already holds it
// and queues its errors inline with the same overflow rule.
void Instrument::PushError(int code) {
  std::lock_guard lock(mu_);
  if (m_.errors.size() >= kErrorQueueSize) {
    m_.errors.back() = -350;
    return;
  }
  m_.errors.push_back(code);
}

bool Instrument::silenced() {
  std::lock_guard lock(mu_);
  return silenced_;
}

int Instrument::replyDelayMs() {
  std::lock_guard lock(mu_);
  return replyDelayMs_;
}

// ---------------------------------------------------------------- commands

void Instrument::Add(const char* pattern, bool command, bool query, Handler fn) {
  // The star of a common command is cut off and kept as a flag, which Execute compares too, so RST
  // without the star does not match *RST.
  bool common = pattern[0] == '*';
  commands_.push_back({HeaderPattern(common ? pattern + 1 : pattern), common, command, query, std::move(fn)});
}

// A per-channel setting "<value>,(@list)" that applies to the functions in `funcs`.
void Instrument::AddSetting(const char* pattern, const char* key, std::set<std::string> funcs, Validator check) {
  // The key is copied into the handler, which stays in the command table long after this call
  // returns.
  std::string name = key;
  Add(pattern, true, false, [this, name, funcs, check](Ctx& ctx) -> int {
    const auto& p = ctx.unit.params;
    // The channel list must come last; without it the command counts as incomplete, even when the
    // value is present.
    if (p.size() < 2 || !IsChannelList(p.back())) return -109;
    if (p.size() > 2) return -108;
    std::string value;
    if (int e = check(p[0], &value)) return e;
    std::vector<int> channels;
    if (int e = ParseChannelList(p[1], &channels, exists_)) return e;
    // Tests the whole list before the second loop writes anything, so an error on the last channel
    // leaves the earlier ones unchanged.
    for (int ch : channels) {
      const StateMap& s = ChannelAt(ch).settings;
      std::string func = s.at("func");
      // The probe joins the name to form, say, TEMP RTD. A setting can thus ask for one probe type
      // or, by listing plain TEMP, for temperature with any probe. An empty set of functions would
      // accept all of them.
      if (func == "TEMP") func += " " + s.at("probe");
      if (!funcs.empty() && !funcs.count(func) && !funcs.count(s.at("func"))) return -221;
      // Checked at the time of this command; a later change to the first channel of the card does
      // not revisit it.
      if (name == "rjun_type" && value == "EXT" && !HasReference(ch)) return -221;
    }
    for (int ch : channels) {
      StateMap& s = ChannelAt(ch).settings;
      s[name] = value;
      // Setting a fixed delay switches the automatic one off, because ChannelTimeMs uses the
      // stored delay just when delay_auto is OFF.
      if (name == "delay") s["delay_auto"] = "OFF";
    }
    return 0;
  });
}

void Instrument::AddConfigure(const char* pattern, const char* func) {
  std::string f = func;
  Add(pattern, true, false, [this, f](Ctx& ctx) { return Configure(ctx, f); });
}

// CONFigure:<function> [params,](@list): sets the function and resets the
// channel's other settings to that function's defaults.
int Instrument::Configure(Ctx& ctx, const std::string& func) {
  const auto& p = ctx.unit.params;
  if (p.empty() || !IsChannelList(p.back())) return -109;
  std::vector<int> channels;
  if (int e = ParseChannelList(p.back(), &channels, exists_)) return e;
  std::vector<std::string> args(p.begin(), p.end() - 1);
  // The new settings are collected here and copied to the channels at the very end, so a bad
  // parameter leaves the channels as they were.
  StateMap s{{"func", func}};
  std::string kw;
  // Takes the range from argument i: def when it is absent, the short form of a keyword, or a
  // number of at least 0 kept as text. It does not check the number against the ranges of the
  // function.
  auto rangeOf = [&](size_t i, const char* def) -> int {
    if (i >= args.size()) {
      s["range"] = def;
      return 0;
    }
    if (IsKeyword(args[i], {"AUTO", "MINimum", "MAXimum", "DEFault"}, &kw)) {
      s["range"] = kw;
      return 0;
    }
    auto n = ParseNumber(args[i]);
    if (!n) return BadValue(args[i]);
    if (*n < 0) return -222;
    s["range"] = args[i];
    return 0;
  };
  // The same for the resolution, with DEF when absent and no sign check.
  auto resOf = [&](size_t i) -> int {
    if (i >= args.size()) {
      s["res"] = "DEF";
      return 0;
    }
    if (IsKeyword(args[i], {"MINimum", "MAXimum", "DEFault"}, &kw)) {
      s["res"] = kw;
      return 0;
    }
    if (!ParseNumber(args[i])) return BadValue(args[i]);
    s["res"] = args[i];
    return 0;
  };
  if (func == "DIG:BYTE") {
    if (!args.empty()) return -108;
  } else if (func == "TOT") {
    if (args.size() > 1) return -108;
    s["tot_mode"] = "READ";
    if (!args.empty()) {
      if (!IsKeyword(args[0], {"READ", "RRESet"}, &kw)) return -224;
      s["tot_mode"] = kw;
    }
    s["slope"] = "POS";
  } else if (func == "TEMP") {
    // Temperature needs both probe and type; range and resolution may follow.
    if (args.size() < 2) return -109;
    if (args.size() > 4) return -108;
    std::string probe;
    if (!IsKeyword(args[0], {"TCouple", "THERmistor", "RTD", "FRTD", "DEFault"}, &probe)) return -224;
    if (probe == "DEF") probe = "TC";
    std::string type = Upper(args[1]);
    static const std::map<std::string, std::set<std::string>> types{
        {"TC", {"B", "E", "J", "K", "N", "R", "S", "T"}},
        {"THER", {"2252", "5000", "10000"}},
        {"RTD", {"85", "91"}},
        {"FRTD", {"85", "91"}}};
    // The default type depends on the probe: J for a thermocouple, 5000 for a thermistor, 85 for
    // both kinds of RTD. It is filled in before the lookup, since the type table has no entry for
    // DEF.
    if (type == "DEF") type = probe == "TC" ? "J" : probe == "THER" ? "5000" : "85";
    if (!types.at(probe).count(type)) return -224;
    s["probe"] = probe;
    s["type"] = type;
    if (args.size() >= 3 && !IsKeyword(args[2], {"DEFault", "MINimum", "MAXimum"}, &kw)) {
      auto n = ParseNumber(args[2]);
      if (!n) return BadValue(args[2]);
      // Temperature has no selectable range, so the number 1 is the one number accepted in its
      // place.
      if (*n != 1.0) return -222;
    }
    s["range"] = args.size() >= 3 ? Upper(args[2]) : "1";
    if (int e = resOf(3)) return e;
    s["nplc"] = "1";
    s["unit"] = "C";
    s["delay_auto"] = "ON";
    if (probe == "TC") {
      s["tc_check"] = "OFF";
      s["rjun_type"] = "INT";
    } else if (probe == "RTD" || probe == "FRTD") {
      s["rtd_res"] = "100";
    }
  } else {
    if (args.size() > 2) return -108;
    if (int e = rangeOf(0, "AUTO")) return e;
    if (int e = resOf(1)) return e;
    s["delay_auto"] = "ON";
    // The keys present describe what the function supports: AC, frequency and period get no nplc
    // and are timed by their band or gate settings instead.
    if (func == "VOLT:DC" || func == "RES" || func == "FRES" || func == "CURR:DC") s["nplc"] = "1";
    if (func == "VOLT:DC") s["imp_auto"] = "OFF";
    if (func == "RES" || func == "FRES") s["ocom"] = "OFF";
    if (func == "VOLT:AC" || func == "CURR:AC") s["band"] = "20";
    if (func == "FREQ" || func == "PER") {
      s["aper"] = "0.1";
      s["freq_low"] = "20";
    }
  }
  const std::string probe = s.count("probe") ? s.at("probe") : "";
  // A separate pass over the list, so that a channel whose card cannot do the function stops the
  // command before a channel is changed.
  for (int ch : channels)
    if (int e = FunctionAllowed(ch, func, probe)) return e;
  for (int ch : channels) {
    Channel& c = ChannelAt(ch);
    c.settings = s;
    // The totalizer starts again from zero, while a value forced with SetValue stays in place.
    c.total = 0;
  }
  return 0;
}

// Starts a scan, with mu_ held by Execute. It refuses a second start (-213) and an empty scan list
// (-221), and then clears the old readings.
int Instrument::Initiate() {
  if (m_.initiated) return -213;
  if (m_.scanList.empty()) return -221;
  m_.initiated = true;
  m_.scans = 0;
  m_.readings.clear();
  // Zero point for the time stamps TakeScan gives to readings, and for the schedule of the
  // following sweeps.
  m_.start = Clock::now();
  // A finite count with the immediate source runs to its end inside this call: a count of 3 over
  // two channels leaves 6 readings, and TakeScan ends the loop by clearing initiated. A count of 0
  // means endless and would never leave this loop, so it goes to the timer thread.
  if (m_.trigSource == "IMM" && m_.trigCount != 0) {
    while (m_.initiated) TakeScan();
  } else if (m_.trigSource == "IMM" || (m_.trigSource == "TIM" && timerEnabled_)) {
    // The first sweep of a timed scan starts at once.
    TakeScan();
    // Counted from the start, not from the end of the first sweep, so the schedule stays on a
    // fixed grid.
    m_.nextScan = m_.start + std::chrono::milliseconds(ScanIntervalMs());
  }
  // TimerLoop sleeps without a deadline while nothing is timed, and would not notice the new scan
  // without this.
  timerCv_.notify_all();
  return 0;
}

// *RST keeps the error queue and the two enable masks. The rest of Memory returns to its initial
// state, readings, channels and forced values included; ChannelAt then rebuilds channel settings
// on demand.
void Instrument::ResetSettings() {
  std::deque<int> errors = std::move(m_.errors);
  int ese = m_.ese, sre = m_.sre;
  m_ = Memory{};
  m_.errors = std::move(errors);
  m_.ese = ese;
  m_.sre = sre;
}

// Returns the channel's entry and creates it with the card's defaults on first use. The entry has
// a func key from the start, which is why other methods read it with at() and no test.
Instrument::Channel& Instrument::ChannelAt(int channel) {
  auto it = m_.channels.find(channel);
  if (it != m_.channels.end()) return it->second;
  Channel& c = m_.channels[channel];
  const bool multi = CardOf(channel) == Card::kMulti;
  if (multi && channel % 100 <= 2) {
    c.settings = {{"func", "DIG:BYTE"}};
  } else if (multi) {
    c.settings = {{"func", "TOT"}, {"tot_mode", "READ"}, {"slope", "POS"}};
  } else if (CardOf(channel) == Card::kMux20 && channel % 100 > 20) {
    // The two current inputs default to DC current, as FunctionAllowed permits no voltage function
    // there.
    c.settings = {{"func", "CURR:DC"}, {"range", "AUTO"}, {"res", "DEF"}, {"nplc", "1"}, {"delay_auto", "ON"}};
  } else {
    c.settings = {{"func", "VOLT:DC"}, {"range", "AUTO"}, {"res", "DEF"}, {"nplc", "1"},
                  {"imp_auto", "OFF"}, {"delay_auto", "ON"}};
  }
  return c;
}

void Instrument::BuildCommands() {
  auto noParams = [](Ctx& ctx) { return ctx.unit.hasParams ? -108 : 0; };
  Add("*IDN", false, true, [this, noParams](Ctx& ctx) {
    if (int e = noParams(ctx)) return e;
    ctx.reply = idn_;
    return 0;
  });
  Add("*RST", true, false, [this, noParams](Ctx& ctx) {
    if (int e = noParams(ctx)) return e;
    ResetSettings();
    return 0;
  });
  Add("*CLS", true, false, [this, noParams](Ctx& ctx) {
    if (int e = noParams(ctx)) return e;
    m_.errors.clear();
    m_.esr = 0;
    return 0;
  });
  // Makes one handler for both the query and the command form of a mask register; the pointer to
  // member selects the field.
  auto regCommand = [this](int Memory::*field) {
    return [this, field](Ctx& ctx) -> int {
      if (ctx.unit.query) {
        if (ctx.unit.hasParams) return -108;
        ctx.reply = std::to_string(m_.*field);
        return 0;
      }
      if (ctx.unit.params.size() != 1) return ctx.unit.params.empty() ? -109 : -108;
      auto n = ParseNumber(ctx.unit.params[0]);
      if (!n) return BadValue(ctx.unit.params[0]);
      // The range test comes before rounding: 254.6 is stored as 255, but 255.4 is refused.
      if (*n < 0 || *n > 255) return -222;
      m_.*field = static_cast<int>(std::lround(*n));
      return 0;
    };
  };
  Add("*ESE", true, true, regCommand(&Memory::ese));
  Add("*SRE", true, true, regCommand(&Memory::sre));
  Add("*ESR", false, true, [this](Ctx& ctx) {
    ctx.reply = std::to_string(m_.esr);
    // Reading the event register clears it, so a second query answers 0 until another event sets a
    // bit.
    m_.esr = 0;
    return 0;
  });
  Add("*STB", false, true, [this](Ctx& ctx) {
    // Built anew for each query: 4 for a waiting error, 32 for an enabled event, 64 when an
    // enabled bit is set. With ESE 1, SRE 32 and no errors, *OPC makes this answer 96. The order
    // matters, since the last test looks at the bits set before it.
    int stb = m_.errors.empty() ? 0 : 0x04;
    if (m_.esr & m_.ese) stb |= 0x20;
    if (stb & m_.sre) stb |= 0x40;
    ctx.reply = std::to_string(stb);
    return 0;
  });
  Add("*OPC", true, true, [this](Ctx& ctx) {
    // Answers 1 at once and does not wait for a scan that the timer thread is still running.
    if (ctx.unit.query) ctx.reply = "1";
    else m_.esr |= 0x01;
    return 0;
  });
  Add("*WAI", true, false, noParams);
  Add("*TST", false, true, [](Ctx& ctx) {
    ctx.reply = "+0";
    return 0;
  });
  Add("*TRG", true, false, [this](Ctx&) {
    if (!m_.initiated || m_.trigSource != "BUS") return -211;
    TakeScan();
    return 0;
  });
  Add("SYSTem:ERRor[:NEXT]", false, true, [this](Ctx& ctx) {
    // Entries leave the queue oldest first; with an empty queue the code stays 0 and the answer is
    // the no-error text.
    int code = 0;
    if (!m_.errors.empty()) {
      code = m_.errors.front();
      m_.errors.pop_front();
    }
    ctx.reply = FormatError(code);
    return 0;
  });
  Add("SYSTem:VERSion", false, true, [](Ctx& ctx) {
    ctx.reply = "1994.0";
    return 0;
  });
  Add("ABORt", true, false, [this, noParams](Ctx& ctx) {
    if (int e = noParams(ctx)) return e;
    // Stops further sweeps but keeps the readings taken so far.
    m_.initiated = false;
    return 0;
  });
  Add("INITiate[:IMMediate]", true, false, [this, noParams](Ctx& ctx) {
    if (int e = noParams(ctx)) return e;
    return Initiate();
  });
  Add("TRIGger[:SEQuence]:SOURce", true, true, [this](Ctx& ctx) {
    if (ctx.unit.query) {
      ctx.reply = m_.trigSource;
      return 0;
    }
    if (ctx.unit.params.size() != 1) return ctx.unit.params.empty() ? -109 : -108;
    std::string kw;
    if (!IsKeyword(ctx.unit.params[0], {"BUS", "IMMediate", "EXTernal", "TIMer", "ALARm1", "ALARm2", "ALARm3", "ALARm4"}, &kw)) {
      return -224;
    }
    // The source decides who takes the next sweep, so it cannot change during a scan.
    if (m_.initiated) return -221;
    m_.trigSource = kw;
    return 0;
  });
  Add("TRIGger[:SEQuence]:TIMer", true, true, [this](Ctx& ctx) {
    if (ctx.unit.query) {
      ctx.reply = Sci(static_cast<double>(m_.trigTimerMs) / 1000.0);
      return 0;
    }
    if (ctx.unit.params.size() != 1) return ctx.unit.params.empty() ? -109 : -108;
    const std::string& t = ctx.unit.params[0];
    std::string kw;
    double seconds = 0;
    if (IsKeyword(t, {"MINimum", "MAXimum", "DEFault"}, &kw)) {
      seconds = kw == "MIN" ? 0 : kw == "MAX" ? 359999 : 10;
    } else {
      auto n = ParseNumber(t);
      if (!n) return BadValue(t);
      if (*n < 0 || *n > 359999) return -222;
      seconds = *n;
    }
    // Both forms are kept: the text as sent, which State reports, and milliseconds for the
    // schedule. A parameter of 2.5 is stored as the text 2.5 and as 2500.
    m_.trigTimer = t;
    m_.trigTimerMs = std::llround(seconds * 1000.0);
    return 0;
  });
  Add("TRIGger[:SEQuence]:COUNt", true, true, [this](Ctx& ctx) {
    if (ctx.unit.query) {
      // A count of 0 is the internal mark for an endless scan and is reported as the overload
      // number instead.
      ctx.reply = m_.trigCount == 0 ? Sci(kOverload) : std::to_string(m_.trigCount);
      return 0;
    }
    if (ctx.unit.params.size() != 1) return ctx.unit.params.empty() ? -109 : -108;
    const std::string& t = ctx.unit.params[0];
    std::string kw;
    if (IsKeyword(t, {"INFinity", "MINimum", "MAXimum", "DEFault"}, &kw)) {
      m_.trigCount = kw == "INF" ? 0 : kw == "MAX" ? 50000 : 1;
      return 0;
    }
    auto n = ParseNumber(t);
    if (!n) return BadValue(t);
    // Numbers this large also stand for infinity, so they are caught before the range test that
    // would refuse them.
    if (*n >= 9.9e37) {
      m_.trigCount = 0;
      return 0;
    }
    if (*n < 1 || *n > 50000) return -222;
    m_.trigCount = std::llround(*n);
    return 0;
  });
  // Makes one handler for all the reading format switches; each pointer to member selects its flag
  // in Memory.
  auto formatFlag = [this](bool Memory::*field) {
    return [this, field](Ctx& ctx) -> int {
      if (ctx.unit.query) {
        ctx.reply = m_.*field ? "1" : "0";
        return 0;
      }
      if (ctx.unit.params.size() != 1) return ctx.unit.params.empty() ? -109 : -108;
      auto b = ParseBool(ctx.unit.params[0]);
      if (!b) return BadValue(ctx.unit.params[0]);
      m_.*field = *b;
      return 0;
    };
  };
  Add("FORMat:READing:ALARm", true, true, formatFlag(&Memory::formAlarm));
  Add("FORMat:READing:CHANnel", true, true, formatFlag(&Memory::formChan));
  Add("FORMat:READing:TIME", true, true, formatFlag(&Memory::formTime));
  Add("FORMat:READing:UNIT", true, true, formatFlag(&Memory::formUnit));
  Add("ROUTe:SCAN", true, true, [this](Ctx& ctx) {
    if (ctx.unit.query) {
      // The list goes out as a definite-length block: one digit for the number of length digits,
      // the length, then the text. Channels 101 and 102 give #210(@101,102), and an empty list
      // gives #13(@).
      std::string list = "(@" + JoinChannels(m_.scanList) + ")";
      std::string len = std::to_string(list.size());
      ctx.reply = "#" + std::to_string(len.size()) + len + list;
      return 0;
    }
    if (ctx.unit.params.size() != 1) return ctx.unit.params.empty() ? -109 : -108;
    std::vector<int> channels;
    if (int e = ParseChannelList(ctx.unit.params[0], &channels, exists_)) return e;
    // A running scan uses the list for its sweeps and their timing, so a change is refused until
    // it ends.
    if (m_.initiated) return -221;
    m_.scanList = channels;
    return 0;
  });
  Add("R", false, true, [this](Ctx& ctx) {
    // Stays 0 without a parameter, which BlockReply takes as all readings.
    long long max = 0;
    if (ctx.unit.params.size() > 1) return -108;
    if (ctx.unit.params.size() == 1) {
      auto n = ParseNumber(ctx.unit.params[0]);
      if (!n) return BadValue(ctx.unit.params[0]);
      if (*n < 1) return -222;
      max = std::llround(*n);
    }
    ctx.reply = BlockReply(max);
    return 0;
  });
  Add("DATA:POINts", false, true, [this](Ctx& ctx) {
    ctx.reply = std::to_string(m_.readings.size());
    return 0;
  });
  Add("FETCh", false, true, [this](Ctx& ctx) {
    std::string out;
    // Unlike R?, this leaves the readings in memory, so repeated queries return them again.
    for (const Reading& r : m_.readings) {
      if (!out.empty()) out += ',';
      out += FormatReading(r);
    }
    ctx.reply = out;
    return 0;
  });
  Add("CONFigure", false, true, [this](Ctx& ctx) {
    if (ctx.unit.params.size() != 1) return ctx.unit.params.empty() ? -109 : -108;
    std::vector<int> channels;
    if (int e = ParseChannelList(ctx.unit.params[0], &channels, exists_)) return e;
    std::string out;
    for (int ch : channels) {
      const StateMap& s = ChannelAt(ch).settings;
      if (!out.empty()) out += ',';
      std::string f = s.at("func");
      // Gives entries such as "TEMP TC,J 1" or "VOLT:DC AUTO"; functions without a range, such as
      // DIG:BYTE, end after the name.
      if (f == "TEMP") f += " " + s.at("probe") + "," + s.at("type");
      auto r = s.find("range");
      out += "\"" + f + (r == s.end() ? "" : " " + r->second) + "\"";
    }
    ctx.reply = out;
    return 0;
  });

  AddConfigure("CONFigure:VOLTage[:DC]", "VOLT:DC");
  AddConfigure("CONFigure:VOLTage:AC", "VOLT:AC");
  AddConfigure("CONFigure:RESistance", "RES");
  AddConfigure("CONFigure:FRESistance", "FRES");
  AddConfigure("CONFigure:FREQuency", "FREQ");
  AddConfigure("CONFigure:PERiod", "PER");
  AddConfigure("CONFigure:TEMPerature", "TEMP");
  AddConfigure("CONFigure:CURRent[:DC]", "CURR:DC");
  AddConfigure("CONFigure:CURRent:AC", "CURR:AC");
  AddConfigure("CONFigure:DIGital:BYTE", "DIG:BYTE");
  AddConfigure("CONFigure:TOTalize", "TOT");

  auto nplc = OneOf({0.02, 0.2, 1, 2, 10, 20, 100, 200});
  AddSetting("[SENSe:]VOLTage[:DC]:NPLC", "nplc", {"VOLT:DC"}, nplc);
  AddSetting("[SENSe:]RESistance:NPLC", "nplc", {"RES"}, nplc);
  AddSetting("[SENSe:]FRESistance:NPLC", "nplc", {"FRES"}, nplc);
  AddSetting("[SENSe:]CURRent[:DC]:NPLC", "nplc", {"CURR:DC"}, nplc);
  AddSetting("[SENSe:]TEMPerature:NPLC", "nplc", {"TEMP"}, nplc);
  AddSetting("INPut:IMPedance:AUTO", "imp_auto", {"VOLT:DC"}, BoolValue);
  AddSetting("[SENSe:]RESistance:OCOMpensated", "ocom", {"RES"}, BoolValue);
  AddSetting("[SENSe:]FRESistance:OCOMpensated", "ocom", {"FRES"}, BoolValue);
  auto aper = OneOf({0.01, 0.1, 1});
  AddSetting("[SENSe:]FREQuency:APERture", "aper", {"FREQ"}, aper);
  AddSetting("[SENSe:]PERiod:APERture", "aper", {"PER"}, aper);
  auto lowFreq = OneOf({3, 20, 200});
  // Frequency and period share one low-frequency setting, so either header works on a channel of
  // either function; the aperture headers above accept just their own.
  AddSetting("[SENSe:]FREQuency:RANGe:LOWer", "freq_low", {"FREQ", "PER"}, lowFreq);
  AddSetting("[SENSe:]PERiod:RANGe:LOWer", "freq_low", {"FREQ", "PER"}, lowFreq);
  AddSetting("[SENSe:]VOLTage:AC:BANDwidth", "band", {"VOLT:AC"}, lowFreq);
  AddSetting("[SENSe:]CURRent:AC:BANDwidth", "band", {"CURR:AC"}, lowFreq);
  AddSetting("[SENSe:]TOTalize:SLOPe", "slope", {"TOT"}, Keywords({"POSitive", "NEGative"}));
  // The key is shared with the four-wire header below, but each header requires its own probe type
  // on the channel.
  AddSetting("[SENSe:]TEMPerature:TRANsducer:RTD:RESistance[:REFerence]", "rtd_res", {"TEMP RTD"}, Between(49, 2100));
  AddSetting("[SENSe:]TEMPerature:TRANsducer:FRTD:RESistance[:REFerence]", "rtd_res", {"TEMP FRTD"}, Between(49, 2100));
  AddSetting("UNIT:TEMPerature", "unit", {"TEMP"}, [](const std::string& in, std::string* out) {
    int e = Keywords({"C", "CEL", "F", "FAR", "K"})(in, out);
    // Reduces the long names to the single letters C and F that UnitOf and ReadingFor compare
    // with.
    if (*out == "CEL" || *out == "FAR") out->resize(1);
    return e;
  });
  AddSetting("[SENSe:]TEMPerature:TRANsducer:TCouple:CHECk", "tc_check", {"TEMP TC"}, BoolValue);
  AddSetting("[SENSe:]TEMPerature:TRANsducer:TCouple:RJUNction:TYPE", "rjun_type", {"TEMP TC"},
             Keywords({"INTernal", "FIXed", "EXTernal"}));
  AddSetting("[SENSe:]TEMPerature:TRANsducer:TCouple:RJUNction", "rjun", {"TEMP TC"}, Between(-20, 80));
  std::set<std::string> delayed{"VOLT:DC", "VOLT:AC", "RES", "FRES", "FREQ", "PER", "TEMP", "CURR:DC", "CURR:AC"};
  AddSetting("ROUTe:CHANnel:DELay:AUTO", "delay_auto", delayed, BoolValue);
  AddSetting("ROUTe:CHANnel:DELay", "delay", delayed, Between(0, 60));
}

// Runs one whole message under mu_, so neither another session nor the timer thread can act
// between its units. Returns the replies joined by semicolons, or nothing when no query succeeded.
std::optional<std::string> Instrument::Execute(const std::string& message) {
  std::lock_guard lock(mu_);
  // Logged first, so that ignored and refused messages show up in Log as well.
  log_.push_back(message);
  if (silenced_) return std::nullopt;
  // Compares in upper case from the start of the message. A match drops the whole message, queries
  // included, and queues a settings conflict.
  if (!refuse_.empty() && Upper(message).rfind(refuse_, 0) == 0) {
    if (m_.errors.size() >= kErrorQueueSize) m_.errors.back() = -350;
    else m_.errors.push_back(-221);
    return std::nullopt;
  }
  std::vector<std::string> replies;
  bool anyQuery = false;
  for (const MessageUnit& unit : ParseMessage(message)) {
    int error = unit.syntaxError;
    Ctx ctx{unit};
    if (!error) {
      const Entry* found = nullptr;
      for (const Entry& e : commands_) {
        // The form must match as well as the header: *RST exists just as a command, so *RST? ends
        // up as an undefined header (-113).
        if (e.common == unit.common && e.pattern.Matches(unit.nodes) && (unit.query ? e.query : e.command)) {
          found = &e;
          break;
        }
      }
      if (!found) {
        error = -113;
      } else {
        if (unit.query) anyQuery = true;
        error = found->fn(ctx);
      }
    }
    if (error) {
      if (m_.errors.size() >= kErrorQueueSize) m_.errors.back() = -350;
      else m_.errors.push_back(error);
      // A command error ends the message: the parser discards the rest.
      if (error <= -100 && error > -200) break;
      // Errors outside the -100 group, such as data out of range, cost just their own unit; the
      // units after it still run.
      continue;
    }
    if (unit.query) replies.push_back(ctx.reply);
  }
  // An empty answer is still an answer: FETC? without readings returns an empty string, not the
  // absence of a reply.
  if (!anyQuery || replies.empty()) return std::nullopt;
  std::string out;
  for (const std::string& r : replies) {
    if (!out.empty()) out += ';';
    out += r;
  }
  return out;
}

// ---------------------------------------------------------------- scanning

double Instrument::ReadingFor(int channel, Channel& ch) {
  const StateMap& s = ch.settings;
  const std::string& func = s.at("func");
  if (func == "TOT") {
    // Each reading adds 10 counts, so READ mode gives 10, 20, 30 while RRES gives 10 each time. A
    // forced value replaces the result, but the counter runs on beneath it.
    ch.total += 10;
    double v = ch.value ? *ch.value : ch.total;
    if (s.at("tot_mode") == "RRES") ch.total = 0;
    return v;
  }
  double v;
  // A forced value is taken as it is, in the unit of the channel; the conversion to F or K below
  // applies to the built-in temperature alone.
  if (ch.value) {
    v = *ch.value;
  } else if (func == "VOLT:DC") {
    v = 0.012345;
  } else if (func == "VOLT:AC") {
    v = 0.0234;
  } else if (func == "RES") {
    v = 1000.5;
  } else if (func == "FRES") {
    v = 100.25;
  } else if (func == "FREQ") {
    v = 1000.0;
  } else if (func == "PER") {
    v = 0.001;
  } else if (func == "CURR:DC") {
    v = 0.0012;
  } else if (func == "CURR:AC") {
    v = 0.0008;
  } else if (func == "DIG:BYTE") {
    v = 85;
  } else {
    // Temperature: 23.5 degrees C plus a tenth per channel on the card.
    v = 23.5 + 0.1 * (channel % 100);
    std::string unit = s.count("unit") ? s.at("unit") : "C";
    // Channel 105 has 24.0 degrees C, which becomes 75.2 F or 297.15 K.
    if (unit == "F") v = v * 9.0 / 5.0 + 32.0;
    if (unit == "K") v += 273.15;
  }
  // A fixed range reads overload beyond 120 % of full scale.
  auto r = s.find("range");
  // On a range of 10 a value of 12 still passes and 12.5 reads overload. The built-in 1000.5 ohms
  // overloads a range of 100. Negative values beyond the limit give the same positive overload
  // number, and a range without a number is not limited.
  if (func != "TEMP" && r != s.end() && v < kOverload) {
    auto range = ParseNumber(r->second);
    if (range && *range > 0 && std::fabs(v) > 1.2 * *range) v = kOverload;
  }
  return v;
}

// Takes one sweep of the scan list, with mu_ held by the caller. Initiate, *TRG, ScanNow and
// TimerLoop all come through here, so the count and the end of the scan are handled in one place.
void Instrument::TakeScan() {
  // Read once, so all readings of a sweep carry the same time.
  double seconds = std::chrono::duration<double>(Clock::now() - m_.start).count();
  for (int ch : m_.scanList) {
    Channel& c = ChannelAt(ch);
    double v = ReadingFor(ch, c);
    std::string unit = UnitOf(c.settings.at("func"), c.settings.count("unit") ? c.settings.at("unit") : "C");
    m_.readings.push_back({v, ch, seconds, unit});
    // When memory is full the oldest reading makes room for the newest.
    if (m_.readings.size() > kReadingMemory) m_.readings.pop_front();
  }
  ++m_.scans;
  // Clearing the flag here is what ends the loop in Initiate and sends TimerLoop back to sleep; a
  // count of 0 never ends the scan.
  if (m_.trigCount != 0 && m_.scans >= m_.trigCount) m_.initiated = false;
}

// The fields have a fixed order and each depends on its own switch. With all on, a reading may be
// +1.23450000E-02 VDC,0000000012.500,101,0, where the time is zero-padded to 14 characters.
std::string Instrument::FormatReading(const Reading& r) const {
  std::string out = Sci(r.value);
  if (m_.formUnit && !r.unit.empty()) out += " " + r.unit;
  char text[48];
  if (m_.formTime) {
    std::snprintf(text, sizeof text, ",%014.3f", r.seconds);
    out += text;
  }
  if (m_.formChan) {
    std::snprintf(text, sizeof text, ",%03d", r.channel);
    out += text;
  }
  if (m_.formAlarm) out += ",0";
  return out;
}

// "R?": readings as a definite-length block, erased from memory.
std::string Instrument::BlockReply(long long max) {
  std::string data;
  size_t n = m_.readings.size();
  // Asking for 2 of 5 readings takes the two oldest and leaves three; asking for more than there
  // are takes them all.
  if (max > 0 && static_cast<size_t>(max) < n) n = static_cast<size_t>(max);
  for (size_t i = 0; i < n; ++i) {
    if (i) data += ',';
    data += FormatReading(m_.readings.front());
    m_.readings.pop_front();
  }
  auto block = [](const std::string& body, size_t length) {
    std::string len = std::to_string(length);
    return "#" + std::to_string(len.size()) + len + body;
  };
  // A malformed reply is used once: the request is cleared here, so the next R? is normal again.
  // The readings have already left memory and do not come back with that next query.
  std::string kind = std::move(malform_);
  malform_.clear();
  if (kind.empty()) return block(data, data.size());
  if (kind == "nohash") return data;
  if (kind == "header") return "#X" + std::to_string(data.size()) + data;
  if (kind == "zerodigit") return "#0" + data;
  // The header announces ten bytes more than follow, which leaves a client waiting for the rest.
  if (kind == "length") return block(data, data.size() + 10);
  if (kind == "garbage") return "\x01\x02@@garbage@@\x7f";
  if (kind == "pair") {
    // Adds a second reading whose channel field is not a number; without data, a reading for
    // channel 101 is made up to precede it.
    std::string body = (data.empty() ? Sci(1.0) + ",101" : data) + "," + Sci(2.0) + ",X1";
    return block(body, body.size());
  }
  if (kind == "truncated") {
    std::string full = block(data, data.size());
    // Cuts the block in half but keeps at least three characters. One bare reading makes a block
    // of 19 characters, of which 9 are sent.
    return full.substr(0, std::max<size_t>(3, full.size() / 2));
  }
  return "";  // empty
}

// Body of the timer thread. It holds mu_ except while waiting, and tests all conditions again
// after each wake-up, so early or spurious wake-ups do no harm.
void Instrument::TimerLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    bool timed = m_.initiated && timerEnabled_ && (m_.trigSource == "TIM" || m_.trigSource == "IMM");
    if (!timed) {
      // There is no deadline to wait for, so the code that starts a scan or enables the timer must
      // notify.
      timerCv_.wait(lock);
      continue;
    }
    if (Clock::now() < m_.nextScan) {
      timerCv_.wait_until(lock, m_.nextScan);
      continue;
    }
    TakeScan();
    const long long interval = ScanIntervalMs();
    // Adding to the planned time, not to the current one, keeps late wake-ups from shifting the
    // later sweeps.
    m_.nextScan += std::chrono::milliseconds(interval);
    // After a long delay the missed sweeps are dropped, not caught up. If the new time would be
    // 100 ms but it is already 350 ms, the next sweep is set to 450 ms.
    if (m_.nextScan < Clock::now()) m_.nextScan = Clock::now() + std::chrono::milliseconds(interval);
  }
}

// ---------------------------------------------------------------- control

void Instrument::Attach(Session* session) {
  std::lock_guard lock(sessionsMu_);
  sessions_.insert(session);
}

void Instrument::Detach(Session* session) {
  std::lock_guard lock(sessionsMu_);
  sessions_.erase(session);
}

std::vector<std::string> Instrument::Log() {
  std::lock_guard lock(mu_);
  return log_;
}

void Instrument::ClearLog() {
  std::lock_guard lock(mu_);
  log_.clear();
}

// Takes up to count sweeps whatever the trigger source, and returns an empty string or the reason
// it stopped. Asking for 5 when the trigger count is 2 takes two sweeps and then reports that the
// scan is not initiated.
std::string Instrument::ScanNow(int count) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < count; ++i) {
    if (!m_.initiated) return "not initiated";
    if (m_.scanList.empty()) return "scan list empty";
    TakeScan();
  }
  return "";
}

// Forces the readings of a channel until ClearValue, *RST or PowerCycle removes the value. A fixed
// range can still turn it into an overload.
void Instrument::SetValue(int channel, double value) {
  std::lock_guard lock(mu_);
  ChannelAt(channel).value = value;
}

void Instrument::ClearValue(int channel) {
  std::lock_guard lock(mu_);
  ChannelAt(channel).value.reset();
}

StateMap Instrument::ChannelState(int channel) {
  std::lock_guard lock(mu_);
  Channel& c = ChannelAt(channel);
  StateMap s = c.settings;
  // The value key appears just when a value is forced, so its absence means the built-in reading.
  if (c.value) s["value"] = Sci(*c.value);
  return s;
}

StateMap Instrument::State() {
  std::lock_guard lock(mu_);
  StateMap s;
  s["scan_list"] = JoinChannels(m_.scanList);
  s["trig_source"] = m_.trigSource;
  s["trig_timer"] = m_.trigTimer;
  s["trig_timer_ms"] = std::to_string(m_.trigTimerMs);
  s["trig_count"] = m_.trigCount == 0 ? "INF" : std::to_string(m_.trigCount);
  s["form_alarm"] = m_.formAlarm ? "1" : "0";
  s["form_chan"] = m_.formChan ? "1" : "0";
  s["form_time"] = m_.formTime ? "1" : "0";
  s["form_unit"] = m_.formUnit ? "1" : "0";
  s["ese"] = std::to_string(m_.ese);
  s["sre"] = std::to_string(m_.sre);
  s["initiated"] = m_.initiated ? "1" : "0";
  s["scans"] = std::to_string(m_.scans);
  s["sweep_ms"] = std::to_string(SweepMs());
  s["readings"] = std::to_string(m_.readings.size());
  s["silenced"] = silenced_ ? "1" : "0";
  s["delay_ms"] = std::to_string(replyDelayMs_);
  s["timer"] = timerEnabled_ ? "1" : "0";
  s["idn"] = idn_;
  {
    // Taken while mu_ is held, so code that needs both locks must take them in this order to avoid
    // a deadlock.
    std::lock_guard slock(sessionsMu_);
    s["links"] = std::to_string(sessions_.size());
  }
  return s;
}

// Lists the queue oldest first without removing entries, unlike SYST:ERR?.
std::vector<std::string> Instrument::Errors() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (int code : m_.errors) out.push_back(FormatError(code));
  return out;
}

void Instrument::SetSilence(bool on) {
  std::lock_guard lock(mu_);
  silenced_ = on;
}

void Instrument::DropAll() {
  std::lock_guard lock(sessionsMu_);
  // The lock is held throughout the loop, so a session that detaches on another thread waits and
  // its pointer stays valid here.
  for (Session* s : sessions_) s->Drop();
}

// Goes further than *RST: the error queue and the enable masks are lost too, as is a pending
// malformed reply. The log, silence, reply delay, refusal prefix and timer switch belong to the
// test setup and stay.
void Instrument::PowerCycle() {
  std::lock_guard lock(mu_);
  m_ = Memory{};
  malform_.clear();
  timerCv_.notify_all();
}

bool Instrument::SetMalform(const std::string& kind) {
  static const std::set<std::string> kinds{"nohash", "header", "zerodigit", "length", "garbage", "pair", "truncated", "empty"};
  // An unknown kind is rejected here and leaves an earlier request in place, so BlockReply meets
  // just the kinds it knows.
  if (!kinds.count(kind)) return false;
  std::lock_guard lock(mu_);
  malform_ = kind;
  return true;
}

void Instrument::SetReplyDelay(int ms) {
  std::lock_guard lock(mu_);
  replyDelayMs_ = ms < 0 ? 0 : ms;
}

void Instrument::SetRefuse(const std::string& prefix) {
  std::lock_guard lock(mu_);
  // Stored in upper case to match the comparison in Execute; an empty prefix turns refusal off.
  refuse_ = Upper(prefix);
}

void Instrument::SetTimer(bool on) {
  std::lock_guard lock(mu_);
  timerEnabled_ = on;
  // A sweep that fell due while the timer was off is taken right away, but just one, as its
  // planned time is moved up to now.
  if (on && m_.initiated && Clock::now() > m_.nextScan) m_.nextScan = Clock::now();
  // Wakes TimerLoop in both cases: to start timing again, or to give up the deadline it is waiting
  // for.
  timerCv_.notify_all();
}

}  // namespace sim
