// Product identity, server registry values, registry writes under the write
// filter, and URL cracking.
#include "runtime/reg.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/registry.h"
#include "runtime/shm.h"

// Offers Windows-style registry calls over the platform's key store, together with product-name
// lookup, a write-filter bracket and URL splitting. A handle is either a predefined root number or
// a heap object owning a platform key, and Resolve turns both into a usable key. Creating, setting
// and deleting run between Ewf_CommitBeforeWrite and Ewf_EnableAfterWrite. Server values are tried
// first under a path ending in the product name, then, for reads, under the path as given. The
// product name, the redirection and the filter flags are process-wide and live until they are
// reset.
struct RegKeyObject {
  std::unique_ptr<platform::RegKey> key;
};

namespace {

constexpr LONG ERROR_INSUFFICIENT_BUFFER = 122;

// Process-wide state, as at process start.
char g_productName[32];
// True once a lookup has begun, whatever it found; the name is then fixed until
// Reg_ResetProcessState.
bool g_productFilled = false;
int g_userRedirect = 0;
// The controller probe runs on first need and its answer is kept until new hooks are set.
bool g_probePending = true;
bool g_isController = false;
// Handled means this process has settled the commit question and later writes skip it. Pending
// means a commit has run whose re-enable has not yet succeeded.
bool g_commitHandled = false;
bool g_commitPending = false;

EwfProbe g_probe;
EwfRunner g_runner;

// Records the code as the last error and returns it, so both agree. Success therefore sets the
// last error to 0.
LONG Result(LONG rc) {
  platform::SetLastError(static_cast<uint32_t>(rc));
  return rc;
}

// The seven predefined roots are numbers, not pointers, and must be recognized before a handle is
// dereferenced. Their offset from 0x80000000 is the platform root index.
bool IsPredefined(HKEY key) {
  auto v = reinterpret_cast<uintptr_t>(key);
  return v >= 0x80000000u && v <= 0x80000006u;
}

// Applies the current-user redirection to a root.
HKEY Redirect(HKEY root) {
  return (g_userRedirect && root == HKEY_LOCAL_MACHINE) ? HKEY_CURRENT_USER : root;
}

// The platform key of a handle (a predefined root is made afresh).
const platform::RegKey* Resolve(HKEY key, std::unique_ptr<platform::RegKey>* holder) {
  // A root made here belongs to the caller's holder; for an ordinary handle the holder stays empty
  // and the key still belongs to the handle. The returned pointer is valid only while its owner
  // lives.
  if (key == nullptr) return nullptr;
  if (IsPredefined(key)) {
    auto idx = static_cast<int>(reinterpret_cast<uintptr_t>(key) - 0x80000000u);
    *holder = platform::RegKey::Root(static_cast<platform::RegRoot>(idx));
    return holder->get();
  }
  return key->key.get();
}

// Wraps a platform key into a handle.
HKEY Wrap(std::unique_ptr<platform::RegKey> k) {
  // The caller owns the new handle and must release it with Reg_CloseKey.
  auto* obj = new RegKeyObject;
  obj->key = std::move(k);
  return obj;
}

// Key path with a trailing server name replaced by the product name; false
// when the path does not end in the server's name. *tooLong is set when the
// result would not fit a buffer of limit bytes.
bool ProductKeyPath(const char* keyPath, size_t limit, std::string* out, bool* tooLong) {
  *tooLong = false;
  size_t n = std::strlen(keyPath);
  size_t s = std::strlen(SERVER_NAME);
  if (n < s || ::strcasecmp(keyPath + n - s, SERVER_NAME) != 0) return false;
  *out = std::string(keyPath, n - s) + Reg_GetProductName();
  // The added 1 counts the terminator: with a limit of 200 the longest path accepted has 199
  // characters.
  if (out->size() + 1 > limit) *tooLong = true;
  return true;
}

}  // namespace

