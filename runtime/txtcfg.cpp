// Text configuration files: reader, line grammars, visibility and search.
#include "runtime/txtcfg.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "runtime/devcfg.h"
#include "runtime/path.h"
#include "runtime/plugin.h"
#include "runtime/reg.h"
#include "runtime/srv_transport.h"

namespace {

// The state of one reader on one thread.
struct TextReader {
  // Owned by the reader: the destructor closes it, so resetting or replacing a slot is all that
  // closing a file takes.
  FILE* file = nullptr;
  // lineBuffer is cut up in place when the line is split into fields; currentLine keeps the same
  // line whole, so that an error report can still quote it with its commas.
  char lineBuffer[TXT_LINE_SIZE] = {};
  char currentLine[TXT_LINE_SIZE] = {};
  int32_t lineNumber = 0;
  char filePath[TXT_PATH_SIZE] = {};
  char errorText[TXT_ERROR_SIZE] = {};
  ~TextReader() {
    if (file) std::fclose(file);
  }
};

// Two independent readers per thread, so a loader file can be read while a general file is open.
// Only the general one is used for error texts and for the line and file queries.
thread_local std::unique_ptr<TextReader> t_general;
thread_local std::unique_ptr<TextReader> t_loader;

constexpr unsigned kMaxChannels = 62500;

// Returns 1 with a usable line in the reader, 0 at the end of the file and -1 without a reader.
// Reaching the end also rewinds, so the call after a 0 delivers the first line again.
int NextLine(TextReader* r) {
  if (r == nullptr) return -1;
  for (;;) {
    // Counted before the blank and comment lines are skipped, so the number matches the line's
    // place in the file and not its rank among the usable lines.
    r->lineNumber++;
    if (std::fgets(r->lineBuffer, TXT_LINE_SIZE, r->file) == nullptr) {
      std::rewind(r->file);
      r->lineNumber = 0;
      return 0;
    }
    size_t n = std::strlen(r->lineBuffer);
    // A line that begins with a NUL byte has length 0; going on would index the buffer at n - 1,
    // before its start.
    if (n == 0) continue;
    if (r->lineBuffer[n - 1] == '\n') {
      r->lineBuffer[--n] = '\0';
      // Files with CR LF line ends give the same text as files with LF alone.
      if (n >= 1 && r->lineBuffer[n - 1] == '\r') r->lineBuffer[--n] = '\0';
    }
    const char* p = r->lineBuffer;
    while (*p && std::isspace(static_cast<unsigned char>(*p))) p++;
    // The leading blanks are passed over for this test only; the line handed out keeps them, and
    // field offsets count them too.
    if (*p == '\0' || *p == '*') continue;
    std::memcpy(r->currentLine, r->lineBuffer, n + 1);
    return 1;
  }
}

// Returns the number of usable lines, or -1 with the last error set. The slot is filled only at
// the very end, so after a failure it is empty and the earlier file is closed as well.
int Open(std::unique_ptr<TextReader>& slot, const char* fileName) {
  slot.reset();  // a second open closes the first file
  if (fileName == nullptr || fileName[0] == '\0') {
    platform::SetLastError(platform::ERR_INVALID_PARAMETER);
    return -1;
  }
  std::string path = fileName;
  // A bare name is tied to the current directory at the time of opening; a name with any slash or
  // backslash is taken as it stands, even when it is relative.
  if (path.find_first_of("/\\") == std::string::npos) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      platform::SetLastErrorFromErrno();
      return -1;
    }
    path = std::string(cwd) + "/" + fileName;
  }
  // Equal length is refused too, because the terminator needs the last byte of filePath.
  if (path.size() >= TXT_PATH_SIZE) {
    platform::SetLastError(206);  // the name does not fit the reader's path
    return -1;
  }
  std::unique_ptr<TextReader> reader(new (std::nothrow) TextReader());
  if (!reader) {
    platform::SetLastError(platform::ERR_NOT_ENOUGH_MEMORY);
    return -1;
  }
  std::memcpy(reader->filePath, path.c_str(), path.size() + 1);
  if (!platform::IsRegularFile(path)) {
    // Status 0 means that something exists under the name but is not a regular file, such as a
    // directory; that is reported as denied, not as missing.
    platform::SetLastError(platform::StatPath(path) == 0 ? platform::ERR_ACCESS_DENIED : platform::ERR_FILE_NOT_FOUND);
    return -1;
  }
  // The "e" closes the descriptor on exec, so programs started by this process do not inherit the
  // file.
  reader->file = std::fopen(path.c_str(), "re");
  if (reader->file == nullptr) {
    platform::SetLastErrorFromErrno();
    return -1;
  }
  // The counting pass ends with the call that returns 0, and that call has rewound the file and
  // reset lineNumber. The caller therefore starts at the first line. Five lines, one blank and one
  // starting with '*', give 3.
  int count = 0;
  while (NextLine(reader.get()) == 1) count++;
  slot = std::move(reader);
  return count;
}

