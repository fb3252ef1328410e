// Server requests: texts, reply records, the text-file fallback, the logger
// bracket and the data-module list.
#include "runtime/srv_requests.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"
#include "runtime/chanrec.h"
#include "runtime/devcfg.h"
#include "runtime/module.h"
#include "runtime/path.h"
#include "runtime/plugin.h"
#include "runtime/reg.h"
#include "runtime/srv_transport.h"

namespace {

constexpr size_t kResultReply = 16;
constexpr size_t kNameReply = 28;
constexpr size_t kDataReply = 32768;
constexpr int kMaxListed = 4096;  // devices or processors read for the module list
// Longest request, counted over the letters, the logger's name and the user name with their
// commas, that LoggerUserRequest sends. A longer one is refused there and not cut.
constexpr size_t kLoggerRequestMax = 165;
constexpr size_t kValueNameMax = 7;
constexpr uint32_t STATUS_BAD_BIT = 0x20;
constexpr uint32_t STATUS_ANALOG_BIT = 0x80;
// Info returns this in place of -1 because ParseRecords already uses -1 for a reply it cannot
// read. The two must stay distinct: this value sends the info requests on to the text file, a
// plain -1 does not.
constexpr int kNoAnswer = INT_MIN;  // the request itself failed

SrvConfirm g_confirm = nullptr;
int g_heldCount = 0;
// The loggers as they stood when Srv_DisableLoggersForReconfigure listed them. Srv_ReenableLoggers
// works from this same list, so the two calls belong together as a pair, with g_heldCount saying
// how many entries count.
std::vector<LoggerListEntry> g_held;

int Fail(uint32_t code) {
  platform::SetLastError(code);
  return -1;
}

// Sends the text with a reply buffer of the given size; the result.
int Send(const char* server, const std::string& request, size_t replySize) {
  // The reply bytes are dropped on return; callers of this form need nothing but the transaction's
  // result.
  std::vector<char> reply(replySize);
  size_t n = replySize;
  return Srv_TransactText(server, request.c_str(), reply.data(), &n);
}

// Sends the text and keeps the reply; got receives its length.
int SendKeep(const char* server, const std::string& request, std::vector<char>& reply, size_t* got) {
  *got = reply.size();
  // got goes in as the room in the buffer and comes out as the length received, so it has to be
  // set before the call.
  return Srv_TransactText(server, request.c_str(), reply.data(), got);
}

std::string Text(const char* text) { return text ? text : ""; }

int Simple(const char* server, const std::string& request) {
  errno = 0;
  return Send(server, request, kResultReply);
}

std::string UserName() { return platform::UserName().substr(0, 32); }
std::string ComputerName() { return platform::ComputerName().substr(0, 15); }

// The lengths are compared first, so a prefix is not a match, and strncasecmp then stays inside
// views that have no terminator of their own.
bool SameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A whole decimal field within lo..hi; an empty field is 0.
bool Number(std::string_view f, long long lo, long long hi, long long* out) {
  long long v = 0;
  // An empty field passes as 0 where the range admits 0. With a range such as 1..9 it falls
  // through to from_chars, which finds no digits, and is refused.
  if (f.empty() && lo <= 0 && hi >= 0) {
    *out = 0;
    return true;
  }
  const char* b = f.data();
  const char* e = b + f.size();
  // from_chars does not accept a leading plus sign, so it is stepped over here. The test p != e
  // below refuses trailing text: "12x" fails although 12 was read.
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Copies at most max characters of the field into a place of size bytes
// (always terminated).
void CopyCut(char* place, size_t size, std::string_view f, size_t max) {
  // size must be at least 1, as size - 1 would wrap round at 0. With a place of 9 bytes and max 8,
  // a field of 20 characters keeps its first 8 and the NUL goes to place[8].
  size_t n = std::min({f.size(), max, size - 1});
  std::memcpy(place, f.data(), n);
  place[n] = '\0';
}

// "code:count" into a range; false when the count is not a number of 0..65535.
bool ParseRange(std::string_view f, char code[2], uint16_t* count) {
  // code is two bytes without a terminator, so a one-letter code leaves the second byte 0. "ab:16"
  // gives 'a','b' and 16, "ab:" gives the code with count 0, and a field without a colon gives an
  // empty code and still succeeds, which is how an unused range arrives.
  code[0] = code[1] = '\0';
  *count = 0;
  size_t colon = f.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view c = f.substr(0, std::min<size_t>(colon, 2));
  std::memcpy(code, c.data(), c.size());
  long long v = 0;
  std::string_view num = f.substr(colon + 1);
  if (num.empty()) return true;
  if (!Number(num, 0, 65535, &v)) return false;
  *count = static_cast<uint16_t>(v);
  return true;
}

// Cuts the text at the separator into at most max pieces; the last piece keeps the rest,
// separators included. "a,b,c,d" with max 3 gives "a", "b" and "c,d". Empty text gives one empty
// piece. The pieces are views, so the text they were cut from must outlive them.
std::vector<std::string_view> Split(std::string_view text, char sep, size_t max) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < max) {
    size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  out.push_back(text);
  return out;
}

// The records of a data reply ("n,rec;rec..."): calls parse for each record
// split into at most maxFields fields, until capacity records are stored.
// The number stored, or -1 (13) for a reply without a comma or a record
// that parse rejects.
template <typename Parse>
int ParseRecords(const char* reply, size_t got, size_t maxFields, int capacity, Parse parse) {
  // The reply may lack a terminator, so the search for one stops at the received length.
  std::string_view text(reply, strnlen(reply, got));
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) return Fail(platform::ERR_INVALID_DATA);
  // The number before the comma is skipped unread; what counts is how many records really follow.
  text.remove_prefix(comma + 1);
  int stored = 0;
  for (std::string_view record : Split(text, ';', SIZE_MAX)) {
    if (record.empty()) continue;  // a trailing separator
    // Tested before parse is called, because parse writes to the record at index stored. Surplus
    // records are dropped without an error.
    if (stored >= capacity) break;
    // One bad record fails the whole reply, but the records parsed before it have already been
    // written to the caller's array. A caller must not use them after -1.
    if (!parse(Split(record, ',', maxFields), stored)) return Fail(platform::ERR_INVALID_DATA);
    ++stored;
  }
  return stored;
}