// Opens an existing key (RegOpenKeyExA). sam is not enforced by the store.
LONG Reg_OpenKey(HKEY root, const char* subKey, REGSAM /*sam*/, HKEY* key) {
  if (key == nullptr) return Result(platform::ERR_INVALID_PARAMETER);
  *key = nullptr;
  std::unique_ptr<platform::RegKey> holder;
  const platform::RegKey* base = Resolve(root, &holder);
  if (base == nullptr) return Result(platform::ERR_INVALID_HANDLE);
  std::unique_ptr<platform::RegKey> out;
  if (uint32_t rc = base->Open(subKey ? subKey : "", &out)) return Result(static_cast<LONG>(rc));
  *key = Wrap(std::move(out));
  return Result(0);
}

// Reads a value (RegQueryValueExA): with no data buffer only the size is told.
LONG Reg_QueryValue(HKEY key, const char* valueName, DWORD* type, BYTE* data, DWORD* size) {
  std::unique_ptr<platform::RegKey> holder;
  const platform::RegKey* k = Resolve(key, &holder);
  if (k == nullptr) return Result(platform::ERR_INVALID_HANDLE);
  if (data != nullptr && size == nullptr) return Result(platform::ERR_INVALID_PARAMETER);
  uint32_t t = 0;
  std::vector<uint8_t> bytes;
  if (uint32_t rc = k->Query(valueName ? valueName : "", &t, &bytes)) return Result(static_cast<LONG>(rc));
  if (type) *type = t;
  // The caller's capacity is saved before *size is overwritten with the value's real length. A
  // 4-byte buffer for a 10-byte value thus gets ERR_MORE_DATA, *size 10 and no data, so the caller
  // can retry with enough room.
  DWORD have = size ? *size : 0;
  if (size) *size = static_cast<DWORD>(bytes.size());
  if (data == nullptr) return Result(0);
  if (have < bytes.size()) return Result(platform::ERR_MORE_DATA);
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return Result(0);
}

LONG Reg_CloseKey(HKEY key) {
  if (key == nullptr) return Result(platform::ERR_INVALID_HANDLE);
  // A predefined root has no heap object behind it, so closing one succeeds without freeing
  // anything.
  if (!IsPredefined(key)) delete key;
  return Result(0);
}

LONG Reg_ConnectRegistry(const char* machine, HKEY root, HKEY* key) {
  // Only a predefined root can be named on another machine, since its index is what is passed on.
  if (key == nullptr || !IsPredefined(root)) return Result(platform::ERR_INVALID_PARAMETER);
  *key = nullptr;
  auto idx = static_cast<int>(reinterpret_cast<uintptr_t>(root) - 0x80000000u);
  std::unique_ptr<platform::RegKey> out;
  if (uint32_t rc = platform::RegConnect(machine, static_cast<platform::RegRoot>(idx), &out)) {
    return Result(static_cast<LONG>(rc));
  }
  *key = Wrap(std::move(out));
  return Result(0);
}

LONG Reg_WatchKey(HKEY key, std::unique_ptr<platform::RegWatch>* watch) {
  std::unique_ptr<platform::RegKey> holder;
  const platform::RegKey* k = Resolve(key, &holder);
  if (k == nullptr || watch == nullptr) return Result(platform::ERR_INVALID_HANDLE);
  return Result(static_cast<LONG>(k->Watch(true, watch)));
}

// The registry call between the write-filter commit and re-enable.
template <typename Call>
static LONG BracketWrite(Call call) {
  // When the commit fails, the write is not attempted and the runner's last error is returned.
  if (!Ewf_CommitBeforeWrite()) return static_cast<LONG>(platform::GetLastError());
  LONG rc = call();
  // The re-enable runs even after a failed call. If it fails, its error replaces the call's
  // result, so an error here does not prove that nothing was written.
  if (!Ewf_EnableAfterWrite()) return static_cast<LONG>(platform::GetLastError());
  return Result(rc);
}