// Open, with memory that cannot be had for the path a failed open (8).
int OpenNoThrow(std::unique_ptr<TextReader>& slot, const char* fileName) {
  try {
    return Open(slot, fileName);
  } catch (...) {
    slot.reset();
    platform::SetLastError(platform::ERR_NOT_ENOUGH_MEMORY);
    return -1;
  }
}

// Returns -1 without a reader, 0 at the end of the file, otherwise the number of fields. The field
// pointers lead into lineBuffer and hold only until the next read on the same reader.
int NextFields(TextReader* r, char** fields, int* offsets, int max) {
  if (r == nullptr) return -1;
  if (NextLine(r) != 1) return 0;
  return Txt_SplitFields(r->lineBuffer, fields, offsets, max);
}

std::string Upper(const char* s) {
  std::string out = s ? s : "";
  // The cast matters: toupper is undefined for the negative values that a plain char can hold.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Copies text into a fixed place of size bytes (always terminated when it fits).
void Store(char* place, size_t size, const std::string& text) {
  // Zeroing the whole place leaves nothing of an earlier, longer value. A text of size bytes or
  // more is cut and gets no terminator, which is why the parsers check lengths first and the
  // visibility functions read with strnlen.
  std::memset(place, 0, size);
  std::memcpy(place, text.data(), std::min(text.size(), size));
}

// Lets a grammar record the message and leave in one return statement. The text goes to the
// general reader; without one only the result code remains.
int Reject(const char* message, int offset, int length) {
  Txt_ReportError(1, message, offset, length);
  return TXT_REJECTED;
}

// A missing field and an empty one both have length 0, so the grammars can treat "a" and "a,,b"
// alike when they ask for the second field.
int FieldLength(char** fields, int count, int i) {
  return i < count && fields[i] ? static_cast<int>(std::strlen(fields[i])) : 0;
}

// Offsets are optional for the callers; without them the marks in a report start at the beginning
// of the line.
int FieldOffset(const int* offsets, int count, int i) { return offsets && i < count ? offsets[i] : 0; }

// A decimal number from the text: leading blanks, an optional sign, digits.
// Reads at most maxChars characters; false when no digit follows or the value
// overflows.
bool ParseNumber(const char* text, size_t maxChars, long long* value) {
  // The copy ends at the terminator or after maxChars, whichever comes first: with a limit of 3,
  // "1234" is read as 123.
  std::string t(text, strnlen(text, maxChars));
  size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) i++;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  if (i >= t.size() || !std::isdigit(static_cast<unsigned char>(t[i]))) return false;
  long long v = 0;
  // Text after the digits is ignored, so "12abc" gives 12.
  for (; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); i++) {
    v = v * 10 + (t[i] - '0');
    // Tested after each digit, so v never comes near the limits of long long. 1000000000 still
    // passes, 1000000001 does not.
    if (v > 1000000000LL) return false;
  }
  *value = neg ? -v : v;
  return true;
}