// A null or empty server stands for ".". An empty result means that the directory could not be
// found, and callers test for it before they join a file name to it, since JoinPath would
// otherwise return the bare name.
std::string ConfigRoot(const char* server) {
  const char* dir = Path_GetServerDirectory(server && server[0] ? server : ".", "KND_CURRENT_CONFIG");
  return dir ? dir : "";
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Data lines of a text file of the configuration root, or -1.
int CountLines(const char* server, const char* file) {
  std::string root = ConfigRoot(server);
  if (root.empty()) return -1;
  // The count is what Txt_Open itself returns. Txt_Close follows even after a failed open, as it
  // does in FromFile.
  int n = Txt_Open(JoinPath(root, file).c_str());
  Txt_Close();
  return n < 0 ? -1 : n;
}

// The server's result is itself the count, so 0 is a valid answer and stays 0. The lines of the
// local configuration file are counted only after -1.
int Count(const char* server, const char* request, const char* file) {
  errno = 0;
  int n = Send(server, request, kDataReply);
  return n == -1 ? CountLines(server, file) : n;
}

// Parsers of one line of the text files, in a common form.
struct ProcessorFile {
  using Record = ProcessorInfo;
  static constexpr const char* file = "DATPROC.TXT";
  // Size of the field and offset arrays in FromFile, and the most fields asked of Txt_NextFields
  // for one line. nameField and printField index into those arrays and must stay below it.
  static constexpr int fields = 5;
  static constexpr int nameField = 0, printField = 1;
  static int Parse(const char* path, char** f, const int* o, int n, Record* r, const Record* list) {
    return Txt_ParseProcessorLine(path, f, o, n, r, list);
  }
};
struct DeviceFile {
  using Record = DeviceInfo;
  static constexpr const char* file = "DEVCAP.TXT";
  static constexpr int fields = 9;
  // FromFile tests for printField 2 to recognise the device form, which treats a missing print
  // name differently. Changing this index changes that rule too.
  static constexpr int nameField = 0, printField = 2;
  static int Parse(const char* path, char** f, const int* o, int n, Record* r, const Record* list) {
    return Txt_ParseDeviceLine(path, f, o, n, r, list);
  }
};

// The selector's number of "*,%d", or -1 when it is not of that form.
long SelectAll(const char* s) {
  // The order of the tests keeps s[1] inside the string when s is empty. "*,12" gives 12, and "*,"
  // gives 0 because Number reads an empty field as 0. "*" and "*,x" give -1, so FromFile goes on
  // to try them as a number or a name.
  if (s == nullptr || s[0] != '*' || s[1] != ',') return -1;
  long long v = 0;
  return Number(s + 2, 0, INT_MAX, &v) ? static_cast<long>(v) : -1;
}

// Reads records from the text file instead of the server.
template <typename F>
int FromFile(const char* server, const char* selector, typename F::Record* r, int capacity) {
  // The selector takes one of three forms, tried in this order: "*,n" for the first n lines, a
  // plain number for one line counted from 1, and otherwise a name. The result is the number of
  // records stored, 0 when nothing matched, TXT_REJECTED when the parser refused a line, or -1
  // without a configuration root.
  std::string root = ConfigRoot(server);
  if (root.empty()) return -1;
  std::string path = JoinPath(root, F::file);
  // A file that cannot be opened counts as one without records and gives 0, unlike a missing
  // configuration root.
  if (Txt_Open(path.c_str()) < 0) {
    Txt_Close();
    return 0;
  }
  char* fields[F::fields];
  int offsets[F::fields];
  int result = 0;
  long all = SelectAll(selector);
  long long nth = 0;
  if (all >= 0) {
    // Bounded by both the number asked for and the caller's room: "*,50" with a capacity of 20
    // reads at most 20 lines.
    long limit = std::min<long>(all, capacity);
    for (int i = 0; i < limit; ++i) {
      int n = Txt_NextFields(fields, offsets, F::fields);
      if (n <= 0) break;
      if (F::Parse(path.c_str(), fields, offsets, n, &r[i], r) != 1) {
        // This replaces the count reached so far, so a refused third line gives TXT_REJECTED and
        // not 2, although two records are already filled.
        result = TXT_REJECTED;
        break;
      }
      result = i + 1;
    }
  } else if (selector != nullptr && Number(selector, LLONG_MIN / 2, LLONG_MAX / 2, &nth)) {
    // Lines can only be taken in turn, so selector "3" reads and drops two lines before it parses
    // the third. An empty selector arrives here as 0, and with nth below 1 the loop does not start
    // and the result is 0.
    for (long long i = 1; nth >= 1 && capacity >= 1; ++i) {
      int n = Txt_NextFields(fields, offsets, F::fields);
      if (n <= 0) break;
      if (i == nth) {
        result = F::Parse(path.c_str(), fields, offsets, n, &r[0], r) == 1 ? 1 : TXT_REJECTED;
        break;
      }
    }
  } else if (selector != nullptr && capacity >= 1) {
    std::string_view s(selector);
    // The name is compared on at most five characters, the print name as a whole. Selector
    // "alarm2" therefore matches a line named "ALARM", and the short selector "al" matches a name
    // that begins with "al". The first matching line in file order wins.
    std::string_view prefix = s.substr(0, 5);
    for (;;) {
      int n = Txt_NextFields(fields, offsets, F::fields);
      if (n <= 0) break;
      std::string_view name = fields[F::nameField];
      // A processor line without a print name, or with an empty one, is matched by its name in
      // full instead.
      std::string_view print = n > F::printField && fields[F::printField][0] ? fields[F::printField] : name;
      // A device line gets no such fallback: a missing print name counts as empty. That cannot
      // match, since an empty selector was already taken as a number above.
      if constexpr (F::printField == 2) print = n > 2 ? fields[2] : "";
      if (SameNoCase(print, s) || (name.size() >= prefix.size() && SameNoCase(name.substr(0, prefix.size()), prefix))) {
        result = F::Parse(path.c_str(), fields, offsets, n, &r[0], r) == 1 ? 1 : TXT_REJECTED;
        break;
      }
    }
  }
  // The Txt_ calls take no handle, so the loops above leave by break and not by return; otherwise
  // the file would stay open for the next reader.
  Txt_Close();
  return result;
}

// Fields are name, print name, "code:count", run and type. A short record or a bad number makes
// ParseRecords refuse the whole reply.
bool ParseProcessorRecord(const std::vector<std::string_view>& f, ProcessorInfo* r) {
  if (f.size() < 5) return false;
  *r = ProcessorInfo{};
  CopyCut(r->name, sizeof r->name, f[0], 8);
  CopyCut(r->printName, sizeof r->printName, f[1], 24);
  if (!ParseRange(f[2], r->moduleCode, &r->channelCount)) return false;
  long long run = 0;
  if (!Number(f[3], 0, 255, &run)) return false;
  r->run = static_cast<uint8_t>(run);
  std::string_view type = f[4];
  bool modb = f[0].size() >= 4 && SameNoCase(f[0].substr(0, 4), "modb");
  // 2 and 3 are the positions of "ao" and "do" in kKindNames, by which Srv_ListDataModules finds
  // the channel file. 6 lies past that table and so skips the file check. "ALARM" with type "A"
  // gives 2, with "D" gives 3, and a name that begins with "modb" gives 6 whatever its type.
  r->kind = static_cast<uint8_t>(type.empty() || modb ? 6 : (type[0] == 'A' ? 2 : 3));
  return true;
}

bool ParseDeviceRecord(const std::vector<std::string_view>& f, DeviceInfo* r) {
  // Four fields name the device and five give its ranges. A tenth field, the sixth range, is
  // optional.
  if (f.size() < 9) return false;
  *r = DeviceInfo{};
  CopyCut(r->typeName, sizeof r->typeName, f[0], 8);
  long long number = 0;
  if (!Number(f[1], 0, 65535, &number)) return false;
  r->number = static_cast<uint16_t>(number);
  CopyCut(r->printName, sizeof r->printName, f[2], 24);
  CopyCut(r->dirName, sizeof r->dirName, f[3], 12);
  // Field 4 fills ranges[0] and field 9 fills ranges[5]. The bound of 10 keeps the index inside
  // the six ranges; a range that was not sent keeps its initial value.
  for (size_t i = 4; i < f.size() && i < 10; ++i) {
    if (!ParseRange(f[i], r->ranges[i - 4].moduleCode, &r->ranges[i - 4].channelCount)) return false;
  }
  return true;
}

// The text of a list record: the short field when present and not empty,
// replaced by the long one when that is present and not empty.
void ListText(char* place, size_t size, const std::vector<std::string_view>& f, size_t shortAt, size_t longMax) {
  place[0] = '\0';
  if (f.size() > shortAt && !f[shortAt].empty()) CopyCut(place, size, f[shortAt], 30);
  // The long text is the last field that each list splits off (shortAt + 2 equals its maxFields),
  // so commas inside it survive. A semicolon would still end the record.
  if (f.size() > shortAt + 1 && !f[shortAt + 1].empty()) CopyCut(place, size, f[shortAt + 1], longMax);
}

// Sends "<letters>,<selector>" and parses the records of the reply. A result of 0 means no records
// and the reply is not looked at; other results except -1 lead to parsing, and the return value is
// then the number parsed, not the server's result.
template <typename Record, typename Parse>
int Info(const char* server, const char* letters, const char* selector, Record* records, int capacity, Parse parse,
         size_t maxFields) {
  errno = 0;
  std::vector<char> reply(kDataReply);
  size_t got = 0;
  int result = SendKeep(server, std::string(letters) + "," + selector, reply, &got);
  if (result == 0) return 0;
  if (result == -1) return kNoAnswer;
  return ParseRecords(reply.data(), got, maxFields, capacity,
                      [&](const std::vector<std::string_view>& f, int i) { return parse(f, &records[i]); });
}

// The form of Info for lists that have no text file to fall back on, so an unanswered request
// becomes a plain -1. Null records are accepted when capacity is 0.
template <typename Record, typename Parse>
int List(const char* server, const char* letters, const char* selector, Record* records, int capacity, size_t maxFields,
         Parse parse) {
  if (selector == nullptr || (records == nullptr && capacity > 0)) return Fail(platform::ERR_INVALID_PARAMETER);
  int n = Info(server, letters, selector, records, capacity, parse, maxFields);
  return n == kNoAnswer ? -1 : n;
}

// ",%d" for a control above 255, ",%c" for a letter of the set; empty for
// anything else.
std::string ControlText(int control, const char* set) {
  // 300 gives ",300". With the set "CIRT", 'c' gives ",C", while 'x', 0 and negative values give
  // an empty text, which Control refuses.
  if (control > 255) return "," + std::to_string(control);
  if (control > 0) {
    char c = static_cast<char>(std::toupper(control));
    // The NUL test comes first because strchr also finds the terminator of the set and would
    // accept a zero character.
    if (c != '\0' && std::strchr(set, c) != nullptr) return std::string(",") + c;
  }
  return "";
}

// Sends a control request, with the loggers held around it when the letter is among the bracketed
// ones. An unusable control or a null name gives -1 with errno 0, and nothing is sent.
int Control(const char* server, const char* letters, const char* name, int control, const char* set,
            const char* bracketed) {
  std::string text = ControlText(control, set);
  if (text.empty() || name == nullptr) {
    errno = 0;
    return -1;
  }
  // text[1] is the character after the comma. Numeric controls are ruled out first, and an empty
  // bracketed set, as the logger control passes, matches no letter.
  bool bracket = control <= 255 && std::strchr(bracketed, text[1]) != nullptr;
  // A failure here ends the call before the control request is sent.
  if (bracket && Srv_DisableLoggersForReconfigure(server) == -1) return -1;
  int result = Simple(server, std::string(letters) + "," + name + text);
  if (bracket) {
    // Re-enabling sends requests of its own that can change the last error, so the code of the
    // control request is kept and put back. The loggers are re-enabled whether or not that request
    // succeeded.
    uint32_t err = platform::GetLastError();
    if (Srv_ReenableLoggers(server) == -1) return -1;
    platform::SetLastError(err);
  }
  return result;
}

int LoggerUserRequest(const char* server, const char* letters, const char* name) {
  if (name == nullptr) return Fail(platform::ERR_INVALID_PARAMETER);
  std::string request = std::string(letters) + "," + name + "," + UserName();
  // Checked on the finished text, because the user name takes up part of the room that the
  // logger's name has.
  if (request.size() > kLoggerRequestMax) return Fail(platform::ERR_INVALID_PARAMETER);
  return Simple(server, request);
}

// Reads a server switch from the registry of that server's computer.
bool ReadSwitch(const char* server, const char* valueName, char* buf, DWORD size) {
  HKEY root = HKEY_LOCAL_MACHINE;
  HKEY remote = nullptr;
  if (!Srv_IsLocal(server) && !Srv_IsUrlServer(server)) {
    std::string machine = server;
    // rfind with position 0 tests only the start of the string, so "host1" becomes "\\host1" and a
    // name that already has the two backslashes is left alone.
    if (machine.rfind("\\\\", 0) != 0) machine = "\\\\" + machine;
    if (Reg_ConnectRegistry(machine.c_str(), HKEY_LOCAL_MACHINE, &remote) != 0) return false;
    root = remote;
  }
  DWORD type = REG_SZ;
  // Zeroed first so that a value shorter than the buffer ends in a NUL whatever the registry call
  // writes.
  std::memset(buf, 0, size);
  LONG r =
      Reg_AccessServerValue(root, SERVER_KEY, KEY_QUERY_VALUE, valueName, &type, reinterpret_cast<BYTE*>(buf), &size);
  // Only the remote root was opened here; the predefined local key must not be closed.
  if (remote) Reg_CloseKey(remote);
  return r == 0;
}

int Words(const char* reply, size_t got, size_t at, uint32_t* word) {
  if (at + 4 > got) return 0;
  // Copied bytewise because the words in a reply need not be aligned: Srv_RequestTC's replies, for
  // one, have them from byte 2.
  std::memcpy(word, reply + at, 4);
  return 1;
}

// Indexed by channel kind, and also by a device's range number, so the order must match both. The
// entries double as file names in ChannelFile.
const char* const kKindNames[6] = {"ai", "di", "ao", "do", "ci", "dc"};

// The channel file of a module in dir: "<kind>.xml" when the server reads
// XML and the family does, else "<kind>".
std::string ChannelFile(const std::string& dir, const char* kindName) {
  bool xml = Cfg_ReadXmlEnabled(dir.c_str()) == 1 && Plugin_DoesXml(dir.c_str()) == 1;
  return JoinPath(dir, std::string(kindName) + (xml ? ".xml" : ""));
}

// Writable (1), read-only (0) or not reachable at all (-1).
int FileAccess(const std::string& file) {
  if (Srv_PathAccessible(file.c_str(), GENERIC_WRITE) == 1) return 1;
  return Srv_PathAccessible(file.c_str(), GENERIC_READ) == 1 ? 0 : -1;
}

void EditionSuffix(std::string& label, const char* code) {
  if (::strcasecmp(Reg_GetProductName(), CFG_XML_EDITION) != 0) return;
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, "(%.2s)", code);
  size_t n = std::strlen(suffix);
  // The size test keeps the pointer from starting before the label. With code "ai", "Pump" becomes
  // "Pump (ai)", while a label that already ends in "(AI)" is left as it is.
  if (label.size() >= n && ::strcasecmp(label.c_str() + label.size() - n, suffix) == 0) return;
  label += " ";
  label += suffix;
}

