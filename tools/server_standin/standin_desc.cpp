// The stand-in's database description: parsing and block sizes.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "chandev.h"
#include "devconfig.h"
#include "platform/error.h"
#include "runtime/chanrec.h"
#include "tools/server_standin/standin.h"

namespace standin {

namespace {

// Splits a line into words; a double-quoted part keeps its blanks.
bool SplitWords(const std::string& line, std::vector<std::string>& words, std::string& error) {
  words.clear();
  std::string word;
  // inWord is kept apart from the text, so that "" gives an empty word instead of none. A quote
  // may also open inside a word: tag="a b" becomes the one word tag=a b.
  bool inWord = false, quoted = false;
  for (char c : line) {
    if (quoted) {
      if (c == '"') quoted = false;
      else word += c;
    } else if (c == '"') {
      quoted = inWord = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  // Each line is split on its own, so a quoted part cannot run on into the next line.
  if (quoted) {
    error = "unterminated quote";
    return false;
  }
  if (inWord) words.push_back(word);
  return true;
}

// Replaces each "${NAME}" by the environment variable NAME.
bool ExpandVariables(std::string& line, std::string& error) {
  std::string out;
  size_t at = 0;
  for (size_t open; (open = line.find("${", at)) != std::string::npos;) {
    size_t close = line.find('}', open + 2);
    if (close == std::string::npos) {
      error = "unterminated ${";
      return false;
    }
    std::string name = line.substr(open + 2, close - open - 2);
    // An empty name, as in ${}, is refused like an unset variable. A variable that is set to an
    // empty text is accepted and adds nothing.
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value == nullptr) {
      error = "variable '" + name + "' is not set";
      return false;
    }
    out += line.substr(at, open - at);
    out += value;
    // The search goes on behind the closing brace in the original line, so a "${" inside a
    // variable's value is not expanded again.
    at = close + 1;
  }
  line = out + line.substr(at);
  return true;
}

// Case-blind comparison of two texts.
bool SameText(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The whole text has to be the number: "12a", "+5" and an empty text are refused, and so is a
// number too large for long long. On false, out may already hold a number outside the range, so
// callers use it after a true result.
bool ParseInt(const std::string& text, long long lo, long long hi, long long& out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && p == end && out >= lo && out <= hi;
}

// The fields of one line, checked against the keys its kind allows.
class Fields {
 public:
  // Starts at 1 because word 0 is the kind of the line. The word is split at its first '=', so a
  // value may contain further ones. A key given twice is refused, so no value silently replaces
  // another.
  bool Load(const std::vector<std::string>& words, const std::set<std::string>& keys, std::string& error) {
    for (size_t i = 1; i < words.size(); ++i) {
      auto eq = words[i].find('=');
      if (eq == std::string::npos) {
        error = "expected key=value, got '" + words[i] + "'";
        return false;
      }
      std::string key = words[i].substr(0, eq);
      if (!keys.count(key)) {
        error = "unknown key '" + key + "'";
        return false;
      }
      if (values_.count(key)) {
        error = "key '" + key + "' given twice";
        return false;
      }
      values_[key] = words[i].substr(eq + 1);
    }
    return true;
  }
  // A missing key is no error: out keeps what the caller put there as the default. The same holds
  // for Code, Number, Float and Choice, so a required key has to be asked for with Has. The length
  // is counted in bytes.
  bool Text(const std::string& key, size_t maxLen, std::string& out, std::string& error) const {
    auto it = values_.find(key);
    if (it == values_.end()) return true;
    if (it->second.size() > maxLen) {
      error = key + " longer than " + std::to_string(maxLen) + " characters";
      return false;
    }
    out = it->second;
    return true;
  }
  // An empty value passes and stands for no module. Other codes need exactly two characters and
  // are turned to upper case, so "a1" and "A1" name the same module.
  bool Code(const std::string& key, std::string& out, std::string& error) const {
    if (!Text(key, 2, out, error)) return false;
    if (!out.empty() && out.size() != 2) {
      error = key + " must be a two-character module code";
      return false;
    }
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return true;
  }
  // Reads through long long and then casts without a further check, so the caller's lo and hi have
  // to lie within the range of T.
  template <typename T>
  bool Number(const std::string& key, long long lo, long long hi, T& out, std::string& error) const {
    auto it = values_.find(key);
    if (it == values_.end()) return true;
    long long v;
    if (!ParseInt(it->second, lo, hi, v)) {
      error = key + " must be a number from " + std::to_string(lo) + " to " + std::to_string(hi);
      return false;
    }
    out = static_cast<T>(v);
    return true;
  }
  // A finite number in the C locale.
  bool Float(const std::string& key, float& out, std::string& error) const {
    auto it = values_.find(key);
    if (it == values_.end()) return true;
    const std::string& t = it->second;
    float v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // from_chars also reads "inf" and "nan", so these are refused separately. Text left over
    // behind the number is refused too.
    if (ec != std::errc() || p != t.data() + t.size() || !std::isfinite(v)) {
      error = key + " must be a finite number";
      return false;
    }
    out = v;
    return true;
  }
  // One of a few words, each standing for a code.
  template <typename T>
  bool Choice(const std::string& key, std::initializer_list<std::pair<const char*, T>> words, T& out,
              std::string& error) const {
    auto it = values_.find(key);
    if (it == values_.end()) return true;
    for (const auto& [word, code] : words) {
      if (it->second == word) {
        out = code;
        return true;
      }
    }
    error = key + " must be";
    size_t i = 0;
    // Builds the list of words for the message. For three words i is 1, 2 and 3 after its
    // increment, which gives "link must be gpib, serial or visa".
    for (const auto& w : words) error += std::string(i++ == 0 ? " " : i == words.size() ? " or " : ", ") + w.first;
    return false;
  }
  bool Has(const std::string& key) const { return values_.count(key) != 0; }
  // Throws when the key is missing, so callers ask Has first.
  const std::string& Raw(const std::string& key) const { return values_.at(key); }

 private:
  std::map<std::string, std::string> values_;
};

// The device configuration keys of a device line.
bool ParseDeviceConfig(const Fields& f, DeviceSpec& s, std::string& error) {
  // Naming one of these keys is enough to mark the device as configured, even if the value equals
  // the default.
  for (const char* key : {"interval", "link", "visa", "port", "speed", "parity", "flow", "board", "address"})
    s.hasConfig = s.hasConfig || f.Has(key);
  // The chain stops at the first key that fails, so error describes that one. Keys that are
  // missing leave the defaults of s in place.
  return f.Choice<uint8_t>("link", {{"gpib", COMM_GPIB}, {"serial", COMM_RS232}, {"visa", COMM_VISA}}, s.commType,
                           error) &&
         f.Number("interval", 0, 0x7FFFFFFF, s.scanInterval, error) &&
         f.Text("visa", ADV_VISA_SIZE - 1, s.visaAddress, error) && f.Text("port", ADV_PORT_SIZE, s.port, error) &&
         f.Number("speed", 0, 0x7FFFFFFF, s.speed, error) && f.Number("parity", 0, 2, s.parity, error) &&
         f.Number("flow", 0, 2, s.flow, error) && f.Number("board", 0, 255, s.gpibBoard, error) &&
         f.Number("address", 0, 30, s.gpibAddress, error);
}

// A function's text-line text without the RTD type's place.
std::string FunctionName(unsigned func) {
  // Cuts the text at " %s", the place where the type would be put in; a text without it is
  // returned whole.
  std::string plain = CHANDEV_FUNCS[func].text;
  if (auto at = plain.find(" %s"); at != std::string::npos) plain.resize(at);
  return plain;
}

// The code of a coded ChanDevSpecific field from its text-line (or command)
// text; false with the accepted texts in the message.
bool CodedField(const Fields& f, const char* key, ChanDevField field, unsigned func, ChanDevSpecific& d,
                std::string& error) {
  if (!f.Has(key)) return true;
  const std::string& text = f.Raw(key);
  // The accepted values depend on the function, so the caller must have settled func before it
  // reads such a field.
  const ChanDevValueList list = ChanDev_Values(field, func);
  // The text-line texts first: they are unique where command texts repeat.
  for (bool command : {false, true}) {
    for (unsigned i = 0; i < list.count; ++i) {
      if (SameText(text, command ? list[i].command : list[i].text)) {
        // What is stored is the position in the list, not the text, so the order of the list gives
        // the code its meaning.
        d.Set(field, i);
        return true;
      }
    }
  }
  // No list means that the setting does not exist for this function. That gets its own message,
  // since there would be no texts to offer.
  if (list.count == 0) {
    error = std::string(key) + " does not apply to func '" + FunctionName(func) + "'";
    return false;
  }
  error = std::string(key) + " '" + text + "' is not one of";
  for (unsigned i = 0; i < list.count; ++i) error += std::string(" \"") + list[i].text + "\"";
  return false;
}


// The function of a channel: the text-line or command form, the RTD
// functions without their type ("TEMP RTD").
bool ChannelFunction(const std::string& text, unsigned& func) {
  // Compares the user's text with both forms of each function, without regard to case, and takes
  // the first that matches. The type's place is cut off both forms, since rtdtype is a key of its
  // own.
  for (unsigned i = 0; i < FUNC_COUNT; ++i) {
    std::string plain = FunctionName(i);
    std::string command = CHANDEV_FUNCS[i].command;
    if (auto at = command.find(",%s"); at != std::string::npos) command.resize(at);
    if (SameText(text, plain.c_str()) || SameText(text, command.c_str())) {
      func = i;
      return true;
    }
  }
  return false;
}

// A limit key: sets the value and its enable flag.
bool Limit(const Fields& f, const char* key, float& value, uint32_t& flags, uint32_t flag, std::string& error) {
  // A missing key leaves both value and flag alone. The flag is what turns the limit on, so a
  // limit of 0 is a real limit and differs from none.
  if (!f.Has(key)) return true;
  if (!f.Float(key, value, error)) return false;
  flags |= flag;
  return true;
}

// Turns the words of an analog or counter channel line into a ChannelRecord. The texts and basic
// flags come first, then the instrument settings in a ChanDevSpecific that is put into the record,
// then scaling, limits and alarms. The channel joins the description at the very end, so a line
// with an error adds nothing to it.
bool ParseChannel(const std::vector<std::string>& w, Description& d, std::string& error) {
  Fields f;
  if (!f.Load(w,
              {"module", "index", "type", "tag", "desc", "units", "enable", "id", "func", "range", "res", "dci",
               "nplc", "delay", "frqlim", "ocomp", "unit", "rjt", "tccheck", "rtdtype", "edge", "rtd", "ref",
               "rjtvalue", "gain", "offset", "relative", "sigchange", "hievent", "loevent", "hiwarn", "lowarn",
               "hialarm", "hidb", "hiprio", "hidelay", "hitext", "hicommon", "loalarm", "lodb", "loprio",
               "lodelay", "lotext", "locommon", "erralarm", "errdelay", "errcommon"},
              error))
    return false;
  ChannelSpec s;
  if (!f.Has("module") || !f.Has("index")) {
    error = "channel needs module and index";
    return false;
  }
  // Starts from all zeros: settings without a key stay 0, and the alarm texts copied in further
  // down get their closing zero from here.
  ChannelRecord rec{};
  rec.Type = TYPE_AI;
  if (!f.Choice<uint8_t>("type", {{"ai", TYPE_AI}, {"ao", TYPE_AO}, {"ci", TYPE_CI}}, rec.Type, error)) return false;
  std::string tag, desc, units;
  // A channel is enabled unless the line says enable=0; the other switches are off unless they are
  // given as 1.
  int enable = 1, relative = 0, hiCommon = 0, loCommon = 0, errCommon = 0;
  // The highest index is 65534 because indexes count from 0 and a module has at most 65535
  // channels. CheckModules later compares it with the module's own number.
  if (!f.Code("module", s.moduleCode, error) || !f.Number("index", 0, 65534, s.index, error) ||
      !f.Text("tag", 15, tag, error) || !f.Text("desc", 32, desc, error) || !f.Text("units", 8, units, error) ||
      !f.Number("enable", 0, 1, enable, error) || !f.Number("relative", 0, 1, relative, error) ||
      !f.Number("hicommon", 0, 1, hiCommon, error) || !f.Number("locommon", 0, 1, loCommon, error) ||
      !f.Number("errcommon", 0, 1, errCommon, error))
    return false;
  Chan_SetTag(&rec, tag.c_str());
  Chan_SetDescription(&rec, desc.c_str());
  Chan_SetUnits(&rec, units.c_str());
  AnalogChannel& a = rec.analog;
  uint32_t& fl = rec.flags;
  if (enable) fl |= AnalogFlags::Enable;
  if (relative) fl |= AnalogFlags::ReferenceEnable;
  if (hiCommon) fl |= AnalogFlags::HighAlarmDriveCommon;
  if (loCommon) fl |= AnalogFlags::LowAlarmDriveCommon;
  if (errCommon) fl |= AnalogFlags::ErrorAlarmDriveCommon;

  // Instrument settings.
  ChanDevSpecific dev{};
  // Without a func key the channel measures DC voltage, and the coded settings below are checked
  // against that function.
  unsigned func = FUNC_VOLT_DC;
  if (f.Has("func") && !ChannelFunction(f.Raw("func"), func)) {
    error = "func '" + f.Raw("func") + "' is not a function of this family";
    return false;
  }
  dev.Set(CDF_FUNC, func);
  if (!f.Number("id", 0, 65535, dev.ID, error) || !f.Number("rtd", 0, 2100, dev.RTD_VALUE, error) ||
      !CodedField(f, "range", CDF_RANGE, func, dev, error) || !CodedField(f, "res", CDF_RES, func, dev, error) ||
      !CodedField(f, "dci", CDF_DCI_REST, func, dev, error) || !CodedField(f, "nplc", CDF_NPLC, func, dev, error) ||
      !CodedField(f, "frqlim", CDF_FRQ_LIM, func, dev, error) ||
      !CodedField(f, "ocomp", CDF_OFFSET_COMP, func, dev, error) ||
      !CodedField(f, "unit", CDF_TH_UNIT, func, dev, error) || !CodedField(f, "rjt", CDF_RJT_TYPE, func, dev, error) ||
      !CodedField(f, "tccheck", CDF_TH_CHECK, func, dev, error) ||
      !CodedField(f, "rtdtype", CDF_RTD_TYPE, func, dev, error) ||
      !CodedField(f, "edge", CDF_EDGE_CNTT, func, dev, error))
    return false;
  // The ranges of the channel dialog, which the instrument keeps to as well.
  if (dev.RTD_VALUE != 0 && dev.RTD_VALUE < 49) {
    error = "rtd must be an R0 from 49 to 2100 ohms (or 0 for 100)";
    return false;
  }
  if (f.Has("delay") && !SameText(f.Raw("delay"), "AUTO")) {
    if (!f.Number("delay", 0, 60000, dev.DEL_MS, error)) {
      // Replaces the message from Number, which would not mention that AUTO is accepted as well.
      error = "delay must be AUTO or a number of ms from 0 to 60000";
      return false;
    }
    dev.Set(CDF_DEL_AUTO, 1);
  }
  if (f.Has("ref")) {
    const std::string& ref = f.Raw("ref");
    long long n = 0;
    // The length test comes first, because it makes the look at the third character valid. "a1:1"
    // passes and gives the code A1 and the number 1; "A1:" is too short, and "A1:0" fails since
    // these numbers count from 1.
    if (ref.size() < 4 || ref[2] != ':' || !ParseInt(ref.substr(3), 1, 65535, n)) {
      error = "ref must be a module code, ':' and a channel number from 1, e.g. A1:1";
      return false;
    }
    // Two characters without a closing zero, in upper case like the codes read by Code.
    char code[2] = {static_cast<char>(std::toupper(static_cast<unsigned char>(ref[0]))),
                    static_cast<char>(std::toupper(static_cast<unsigned char>(ref[1])))};
    dev.SetRjtReference(code, static_cast<uint16_t>(n));
  }
  if (f.Has("rjtvalue")) {
    float t = 0;
    if (!f.Float("rjtvalue", t, error)) return false;
    if (!(t >= -20.0f && t <= 80.0f)) {
      error = "rjtvalue must be a fixed reference temperature from -20 to 80";
      return false;
    }
    dev.SetRjtFixed(t);
  }
  // Moves the collected instrument settings into the record. This has to come before the record is
  // copied into s below.
  ChanDev_Put(&rec, dev);

  // Evaluation.
  a.Gain = 1.0f;
  if (f.Has("gain") || f.Has("offset")) fl |= AnalogFlags::ScalingEnable;
  // hievent and loevent share one enable flag, while warnings and alarms have a flag for each
  // side. Priorities and delays have no flag of their own here, so giving one without its limit
  // does not turn the alarm on.
  if (!f.Float("gain", a.Gain, error) || !f.Float("offset", a.Offset, error) ||
      !Limit(f, "sigchange", a.SigChangeValue, fl, AnalogFlags::SigChangeEnable, error) ||
      !Limit(f, "hievent", a.HighEventLimit, fl, AnalogFlags::EventEnable, error) ||
      !Limit(f, "loevent", a.LowEventLimit, fl, AnalogFlags::EventEnable, error) ||
      !Limit(f, "hiwarn", a.HighWarningLimit, fl, AnalogFlags::HighWarningEnable, error) ||
      !Limit(f, "lowarn", a.LowWarningLimit, fl, AnalogFlags::LowWarningEnable, error) ||
      !Limit(f, "hialarm", a.HighAlarmLimit, fl, AnalogFlags::HighAlarmEnable, error) ||
      !Limit(f, "hidb", a.HighAlarmDeadband, fl, AnalogFlags::HighAlarmDeadbandEnable, error) ||
      !Limit(f, "loalarm", a.LowAlarmLimit, fl, AnalogFlags::LowAlarmEnable, error) ||
      !Limit(f, "lodb", a.LowAlarmDeadband, fl, AnalogFlags::LowAlarmDeadbandEnable, error) ||
      !f.Number("hiprio", 0, 255, a.HighAlarmPriority, error) ||
      !f.Number("loprio", 0, 255, a.LowAlarmPriority, error) ||
      !f.Number("hidelay", 0, 65535, a.HighAlarmDelay, error) ||
      !f.Number("lodelay", 0, 65535, a.LowAlarmDelay, error) ||
      !f.Number("errdelay", 0, 65535, a.ErrorAlarmDelay, error))
    return false;
  // The key itself turns the error alarm on, so erralarm=0 means an alarm of priority 0 and not a
  // switched-off one.
  if (f.Has("erralarm")) {
    if (!f.Number("erralarm", 0, 255, a.ErrorAlarmPriority, error)) return false;
    fl |= AnalogFlags::ErrorAlarmEnable;
  }
  std::string hiText, loText;
  // One byte less than the field is accepted, so the last byte stays zero and ends the text.
  if (!f.Text("hitext", sizeof a.HighAlarmText - 1, hiText, error) ||
      !f.Text("lotext", sizeof a.LowAlarmText - 1, loText, error))
    return false;
  std::memcpy(a.HighAlarmText, hiText.data(), hiText.size());
  std::memcpy(a.LowAlarmText, loText.data(), loText.size());
  // The record is kept as plain bytes, the form in which WriteChannelRecords copies it into the
  // module's "_conf" block.
  std::memcpy(s.record.data(), &rec, sizeof rec);
  d.channels.push_back(s);
  return true;
}

// True for a channel line with type=di or type=do.
bool IsDigitalChannel(const std::vector<std::string>& w) {
  // Skips word 0, the kind, so w must not be empty. The comparison is exact: type=DI is not taken
  // for digital and is then refused by ParseChannel, which knows ai, ao and ci in small letters.
  return std::any_of(w.begin() + 1, w.end(),
                     [](const std::string& word) { return word == "type=di" || word == "type=do"; });
}

// A digital channel (DI, DO): texts, alarm and event states, a preset state.
bool ParseDigitalChannel(const std::vector<std::string>& w, Description& d, std::string& error) {
  Fields f;
  if (!f.Load(w,
              {"module", "index", "type", "tag", "desc", "enable", "hightext", "lowtext", "alarm", "alarmprio",
               "alarmdelay", "alarmtext", "alarmcommon", "event", "erralarm", "errdelay", "errcommon", "state"},
              error))
    return false;
  if (!f.Has("module") || !f.Has("index")) {
    error = "channel needs module and index";
    return false;
  }
  ChannelSpec s;
  ChannelRecord rec{};
  rec.Type = TYPE_DI;
  std::string tag, desc, high, low, alarmText;
  int enable = 1, alarm = 0, event = 0, alarmCommon = 0, errCommon = 0, state = 0;
  DigitalChannel& g = rec.digital;
  // Reads everything into locals or the zeroed record before a flag is set. The text lengths leave
  // one byte for the closing zero, on which the copies below rely.
  if (!f.Choice<uint8_t>("type", {{"di", TYPE_DI}, {"do", TYPE_DO}}, rec.Type, error) ||
      !f.Code("module", s.moduleCode, error) || !f.Number("index", 0, 65534, s.index, error) ||
      !f.Text("tag", 15, tag, error) || !f.Text("desc", 32, desc, error) || !f.Number("enable", 0, 1, enable, error) ||
      !f.Text("hightext", sizeof g.HighStateText - 1, high, error) ||
      !f.Text("lowtext", sizeof g.LowStateText - 1, low, error) ||
      !f.Text("alarmtext", sizeof g.AlarmText - 1, alarmText, error) || !f.Number("alarm", 0, 1, alarm, error) ||
      !f.Number("event", 0, 1, event, error) || !f.Number("alarmcommon", 0, 1, alarmCommon, error) ||
      !f.Number("errcommon", 0, 1, errCommon, error) || !f.Number("state", 0, 1, state, error) ||
      !f.Number("alarmprio", 0, 255, g.AlarmPriority, error) ||
      !f.Number("alarmdelay", 0, 65535, g.AlarmDelay, error) ||
      !f.Number("errdelay", 0, 65535, g.ErrorAlarmDelay, error))
    return false;
  Chan_SetTag(&rec, tag.c_str());
  Chan_SetDescription(&rec, desc.c_str());
  std::memcpy(g.HighStateText, high.data(), high.size());
  std::memcpy(g.LowStateText, low.data(), low.size());
  std::memcpy(g.AlarmText, alarmText.data(), alarmText.size());
  uint32_t& fl = rec.flags;
  if (enable) fl |= DigitalFlags::Enable;
  // The key turns the alarm on and its value names the state that goes with it: alarm=1 sets both
  // flags, alarm=0 sets AlarmEnable alone, and without the key both stay clear. The event key
  // works the same way.
  if (f.Has("alarm")) fl |= DigitalFlags::AlarmEnable | (alarm ? DigitalFlags::AlarmState : 0);
  if (f.Has("event")) fl |= DigitalFlags::EventEnable | (event ? DigitalFlags::EventState : 0);
  if (alarmCommon) fl |= DigitalFlags::AlarmDriveCommon;
  if (errCommon) fl |= DigitalFlags::ErrorAlarmDriveCommon;
  if (f.Has("erralarm")) {
    if (!f.Number("erralarm", 0, 255, g.ErrorAlarmPriority, error)) return false;
    fl |= DigitalFlags::ErrorAlarmEnable;
  }
  // state=0 is a preset too: it makes Database::Create write a status word of 0, while a missing
  // key leaves the word as the block was made.
  if (f.Has("state")) {
    s.preset = true;
    s.presetStatus = static_cast<uint32_t>(state);
  }
  std::memcpy(s.record.data(), &rec, sizeof rec);
  d.channels.push_back(s);
  return true;
}

// The format word of an errors line.
bool ParseErrorFormat(const std::string& word, Description& d, std::string& error) {
  // The whole word is compared, so the key and its value must be written exactly like this. A line
  // without the word keeps the format that d already has.
  if (word == "format=new") d.errorFormat = ErrorFormat::kNew;
  else if (word == "format=old") d.errorFormat = ErrorFormat::kOld;
  else if (word == "format=old-nocount") d.errorFormat = ErrorFormat::kOldNoCount;
  else {
    error = "errors takes format=new, format=old or format=old-nocount after its number";
    return false;
  }
  return true;
}

// A pre-filled record of the error table.
bool ParseErrorRecord(const std::vector<std::string>& w, Description& d, std::string& error) {
  Fields f;
  ErrorRecordSpec s;
  if (!f.Load(w, {"index", "kind", "name", "message"}, error)) return false;
  if (!f.Has("index")) {
    error = "error needs an index";
    return false;
  }
  // Indexes count from 0, so 99999 is the last one in the largest table of 100000 records. Whether
  // the index fits the actual table is checked in CheckModules, because the errors line may come
  // later.
  if (!f.Number("index", 0, 99999, s.index, error) || !f.Number("kind", 0, 255, s.kind, error) ||
      !f.Text("name", 129, s.name, error) || !f.Text("message", 254, s.message, error))
    return false;
  d.errorPresets.push_back(s);
  return true;
}

// Chooses the parser by the first word, so w must hold at least one word. An item is added to d
// after its whole line was accepted, and on false error tells why.
bool ParseLine(const std::vector<std::string>& w, Description& d, std::string& error) {
  const std::string& kind = w[0];
  Fields f;
  if (kind == "errors") {
    long long n;
    // The word count is tested before w[1] is read. "errors 500" and "errors 500 format=old" are
    // accepted, a fourth word is not. A later errors line replaces the number of an earlier one.
    if (w.size() < 2 || w.size() > 3 || !ParseInt(w[1], 0, 100000, n)) {
      error = "errors takes one number from 0 to 100000";
      return false;
    }
    d.errorRecords = static_cast<int>(n);
    return w.size() == 2 || ParseErrorFormat(w[2], d, error);
  }
  if (kind == "error") return ParseErrorRecord(w, d, error);
  if (kind == "device") {
    DeviceSpec s;
    // The order fixes the meaning of moduleCodes: ai is at 0 and ci at 4. Database::Create copies
    // the codes into the device record in the same order.
    static const char* kinds[5] = {"ai", "di", "ao", "do", "ci"};
    if (!f.Load(w,
                {"type", "print", "number", "dir", "ai", "di", "ao", "do", "ci", "diag", "interval", "link", "visa",
                 "port", "speed", "parity", "flow", "board", "address", "pid", "autoenable", "save", "savebytag",
                 "saverate", "xml"},
                error))
      return false;
    // The number is required because the record is later found by it, see Database::Device.
    if (!f.Has("type") || !f.Has("number")) {
      error = "device needs type and number";
      return false;
    }
    if (!f.Text("type", 8, s.typeName, error) || !f.Text("print", 24, s.printName, error) ||
        !f.Number("number", 1, 65535, s.number, error) || !f.Text("dir", 11, s.dirName, error) ||
        !f.Code("diag", s.diagCode, error))
      return false;
    for (int k = 0; k < 5; ++k)
      if (!f.Code(kinds[k], s.moduleCodes[k], error)) return false;
    if (!ParseDeviceConfig(f, s, error) || !f.Number("pid", 0, 0x7FFFFFFF, s.ownerPid, error) ||
        !f.Number("autoenable", 0, 1, s.autoEnable, error) || !f.Number("save", 0, 1, s.saveOutputs, error) ||
        !f.Number("savebytag", 0, 1, s.saveByTag, error) || !f.Number("saverate", 0, 0x7FFFFFFF, s.saveRate, error) ||
        !f.Number("xml", 0, 1, s.xml, error))
      return false;
    d.devices.push_back(s);
    return true;
  }
  if (kind == "processor") {
    ProcessorSpec s;
    if (!f.Load(w, {"name", "print", "module", "eval", "enabled", "ext", "pid"}, error)) return false;
    if (!f.Has("name")) {
      error = "processor needs a name";
      return false;
    }
    // The limits of eval are those of a signed byte, since Database::Create stores the mode in an
    // int8_t.
    if (!f.Text("name", 8, s.name, error) || !f.Text("print", 24, s.printName, error) ||
        !f.Code("module", s.moduleCode, error) || !f.Number("eval", -128, 127, s.evalMode, error) ||
        !f.Number("enabled", 0, 1, s.enabled, error) || !f.Number("ext", 0, 1, s.extFlag, error) ||
        !f.Number("pid", 0, 0x7FFFFFFF, s.ownerPid, error))
      return false;
    d.processors.push_back(s);
    return true;
  }
  if (kind == "logger") {
    LoggerSpec s;
    if (!f.Load(w, {"type", "name", "active", "pid"}, error)) return false;
    if (!f.Text("type", 8, s.loggerType, error) || !f.Text("name", 134, s.name, error) ||
        !f.Number("active", 0, 1, s.active, error) || !f.Number("pid", 0, 0x7FFFFFFF, s.pid, error))
      return false;
    d.loggers.push_back(s);
    return true;
  }
  if (kind == "module") {
    ModuleSpec s;
    if (!f.Load(w, {"code", "channels", "ext", "subscribe", "records"}, error)) return false;
    // records starts at 0, so a line cannot give the negative value that ConfRecords reads as "as
    // many as there are channels".
    if (!f.Code("code", s.code, error) || !f.Number("channels", 0, 65535, s.channelCount, error) ||
        !f.Number("ext", 0, 1, s.ext, error) || !f.Number("subscribe", 0, 1, s.subscribe, error) ||
        !f.Number("records", 0, 65535, s.confRecords, error))
      return false;
    // Tests the result and not the key, so a missing code and an empty "code=" are both refused.
    if (s.code.empty()) {
      error = "module needs a code";
      return false;
    }
    d.modules.push_back(s);
    return true;
  }
  if (kind == "channel") {
    if (!(IsDigitalChannel(w) ? ParseDigitalChannel(w, d, error) : ParseChannel(w, d, error))) return false;
    // The words are kept with the channel just added, because EditChannel parses the line again
    // with one setting changed.
    d.channels.back().words = w;
    return true;
  }
  error = "unknown item '" + kind + "'";
  return false;
}

// Every code named by a device or processor has its module; no code twice.
bool CheckModules(const Description& d, std::string& error) {
  std::set<std::string> codes;
  for (const auto& m : d.modules) {
    // insert reports whether the code was new, so one pass both collects the codes and finds a
    // repeated one.
    if (!codes.insert(m.code).second) {
      error = "module " + m.code + " given twice";
      return false;
    }
  }
  // An empty code means that no module is named and passes. The set must be complete before the
  // first call, hence the loop over the modules above.
  auto need = [&](const std::string& code, const std::string& who) {
    if (code.empty() || codes.count(code)) return true;
    error = who + " names module " + code + " without a module line";
    return false;
  };
  for (const auto& dev : d.devices) {
    for (const auto& c : dev.moduleCodes)
      if (!need(c, "device " + std::to_string(dev.number))) return false;
    if (!need(dev.diagCode, "device " + std::to_string(dev.number))) return false;
  }
  for (const auto& p : d.processors)
    if (!need(p.moduleCode, "processor " + p.name)) return false;
  for (const auto& e : d.errorPresets) {
    // With 10 records the last valid index is 9; an index of 10 is refused.
    if (e.index >= d.errorRecords) {
      error = "error record " + std::to_string(e.index) + " lies beyond the table's " +
              std::to_string(d.errorRecords) + " records";
      return false;
    }
  }
  std::set<std::pair<std::string, uint16_t>> places;
  for (const auto& c : d.channels) {
    std::string who = "channel " + c.moduleCode + ":" + std::to_string(c.index);
    if (!need(c.moduleCode, who)) return false;
    auto m = std::find_if(d.modules.begin(), d.modules.end(), [&](const ModuleSpec& s) { return s.code == c.moduleCode; });
    // A module with 20 channels takes the indexes 0 to 19.
    if (c.index >= m->channelCount) {
      error = who + " lies beyond the module's " + std::to_string(m->channelCount) + " channels";
      return false;
    }
    // Module and index together name a channel's place, so the same index may occur in different
    // modules but not twice in one.
    if (!places.insert({c.moduleCode, c.index}).second) {
      error = who + " given twice";
      return false;
    }
  }
  return true;
}

}  // namespace

// Builds the description in a local copy and moves it to out at the end, so a text with an error
// leaves out unchanged. Messages about one line carry its number, counted from 1; those from
// CheckModules concern the whole text and have none.
bool ParseDescription(const std::string& text, Description& out, std::string& error) {
  Description d;
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    // The comment is cut off before quotes and variables are looked at. A '#' inside quotes
    // therefore starts a comment too, while one that comes from a variable's value is kept.
    auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::vector<std::string> words;
    std::string why;
    // Variables are expanded before the line is split, so a value with blanks becomes several
    // words unless the line puts quotes around it. Lines left without words are skipped, which
    // also keeps ParseLine from getting an empty list.
    if (!ExpandVariables(line, why) || !SplitWords(line, words, why) || (!words.empty() && !ParseLine(words, d, why))) {
      error = "line " + std::to_string(lineNo) + ": " + why;
      return false;
    }
  }
  // Runs after the last line, so a device or channel may stand above the module line that it
  // refers to.
  if (!CheckModules(d, error)) return false;
  out = std::move(d);
  return true;
}

bool LoadDescription(const std::string& path, Description& out, std::string& error) {
  // Cleared first, so that an error left by an earlier call is not reported as the reason why this
  // file cannot be opened.
  errno = 0;
  std::ifstream in(path);
  if (!in) {
    const int e = errno;
    error = "cannot read the description";
    if (e != 0) error += ": " + platform::DescribeError(platform::ErrorFromErrno(e));
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  return ParseDescription(text.str(), out, error);
}

// Makes root and one directory for each device that names one, then writes the files. Directories
// that exist already are no error. It stops at the first failure and leaves what was written until
// then.
bool MakeConfigDirs(const Description& d, const std::string& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return false;
  for (const auto& dev : d.devices) {
    if (dev.dirName.empty()) continue;
    const std::filesystem::path dir = std::filesystem::path(root) / dev.dirName;
    std::filesystem::create_directories(dir, ec);
    // Tests ec first, so no files are written for a directory that could not be made.
    if (ec || !WriteDeviceFiles(d, dev, dir.string())) return false;
  }
  return WriteTextConfigFiles(d, root);
}

// Changes one setting by parsing the channel's kept words again with the new setting in place of
// the old, so it passes the same line checks as in a description. The index counts from 0. On an
// error the channel stays as it was.
bool EditChannel(Description& d, const std::string& code, int index, const std::string& setting, std::string& error) {
  size_t eq = setting.find('=');
  if (eq == std::string::npos || eq == 0) {
    error = "a setting is key=value";
    return false;
  }
  for (ChannelSpec& c : d.channels) {
    if (c.moduleCode != code || c.index != index || c.words.empty()) continue;
    std::vector<std::string> words;
    // The key keeps its '=', so that replacing "rtd=" does not also drop "rtdtype=...".
    const std::string key = setting.substr(0, eq + 1);
    for (const std::string& w : c.words)
      if (w.rfind(key, 0) != 0) words.push_back(w);
    words.push_back(setting);
    Description one;
    // Parsed into a description of its own, so a bad setting does not reach d.
    if (!ParseLine(words, one, error)) return false;
    // Just the record and the words are taken over. The new words serve as the base for the next
    // edit, so edits add up.
    c.record = one.channels.back().record;
    c.words = std::move(words);
    return true;
  }
  // Channels are shown counting from 1 here: index 0 of A1 appears as A1:1.
  error = "no channel " + code + ":" + std::to_string(index + 1);
  return false;
}

// With any diagnostics code the table carries the codes after the records.
int32_t DeviceTableLength(const Description& d) {
  bool diag = false;
  for (const auto& dev : d.devices) diag = diag || !dev.diagCode.empty();
  // One device with a diagnostics code makes room for two more bytes for each device. Three
  // devices take 4 + 3 * 788 = 2368 bytes without codes and 4 + 3 * 790 = 2374 with them.
  return static_cast<int32_t>(4 + d.devices.size() * (diag ? 790 : 788));
}

int32_t ValuesBlockLength(const ModuleSpec& m) {
  // Each channel takes 8 bytes for status and value, and 264 more with ext. Ten channels need 80
  // bytes behind the header, or 2720 with ext.
  return static_cast<int32_t>(sizeof(ModuleHeader) + static_cast<size_t>(m.channelCount) * (m.ext ? 8 + 264 : 8));
}

// N records of both forms after the count; the older format alone: N 57-byte
// records, with or without the count in the user length.
int32_t ErrorTableLength(const Description& d) {
  const size_t n = static_cast<size_t>(d.errorRecords);
  // For 100 records the older format gives 4 + 5700 = 5704 bytes, and 5700 without the count. The
  // new format leaves the switch and gets room for both record forms.
  switch (d.errorFormat) {
    case ErrorFormat::kOld: return static_cast<int32_t>(4 + n * ERROR_RECORD_OLD_SIZE);
    case ErrorFormat::kOldNoCount: return static_cast<int32_t>(n * ERROR_RECORD_OLD_SIZE);
    case ErrorFormat::kNew: break;
  }
  return static_cast<int32_t>(4 + n * (ERROR_RECORD_OLD_SIZE + ERROR_RECORD_SIZE));
}

// Rows are channelCount / 8 bytes apart; the block has room for whole bytes
// of every row, so the last channels' bits lie inside it.
int32_t EventBlockLength(const ModuleSpec& m, size_t loggers) {
  // Rounds up to whole bytes: 20 channels need 3. With two loggers there are 1 + 2 = 3 rows, so 9
  // bytes in all.
  size_t rowBytes = (static_cast<size_t>(m.channelCount) + 7) / 8;
  size_t length = (1 + loggers) * rowBytes;
  // A module without channels would give a length of 0, so at least one byte is asked for.
  return static_cast<int32_t>(length == 0 ? 1 : length);
}

}  // namespace standin