// Opens or creates a key (RegCreateKeyExA) under the write filter.
LONG Reg_CreateKey(HKEY root, const char* subKey, DWORD /*reserved*/, char* /*className*/, DWORD options,
                   REGSAM /*sam*/, const void* /*attributes*/, HKEY* key, DWORD* disposition) {
  if (key == nullptr) return Result(platform::ERR_INVALID_PARAMETER);
  *key = nullptr;
  return BracketWrite([&]() -> LONG {
    std::unique_ptr<platform::RegKey> holder;
    const platform::RegKey* base = Resolve(root, &holder);
    if (base == nullptr) return platform::ERR_INVALID_HANDLE;
    std::unique_ptr<platform::RegKey> out;
    bool created = false;
    // Of the options only the volatile bit has an effect.
    uint32_t rc = base->Create(subKey ? subKey : "", (options & REG_OPTION_VOLATILE) != 0, &out, &created);
    if (rc != 0) return static_cast<LONG>(rc);
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *key = Wrap(std::move(out));
    return 0;
  });
}

// Writes a value (RegSetValueExA) under the write filter.
LONG Reg_SetValue(HKEY key, const char* valueName, DWORD /*reserved*/, DWORD type, const BYTE* data, DWORD size) {
  return BracketWrite([&]() -> LONG {
    std::unique_ptr<platform::RegKey> holder;
    const platform::RegKey* k = Resolve(key, &holder);
    if (k == nullptr) return platform::ERR_INVALID_HANDLE;
    // Null data is accepted with size 0, which stores an empty value.
    if (data == nullptr && size != 0) return platform::ERR_INVALID_PARAMETER;
    return static_cast<LONG>(k->Set(valueName ? valueName : "", type, data, size));
  });
}

// Deletes a value (RegDeleteValueA) under the write filter.
LONG Reg_DeleteValue(HKEY key, const char* valueName) {
  return BracketWrite([&]() -> LONG {
    std::unique_ptr<platform::RegKey> holder;
    const platform::RegKey* k = Resolve(key, &holder);
    if (k == nullptr) return platform::ERR_INVALID_HANDLE;
    return static_cast<LONG>(k->DeleteValue(valueName ? valueName : ""));
  });
}

LONG Reg_DeleteKey(HKEY root, const char* subKey) {
  return BracketWrite([&]() -> LONG {
    std::unique_ptr<platform::RegKey> holder;
    const platform::RegKey* base = Resolve(root, &holder);
    if (base == nullptr) return platform::ERR_INVALID_HANDLE;
    return static_cast<LONG>(base->DeleteKey(subKey ? subKey : ""));
  });
}

LONG Reg_ListValues(HKEY key, std::vector<std::string>* names) {
  std::unique_ptr<platform::RegKey> holder;
  const platform::RegKey* k = Resolve(key, &holder);
  if (k == nullptr || names == nullptr) return Result(platform::ERR_INVALID_HANDLE);
  return Result(static_cast<LONG>(k->ListValues(names)));
}

LONG Reg_ListSubKeys(HKEY key, std::vector<std::string>* names) {
  std::unique_ptr<platform::RegKey> holder;
  const platform::RegKey* k = Resolve(key, &holder);
  if (k == nullptr || names == nullptr) return Result(platform::ERR_INVALID_HANDLE);
  return Result(static_cast<LONG>(k->ListSubKeys(names)));
}

// Queries a REG_SZ value into the product-name buffer; true when the query
// succeeded (also for an empty text).
static bool QueryProductName(HKEY key) {
  DWORD type = REG_SZ;
  DWORD size = sizeof g_productName;
  // A value larger than the 32-byte buffer fails here too, and the name is emptied instead of cut.
  if (Reg_QueryValue(key, "ProductName", &type, reinterpret_cast<BYTE*>(g_productName), &size) != 0) {
    g_productName[0] = '\0';
    return false;
  }
  // The stored bytes need not end in a terminator, so one is put after them. A value of exactly 32
  // bytes gets it at index 31, over its last byte.
  g_productName[size < sizeof g_productName ? size : sizeof g_productName - 1] = '\0';
  return true;
}