// A null or empty server means this computer ("."). A null directory becomes an empty text, and
// JoinPath then yields the bare name.
std::string ConfigRoot(const char* server) {
  const char* dir = Path_GetServerDirectory(server && server[0] ? server : ".", "KND_CURRENT_CONFIG");
  return dir ? dir : "";
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Visible when its configuration file can be reached and its print name is listed.
int EntryVisible(const char* server, const std::string& dirName, const char* printName, const char* listKey,
                 uint32_t access) {
  // For a URL server neither the configuration file nor the list of names is consulted.
  if (Srv_IsUrlServer(server)) return 1;
  std::string dir = JoinPath(ConfigRoot(server), dirName);
  std::string xml = JoinPath(dir, "config.xml");
  // The XML file is used only when it is switched on for the directory, the plug-in handles it and
  // the file exists; if one of these is lacking, the plain "config" file decides.
  bool useXml = Cfg_ReadXmlEnabled(dir.c_str()) == 1 && Plugin_DoesXml(dir.c_str()) == 1 &&
                platform::StatPath(xml) == 0;
  std::string file = useXml ? xml : JoinPath(dir, "config");
  return Srv_PathAccessible(file.c_str(), access) == 1 && Srv_NameListed(listKey, printName) == 1 ? 1 : 0;
}

// "zarn12" and "welto3" stand for their families.
std::string FamilyOf(const char* name) {
  std::string n = name;
  for (const char* word : {"zarn", "welto"}) {
    size_t len = std::strlen(word);
    // A digit must follow the word directly: "zarn12" becomes "zarn", while "zarn" and "zarnx"
    // stay whole. The size test comes first so that n[len] is a character of the name. The
    // spelling of the input is kept, "ZARN12" giving "ZARN".
    if (n.size() > len && ::strncasecmp(n.c_str(), word, len) == 0 && std::isdigit(static_cast<unsigned char>(n[len]))) {
      return n.substr(0, len);
    }
  }
  return n;
}

// The companion's file name, or "" when the name is unusable.
std::string CompanionName(const char* name, const char* suffix) {
  if (name == nullptr || name[0] == '\0') return "";
  std::string family = FamilyOf(name);
  // With a suffix the name is built from at most five characters of the family and two of the
  // suffix: "welto3" with "abc" gives "welto_ab". Without one, the family is cut to 31 characters.
  std::string file = suffix ? family.substr(0, 5) + "_" + std::string(suffix).substr(0, 2) : family.substr(0, 31);
  // The name is appended to a directory, so it must be a single component that cannot lead out of
  // it.
  if (file.find_first_of("/\\") != std::string::npos || file == "." || file == "..") return "";
  return file;
}

// The file in this computer's binary directory, then in the server's.
std::string FindInBinDirs(const char* server, const std::string& file) {
  // The text is copied into dirs before the second lookup, so the first result does not depend on
  // what that call does with its storage.
  const char* here = Path_GetServerDirectory(".", "KND_BIN");
  std::string dirs[2] = {here ? here : "", ""};
  if (server != nullptr && std::strcmp(server, ".") != 0) {
    const char* there = Path_GetServerDirectory(server, "KND_BIN");
    dirs[1] = there ? there : "";
  }
  for (const std::string& dir : dirs) {
    // Relative directories are passed over, since their meaning would change with the current
    // directory.
    if (dir.empty() || dir[0] != '/') continue;
    std::string path = JoinPath(dir, file);
    if (platform::IsRegularFile(path)) return path;
  }
  return "";
}

}  // namespace

int Txt_Open(const char* fileName) { return OpenNoThrow(t_general, fileName); }
int Txt_NextLine() { return NextLine(t_general.get()); }
int Txt_NextFields(char** fields, int* offsets, int max) { return NextFields(t_general.get(), fields, offsets, max); }
void Txt_Close() { t_general.reset(); }

int TxtLoader_Open(const char* fileName) { return OpenNoThrow(t_loader, fileName); }
int TxtLoader_NextLine() { return NextLine(t_loader.get()); }
int TxtLoader_NextFields(char** fields, int* offsets, int max) {
  return NextFields(t_loader.get(), fields, offsets, max);
}
void TxtLoader_Close() { t_loader.reset(); }