// For fixed-size fields that may be full and then have no terminator.
std::string Fixed(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

}  // namespace

// With no callback set, Srv_DisableLoggersForReconfigure goes ahead as if the answer had been yes.
void Srv_SetConfirmCallback(SrvConfirm confirm) { g_confirm = confirm; }

// ---- Processors ----

int Srv_ControlProcessor(const char* server, const char* name, int control) {
  // The letters C, I, R and T are accepted; of these C and T hold the loggers while the request
  // runs.
  return Control(server, "CP", name, control, "CIRT", "CT");
}
int Srv_DisableProcessor(const char* server, const char* name) { return Simple(server, "DP," + Text(name)); }
int Srv_EnableProcessor(const char* server, const char* name) { return Simple(server, "EP," + Text(name)); }
int Srv_CountProcessors(const char* server) { return Count(server, "QP,", "DATPROC.TXT"); }

int Srv_GetProcessorInfo(const char* server, const char* selector, ProcessorInfo* records, int capacity) {
  if (selector == nullptr || records == nullptr || capacity < 0) return Fail(platform::ERR_INVALID_PARAMETER);
  int n = Info(server, "IP", selector, records, capacity, ParseProcessorRecord, 5);
  // A reply that could not be parsed is returned as -1 here; only a request that got no answer
  // moves on to the file.
  if (n != kNoAnswer) return n;
  return FromFile<ProcessorFile>(server, selector, records, capacity);
}