static void WriteDefaultProductName() {
  const char* def = Ewf_ProbeController() ? CONTROLLER_PRODUCT_NAME : SERVER_NAME;
  std::snprintf(g_productName, sizeof g_productName, "%s", def);
}

const char* Reg_GetProductName() {
  if (g_productFilled) return g_productName;
  // Set before the lookup, so a nested call gets the name as it stands instead of starting again,
  // and a failed lookup is not repeated.
  g_productFilled = true;
  // The default goes in first so that the early return below already has a usable name.
  WriteDefaultProductName();
  const SecurityAttributes* attributes = Reg_GetSecurityAttributes();
  if (attributes == nullptr) return g_productName;
  // The registry calls below overwrite the last error; it is put back at the end so that asking
  // for the name does not disturb the caller's error state.
  uint32_t saved = platform::GetLastError();
  bool found = false;
  HKEY key = nullptr;
  // This creates the maker key when it is missing, so even asking for the name can pass through
  // the write-filter bracket.
  if (Reg_CreateKey(Redirect(HKEY_LOCAL_MACHINE), MAKER_KEY, 0, nullptr, 0, KEY_QUERY_VALUE, attributes, &key,
                    nullptr) == 0) {
    found = QueryProductName(key);
    Reg_CloseKey(key);
  }
  // The server key is asked only when the maker key gave no value, and without redirection. An
  // empty text in the maker key counts as found and leads to the default name instead.
  if (!found && Reg_OpenKey(HKEY_LOCAL_MACHINE, SERVER_KEY, KEY_QUERY_VALUE, &key) == 0) {
    QueryProductName(key);
    Reg_CloseKey(key);
  }
  if (g_productName[0] == '\0') WriteDefaultProductName();
  platform::SetLastError(saved);
  return g_productName;
}

int Reg_TestProductKey(const char* name) {
  if (name == nullptr) return 0;
  std::string path = std::string(MAKER_KEY) + "\\" + name;
  // With its terminator the path may take 260 bytes, so 259 characters is the limit.
  if (path.size() + 1 > 260) {
    platform::SetLastError(platform::ERR_INVALID_PARAMETER);
    return 0;
  }
  const SecurityAttributes* attributes = Reg_GetSecurityAttributes();
  if (attributes == nullptr) return 0;
  HKEY key = nullptr;
  // The key is opened or created: after a result of 1 it exists, even if it did not before.
  if (Reg_CreateKey(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_QUERY_VALUE, attributes, &key, nullptr) != 0) {
    return 0;
  }
  Reg_CloseKey(key);
  return 1;
}

// Reads or writes a value of one key path (the last step of the lookup).
static LONG AccessOne(HKEY root, const char* keyPath, REGSAM sam, const char* valueName, DWORD* type, BYTE* data,
                      DWORD* size, const void* attributes, LONG* openError) {
  HKEY key = nullptr;
  // The query bit alone selects reading. Without it the access is a write, which creates the key
  // if needed.
  bool read = (sam & KEY_QUERY_VALUE) != 0;
  LONG rc = read ? Reg_OpenKey(root, keyPath, sam, &key)
                 : Reg_CreateKey(root, keyPath, 0, nullptr, 0, sam, attributes, &key, nullptr);
  *openError = rc;
  if (rc != 0) return rc;
  // On a write, a null type stores REG_NONE and a null size stores no bytes.
  rc = read ? Reg_QueryValue(key, valueName, type, data, size)
            : Reg_SetValue(key, valueName, 0, type ? *type : REG_NONE, data, size ? *size : 0);
  Reg_CloseKey(key);
  // Closing the key set the last error to 0, so the result of the access is recorded again.
  return Result(rc);
}