// These pointers lead into the reader itself and end with Txt_Close or the next Txt_Open. Without
// an open file the texts are null and the line number is -1; the number is 0 before the first read
// and after the end of the file.
const char* Txt_GetErrorText() { return t_general ? t_general->errorText : nullptr; }
int Txt_GetLineNumber() { return t_general ? t_general->lineNumber : -1; }
const char* Txt_GetLine() { return t_general ? t_general->currentLine : nullptr; }
const char* Txt_GetFileName() { return t_general ? t_general->filePath : nullptr; }

void Txt_SetErrorText(const char* text) {
  if (!t_general) return;
  // A long text is cut to leave room for the terminator. It becomes a std::string before the place
  // is zeroed, so the current error text may itself be passed in.
  Store(t_general->errorText, TXT_ERROR_SIZE - 1, text ? text : "");
  t_general->errorText[TXT_ERROR_SIZE - 1] = '\0';
}

// Stores a report on the current line in the general reader. Length 0 quotes the line unmarked;
// otherwise the span is set between > and <: for "abc,99" with offset 4 and length 2 the line
// reads "abc,>99<". Code 0 leaves out the closing error line.
void Txt_ReportError(int code, const char* message, int offset, int length) {
  TextReader* r = t_general.get();
  if (r == nullptr) return;
  std::string text = "Can't Parse " + std::string(r->filePath) + "\nLine " + std::to_string(r->lineNumber) +
                     " : **** " + (message ? message : "") + " ****\n";
  // Taken from currentLine because splitting has put terminators in place of the commas in
  // lineBuffer. Both hold the same characters at the same positions, so field offsets fit here.
  std::string line = r->currentLine;
  if (length == 0) {
    text += line;
  } else {
    // The marked span is clamped to the line.
    size_t from = std::min(static_cast<size_t>(std::max(offset, 0)), line.size());
    // from is at most the line's size, so the subtraction cannot wrap; an offset past the end
    // gives an empty mark there.
    size_t len = std::min(static_cast<size_t>(std::max(length, 0)), line.size() - from);
    text += line.substr(0, from) + ">" + line.substr(from, len) + "<" + line.substr(from + len);
  }
  if (code != 0) text += "\nError : " + std::to_string(code) + "\n";
  Txt_SetErrorText(text.c_str());
}

// Splits in place: each comma becomes a terminator and the fields point into line, blanks
// included. "a,,b" gives three fields, the second empty; an empty line gives one empty field.
// Offsets may be null.
int Txt_SplitFields(char* line, char** fields, int* offsets, int max) {
  if (max <= 0 || line == nullptr || fields == nullptr) return 0;
  int count = 0;
  char* p = line;
  for (;;) {
    fields[count] = p;
    if (offsets) offsets[count] = static_cast<int>(p - line);
    count++;
    char* comma = std::strchr(p, ',');
    // When the last slot is taken, its field still ends at the next comma and the rest of the line
    // is dropped: "a,b,c" with max 2 gives "a" and "b".
    if (comma == nullptr || count == max) {
      if (comma) *comma = '\0';
      break;
    }
    *comma = '\0';
    p = comma + 1;
  }
  return count;
}

// The code is one letter or two. Offset and length serve only to mark the field in the report; the
// return is 1 for a valid range and 0 after a report.
int Txt_CheckChannelRange(const ChannelRange* range, unsigned count, int offset, int length) {
  unsigned char a = static_cast<unsigned char>(range->moduleCode[0]);
  unsigned char b = static_cast<unsigned char>(range->moduleCode[1]);
  if (!std::isalpha(a) || !(b == 0 || std::isalpha(b))) {
    Txt_ReportError(1, "invalid channel prefix", offset, length);
    return 0;
  }
  // The count is taken as an unsigned 16-bit value (65537 stands for 1).
  const uint16_t channels = static_cast<uint16_t>(count);
  // The test sees the value that will be stored. An input of -1 arrives as 4294967295, is cut to
  // 65535 and fails the upper limit; 65536 becomes 0 and fails the lower one.
  if (channels < 1 || channels > kMaxChannels) {
    Txt_ReportError(1, "invalid number of channels", offset, length);
    return 0;
  }
  return 1;
}

