// knd-reg: query, add, delete and list registry values of the suite's store.
//
// Writes go through the runtime's registry calls, so they are atomic and are
// seen at once by processes watching the key (a scanner's debug log, say).
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/settings.h"
#include "runtime/reg.h"

namespace {

// Runs one registry command per process: main parses the key and options, then adds, queries,
// lists or deletes through the Reg_ calls, and its exit status reports the outcome. For add,
// DataBytes turns the text of /d into stored bytes. For query and list, QueryOne reads those bytes
// back and DataText turns them into text again. Names and data pass through Shown before they are
// printed, so control characters do not reach the terminal raw. Failed registry calls that end a
// command go through Fail, which prints the reason and returns the exit status 1.
const char* kUsage =
    "usage: knd-reg query  KEY [/v NAME | /ve]\n"
    "       knd-reg add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/volatile]\n"
    "       knd-reg delete KEY [/v NAME | /ve] [/f]\n"
    "       knd-reg list   KEY\n"
    "\n"
    "KEY is ROOT\\PATH, ROOT one of HKLM, HKCU, HKCR, HKU, HKCC (or the long\n"
    "HKEY_... names). A KEY without any backslash may use '/' instead.\n"
    "Options may also be written -v, -ve, -t, -d, -volatile, -f.\n"
    "\n"
    "query   prints one value, or every value of the key\n"
    "add     creates the key when missing and, with /v, /ve or /d, writes a value\n"
    "        TYPE: REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ (items split\n"
    "        at \"\\0\"), REG_DWORD (decimal, or hex after 0x), REG_BINARY (hex digits)\n"
    "delete  deletes one value, or with no /v the key (it must have no subkeys);\n"
    "        a key only after a \"yes\" on standard input, unless /f is given\n"
    "list    prints the key's subkeys and values\n"
    "query and list show control characters in names and data as \\xHH\n"
    "\n"
    "Debug log values live under HKLM\\SOFTWARE\\Corvane\\<product name> (Kandor\n"
    "unless a ProductName value says otherwise) and take effect at the\n"
    "scanner's next print. Example: the log of device directory DEV1 to the console:\n"
    "  knd-reg add 'HKLM\\SOFTWARE\\Corvane\\Kandor' /v DEV1_DebugType /d CON\n"
    "  knd-reg add 'HKLM\\SOFTWARE\\Corvane\\Kandor' /v DEV1_Debug /d ON\n"
    "\n"
    "The store lives under $KANDOR_REGISTRY_DIR (volatile keys under\n"
    "$KANDOR_RUN_DIR/registry). Exit status 0 on success, 1 on failure.\n";

struct TypeName {
  const char* name;
  DWORD type;
};
// Used in both directions: TypeText looks up the name for a stored type, and /t looks up the type
// for a typed name. A type added here is also accepted by /t, and DataBytes then stores it as
// NUL-terminated text unless it gets a branch of its own there.
const TypeName kTypes[] = {{"REG_NONE", REG_NONE},           {"REG_SZ", REG_SZ},       {"REG_EXPAND_SZ", REG_EXPAND_SZ},
                           {"REG_BINARY", REG_BINARY},       {"REG_DWORD", REG_DWORD}, {"REG_MULTI_SZ", REG_MULTI_SZ}};

// Falls back to a fixed text because a stored value may carry a type number that the table does
// not list.
const char* TypeText(DWORD type) {
  for (const auto& t : kTypes) {
    if (t.type == type) return t.name;
  }
  return "REG_UNKNOWN";
}

// Where the store keeps a key: the directory tree of $KANDOR_REGISTRY_DIR,
// volatile keys under $KANDOR_RUN_DIR/registry.
std::string StoreOf(bool isVolatile) {
  return isVolatile ? "$KANDOR_RUN_DIR/registry (" + platform::RunDir() + "/registry)"
                    : "$KANDOR_REGISTRY_DIR (" + platform::RegistryDir() + ")";
}

// A failed operation on a key: what, which key, where, and why.
int Fail(const char* what, const std::string& key, LONG rc, bool isVolatile = false) {
  // The store named here follows isVolatile, so a caller working on a volatile key must pass the
  // flag or the message points at the wrong directory.
  std::fprintf(stderr, "knd-reg: %s %s in the store %s: %s\n", what, key.c_str(), StoreOf(isVolatile).c_str(),
               platform::DescribeError(static_cast<uint32_t>(rc)).c_str());
  const std::string dir = isVolatile ? platform::RunDir() + "/registry" : platform::RegistryDir();
  const bool usable = platform::StatPath(dir) == 0 && platform::CheckFileAccess(dir, true, true, true);
  // The hint about directories is added only when the store directory itself fails the check and
  // the error is one of these three codes; any other failure prints just the first message.
  if (!usable && (rc == 2 || rc == 3 || rc == 5))
    std::fprintf(stderr, "knd-reg: the store's directory must exist and be writable by this user "
                         "(see \"Directories and their owners\" in README.md), or set KANDOR_REGISTRY_DIR\n");
  return 1;
}

// Text as it is shown: control characters as \xHH, NUL as \0.
std::string Shown(const std::string& text) {
  std::string out;
  // The loop variable must be unsigned: with a signed char, bytes from 0x80 up would be negative,
  // count as below 0x20 and be escaped. As it stands they pass through unchanged, so UTF-8 text
  // stays readable.
  for (unsigned char c : text) {
    if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A value as a person names it: KEY /v NAME, or KEY /ve for the default value.
std::string ValueName(const std::string& key, const std::string& name) {
  return Shown(key) + (name.empty() ? " /ve" : " /v " + Shown(name));
}

// Splits ROOT\PATH into a predefined handle and the path.
bool ParseKey(std::string text, HKEY* root, std::string* path) {
  // Slashes are converted only when the text has no backslash at all, since a slash may otherwise
  // be part of a key name. HKLM/SOFTWARE/X becomes HKLM\SOFTWARE\X, while HKLM\a/b keeps its
  // slash.
  if (text.find('\\') == std::string::npos) {
    for (char& c : text) {
      if (c == '/') c = '\\';
    }
  }
  // Without any separator the whole text is the root and the path is empty, so the root key itself
  // is addressed.
  size_t bs = text.find('\\');
  std::string rootText = text.substr(0, bs);
  *path = bs == std::string::npos ? "" : text.substr(bs + 1);
  // The handle is 0x80000000 plus the numeric value of the root, so the order of the RegRoot
  // enumerators has to agree with the numbering of the predefined handles.
  platform::RegRoot r;
  if (!platform::RegParseRoot(rootText, &r)) return false;
  *root = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u + static_cast<unsigned>(r)));
  return true;
}

// Prints a value's data in the form "add /d" takes.
std::string DataText(DWORD type, const std::vector<BYTE>& data) {
  std::string out;
  // A REG_DWORD whose size is not four bytes falls through to the hex dump at the end, so odd data
  // is still shown in full. A stored 255 prints as 0xff (255).
  if (type == REG_DWORD && data.size() == 4) {
    uint32_t v = 0;
    std::memcpy(&v, data.data(), 4);
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%" PRIx32 " (%" PRIu32 ")", v, v);
    return buf;
  }
  if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
    // Trailing NULs are terminators and are dropped; those between items stay and Shown prints
    // them as \0. The bytes a,0,b,0,0 therefore print as a\0b, the form that DataBytes splits
    // again.
    size_t n = data.size();
    while (n > 0 && data[n - 1] == 0) --n;
    return Shown(std::string(data.begin(), data.begin() + static_cast<long>(n)));
  }
  char buf[4];
  for (BYTE b : data) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

// Builds the bytes of a value from its text.
bool DataBytes(DWORD type, const std::string& text, std::vector<BYTE>* out) {
  // Returns false when the text does not fit the type; the output may then hold a partial result
  // and must not be used.
  out->clear();
  if (type == REG_DWORD) {
    // Decimal, also with leading zeros ("010" is ten), or hex after "0x".
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string digits = hex ? text.substr(2) : text;
    // Ten digits hold the largest decimal value, 4294967295, and ten hex digits are 40 bits, so
    // strtoull cannot overflow; the range check below rejects what exceeds 32 bits. A bare 0x is
    // too short to count as hex and fails on its x.
    if (digits.empty() || digits.size() > 10) return false;
    // Each character is checked first because strtoull would itself accept leading blanks and a
    // sign, and would stop quietly at trailing junk.
    for (char c : digits) {
      if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
        return false;
    }
    errno = 0;
    unsigned long long v = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno != 0 || v > 0xFFFFFFFFull) return false;
    uint32_t v32 = static_cast<uint32_t>(v);
    out->resize(4);
    std::memcpy(out->data(), &v32, 4);
    return true;
  }
  if (type == REG_BINARY || type == REG_NONE) {
    // Two digits make one byte, so an odd count is refused. Empty text is valid and gives a value
    // of zero bytes.
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
      char pair[3] = {text[i], text[i + 1], 0};
      char* end = nullptr;
      long b = std::strtol(pair, &end, 16);
      // The end pointer catches a bad second character, and the isxdigit test catches a blank or
      // sign in first place, which strtol would skip or accept: "+5" is refused rather than read
      // as 5.
      if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
      out->push_back(static_cast<BYTE>(b));
    }
    return true;
  }
  if (type == REG_MULTI_SZ) {
    size_t start = 0;
    while (true) {
      // The separator is the two typed characters backslash and zero, not a NUL byte, hence the
      // step of 2 below. The text a\0b gives a,0,b,0 and then the closing NUL of the list.
      size_t sep = text.find("\\0", start);
      std::string item = text.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
      out->insert(out->end(), item.begin(), item.end());
      out->push_back(0);
      if (sep == std::string::npos) break;
      start = sep + 2;
    }
    out->push_back(0);
    return true;
  }
  out->assign(text.begin(), text.end());
  // The terminator is part of the stored size, so "AB" is stored as three bytes and empty text as
  // one.
  out->push_back(0);
  return true;
}