LONG Reg_AccessServerValue(HKEY root, const char* keyPath, REGSAM sam, const char* valueName, DWORD* type,
                           BYTE* data, DWORD* size) {
  if (keyPath == nullptr) return Result(platform::ERR_INVALID_PARAMETER);
  root = Redirect(root);
  const SecurityAttributes* attributes = Reg_GetSecurityAttributes();
  if (attributes == nullptr) return static_cast<LONG>(platform::GetLastError());
  bool read = (sam & KEY_QUERY_VALUE) != 0;
  // The first attempt may change *type and *size, so the entry values are kept for the second.
  // With 64 passed in and a product value of 100 bytes, *size becomes 100 and must be 64 again
  // before the next read.
  DWORD entryType = type ? *type : 0;
  DWORD entrySize = size ? *size : 0;
  std::string productPath;
  bool tooLong = false;
  if (ProductKeyPath(keyPath, 200, &productPath, &tooLong)) {
    // A product key path that does not fit its buffer is an error, not a
    // silent cut.
    if (tooLong) return Result(platform::ERR_INVALID_PARAMETER);
    LONG openError = 0;
    LONG rc = AccessOne(root, productPath.c_str(), sam, valueName, type, data, size, attributes, &openError);
    if (rc == 0) return Result(0);
    // A write goes to the product path or fails; it does not fall back to the server path.
    if (!read) return Result(rc);
    // When the product key cannot be opened, only a plain query goes on to the server path; wider
    // access rights stop here. When the key opened but the value could not be read, both go on.
    if (sam != KEY_QUERY_VALUE && openError != 0) return Result(openError);
    if (type) *type = entryType;
    if (size) *size = entrySize;
  }
  LONG openError = 0;
  return AccessOne(root, keyPath, sam, valueName, type, data, size, attributes, &openError);
}

LONG Reg_DeleteServerValue(HKEY root, const char* keyPath, const char* valueName) {
  if (keyPath == nullptr) return Result(platform::ERR_INVALID_PARAMETER);
  root = Redirect(root);
  std::string path = keyPath;
  bool tooLong = false;
  // The path stays as given when it does not end in the server name. Only this one path is tried,
  // without the second attempt that reads make.
  if (ProductKeyPath(keyPath, 260, &path, &tooLong) && tooLong) return Result(platform::ERR_INVALID_PARAMETER);
  HKEY key = nullptr;
  if (LONG rc = Reg_OpenKey(root, path.c_str(), KEY_SET_VALUE, &key)) return rc;
  LONG rc = Reg_DeleteValue(key, valueName);
  Reg_CloseKey(key);
  return Result(rc);
}

int Reg_IsUserRedirected() { return g_userRedirect; }
// Redirection affects the server value calls and the maker key lookup; Reg_OpenKey and
// Reg_CreateKey use the root they are given. A product name already looked up is not read again.
void Reg_SetUserRedirect() { g_userRedirect = 1; }
void Reg_ClearUserRedirect() { g_userRedirect = 0; }

// The store runs on Linux, which reports itself as the NT 6 family here:
// callers compare the number only against Windows versions.
int Reg_GetOsMajorVersion() { return 6; }

// Probes once for the controller platform; none exists on Linux.
const void* Ewf_ProbeController() {
  if (g_probePending) {
    // Cleared before the hook runs, so a probe that ends up here again does not call itself
    // without end.
    g_probePending = false;
    g_isController = g_probe ? g_probe() : false;
  }
  // The marker's address is merely a non-null token for yes; nothing is to be read through it.
  static const char marker = 0;
  return g_isController ? &marker : nullptr;
}

// Nothing was loaded to free: success.
int Ewf_ReleaseController() { return 1; }

// Runs a write-filter command line through the runner.
static bool RunEwf(const std::string& cmd) {
  if (g_runner) return g_runner(cmd);
  // No write-filter manager exists on Linux.
  platform::SetLastError(platform::ERR_FILE_NOT_FOUND);
  return false;
}