// Grammar: name, print name, channel range (for ALARM the queue size), "run". Returns 1 or
// TXT_REJECTED, which may leave info partly filled. When list is given, info must be an element of
// that array with the entries before it already parsed, since the duplicate check walks from list
// up to info.
int Txt_ParseProcessorLine(const char*, char** fields, const int* offsets, int count, ProcessorInfo* info,
                           const ProcessorInfo* list) {
  const int len1 = FieldLength(fields, count, 0);
  const int off1 = FieldOffset(offsets, count, 0);
  if (count < 1 || len1 == 0) return Reject("no processor name specified", 0, 0);
  if (len1 >= 9) return Reject("processor name too long", off1, len1);
  const std::string name = Upper(fields[0]);
  Store(info->name, sizeof info->name, name);
  // Without a print name the name stands in for it, so a report on a duplicate print name must
  // mark the first field.
  int off2 = off1, len2 = len1;
  if (count >= 2 && FieldLength(fields, count, 1) > 0) {
    off2 = FieldOffset(offsets, count, 1);
    len2 = FieldLength(fields, count, 1);
    if (len2 >= 25) return Reject("processor print name too long", off2, len2);
    Store(info->printName, sizeof info->printName, Upper(fields[1]));
  } else {
    Store(info->printName, sizeof info->printName, name);
  }
  for (const ProcessorInfo* p = list; p != nullptr && p < info; p++) {
    // Both sides were converted to upper case and zero-filled by Store, so names that differ only
    // in case count as duplicates.
    if (std::strncmp(p->name, info->name, sizeof info->name) == 0) {
      return Reject("duplicate processor name", off1, len1);
    }
    if (std::strncmp(p->printName, info->printName, sizeof info->printName) == 0) {
      return Reject("duplicate processor print name", off2, len2);
    }
  }
  const bool alarm = name == "ALARM";
  const int len3 = FieldLength(fields, count, 2);
  const int off3 = FieldOffset(offsets, count, 2);
  // A line without a range must not keep the code and count of an earlier use of the record.
  info->moduleCode[0] = info->moduleCode[1] = '\0';
  info->channelCount = 0;
  if (count >= 3 && len3 > 0 && !alarm) {
    // Form "A-xy:count": the type letter, a dash, one or two code letters, the count. "a-b:16"
    // gives kind 2, code "b" and 16 channels. Without the dash the kind stays 3, yet the code is
    // still read from the third and fourth characters.
    char* f = fields[2];
    uint8_t kind = 3;
    if (len3 >= 2 && f[1] == '-') {
      f[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(f[0])));
      // For names beginning with MODB the kind is 6 whatever the type letter, so the A or D rule
      // does not apply to them.
      if (::strncasecmp(name.c_str(), "MODB", 4) == 0) {
        kind = 6;
      } else if (f[0] == 'A') {
        kind = 2;
      } else if (f[0] == 'D') {
        kind = 3;
      } else {
        return Reject("channel type must be A or D", off3, len3);
      }
    }
    // Placed after the letter is evaluated, so that it overrides even a "D-".
    if (name == "PIMRA") kind = 2;
    info->kind = kind;
    ChannelRange range{};
    if (len3 >= 3) range.moduleCode[0] = f[2];
    if (len3 >= 4 && f[3] != ':') range.moduleCode[1] = f[3];
    // Stays 0 when the colon or a readable number is missing, and the range check then rejects the
    // line.
    unsigned channels = 0;
    if (const char* colon = std::strchr(f, ':')) {
      long long v = 0;
      if (ParseNumber(colon + 1, 32, &v)) channels = static_cast<unsigned>(v);  // modulo 2^32, as a C int would
    }
    if (!Txt_CheckChannelRange(&range, channels, off3, len3)) return TXT_REJECTED;
    info->moduleCode[0] = range.moduleCode[0];
    info->moduleCode[1] = range.moduleCode[1];
    info->channelCount = static_cast<uint16_t>(channels);
  }
  info->run = 0;
  // The queue size of ALARM is read and checked only with "run": "ALARM,,100,run" stores 100 in
  // channelCount, "ALARM,,,run" the default 256, and "ALARM,,100" leaves it 0.
  if (count >= 4 && ::strcasecmp(fields[3], "run") == 0) {
    info->run = 1;
    if (alarm) {
      long long queue = 256;
      if (len3 > 0 && (!ParseNumber(fields[2], 32, &queue) || queue < 2 || queue > 1000)) {
        return Reject("invalid number of alarm queue entries", off3, len3);
      }
      info->channelCount = static_cast<uint16_t>(queue);
    }
  }
  return 1;
}

