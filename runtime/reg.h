// Product identity and registry access.
//
// The product name the installation is registered under, the values of the
// server key "SOFTWARE\Corvane\Kandor" (tried first under the product's own
// key), the current-user redirection, registry writes bracketed by the write
// filter of locked-down controllers, and URL cracking.
//
// The registry calls take the classic argument lists over the platform's
// file-backed store. Results are Windows error codes (0 = success).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class RegKey;
class RegWatch;
}  // namespace platform

using LONG = int32_t;
using DWORD = uint32_t;
using BYTE = uint8_t;
using REGSAM = uint32_t;

// An open key, or one of the predefined roots below. Closed with Reg_CloseKey.
struct RegKeyObject;
using HKEY = RegKeyObject*;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u)))
#define HKEY_PERFORMANCE_DATA (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000004u)))
#define HKEY_CURRENT_CONFIG (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000005u)))
#define HKEY_DYN_DATA (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000006u)))

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

constexpr LONG ERROR_SUCCESS = 0;

// The server's own name and the maker key.
constexpr const char* SERVER_NAME = "Kandor";
constexpr const char* MAKER_KEY = "SOFTWARE\\Corvane";
constexpr const char* SERVER_KEY = "SOFTWARE\\Corvane\\Kandor";
// Built-in product name of the controller edition.
constexpr const char* CONTROLLER_PRODUCT_NAME = "Kandor CE";

// Product name: "ProductName" of the maker key, else of the server key, else
// the built-in default. Never NULL or empty; fixed after the first call.
const char* Reg_GetProductName();
// 1 when HKLM "SOFTWARE\Corvane\<name>" can be opened or created.
int Reg_TestProductKey(const char* name);
// Reads (bit 0 of sam set) or writes a value; a key path ending in "Kandor"
// is tried first under the product's own key.
LONG Reg_AccessServerValue(HKEY root, const char* keyPath, REGSAM sam, const char* valueName, DWORD* type,
                           BYTE* data, DWORD* size);
LONG Reg_DeleteServerValue(HKEY root, const char* keyPath, const char* valueName);

int Reg_IsUserRedirected();
void Reg_SetUserRedirect();
void Reg_ClearUserRedirect();

// Registry writes, bracketed by the write filter. attributes is the process's
// security record (unused by the store: keys get mode 0770, values 0660).
LONG Reg_CreateKey(HKEY root, const char* subKey, DWORD reserved, char* className, DWORD options, REGSAM sam,
                   const void* attributes, HKEY* key, DWORD* disposition);
LONG Reg_SetValue(HKEY key, const char* valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LONG Reg_DeleteValue(HKEY key, const char* valueName);
// Deletes a key that has no subkeys (RegDeleteKeyA), under the write filter.
LONG Reg_DeleteKey(HKEY root, const char* subKey);

// Reading counterparts (RegOpenKeyExA, RegQueryValueExA, RegCloseKey).
LONG Reg_OpenKey(HKEY root, const char* subKey, REGSAM sam, HKEY* key);
// *size in: buffer size; out: the value's size. A short buffer gives 234.
LONG Reg_QueryValue(HKEY key, const char* valueName, DWORD* type, BYTE* data, DWORD* size);
LONG Reg_CloseKey(HKEY key);
// Names of a key's values and subkeys.
LONG Reg_ListValues(HKEY key, std::vector<std::string>* names);
LONG Reg_ListSubKeys(HKEY key, std::vector<std::string>* names);
// Remote registry: only this computer is reachable (others give 53).
LONG Reg_ConnectRegistry(const char* machine, HKEY root, HKEY* key);
// A change handle for the key and its subkeys (see platform::RegWatch).
LONG Reg_WatchKey(HKEY key, std::unique_ptr<platform::RegWatch>* watch);

int Reg_GetOsMajorVersion();

// Write filter. On Linux no controller exists: the probe says "not a
// controller" unless a test replaces it.
const void* Ewf_ProbeController();
int Ewf_ReleaseController();
int Ewf_CommitBeforeWrite();
int Ewf_EnableAfterWrite();

// Test hooks: the controller probe and the runner of write-filter command
// lines (true when the command was started and has ended; false with the last
// error set when it could not be started). Either may be empty for the
// default. Resets the probe and the write-filter marks of this process.
using EwfProbe = std::function<bool()>;
using EwfRunner = std::function<bool(const std::string& commandLine)>;
void Ewf_SetHooks(EwfProbe probe, EwfRunner runner);

// Forgets the product name and the redirection flag, as at process start
// (for tests).
void Reg_ResetProcessState();

// URL components, requested into caller buffers (pointer and length set).
struct URL_COMPONENTSA {
  DWORD dwStructSize;
  char* lpszScheme;
  DWORD dwSchemeLength;
  int32_t nScheme;
  char* lpszHostName;
  DWORD dwHostNameLength;
  uint16_t nPort;
  char* lpszUserName;
  DWORD dwUserNameLength;
  char* lpszPassword;
  DWORD dwPasswordLength;
  char* lpszUrlPath;
  DWORD dwUrlPathLength;
  char* lpszExtraInfo;
  DWORD dwExtraInfoLength;
};

constexpr int32_t INTERNET_SCHEME_UNKNOWN = -1;
constexpr int32_t INTERNET_SCHEME_FTP = 1;
constexpr int32_t INTERNET_SCHEME_HTTP = 3;
constexpr int32_t INTERNET_SCHEME_HTTPS = 4;
constexpr int32_t INTERNET_SCHEME_FILE = 5;

// 1 when the URL cracks: scheme "://" [user[":"password]"@"]host[":"port]
// path [extra]. A component whose length is 0 is not wanted; a wanted one
// must have a buffer (pointer-only requests fail with 87), and a buffer too
// small fails with 122. The user and host are split at the last at sign.
int Url_Crack(const char* url, DWORD length, DWORD flags, URL_COMPONENTSA* parts);

// Copies n bytes from src to dst; the areas may overlap. Returns 0.
int Mem_CopyBytes(const void* src, void* dst, size_t n);
