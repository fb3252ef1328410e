// The stand-in's database description: parsing and block sizes.
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tools/server_standin/standin.h"

namespace standin {

namespace {

// Splits a line into words; a double-quoted part keeps its blanks.
bool SplitWords(const std::string& line, std::vector<std::string>& words, std::string& error) {
  words.clear();
  std::string word;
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
  if (quoted) {
    error = "unterminated quote";
    return false;
  }
  if (inWord) words.push_back(word);
  return true;
}

bool ParseInt(const std::string& text, long long lo, long long hi, long long& out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && p == end && out >= lo && out <= hi;
}

// The fields of one line, checked against the keys its kind allows.
class Fields {
 public:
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
  bool Code(const std::string& key, std::string& out, std::string& error) const {
    if (!Text(key, 2, out, error)) return false;
    if (!out.empty() && out.size() != 2) {
      error = key + " must be a two-character module code";
      return false;
    }
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return true;
  }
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
  bool Has(const std::string& key) const { return values_.count(key) != 0; }

 private:
  std::map<std::string, std::string> values_;
};

bool ParseLine(const std::vector<std::string>& w, Description& d, std::string& error) {
  const std::string& kind = w[0];
  Fields f;
  if (kind == "errors") {
    long long n;
    if (w.size() != 2 || !ParseInt(w[1], 0, 100000, n)) {
      error = "errors takes one number from 0 to 100000";
      return false;
    }
    d.errorRecords = static_cast<int>(n);
    return true;
  }
  if (kind == "device") {
    DeviceSpec s;
    static const char* kinds[5] = {"ai", "di", "ao", "do", "ci"};
    if (!f.Load(w, {"type", "print", "number", "dir", "ai", "di", "ao", "do", "ci", "diag"}, error)) return false;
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
    if (!f.Load(w, {"code", "channels", "ext"}, error)) return false;
    if (!f.Code("code", s.code, error) || !f.Number("channels", 0, 65535, s.channelCount, error) ||
        !f.Number("ext", 0, 1, s.ext, error))
      return false;
    if (s.code.empty()) {
      error = "module needs a code";
      return false;
    }
    d.modules.push_back(s);
    return true;
  }
  error = "unknown item '" + kind + "'";
  return false;
}

// Every code named by a device or processor has its module; no code twice.
bool CheckModules(const Description& d, std::string& error) {
  std::set<std::string> codes;
  for (const auto& m : d.modules) {
    if (!codes.insert(m.code).second) {
      error = "module " + m.code + " given twice";
      return false;
    }
  }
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
  return true;
}

}  // namespace

bool ParseDescription(const std::string& text, Description& out, std::string& error) {
  Description d;
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::vector<std::string> words;
    std::string why;
    if (!SplitWords(line, words, why) || (!words.empty() && !ParseLine(words, d, why))) {
      error = "line " + std::to_string(lineNo) + ": " + why;
      return false;
    }
  }
  if (!CheckModules(d, error)) return false;
  out = std::move(d);
  return true;
}

bool LoadDescription(const std::string& path, Description& out, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  return ParseDescription(text.str(), out, error);
}

bool MakeConfigDirs(const Description& d, const std::string& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return false;
  for (const auto& dev : d.devices) {
    if (dev.dirName.empty()) continue;
    std::filesystem::create_directories(std::filesystem::path(root) / dev.dirName, ec);
    if (ec) return false;
  }
  return true;
}

// With any diagnostics code the table carries the codes after the records.
int32_t DeviceTableLength(const Description& d) {
  bool diag = false;
  for (const auto& dev : d.devices) diag = diag || !dev.diagCode.empty();
  return static_cast<int32_t>(4 + d.devices.size() * (diag ? 790 : 788));
}

int32_t ValuesBlockLength(const ModuleSpec& m) {
  return static_cast<int32_t>(sizeof(ModuleHeader) + static_cast<size_t>(m.channelCount) * (m.ext ? 8 + 264 : 8));
}

// Rows are channelCount / 8 bytes apart; the block has room for whole bytes
// of every row, so the last channels' bits lie inside it.
int32_t EventBlockLength(const ModuleSpec& m, size_t loggers) {
  size_t rowBytes = (static_cast<size_t>(m.channelCount) + 7) / 8;
  size_t length = (1 + loggers) * rowBytes;
  return static_cast<int32_t>(length == 0 ? 1 : length);
}

}  // namespace standin