// Asks for the size first, then reads into a buffer of that size. A value that grows between the
// two calls is not retried: the second result decides, and data is meaningful only when true is
// returned.
bool QueryOne(HKEY key, const std::string& name, DWORD* type, std::vector<BYTE>* data, LONG* rc) {
  DWORD size = 0;
  *rc = Reg_QueryValue(key, name.c_str(), type, nullptr, &size);
  if (*rc != 0) return false;
  data->assign(size, 0);
  *rc = Reg_QueryValue(key, name.c_str(), type, data->data(), &size);
  data->resize(size);
  return *rc == 0;
}

// Prints nothing when the read fails, so a value that disappears after being listed is skipped. A
// caller that must report a failure calls QueryOne itself first, as main does for a named value.
void PrintValue(HKEY key, const std::string& name) {
  DWORD type = 0;
  std::vector<BYTE> data;
  LONG rc = 0;
  if (!QueryOne(key, name, &type, &data, &rc)) return;
  std::printf("    %s    %s    %s\n", name.empty() ? "(Default)" : Shown(name).c_str(), TypeText(type),
              DataText(type, data).c_str());
}

// Asks on standard output and reads the answer; true for "y" or "yes" in
// any case.
bool Confirmed(const std::string& question) {
  std::printf("%s (Yes/No)? ", question.c_str());
  // The prompt ends without a newline, so it could stay in the buffer while fgets waits for the
  // answer.
  std::fflush(stdout);
  char line[64];
  // End of input counts as a refusal, so a run without an answer on standard input does not delete
  // the key.
  if (std::fgets(line, sizeof line, stdin) == nullptr) {
    std::printf("\n");
    return false;
  }
  std::string answer(line);
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
  return strcasecmp(answer.c_str(), "y") == 0 || strcasecmp(answer.c_str(), "yes") == 0;
}