int Srv_GetProcessorList(const char* server, const char* selector, ProcessorListEntry* records, int capacity) {
  return List(server, "TP", selector, records, capacity, 4,
              [](const std::vector<std::string_view>& f, ProcessorListEntry* r) {
                long long a = 0, b = 0;
                if (f.size() < 2 || !Number(f[0], 0, 255, &a) || !Number(f[1], 0, 255, &b)) return false;
                *r = ProcessorListEntry{};
                r->number1 = static_cast<uint8_t>(a);
                r->number2 = static_cast<uint8_t>(b);
                ListText(r->text, sizeof r->text, f, 2, 254);
                return true;
              });
}

// ---- Devices ----

int Srv_ControlDevice(const char* server, const char* name, int control) {
  return Control(server, "CE", name, control, "CIR", "C");
}
int Srv_DisableDevice(const char* server, const char* name) { return Simple(server, "DE," + Text(name)); }
int Srv_EnableDevice(const char* server, const char* name) { return Simple(server, "EE," + Text(name)); }

// The reply goes straight into the caller's buffer, which must hold size + 3 bytes, not size. The
// upper limit of 32765 keeps that sum at 32768, the same as kDataReply.
int Srv_RequestSE(const char* server, const char* name, int size, char* buffer) {
  errno = 0;
  if (size < 0 || size > 32765 || buffer == nullptr || name == nullptr) return Fail(platform::ERR_INVALID_PARAMETER);
  std::string request = "SE," + std::string(name) + "," + std::to_string(size);
  size_t n = static_cast<size_t>(size) + 3;
  return Srv_TransactText(server, request.c_str(), buffer, &n);
}