int Ewf_CommitBeforeWrite() {
  if (!Ewf_ProbeController() || g_commitHandled) return 1;
  // The once-per-boot marker: a volatile key, gone when the run directory is.
  auto root = platform::RegKey::Root(platform::RegRoot::LocalMachine);
  std::unique_ptr<platform::RegKey> marker;
  bool created = false;
  // The platform key is used directly because Reg_CreateKey would call back into this function.
  // Only the process that creates the marker runs the commit; one that finds it already there goes
  // on to its write.
  if (root->Create("SOFTWARE\\EWF", true, &marker, &created) == 0 && created) {
    if (!RunEwf("ewfmgr c: -commitanddisable -live")) return 0;
    g_commitPending = true;
  }
  g_commitHandled = true;
  return 1;
}

int Ewf_EnableAfterWrite() {
  // Only a process that ran the commit re-enables the filter. A failed command leaves the flag
  // set, so the next write tries again.
  if (Ewf_ProbeController() && g_commitPending) {
    if (!RunEwf("ewfmgr c: -enable")) return 0;
    g_commitPending = false;
  }
  return 1;
}

void Ewf_SetHooks(EwfProbe probe, EwfRunner runner) {
  g_probe = std::move(probe);
  g_runner = std::move(runner);
  // New hooks start with fresh probe and commit state, but the marker key in the store stays as it
  // is.
  g_probePending = true;
  g_isController = false;
  g_commitHandled = false;
  g_commitPending = false;
}

void Reg_ResetProcessState() {
  // The next Reg_GetProductName looks the name up again. The write-filter state is not touched;
  // Ewf_SetHooks resets that.
  g_productFilled = false;
  g_productName[0] = '\0';
  g_userRedirect = 0;
}

// Copies one cracked component into the caller's buffer. A component that is
// not wanted (length 0) is skipped.
static bool PutComponent(const std::string& text, char* buf, DWORD* len) {
  // The length is the buffer size on entry and the text length without terminator on success. For
  // "http" a size of 5 succeeds and becomes 4, while a size of 4 fails and becomes 5, the room
  // needed.
  if (*len == 0) return true;
  if (buf == nullptr) {
    platform::SetLastError(platform::ERR_INVALID_PARAMETER);
    return false;
  }
  if (text.size() + 1 > *len) {
    *len = static_cast<DWORD>(text.size() + 1);
    platform::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::memcpy(buf, text.c_str(), text.size() + 1);
  *len = static_cast<DWORD>(text.size());
  return true;
}

// Cracks scheme://[user[:password]@]host[:port]path[?extra|#extra].
static bool CrackCopy(const std::string& url, URL_COMPONENTSA* p, std::string* password) {
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) {
    platform::SetLastError(platform::ERR_INVALID_PARAMETER);
    return false;
  }
  std::string scheme = url.substr(0, colon);
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      platform::SetLastError(platform::ERR_INVALID_PARAMETER);
      return false;
    }
  }
  std::string rest = url.substr(colon + 1);
  std::string user, host, path, extra;
  uint16_t port = 0;
  int32_t nScheme = INTERNET_SCHEME_UNKNOWN;
  // Known schemes bring a default port, which an explicit one replaces below. File and unknown
  // schemes keep port 0.
  if (::strcasecmp(scheme.c_str(), "http") == 0) nScheme = INTERNET_SCHEME_HTTP, port = 80;
  else if (::strcasecmp(scheme.c_str(), "https") == 0) nScheme = INTERNET_SCHEME_HTTPS, port = 443;
  else if (::strcasecmp(scheme.c_str(), "ftp") == 0) nScheme = INTERNET_SCHEME_FTP, port = 21;
  else if (::strcasecmp(scheme.c_str(), "file") == 0) nScheme = INTERNET_SCHEME_FILE;
  if (rest.compare(0, 2, "//") == 0) {
    rest.erase(0, 2);
    // The authority ends at the first of these characters, so an at sign or colon in the path or
    // query is not taken for credentials or a port.
    size_t end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    rest = end == std::string::npos ? "" : rest.substr(end);
    // The last at sign divides credentials from host, and the first colon within the credentials
    // divides user from password. A password may therefore contain both characters.
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
      std::string cred = authority.substr(0, at);
      authority.erase(0, at + 1);
      size_t pc = cred.find(':');
      user = cred.substr(0, pc);
      if (pc != std::string::npos) *password = cred.substr(pc + 1);
    }
    size_t pc = authority.rfind(':');
    // A closing bracket after the last colon means the colon belongs to a bracketed address:
    // "[::1]" has no port, "[::1]:8080" has port 8080.
    if (pc != std::string::npos && authority.find(']', pc) == std::string::npos) {
      std::string digits = authority.substr(pc + 1);
      authority.resize(pc);
      // A colon with nothing after it keeps the scheme's default port.
      if (!digits.empty()) {
        unsigned long v = 0;
        for (char c : digits) {
          // The range is tested after each digit, so v cannot overflow however long the text is;
          // "65536" is refused at its last digit.
          if (c < '0' || c > '9' || (v = v * 10 + static_cast<unsigned>(c - '0')) > 65535) {
            platform::SetLastError(platform::ERR_INVALID_PARAMETER);
            return false;
          }
        }
        port = static_cast<uint16_t>(v);
      }
    }
    host = authority;
    if (host.empty() && nScheme != INTERNET_SCHEME_FILE) {
      platform::SetLastError(platform::ERR_INVALID_PARAMETER);
      return false;
    }
  }
  size_t q = rest.find_first_of("?#");
  path = rest.substr(0, q);
  if (q != std::string::npos) extra = rest.substr(q);
  // Scheme and port are stored before the texts are copied. Copying stops at the first component
  // that fails, with the earlier ones already written and the later ones untouched.
  p->nScheme = nScheme;
  p->nPort = port;
  return PutComponent(scheme, p->lpszScheme, &p->dwSchemeLength) &&
         PutComponent(host, p->lpszHostName, &p->dwHostNameLength) &&
         PutComponent(user, p->lpszUserName, &p->dwUserNameLength) &&
         PutComponent(*password, p->lpszPassword, &p->dwPasswordLength) &&
         PutComponent(path, p->lpszUrlPath, &p->dwUrlPathLength) &&
         PutComponent(extra, p->lpszExtraInfo, &p->dwExtraInfoLength);
}

