// Product name, server values, the write filter, URL cracking and knd-reg.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/registry.h"
#include "runtime/reg.h"
#include "testenv.h"

namespace {

// A fresh registry and fresh process state for each test.
class RegTest : public ::testing::Test {
 protected:
  // env_ is built before this runs, so the store is already isolated. The reset is needed because
  // the product name is kept for the life of the process: a name read by an earlier test would
  // otherwise decide which keys this one uses.
  void SetUp() override {
    Reg_ResetProcessState();
    Ewf_SetHooks(nullptr, nullptr);
  }
  // Some tests install hooks that capture their own locals by reference. Those locals are gone
  // once the test body returns, so the hooks must be dropped here before anything can call them.
  void TearDown() override {
    Reg_ResetProcessState();
    Ewf_SetHooks(nullptr, nullptr);
  }
  testenv::Isolated env_;
};

// The ASSERT macros return from this helper only, not from the test that called it. A failed write
// is reported, and the test then carries on without the value.
void SetValue(HKEY root, const std::string& path, const char* name, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  ASSERT_EQ(Reg_CreateKey(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  ASSERT_EQ(Reg_SetValue(key, name, 0, type, static_cast<const BYTE*>(data), size), 0);
  Reg_CloseKey(key);
}

// The size counts the ending NUL, as a registry text expects: "Maker" is stored as 6 bytes. The
// length limits tested below are therefore in bytes, one more than the characters.
void SetText(HKEY root, const std::string& path, const char* name, const std::string& text) {
  SetValue(root, path, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}

// Reads a text through Reg_AccessServerValue; "" plus the code on failure.
std::string ReadServer(HKEY root, const char* path, const char* name, LONG* rc, REGSAM sam = KEY_QUERY_VALUE,
                       DWORD bufSize = 64) {
  // One zero byte more than the call is told about, so the text still ends inside the buffer if
  // all bufSize bytes are filled without a NUL.
  std::vector<char> buf(bufSize + 1, 0);
  DWORD type = REG_SZ;
  DWORD size = bufSize;
  *rc = Reg_AccessServerValue(root, path, sam, name, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
  // A failure and an empty value both come back as "", so a caller that must tell them apart
  // checks *rc.
  return *rc == 0 ? std::string(buf.data()) : std::string();
}

// Each row writes its values to HKLM, asks for the name, then changes the maker key and asks
// again. The second answer must equal the first, which shows that the name is kept and not read
// anew.
TEST_F(RegTest, ProductNameSources) {
  const std::string maker = "SOFTWARE\\Corvane";
  const std::string server = "SOFTWARE\\Corvane\\Kandor";
  // With the ending NUL these take 32 and 33 bytes, one on each side of the limit.
  const std::string name31(31, 'p');
  const std::string name32(32, 'q');
  const struct {
    const char* what;
    const char* makerValue;  // nullptr: not set
    const char* serverValue;
    bool controller;
    // Switched on after the values are written, so they lie in HKLM. The redirected row still gets
    // "Server" from there, which shows that the lookup under the server key is not moved to the
    // user's hive.
    bool redirect;
    std::string expect;
  } cases[] = {
      {"none anywhere", nullptr, nullptr, false, false, "Kandor"},
      {"controller default", nullptr, nullptr, true, false, CONTROLLER_PRODUCT_NAME},
      {"maker key first", "Maker", "Server", false, false, "Maker"},
      {"server key second", nullptr, "Server", false, false, "Server"},
      {"empty under maker: default, server not asked", "", "Server", false, false, "Kandor"},
      {"31 characters whole", name31.c_str(), nullptr, false, false, name31},
      {"33 bytes count as missing", name32.c_str(), "Server", false, false, "Server"},
      {"redirected: maker key of the user", nullptr, "Server", false, true, "Server"},
  };
  for (const auto& c : cases) {
    // Hides the fixture's env_ and gives each row an empty store. The process state is reset with
    // it, or the name found by the previous row would be returned again.
    testenv::Isolated env;
    Reg_ResetProcessState();
    // The runner has to report success: in the controller row the write of "Later" goes through
    // the write filter, and a failing command would stop it.
    Ewf_SetHooks([&] { return c.controller; }, [](const std::string&) { return true; });
    // A null pointer leaves the value out, while "" stores a value of one NUL byte. The row with
    // an empty maker value depends on that difference.
    if (c.makerValue) SetText(HKEY_LOCAL_MACHINE, maker, "ProductName", c.makerValue);
    if (c.serverValue) SetText(HKEY_LOCAL_MACHINE, server, "ProductName", c.serverValue);
    if (c.redirect) Reg_SetUserRedirect();
    EXPECT_EQ(Reg_GetProductName(), c.expect) << c.what;
    // Fixed for the life of the process.
    SetText(HKEY_LOCAL_MACHINE, maker, "ProductName", "Later");
    EXPECT_EQ(Reg_GetProductName(), c.expect) << c.what;
  }
  // The maker key does follow the redirection: the name is stored only under HKCU here and must be
  // found.
  testenv::Isolated env;
  Reg_ResetProcessState();
  Ewf_SetHooks(nullptr, nullptr);
  SetText(HKEY_CURRENT_USER, maker, "ProductName", "UserProduct");
  Reg_SetUserRedirect();
  EXPECT_STREQ(Reg_GetProductName(), "UserProduct");
}

// A path ending in Kandor is tried first with that last part replaced by the product name, so
// SOFTWARE\Corvane\Kandor becomes SOFTWARE\Corvane\Prod. The path as given is the second choice.
// Values named alike but with different texts show which key answered.
TEST_F(RegTest, ServerValueFallbacks) {
  SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane", "ProductName", "Prod");
  // This first call fixes the name as "Prod" for the reads that follow.
  ASSERT_STREQ(Reg_GetProductName(), "Prod");
  const char* server = "SOFTWARE\\Corvane\\Kandor";
  SetText(HKEY_LOCAL_MACHINE, server, "Both", "server");
  SetText(HKEY_LOCAL_MACHINE, server, "ServerOnly", "server");
  SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\Prod", "Both", "product");
  // 101 bytes with the NUL, more than the 64 that ReadServer offers, while "short" needs only 6.
  SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\Prod", "Long", std::string(100, 'L'));
  SetText(HKEY_LOCAL_MACHINE, server, "Long", "short");
  LONG rc = 0;
  EXPECT_EQ(ReadServer(HKEY_LOCAL_MACHINE, server, "Both", &rc), "product");
  // The server's name at the end of the path is matched without regard to case.
  EXPECT_EQ(ReadServer(HKEY_LOCAL_MACHINE, "software\\corvane\\KANDOR", "Both", &rc), "product");
  EXPECT_EQ(ReadServer(HKEY_LOCAL_MACHINE, server, "ServerOnly", &rc), "server");
  // Too long for the buffer under the product key: the server key's value,
  // read with the caller's size as on entry.
  EXPECT_EQ(ReadServer(HKEY_LOCAL_MACHINE, server, "Long", &rc), "short");
  ReadServer(HKEY_LOCAL_MACHINE, server, "Missing", &rc);
  EXPECT_EQ(rc, platform::ERR_FILE_NOT_FOUND);
  // A path not ending in the server's name is used as it is.
  EXPECT_EQ(ReadServer(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\Prod", "Both", &rc), "product");
  // Other read rights: a failed product-key open is final, a failed query is not.
  testenv::Isolated fresh;
  // The new store has no Prod key yet, and the reads below depend on its absence.
  Reg_ResetProcessState();
  SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane", "ProductName", "Prod");
  SetText(HKEY_LOCAL_MACHINE, server, "V", "server");
  // V exists under the server key, yet with KEY_READ the missing Prod key ends the search.
  // KEY_QUERY_VALUE in the next read goes on to the server key.
  ReadServer(HKEY_LOCAL_MACHINE, server, "V", &rc, KEY_READ);
  EXPECT_EQ(rc, platform::ERR_FILE_NOT_FOUND);
  EXPECT_EQ(ReadServer(HKEY_LOCAL_MACHINE, server, "V", &rc, KEY_QUERY_VALUE), "server");
  // Now the Prod key can be opened but holds no V. That is a failed query, so even KEY_READ falls
  // back to the server key.
  SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\Prod", "Other", "x");
  EXPECT_EQ(ReadServer(HKEY_LOCAL_MACHINE, server, "V", &rc, KEY_READ), "server");
}

TEST_F(RegTest, ServerValueWritesRedirectionAndDelete) {
  SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane", "ProductName", "Prod");
  const char* server = "SOFTWARE\\Corvane\\Kandor";
  DWORD type = REG_SZ;
  BYTE ab[] = "ab";
  DWORD size = sizeof ab;
  // The access right picks the direction: with KEY_SET_VALUE the same call writes the 3 bytes of
  // "ab" and its NUL instead of reading.
  ASSERT_EQ(Reg_AccessServerValue(HKEY_LOCAL_MACHINE, server, KEY_SET_VALUE, "W", &type, ab, &size), 0);
  LONG rc = 0;
  // Written under the product key, which was created for it.
  EXPECT_EQ(ReadServer(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\Prod", "W", &rc), "ab");
  Reg_SetUserRedirect();
  EXPECT_EQ(Reg_IsUserRedirected(), 1);
  ReadServer(HKEY_LOCAL_MACHINE, server, "W", &rc);
  EXPECT_EQ(rc, platform::ERR_FILE_NOT_FOUND);  // HKLM asked, HKCU read
  // The user's hive has no Prod key, so the redirected read below also takes the fallback to the
  // server key.
  SetText(HKEY_CURRENT_USER, server, "U", "user");
  EXPECT_EQ(ReadServer(HKEY_LOCAL_MACHINE, server, "U", &rc), "user");
  // W was written to HKLM, so the redirection must be off for the delete to reach it. The read
  // that follows finds W under neither key, which shows that the delete also went to the product
  // key.
  Reg_ClearUserRedirect();
  EXPECT_EQ(Reg_DeleteServerValue(HKEY_LOCAL_MACHINE, server, "W"), 0);
  ReadServer(HKEY_LOCAL_MACHINE, server, "W", &rc);
  EXPECT_EQ(rc, platform::ERR_FILE_NOT_FOUND);
  // A product key path too long for its buffer is an error, not a cut.
  std::string longPath = std::string(200, 'k') + "\\Kandor";
  // With the last part replaced, the path is 200 + 5 = 205 characters. The delete below is tried
  // with a longer one, 260 + 5.
  ReadServer(HKEY_LOCAL_MACHINE, longPath.c_str(), "W", &rc);
  EXPECT_EQ(rc, platform::ERR_INVALID_PARAMETER);
  EXPECT_EQ(Reg_DeleteServerValue(HKEY_LOCAL_MACHINE, (std::string(260, 'k') + "\\Kandor").c_str(), "W"),
            platform::ERR_INVALID_PARAMETER);
  // The key was made by the write of W and stays after its value is deleted. A name too long to
  // test gives 0, the same answer as for no key.
  EXPECT_EQ(Reg_TestProductKey("Prod"), 1);
  EXPECT_EQ(Reg_TestProductKey(std::string(260, 'n').c_str()), 0);
}

TEST_F(RegTest, CreateKeyDispositionAndQuerySizes) {
  HKEY key = nullptr;
  DWORD disp = 0;
  ASSERT_EQ(Reg_CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\D", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disp), 0);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  Reg_SetValue(key, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("hello"), 6);
  Reg_CloseKey(key);
  // The path differs from the first one only in case and must reach the same key, so nothing new
  // is created.
  ASSERT_EQ(Reg_CreateKey(HKEY_LOCAL_MACHINE, "software\\d", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disp), 0);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  char buf[8] = {};
  // Too small on purpose: "hello" with its NUL needs 6 bytes. The call fails but puts the needed
  // size into size, so a caller can retry with a larger buffer.
  DWORD type = 0, size = 3;
  EXPECT_EQ(Reg_QueryValue(key, "V", &type, reinterpret_cast<BYTE*>(buf), &size), platform::ERR_MORE_DATA);
  EXPECT_EQ(size, 6u);
  size = 0;
  // Without a buffer the call only asks for the size, and that succeeds even though size came in
  // as 0.
  EXPECT_EQ(Reg_QueryValue(key, "V", &type, nullptr, &size), 0);
  EXPECT_EQ(size, 6u);
  // size is both input and output, so it has to be set to the real capacity again before each
  // read.
  size = sizeof buf;
  EXPECT_EQ(Reg_QueryValue(key, "V", &type, reinterpret_cast<BYTE*>(buf), &size), 0);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(Reg_DeleteValue(key, "v"), 0);
  Reg_CloseKey(key);
  HKEY remote = nullptr;
  EXPECT_EQ(Reg_ConnectRegistry("\\\\elsewhere", HKEY_LOCAL_MACHINE, &remote), platform::ERR_BAD_NETPATH);
}

// The write filter: the first write of a boot commits, writes, re-enables.
TEST_F(RegTest, WriteFilterCommandsOncePerBoot) {
  std::vector<std::string> log;
  // Holds log by reference and reports success for each command, so the writes go ahead without a
  // real tool being run.
  auto runner = [&](const std::string& cmd) {
    log.push_back(cmd);
    return true;
  };
  Ewf_SetHooks([] { return true; }, runner);
  EXPECT_NE(Ewf_ProbeController(), nullptr);
  HKEY key = nullptr;
  ASSERT_EQ(Reg_CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\W", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  // Both commands are logged by the time the create returns: the filter is opened and closed
  // around this one write and is not left open for the next.
  EXPECT_EQ(log, (std::vector<std::string>{"ewfmgr c: -commitanddisable -live", "ewfmgr c: -enable"}));
  ASSERT_EQ(Reg_SetValue(key, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>("\1\0\0\0"), 4), 0);
  EXPECT_EQ(log.size(), 2u);  // the same process: no more commands
  Reg_CloseKey(key);
  // A later process of the same boot finds the marker and runs nothing.
  Ewf_SetHooks([] { return true; }, runner);
  ASSERT_EQ(Reg_CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\W", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  Reg_CloseKey(key);
  EXPECT_EQ(log.size(), 2u);
  // Not a controller (the Linux default): never a command.
  Ewf_SetHooks(nullptr, runner);
  // With no controller to handle, the probe gives null, and the release below still reports
  // success.
  EXPECT_EQ(Ewf_ProbeController(), nullptr);
  EXPECT_EQ(Ewf_ReleaseController(), 1);
}

TEST_F(RegTest, WriteFilterToolMissingStopsTheWrite) {
  Ewf_SetHooks([] { return true; },
               [](const std::string&) {
                 // The runner's own error code must reach the caller: the create below returns
                 // exactly the code set here.
                 platform::SetLastError(platform::ERR_FILE_NOT_FOUND);
                 return false;
               });
  HKEY key = nullptr;
  EXPECT_EQ(Reg_CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\NotMade", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                          nullptr),
            platform::ERR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  // The hooks go first, so that the failing runner cannot be the reason why the open below fails.
  Ewf_SetHooks(nullptr, nullptr);
  EXPECT_NE(Reg_OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\NotMade", KEY_READ, &key), 0);
}

// The table below fills this by position, so the order of the fields matters: ok, the six texts,
// then the port.
struct CrackResult {
  int ok;
  std::string scheme, host, user, password, path, extra;
  int port;
};

// Each length goes in as the capacity of its buffer. The buffers start uninitialised and are read
// only after success, when each must hold text ending in NUL; otherwise the result keeps ok at 0
// and empty texts.
CrackResult Crack(const char* url) {
  char scheme[32], host[64], user[64], pass[64], path[128], extra[64];
  URL_COMPONENTSA p{};
  p.dwStructSize = sizeof p;
  p.lpszScheme = scheme, p.dwSchemeLength = sizeof scheme;
  p.lpszHostName = host, p.dwHostNameLength = sizeof host;
  p.lpszUserName = user, p.dwUserNameLength = sizeof user;
  p.lpszPassword = pass, p.dwPasswordLength = sizeof pass;
  p.lpszUrlPath = path, p.dwUrlPathLength = sizeof path;
  p.lpszExtraInfo = extra, p.dwExtraInfoLength = sizeof extra;
  CrackResult r{};
  r.ok = Url_Crack(url, 0, 0, &p);
  if (r.ok) r = {1, scheme, host, user, pass, path, extra, p.nPort};
  return r;
}

// The last @ ends the user part, so user:a@b@c@host gives the password a@b@c. A missing port
// becomes 80 for http and 0 for file, and 99999 is refused as it does not fit 16 bits.
TEST(UrlCrack, Components) {
  const struct {
    const char* url;
    CrackResult expect;
  } cases[] = {
      {"http://host/path", {1, "http", "host", "", "", "/path", "", 80}},
      {"https://u:p@host:8443/a/b?q=1", {1, "https", "host", "u", "p", "/a/b", "?q=1", 8443}},
      {"http://user:p@ss@host/x", {1, "http", "host", "user", "p@ss", "/x", "", 80}},
      {"http://user:a@b@c@host/x", {1, "http", "host", "user", "a@b@c", "/x", "", 80}},
      {"ftp://me@files.example:2121", {1, "ftp", "files.example", "me", "", "", "", 2121}},
      {"file:///var/data", {1, "file", "", "", "", "/var/data", "", 0}},
      {"no url at all", {0, "", "", "", "", "", "", 0}},
      {"http://", {0, "", "", "", "", "", "", 0}},
      {"http://host:99999/", {0, "", "", "", "", "", "", 0}},
  };
  for (const auto& c : cases) {
    CrackResult r = Crack(c.url);
    EXPECT_EQ(r.ok, c.expect.ok) << c.url;
    if (!r.ok) continue;
    EXPECT_EQ(r.scheme, c.expect.scheme) << c.url;
    EXPECT_EQ(r.host, c.expect.host) << c.url;
    EXPECT_EQ(r.user, c.expect.user) << c.url;
    EXPECT_EQ(r.password, c.expect.password) << c.url;
    EXPECT_EQ(r.path, c.expect.path) << c.url;
    EXPECT_EQ(r.extra, c.expect.extra) << c.url;
    EXPECT_EQ(r.port, c.expect.port) << c.url;
  }
  EXPECT_EQ(Url_Crack(nullptr, 0, 0, nullptr), 0);
  // 9 + 1284 = 1293 characters. No component is asked for, so a small output buffer cannot be the
  // cause of the failure.
  std::string huge = "http://h/" + std::string(1284, 'a');
  URL_COMPONENTSA p{};
  EXPECT_EQ(Url_Crack(huge.c_str(), 0, 0, &p), 0);
  // A host buffer too small, and a pointer-only request, fail.
  char tiny[3];
  // Clears the earlier request, so that the host is the only component asked for: "longhost" needs
  // 9 bytes with its NUL and tiny has 3.
  p = {};
  p.lpszHostName = tiny, p.dwHostNameLength = sizeof tiny;
  EXPECT_EQ(Url_Crack("http://longhost/", 0, 0, &p), 0);
  p = {};
  // A length with no buffer asks for a pointer into the URL instead of a copy.
  p.dwHostNameLength = 10;
  EXPECT_EQ(Url_Crack("http://h/", 0, 0, &p), 0);
  char buf[] = "abcdef";
  // The source comes first and the target second, and the two overlap. "abcd" lands whole at
  // offset 1, where a plain forward byte loop would have spread the first letter and given
  // "aaaaaf".
  Mem_CopyBytes(buf, buf + 1, 4);
  EXPECT_STREQ(buf, "aabcdf");
}

// Runs knd-reg with the arguments; its standard output in *out.
int RunTool(const std::string& args, std::string* out = nullptr) {
  // The arguments pass through a shell unquoted, so a backslash in them must be inside single
  // quotes or doubled. Error messages are merged into the same text.
  std::string cmd = testenv::BinPath("knd-reg") + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) text += buf;
  int status = ::pclose(p);
  if (out) *out = text;
  // A tool ended by a signal has no exit status and gives -1, which no expected status matches.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(RegTest, KndRegTool) {
  std::string out;
  EXPECT_EQ(RunTool("--help", &out), 0);
  EXPECT_NE(out.find("knd-reg add"), std::string::npos);
  EXPECT_EQ(RunTool("add 'HKLM\\SOFTWARE\\Corvane\\Kandor' /v DEV1_Debug /d ON"), 0);
  // Forward slashes in the key and options with a dash are accepted too. This adds to the same key
  // as the line above.
  EXPECT_EQ(RunTool("add HKLM/SOFTWARE/Corvane/Kandor -v Count -t REG_DWORD -d 0x10"), 0);
  EXPECT_EQ(RunTool("add HKLM\\\\SOFTWARE\\\\Bin /v B /t REG_BINARY /d 00ff10"), 0);
  LONG rc = 0;
  // Read in this process, which shows that the tool and the library share one store. No product
  // name is set, so the default, Kandor, leads back to the same key.
  EXPECT_EQ(ReadServer(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\Kandor", "dev1_debug", &rc), "ON");
  EXPECT_EQ(RunTool("query 'HKLM\\SOFTWARE\\Corvane\\Kandor' /v count", &out), 0);
  EXPECT_NE(out.find("REG_DWORD    0x10 (16)"), std::string::npos) << out;
  EXPECT_EQ(RunTool("list HKLM\\\\SOFTWARE", &out), 0);
  EXPECT_NE(out.find("Corvane\\"), std::string::npos) << out;
  EXPECT_EQ(RunTool("query HKLM\\\\SOFTWARE\\\\Bin", &out), 0);
  EXPECT_NE(out.find("REG_BINARY    00FF10"), std::string::npos) << out;
  EXPECT_EQ(RunTool("delete 'HKLM\\SOFTWARE\\Corvane\\Kandor' /v DEV1_Debug"), 0);
  ReadServer(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\Kandor", "DEV1_Debug", &rc);
  EXPECT_EQ(rc, platform::ERR_FILE_NOT_FOUND);
  // Deleting a whole key asks for confirmation unless /f is given, and this run feeds no answer.
  EXPECT_EQ(RunTool("delete HKLM\\\\SOFTWARE\\\\Bin /f"), 0);
  EXPECT_NE(RunTool("query HKLM\\\\SOFTWARE\\\\Bin"), 0);
  EXPECT_NE(RunTool("add HKLM\\\\X /v n /t REG_DWORD /d notanumber"), 0);
  EXPECT_NE(RunTool("add NOWHERE\\\\X /v n /d 1"), 0);
  EXPECT_EQ(RunTool("add HKLM\\\\VOL /volatile /v n /d 1"), 0);
  HKEY key = nullptr;
  // A volatile key is opened like any other; the caller does not say which kind it is.
  ASSERT_EQ(Reg_OpenKey(HKEY_LOCAL_MACHINE, "VOL", KEY_READ, &key), 0);
  Reg_CloseKey(key);
}

}  // namespace