int Srv_CountDevices(const char* server) { return Count(server, "QE,", "DEVCAP.TXT"); }

int Srv_GetDeviceInfo(const char* server, const char* selector, DeviceInfo* records, int capacity) {
  if (selector == nullptr || records == nullptr || capacity < 0) return Fail(platform::ERR_INVALID_PARAMETER);
  long all = SelectAll(selector);
  // "*,0" and "*," are answered without a request. A number or a name gives -1 from SelectAll,
  // which is below the limit that follows, so it still goes to the server. At 100 bytes a record,
  // 327 records take 32700 of the 32768 bytes and 328 would take 32800.
  if (all == 0) return 0;
  // Hundred bytes a record: 328 or more cannot fit the reply buffer.
  if (all < 328) {
    int n = Info(server, "IE", selector, records, capacity, ParseDeviceRecord, 10);
    if (n != kNoAnswer) return n;
  }
  return FromFile<DeviceFile>(server, selector, records, capacity);
}

int Srv_GetDeviceList(const char* server, const char* selector, DeviceListEntry* records, int capacity) {
  return List(server, "TE", selector, records, capacity, 5,
              [](const std::vector<std::string_view>& f, DeviceListEntry* r) {
                long long a = 0, b = 0, c = 0;
                if (f.size() < 3 || !Number(f[0], 0, 255, &a) || !Number(f[1], 0, 255, &b) ||
                    !Number(f[2], INT32_MIN, INT32_MAX, &c)) {
                  return false;
                }
                *r = DeviceListEntry{};
                r->number1 = static_cast<uint8_t>(a);
                r->number2 = static_cast<uint8_t>(b);
                r->number3 = static_cast<int32_t>(c);
                ListText(r->text, sizeof r->text, f, 3, 255);
                return true;
              });
}

// ---- Loggers ----

int Srv_ControlLogger(const char* server, const char* name, int control) {
  return Control(server, "CL", name, control, "FS", "");
}
int Srv_DisableLogger(const char* server, const char* name) { return LoggerUserRequest(server, "DL", name); }
int Srv_EnableLogger(const char* server, const char* name) { return LoggerUserRequest(server, "EL", name); }

int Srv_GetLoggerName(const char* server, int number, char* name) {
  if (name == nullptr) return Fail(platform::ERR_INVALID_PARAMETER);
  // Emptied first, so the caller has a valid empty string on failure or when the reply carries no
  // name.
  name[0] = '\0';
  errno = 0;
  std::vector<char> reply(kNameReply);
  size_t got = 0;
  int result = SendKeep(server, "NL," + std::to_string(number), reply, &got);
  // The name starts at byte 2 of the reply and may lack a terminator, hence the strnlen over the
  // got - 2 bytes that remain.
  if (result == 1 && got > 2) {
    CopyCut(name, SRV_LOGGER_NAME_SIZE, std::string_view(reply.data() + 2, strnlen(reply.data() + 2, got - 2)), 24);
  }
  return result;
}