// Grammar: type name, number, print name, then up to six ranges. As with processors, info must lie
// in the array that starts at list, and a rejection may leave it partly filled.
int Txt_ParseDeviceLine(const char*, char** fields, const int* offsets, int count, DeviceInfo* info,
                        const DeviceInfo* list) {
  const int len1 = FieldLength(fields, count, 0);
  const int off1 = FieldOffset(offsets, count, 0);
  if (count < 1 || len1 == 0) return Reject("no device name specified", 0, 0);
  if (len1 >= 9) return Reject("device name too long", off1, len1);
  Store(info->typeName, sizeof info->typeName, fields[0]);
  const int len2 = FieldLength(fields, count, 1);
  const int off2 = FieldOffset(offsets, count, 1);
  if (count < 2 || len2 == 0) return Reject("no device number specified", off2, len2);
  long long number = 0;
  // Three characters are enough to tell 100 from a valid number: "007" gives 7, "100" is read in
  // full and refused.
  if (!ParseNumber(fields[1], 3, &number) || number < 1 || number > 99) {
    return Reject("invalid device number", off2, len2);
  }
  info->number = static_cast<uint16_t>(number);
  // Built from the parsed number, not from the field, so "abc,007" gives "ABC_7".
  // Srv_DeviceVisible looks for the configuration under this name.
  Store(info->dirName, sizeof info->dirName, Upper((std::string(fields[0]) + "_" + std::to_string(number)).c_str()));
  const int len3 = FieldLength(fields, count, 2);
  const int off3 = FieldOffset(offsets, count, 2);
  if (count < 3 || len3 == 0) return Reject("no print name specified", off3, len3);
  if (len3 >= 25) return Reject("print name too long", off3, len3);
  Store(info->printName, sizeof info->printName, Upper(fields[2]));
  for (const DeviceInfo* d = list; d != nullptr && d < info; d++) {
    if (std::strncmp(d->typeName, info->typeName, sizeof info->typeName) == 0 && d->number == info->number) {
      // The mark covers both fields and the comma between them: 3 + 1 + 2 = 6 characters for
      // "abc,12".
      return Reject("duplicate device name and number", off1, len1 + 1 + len2);
    }
    if (std::strncmp(d->printName, info->printName, sizeof info->printName) == 0) {
      return Reject("duplicate print name", off3, len3);
    }
  }
  if (count < 4) return Reject("no channel range(s) defined", 0, 0);
  std::memset(info->ranges, 0, sizeof info->ranges);
  // Each field keeps its own slot. One without a colon leaves its slot zero instead of moving the
  // later ones up: "A:16,,B:8" fills slots 0 and 2.
  for (int i = 0; i < 6 && 3 + i < count; i++) {
    const char* f = fields[3 + i];
    const char* colon = std::strchr(f, ':');
    if (colon == nullptr) continue;
    ChannelRange range{};
    // Characters of the code after the second are ignored; an empty code leaves moduleCode zero,
    // and the check rejects it.
    size_t codeLen = static_cast<size_t>(colon - f);
    if (codeLen >= 1) range.moduleCode[0] = f[0];
    if (codeLen >= 2) range.moduleCode[1] = f[1];
    unsigned channels = 0;
    long long v = 0;
    if (ParseNumber(colon + 1, 32, &v)) channels = static_cast<unsigned>(v);  // modulo 2^32, as a C int would
    if (!Txt_CheckChannelRange(&range, channels, FieldOffset(offsets, count, 3 + i), FieldLength(fields, count, 3 + i))) {
      return TXT_REJECTED;
    }
    range.channelCount = static_cast<uint16_t>(channels);
    info->ranges[i] = range;
  }
  return 1;
}