bool KnownCommand(const std::string& cmd) {
  return cmd == "query" || cmd == "add" || cmd == "delete" || cmd == "list";
}

}  // namespace

int main(int argc, char** argv) {
  platform::IgnoreWriteSignals();
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
                    std::strcmp(argv[1], "/?") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Tested before the argument count, so a mistyped command gets its own message even when no key
  // follows it.
  if (argc >= 2 && !KnownCommand(argv[1])) {
    std::fprintf(stderr, "knd-reg: unknown command '%s' (see knd-reg --help)\n", Shown(argv[1]).c_str());
    return 1;
  }
  if (argc < 3) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  std::string cmd = argv[1];
  HKEY root = nullptr;
  std::string path;
  if (!ParseKey(argv[2], &root, &path)) {
    std::fprintf(stderr, "knd-reg: unknown root key in '%s'\n", Shown(argv[2]).c_str());
    return 1;
  }
  bool haveName = false, haveData = false, isVolatile = false, force = false;
  std::string name, data;
  DWORD type = REG_SZ;
  for (int i = 3; i < argc; ++i) {
    std::string opt = argv[i];
    // Only the first character of an option is changed. Arguments are consumed by need() and never
    // pass here, so /d -5 keeps its minus sign.
    if (!opt.empty() && opt[0] == '-') opt[0] = '/';
    // Captures i by reference and advances it, so the loop does not take the argument for an
    // option. It ends the process when nothing follows, so callers need not test for null.
    auto need = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "knd-reg: %s needs an argument\n", what);
        std::exit(1);
      }
      return argv[++i];
    };
    if (opt == "/v") {
      name = need("/v");
      haveName = true;
    } else if (opt == "/ve") {
      name.clear();
      haveName = true;
    } else if (opt == "/t") {
      std::string t = need("/t");
      bool known = false;
      for (const auto& k : kTypes) {
        if (strcasecmp(t.c_str(), k.name) == 0) type = k.type, known = true;
      }
      if (!known) {
        std::fprintf(stderr, "knd-reg: unknown type '%s'\n", t.c_str());
        return 1;
      }
    } else if (opt == "/d") {
      data = need("/d");
      haveData = true;
    } else if (opt == "/volatile") {
      isVolatile = true;
    } else if (opt == "/f") {
      force = true;  // a key is deleted without asking; writes never ask
    } else {
      std::fprintf(stderr, "knd-reg: unknown option '%s'\n", Shown(argv[i]).c_str());
      return 1;
    }
  }

  if (cmd == "add") {
    std::vector<BYTE> bytes;
    // Converted before the key is created, so bad data leaves no new key behind. This runs even
    // when no value will be written: /t REG_DWORD without /d fails, because empty text is not a
    // number.
    if (!DataBytes(type, data, &bytes)) {
      std::fprintf(stderr, "knd-reg: data '%s' does not fit %s\n", Shown(data).c_str(), TypeText(type));
      return 1;
    }
    HKEY key = nullptr;
    LONG rc = Reg_CreateKey(root, path.c_str(), 0, nullptr, isVolatile ? REG_OPTION_VOLATILE : 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr);
    if (rc != 0) return Fail("cannot create key", Shown(argv[2]), rc, isVolatile);
    // With /d alone the name is empty and the default value is written; with /v alone the value
    // gets empty data. A lone /t only creates the key.
    if (haveName || haveData) {
      rc = Reg_SetValue(key, name.c_str(), 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
    }
    Reg_CloseKey(key);
    return rc != 0 ? Fail("cannot write value", ValueName(argv[2], name), rc, isVolatile) : 0;
  }

  HKEY key = nullptr;
  LONG rc = Reg_OpenKey(root, path.c_str(), KEY_ALL_ACCESS, &key);
  if (rc != 0) return Fail("cannot open key", Shown(argv[2]), rc);
  int status = 0;
  if (cmd == "query" || cmd == "list") {
    if (haveName) {
      DWORD t = 0;
      std::vector<BYTE> bytes;
      // This first read exists to report an error and set the exit status; PrintValue then reads
      // the value again to print it.
      if (!QueryOne(key, name, &t, &bytes, &rc)) {
        status = Fail("cannot read value", ValueName(argv[2], name), rc);
      } else {
        PrintValue(key, name);
      }
    } else {
      std::printf("%s\n", Shown(argv[2]).c_str());
      std::vector<std::string> names;
      if (cmd == "list" && Reg_ListSubKeys(key, &names) == 0) {
        for (const auto& sub : names) std::printf("    %s\\\n", Shown(sub).c_str());
      }
      if (Reg_ListValues(key, &names) == 0) {
        for (const auto& v : names) PrintValue(key, v);
      }
    }
  } else if (cmd == "delete") {
    // Deleting a single value never asks; only deleting the key does, and /f short-circuits the
    // question so that standard input is not read.
    if (haveName) {
      rc = Reg_DeleteValue(key, name.c_str());
      if (rc != 0) status = Fail("cannot delete value", ValueName(argv[2], name), rc);
    } else if (!force && !Confirmed("Permanently delete the registry key " + Shown(argv[2]))) {
      std::fprintf(stderr, "knd-reg: the key was not deleted\n");
      status = 1;
    } else {
      // The handle is closed before its key is deleted, and set to null so that the common close
      // at the end does not close it twice.
      Reg_CloseKey(key);
      key = nullptr;
      rc = Reg_DeleteKey(root, path.c_str());
      if (rc != 0) status = Fail("cannot delete key", Shown(argv[2]), rc);
    }
  }
  if (key) Reg_CloseKey(key);
  return status;
}