int Srv_CountLoggers(const char* server) { return Count(server, "QL", "LOGCAP.TXT"); }

int Srv_GetLoggerList(const char* server, const char* selector, LoggerListEntry* records, int capacity) {
  return List(server, "TL", selector, records, capacity, 7,
              [](const std::vector<std::string_view>& f, LoggerListEntry* r) {
                long long active = 0, a = 0, b = 0, c = 0;
                // Here the name comes first and the numbers after it, unlike the processor and
                // device lists, so the short text is at field 5.
                if (f.size() < 5 || !Number(f[1], 0, 255, &active) || !Number(f[2], 0, 255, &a) ||
                    !Number(f[3], 0, 255, &b) || !Number(f[4], INT32_MIN, INT32_MAX, &c)) {
                  return false;
                }
                *r = LoggerListEntry{};
                CopyCut(r->name, sizeof r->name, f[0], 129);
                r->active = static_cast<uint8_t>(active);
                r->number2 = static_cast<uint8_t>(a);
                r->number3 = static_cast<uint8_t>(b);
                r->number4 = static_cast<int32_t>(c);
                ListText(r->text, sizeof r->text, f, 5, 254);
                return true;
              });
}

int Srv_RequestRL(const char* server, const char* text) { return Simple(server, "RL," + Text(text)); }
int Srv_RequestML(const char* server, const char* a, const char* b) {
  return Simple(server, "ML," + Text(a) + "," + Text(b));
}
int Srv_RequestXL(const char* server, const char* a, const char* b) {
  return Simple(server, "XL," + Text(a) + "," + Text(b));
}
int Srv_RequestYL(const char* server, const char* a, const char* b) {
  return Simple(server, "YL," + Text(a) + "," + Text(b));
}

// ---- Values ----

int Srv_RequestCV(const char* server, const char* text, char* reply, size_t size) {
  errno = 0;
  if (reply == nullptr || size == 0) return Fail(platform::ERR_INVALID_PARAMETER);
  std::string request = "CV," + Text(text);
  // size is this function's own copy, so the length received does not reach the caller.
  return Srv_TransactText(server, request.c_str(), reply, &size);
}

int Srv_RequestRV(const char* server, const char* text, char* reply, size_t size) {
  errno = 0;
  if (reply == nullptr || size == 0) return Fail(platform::ERR_INVALID_PARAMETER);
  std::string request = "RV," + Text(text);
  return Srv_TransactText(server, request.c_str(), reply, &size);
}

// A value name longer than 7 characters is not the server's: 0, and nothing
// is sent.
int Srv_SetTextValue(const char* server, const char* valueName, const char16_t* text) {
  if (valueName == nullptr) return Fail(platform::ERR_INVALID_PARAMETER);
  if (std::strlen(valueName) > kValueNameMax) return 0;
  std::string head = "SV," + std::string(valueName) + "," + ComputerName() + "," + UserName() + ",";
  std::vector<uint8_t> request(head.begin(), head.end());
  // The text goes as UTF-16, low byte first, with its terminator: u"A" is sent as 41 00 00 00, and
  // a null text as the two zero bytes alone.
  for (const char16_t* p = text ? text : u"";; ++p) {
    request.push_back(static_cast<uint8_t>(*p & 0xFF));
    request.push_back(static_cast<uint8_t>(*p >> 8));
    if (*p == 0) break;
  }
  char reply[kResultReply];
  size_t n = sizeof reply;
  // Sent with an explicit length, because the zero bytes inside the UTF-16 part would cut the
  // request short if it went as a C string.
  return Srv_Transact(server, request.data(), request.size(), reply, &n);
}

// The value goes as "%g" does it (six significant digits) in the C locale,
// so its decimal point is always "."; a name longer than 7 characters gives
// 0 without sending.
int Srv_SetFloatValue(const char* server, const char* valueName, float value) {
  if (valueName == nullptr) return Fail(platform::ERR_INVALID_PARAMETER);
  if (std::strlen(valueName) > kValueNameMax) return 0;
  char number[32];
  // 0.1f goes as "0.1" and 1234567 as "1.23457e+06". The byte held back from the range leaves room
  // for the terminator, which to_chars does not write.
  auto [end, ec] =
      std::to_chars(number, number + sizeof number - 1, static_cast<double>(value), std::chars_format::general, 6);
  *end = '\0';
  std::string request = "FV," + std::string(valueName) + "," + number + "," + ComputerName() + "," + UserName();
  return Send(server, request, kResultReply);
}

int Srv_RequestTC(const char* server, const char* text, int wordCount, uint32_t* words) {
  std::string request = "TC," + Text(text);
  // The words follow two leading bytes, so the limit is (32768 - 3) / 4 = 8191 words, which end at
  // byte 32766. The extra 1 on the request is its terminator.
  if (request.size() + 1 > kDataReply || wordCount < 0 || static_cast<size_t>(wordCount) > (kDataReply - 3) / 4 ||
      (wordCount > 0 && words == nullptr)) {
    return Fail(platform::ERR_INVALID_PARAMETER);
  }
  std::vector<char> reply(kDataReply);
  size_t got = 0;
  int result = SendKeep(server, request, reply, &got);
  if (result == -1 || wordCount <= 0) return result;
  // A reply too short for all the words is refused before the copy, so words is left untouched.
  if (2 + 4 * static_cast<size_t>(wordCount) > got) return Fail(platform::ERR_INVALID_DATA);
  std::memcpy(words, reply.data() + 2, 4 * static_cast<size_t>(wordCount));
  return result;
}