// Only the first field is used. typeName must have room for 9 bytes: at most 8 characters, which
// the length check ensures, and the terminator.
int Txt_ParseLoggerLine(const char*, char** fields, const int* offsets, int count, char* typeName) {
  const int len1 = FieldLength(fields, count, 0);
  if (count < 1 || len1 == 0) return Reject("no logger name specified", 0, 0);
  if (len1 >= 9) return Reject("logger type name too long", 0, FieldOffset(offsets, count, 0) + len1);
  std::string lower = fields[0];
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Store(typeName, 9, lower);
  return 1;
}

int Srv_NameListed(const char* key, const char* name) {
  if (key == nullptr || key[0] == '\0' || name == nullptr || name[0] == '\0') return 0;
  const char* value = std::getenv(key);
  // An unset variable sets no restriction and every name counts as listed; a variable that is set
  // but empty lists none.
  if (value == nullptr) return 1;
  std::string list = value;
  size_t start = 0;
  for (;;) {
    size_t end = list.find(';', start);
    std::string item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Items are compared whole and without regard to case; blanks around them are not removed, and
    // items over 24 characters are skipped.
    if (!item.empty() && item.size() <= 24 && ::strcasecmp(item.c_str(), name) == 0) return 1;
    if (end == std::string::npos) return 0;
    start = end + 1;
  }
}

int Srv_PathAccessible(const char* path, uint32_t access) {
  if (path == nullptr) return 0;
  std::string p = path;
  if (p.rfind("\\\\", 0) == 0 || p.rfind("//", 0) == 0) {
    // The server name runs from the third character to the next separator: in "//host/share" it is
    // the 4 characters "host". If it names a URL server, the path is accepted without a look at
    // the local file system.
    size_t end = p.find_first_of("/\\", 2);
    if (end != std::string::npos && end - 2 < 100 && Srv_IsUrlServer(p.substr(2, end - 2).c_str())) return 1;
  }
  // Exactly one of the two rights must be asked for; a combination of both gives 0.
  if (access != GENERIC_READ && access != GENERIC_WRITE) return 0;
  // Tested without opening the file, so that a FIFO cannot block the reader.
  uint32_t status = platform::StatPath(p);
  // These two states count as accessible although nothing was found; any other failure gives 0.
  if (status == platform::ERR_PATH_NOT_FOUND || status == platform::ERR_BAD_NETPATH) return 1;
  if (status != 0) return 0;
  return platform::CheckFileAccess(p, access == GENERIC_READ, access == GENERIC_WRITE, false) ? 1 : 0;
}

int Srv_DeviceVisible(const char* server, const DeviceInfo* info, uint32_t access) {
  if (info == nullptr) return 0;
  // strnlen, because a name that fills its field has no terminator.
  std::string dirName(info->dirName, strnlen(info->dirName, sizeof info->dirName));
  std::string printName(info->printName, strnlen(info->printName, sizeof info->printName));
  // The name becomes a path component, so separators and dot names are refused. This comes before
  // the URL test in EntryVisible, so such a record is hidden for URL servers too.
  if (dirName.empty() || dirName.find_first_of("/\\") != std::string::npos || dirName == "." || dirName == "..") return 0;
  return EntryVisible(server, dirName, printName.c_str(), "KND_DEVICES", access);
}