int Url_Crack(const char* url, DWORD length, DWORD /*flags*/, URL_COMPONENTSA* parts) {
  if (url == nullptr || parts == nullptr) return 0;
  size_t n = length ? length : std::strlen(url);
  // A given length is an upper bound, and a terminator before it ends the text sooner. Length 0
  // means the whole string.
  if (length) n = strnlen(url, length);
  if (n >= 1284) return 0;
  std::string copy(url, n);
  // An at sign inside the password is hidden from the cracker as '&'.
  long hidden = -1;
  size_t last = copy.rfind('@');
  if (last != std::string::npos) {
    std::string before = copy.substr(0, last);
    size_t colon = before.rfind(':');
    if (colon != std::string::npos) {
      size_t at = before.find('@', colon);
      if (at != std::string::npos) {
        copy[at] = '&';
        hidden = static_cast<long>(at - colon - 1);
      }
    }
  }
  std::string password;
  if (!CrackCopy(copy, parts, &password)) return 0;
  // The character is put back only if the caller asked for the password and the '&' lies within
  // the copied text.
  if (hidden >= 0 && parts->dwPasswordLength != 0 && parts->lpszPassword != nullptr &&
      static_cast<size_t>(hidden) < parts->dwPasswordLength && parts->lpszPassword[hidden] == '&') {
    parts->lpszPassword[hidden] = '@';
  }
  return 1;
}

int Mem_CopyBytes(const void* src, void* dst, size_t n) {
  // memmove allows the two ranges to overlap. With n 0 neither pointer is used, so both may be
  // null.
  if (n) std::memmove(dst, src, n);
  return 0;
}