int Srv_WriteChannelValues(const char* server, const char* moduleCode, int first, int last, const float* values) {
  if (first < 1 || last < first || moduleCode == nullptr || values == nullptr) {
    return Fail(platform::ERR_INVALID_PARAMETER);
  }
  // A channel whose name is too long for the server (from channel 100000 on)
  // is passed over as Srv_SetFloatValue passes it over: 0, nothing sent.
  for (int ch = first; ch <= last; ++ch) {
    char name[32];
    std::snprintf(name, sizeof name, "%1.2s%d", moduleCode, ch);
    // One request goes out for each channel, and the first failure stops the loop with the earlier
    // channels already written. values[0] belongs to channel first, not to channel 0.
    if (Srv_SetFloatValue(server, name, values[ch - first]) == -1) return -1;
  }
  return 0;
}

int Srv_ReadChannelValues(const char* server, const char* moduleCode, int first, int last, float* values) {
  if (first < 1 || last < first || moduleCode == nullptr || values == nullptr) {
    return Fail(platform::ERR_INVALID_PARAMETER);
  }
  // The code is read for at most two characters, so it may come from a two-byte field without a
  // terminator.
  std::string args(moduleCode, strnlen(moduleCode, 2));
  for (int ch = first; ch <= last; ++ch) {
    // Stops when a comma and five digits would no longer keep the text under 8192 characters.
    // Nothing has been sent by then.
    if (args.size() + 6 >= 8192) return Fail(111);  // ERROR_BUFFER_OVERFLOW
    args += "," + std::to_string(ch);
  }
  size_t count = static_cast<size_t>(last - first) + 1;
  // Room for 8 leading bytes, then a status word and a value word for each channel, and one spare
  // byte: 33 bytes for three channels.
  std::vector<char> reply(8 + 8 * count + 1);
  size_t got = 0;
  errno = 0;
  if (SendKeep(server, "RV," + args, reply, &got) == -1) return -1;
  // Records vary in length, so the position has to be carried along and cannot be computed from i.
  // For a digital, an analog and a bad channel the status words lie at 8, 12 and 20, with the
  // analog value at 16.
  size_t at = 8;
  for (size_t i = 0; i < count; ++i) {
    uint32_t status = 0, word = 0;
    if (!Words(reply.data(), got, at, &status)) return Fail(platform::ERR_INVALID_DATA);
    at += 4;
    // Tested before the analog bit because a bad channel has no value word, even an analog one;
    // reading one would shift all later channels. values[i] keeps what the caller put there, and
    // the function still returns 0.
    if (status & STATUS_BAD_BIT) continue;
    if (status & STATUS_ANALOG_BIT) {
      if (!Words(reply.data(), got, at, &word)) return Fail(platform::ERR_INVALID_DATA);
      at += 4;
      // The word holds the bits of a float, so it is copied and not converted.
      std::memcpy(&values[i], &word, 4);
    } else {
      values[i] = (status & 1) ? 1.0f : 0.0f;
    }
  }
  platform::SetLastError(0);
  return 0;
}

// ---- Data-module list ----