int Srv_ProcessorVisible(const char* server, const ProcessorInfo* info, uint32_t access) {
  if (info == nullptr) return 0;
  std::string name(info->name, strnlen(info->name, sizeof info->name));
  std::string printName(info->printName, strnlen(info->printName, sizeof info->printName));
  if (name.empty() || name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") return 0;
  return EntryVisible(server, name, printName.c_str(), "KND_PROCESSORS", access);
}

int Srv_LoggerVisible(const char* server, const LoggerEntry* logger, uint32_t access) {
  if (logger == nullptr) return 0;
  // Tested first here, so for a URL server the type name is not examined at all.
  if (Srv_IsUrlServer(server)) return 1;
  std::string type(logger->typeName, strnlen(logger->typeName, sizeof logger->typeName));
  if (type.empty() || type.find_first_of("/\\") != std::string::npos || type == "." || type == "..") return 0;
  // Srv_LoggerFileName returns a static buffer; JoinPath receives it as a std::string, so a later
  // call cannot change base.
  std::string base = JoinPath(ConfigRoot(server), Srv_LoggerFileName(type.c_str(), logger->number));
  std::string file = base;
  if (Cfg_ReadXmlEnabled(base.c_str()) == 1 && platform::StatPath(base + ".xml") == 0) file = base + ".xml";
  std::string printName(logger->printName, strnlen(logger->printName, sizeof logger->printName));
  return Srv_PathAccessible(file.c_str(), access) == 1 && Srv_NameListed("KND_LOGGERS", printName.c_str()) == 1 ? 1
                                                                                                                 : 0;
}

// The visible records are copied behind the input, which stays as it is, so the array needs room
// for 2 x count records. With count 3 and records 0 and 2 visible, they land at indexes 3 and 4
// and the result is 2.
template <typename Record, typename Visible>
int Filter(const char* server, int count, Record* records, uint32_t access, Visible visible) {
  if (count <= 0 || records == nullptr) return 0;
  int out = 0;
  for (int i = 0; i < count; i++) {
    if (visible(server, &records[i], access)) records[count + out++] = records[i];
  }
  return out;
}

int Srv_FilterDevices(const char* server, int count, DeviceInfo* records, uint32_t access) {
  return Filter(server, count, records, access, Srv_DeviceVisible);
}
int Srv_FilterProcessors(const char* server, int count, ProcessorInfo* records, uint32_t access) {
  return Filter(server, count, records, access, Srv_ProcessorVisible);
}
int Srv_FilterLoggers(const char* server, int count, LoggerEntry* records, uint32_t access) {
  return Filter(server, count, records, access, Srv_LoggerVisible);
}

const char* Srv_LoggerFileName(const char* typeName, int number) {
  static char buf[64];
  // The precision stops at nine characters, so a full type field without a terminator is not
  // overrun. The longest result, 8 + 9 + 1 + 11 = 29 characters, fits the buffer.
  std::snprintf(buf, sizeof buf, "LOGGERS/%.9s_%d", typeName ? typeName : "", number);
  return buf;
}

// Returns a static buffer that the next call overwrites, or null when the name is unusable, no
// file is found or the path does not fit.
const char* Srv_FindCompanionLibrary(const char* server, const char* name, const char* suffix) {
  static char buf[256];
  std::string file = CompanionName(name, suffix);
  if (file.empty()) return nullptr;
  std::string path = FindInBinDirs(server, file + ".so");
  if (path.empty() || path.size() >= sizeof buf) return nullptr;
  std::memcpy(buf, path.c_str(), path.size() + 1);
  return buf;
}

const char* Srv_FindCompanionProgram(const char* server, const char* name, const char* suffix) {
  static char buf[260];
  std::string file = CompanionName(name, suffix);
  if (file.empty()) return nullptr;
  std::string path = FindInBinDirs(server, file);
  if (path.empty()) {
    const char* env = std::getenv("PATH");
    std::string dirs = env ? env : "";
    size_t start = 0;
    // PATH is searched only when the binary directories have nothing. Empty and relative entries
    // are skipped, and here the file must also be executable, which is not asked of a file in the
    // binary directories.
    while (path.empty() && start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!dir.empty() && dir[0] == '/' && platform::IsRegularFile(JoinPath(dir, file)) &&
          platform::CheckFileAccess(JoinPath(dir, file), false, false, true)) {
        path = JoinPath(dir, file);
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  // The 3 extra bytes are the two quotation marks and the terminator. The quotes are part of the
  // result, so it cannot be used directly as a file name.
  if (path.empty() || path.size() + 3 > sizeof buf) return nullptr;
  std::snprintf(buf, sizeof buf, "\"%s\"", path.c_str());
  return buf;
}