int Srv_ListDataModules(const char* server, char* out, size_t capacity) {
  errno = 0;
  if (out == nullptr || capacity == 0) return Fail(platform::ERR_INVALID_PARAMETER);
  out[0] = '\0';
  std::vector<DeviceInfo> devices;
  std::vector<ProcessorInfo> processors;
  int visibleDevices = 0, visibleProcessors = 0;
  int a = Srv_CountDevices(server);
  if (a == -1) return -1;
  if (a > 0) {
    a = std::min(a, kMaxListed);
    // Twice the count, because the filter is given the n records at the front and its visible ones
    // are taken from index n on; the erase below then moves those to the front.
    devices.assign(2 * static_cast<size_t>(a), DeviceInfo{});
    std::string sel = "*," + std::to_string(a);
    int n = Srv_GetDeviceInfo(server, sel.c_str(), devices.data(), a);
    if (n < 0) return -1;
    visibleDevices = Srv_FilterDevices(server, n, devices.data(), GENERIC_READ);
    devices.erase(devices.begin(), devices.begin() + n);
  }
  int p = Srv_CountProcessors(server);
  if (p == -1) return -1;
  if (p > 0) {
    p = std::min(p, kMaxListed);
    processors.assign(2 * static_cast<size_t>(p), ProcessorInfo{});
    std::string sel = "*," + std::to_string(p);
    int n = Srv_GetProcessorInfo(server, sel.c_str(), processors.data(), p);
    if (n < 0) return -1;
    visibleProcessors = Srv_FilterProcessors(server, n, processors.data(), GENERIC_READ);
    processors.erase(processors.begin(), processors.begin() + n);
  }
  bool url = Srv_IsUrlServer(server) == 1;
  // For a URL server there are no files to look at, so the root stays empty and its modules are
  // listed as writable.
  std::string root = url ? "" : ConfigRoot(server);
  // This leading number counts visible devices and processors, while the return value counts
  // entries. One device with two ranges and one processor give "2," followed by up to three
  // entries.
  std::string text = std::to_string(visibleDevices + visibleProcessors) + ",";
  int entries = 0;
  auto append = [&](const std::string& label, const char* code, int channels, int writable) {
    ModuleListEntry e{};
    // Cutting the label here is what bounds the line: the code, the two numbers and the separators
    // fit in the 32 bytes added to the label's size below.
    CopyCut(e.label, sizeof e.label, label, sizeof e.label - 1);
    std::memcpy(e.moduleCode, code, 2);
    e.channelCount = channels;
    e.writable = writable;
    char line[sizeof e.label + 32];
    std::snprintf(line, sizeof line, "%s,%.2s,%1d,%1d;", e.label, e.moduleCode, e.channelCount, e.writable);
    text += line;
    ++entries;
  };
  for (int d = 0; d < visibleDevices; ++d) {
    const DeviceInfo& dev = devices[d];
    int used = 0;
    // Only the first five ranges count. A device with a single one of them is listed under its
    // bare print name, and the kind title is added where two or more would otherwise read alike.
    for (int i = 0; i < 5; ++i) used += dev.ranges[i].moduleCode[0] != '\0';
    for (int i = 0; i < 6; ++i) {
      const ChannelRange& range = dev.ranges[i];
      if (range.moduleCode[0] == '\0') continue;
      char code[3] = {range.moduleCode[0], range.moduleCode[1], '\0'};
      int writable = 1;
      if (!url && i < 5) {
        std::string dir = JoinPath(root, Fixed(dev.dirName, sizeof dev.dirName));
        writable = FileAccess(ChannelFile(dir, kKindNames[i]));
        // A range whose channel file cannot even be read is left out of the list, but the device
        // still counts in the leading number.
        if (writable < 0) continue;
      }
      std::string label = Fixed(dev.printName, sizeof dev.printName);
      if (used > 1 || i == 5) label += std::string(" ") + Chan_KindTitle(i == 5 ? KIND_DC_ANALOG : i);
      EditionSuffix(label, code);
      append(label, code, range.channelCount, writable);
    }
  }
  for (int k = 0; k < visibleProcessors; ++k) {
    const ProcessorInfo& proc = processors[k];
    if (proc.moduleCode[0] == '\0') continue;
    char code[3] = {proc.moduleCode[0], proc.moduleCode[1], '\0'};
    int writable = 1;
    // The test against 6 keeps the index inside kKindNames. A processor's directory is its name,
    // where a device has a dirName of its own.
    if (!url && proc.kind != KIND_DC_ANALOG && proc.kind < 6) {
      std::string dir = JoinPath(root, Fixed(proc.name, sizeof proc.name));
      writable = FileAccess(ChannelFile(dir, kKindNames[proc.kind]));
      if (writable < 0) continue;
    }
    std::string label = Fixed(proc.printName, sizeof proc.printName);
    if (proc.kind == KIND_DC_ANALOG) label += std::string(" ") + Chan_KindTitle(KIND_DC_ANALOG);
    EditionSuffix(label, code);
    append(label, code, proc.channelCount, writable);
  }
  // The text is sent whole or not at all: when it does not fit with its terminator, out keeps the
  // empty string set at the start.
  if (text.size() + 1 > capacity) return Fail(platform::ERR_MORE_DATA);
  std::memcpy(out, text.c_str(), text.size() + 1);
  return entries;
}

// ---- Registry switches and the logger bracket ----

int Srv_FromDesktopFlag(const char* server, const char* name) {
  if (name == nullptr) return 0;
  if (!Srv_IsLocal(server) && Srv_IsUrlServer(server)) return 0;
  char buf[10];
  std::string value = std::string(name) + " From Desktop";
  if (!ReadSwitch(server, value.c_str(), buf, sizeof buf)) return 0;
  // Terminated by hand, since a value that fills all ten bytes would leave strcasecmp without an
  // end.
  buf[sizeof buf - 1] = '\0';
  return ::strcasecmp(buf, "ON") == 0 ? 1 : 0;
}

int Srv_ReconfigureLoggersOn(const char* server) {
  char buf[4];
  if (!ReadSwitch(server, "ReconfigureLoggers", buf, sizeof buf)) return 0;
  // Two characters are compared, so the four-byte buffer needs no terminator.
  return ::strncasecmp(buf, "ON", 2) == 0 ? 1 : 0;
}

int Srv_DisableLoggersForReconfigure(const char* server) {
  if (!Srv_ReconfigureLoggersOn(server)) return 0;
  int n = Srv_CountLoggers(server);
  // Cleared before the checks below, so that a failure here cannot leave an older list for
  // Srv_ReenableLoggers to act on.
  g_heldCount = 0;
  if (n < 1 || n > SRV_MAX_HELD_LOGGERS) return -1;
  g_held.assign(static_cast<size_t>(n), LoggerListEntry{});
  std::string sel = "*," + std::to_string(n);
  int got = Srv_GetLoggerList(server, sel.c_str(), g_held.data(), n);
  if (got < 0) return -1;
  g_heldCount = got;
  bool anyActive = false;
  for (int i = 0; i < g_heldCount; ++i) anyActive |= g_held[i].active != 0;
  if (!anyActive) return 0;
  bool yes = g_confirm == nullptr || g_confirm("Do you wish to disable and re-enable loggers", "Reconfigure Loggers");
  // Declining is not a failure: 0 lets Control send its request with the loggers still running.
  if (!yes) return 0;
  for (int i = 0; i < g_heldCount; ++i) {
    // Loggers that were inactive when listed are passed over here and in Srv_ReenableLoggers, so
    // the pair does not start one that was stopped before.
    if (g_held[i].active && Srv_DisableLogger(server, g_held[i].name) == -1) return -1;
  }
  return 0;
}

int Srv_ReenableLoggers(const char* server) {
  if (!Srv_ReconfigureLoggersOn(server) || g_heldCount == 0) return 0;
  for (int i = 0; i < g_heldCount; ++i) {
    if (g_held[i].active && Srv_EnableLogger(server, g_held[i].name) == -1) return -1;
  }
  // Reached only when no enable request failed. After a failure the count stays, so another call
  // goes through the list again from its start.
  g_heldCount = 0;
  return 0;
}
