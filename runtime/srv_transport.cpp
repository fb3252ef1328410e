// Server request transport: locality, the connection table, exchanges.
#include "runtime/srv_transport.h"

#include <strings.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/debugout.h"
#include "platform/error.h"
#include "platform/mailslot.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "runtime/debug.h"
#include "runtime/reg.h"
#include "runtime/shm.h"
#include "runtime/xml.h"

namespace {

constexpr char kMailslotPrefix[] = "\\\\.\\mailslot\\";
constexpr char kRequestSlot[] = "brixar";
constexpr char kAckSlot[] = "brixaa";
constexpr size_t kPipePathSize = 40;
// The first chunk spends four bytes on the total length, so it carries four data bytes fewer than
// the chunks after it, which may use all of SRV_CHUNK.
constexpr size_t kFirstChunkData = SRV_CHUNK - 4;

// Guards the creation of g_table and the search for and claim of entries; each entry has its own
// lock for its pipe or slot. Where both are needed the table lock comes first, as in Srv_Connect
// and Srv_CloseAll. Taking them the other way round can deadlock.
std::recursive_mutex g_tableLock;
std::unique_ptr<std::array<ServerConnection, SRV_MAX_CONNECTIONS>> g_table;

bool Is(const char* a, const char* b) { return ::strcasecmp(a, b) == 0; }

bool IsLoopbackName(const char* name) { return Is(name, ".") || Is(name, "localhost") || Is(name, "127.0.0.1"); }

// This computer's name in any case: the short host name or the full one, of
// whatever length.
bool IsComputerName(const char* name) { return name[0] != '\0' && name[0] != '\\' && platform::IsLocalComputer(name); }

// Cracks a URL into its host (buffer of hostSize); false when it does not crack.
bool CrackHost(const char* name, char* host, DWORD hostSize, int32_t* scheme) {
  URL_COMPONENTSA parts{};
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = host;
  parts.dwHostNameLength = hostSize;
  if (Url_Crack(name, 0, 0, &parts) != 1) return false;
  // Terminates the host whatever Url_Crack left in the last byte, since callers use it as a
  // string.
  host[hostSize - 1] = '\0';
  if (scheme) *scheme = parts.nScheme;
  return true;
}

// The false becomes 0 in the functions returning int, so they can set the error and fail in one
// statement. Functions that fail with -1 set the error themselves.
bool Fail(uint32_t code) {
  platform::SetLastError(code);
  return false;
}

// Leaves serverName alone: the entry stays claimed by its server, and Srv_Connect finds it by name
// and reopens it.
void CloseEntry(ServerConnection* e) {
  e->pipe.reset();
  e->slot.reset();
  e->state = 0;
}

std::string SlotName(const char* bare) { return std::string(kMailslotPrefix) + bare; }

// Chooses mailslots instead of a pipe. The exact match on "." suffices for requests because
// Srv_Transact turns every local name into ".".
bool Is9xLocal(const ServerConnection* e) { return std::strcmp(e->serverName, ".") == 0 && Reg_GetPlatformId() == 1; }

enum class Lead { kNumber, kNone, kTooLarge };

// The decimal number at the start of text, *end behind it. kNone when the
// text does not begin with one; kTooLarge when it does not fit an int, which
// no result or error number of the server can be.
Lead LeadingNumber(const char* text, long* value, const char** end) {
  errno = 0;
  char* stop = nullptr;
  long v = std::strtol(text, &stop, 10);
  if (stop == text) return Lead::kNone;
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return Lead::kTooLarge;
  *value = v;
  *end = stop;
  return Lead::kNumber;
}

}  // namespace

// ---- Locality ----

int Srv_IsLocal(const char* name) {
  if (name == nullptr || name[0] == '\0' || IsLoopbackName(name)) return 1;
  if (IsComputerName(name)) return 1;
  size_t n = std::strlen(name);
  // Provider strings, drive paths such as "C:\data" and names starting with a backslash are not
  // host names; they are answered here and never reach CrackHost.
  if (::strncasecmp(name, "PROVIDER=", 9) == 0 || (n >= 2 && (name[1] == ':' || name[0] == '\\'))) return 0;
  char host[256] = {};
  if (CrackHost(name, host, sizeof host, nullptr) && (IsLoopbackName(host) || IsComputerName(host))) return 1;
  return 0;
}

// Only a path starting with two slashes or backslashes can name another computer. For
// "\\srv\share\f" the text up to the next separator, "srv" (n = 3), goes to Srv_IsLocal. A null
// path, "C:\f", or "\\srv" with nothing after it counts as local.
int Srv_IsLocalPath(const char* path) {
  if (path == nullptr) return 1;
  bool unc = (path[0] == '\\' && path[1] == '\\') || (path[0] == '/' && path[1] == '/');
  if (!unc) return 1;
  const char* end = std::strpbrk(path + 2, "\\/");
  if (end == nullptr) return 1;
  size_t n = static_cast<size_t>(end - (path + 2));
  if (n >= 260) return 0;
  std::string server(path + 2, n);
  return Srv_IsLocal(server.c_str());
}

int Srv_ClassifyServer(const char* name) {
  // Tested first, so a URL pointing at this computer is SRV_KIND_COMPUTER and can still get a
  // connection.
  if (Srv_IsLocal(name)) return SRV_KIND_COMPUTER;
  char host[32] = {};
  int32_t scheme = INTERNET_SCHEME_UNKNOWN;
  if (!CrackHost(name, host, sizeof host, &scheme)) return SRV_KIND_COMPUTER;
  if (scheme == INTERNET_SCHEME_FILE) return SRV_KIND_FILE;
  if (scheme == INTERNET_SCHEME_HTTP || scheme == INTERNET_SCHEME_HTTPS) return SRV_KIND_HTTP;
  return host[0] != '\0' ? SRV_KIND_URL : SRV_KIND_COMPUTER;
}

int Srv_IsUrlServer(const char* name) { return !Srv_IsLocal(name) && Srv_ClassifyServer(name) != SRV_KIND_COMPUTER; }

// ---- Connections ----

int Srv_AllocateConnections(int /*count*/) {
  // The count is ignored: the whole table is created on the first call and later calls just return
  // 1.
  std::lock_guard<std::recursive_mutex> hold(g_tableLock);
  if (!g_table) {
    // The nothrow form turns a failed allocation into null, hence an error code. Entries must
    // start with an empty serverName, which Srv_Connect takes as free.
    g_table.reset(new (std::nothrow) std::array<ServerConnection, SRV_MAX_CONNECTIONS>());
    if (!g_table) return Fail(platform::ERR_NOT_ENOUGH_MEMORY);
  }
  return 1;
}

// Returns the entry with its lock held, and the caller must unlock it. On a null return no lock is
// held.
ServerConnection* Srv_Connect(const char* server) {
  const char* name = server == nullptr || server[0] == '\0' ? "." : server;
  // Refused rather than shortened: a name cut by the copy below would not match on the next call.
  if (std::strlen(name) >= SRV_NAME_SIZE) {
    Fail(platform::ERR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!Srv_AllocateConnections(SRV_MAX_CONNECTIONS)) return nullptr;
  std::unique_lock<std::recursive_mutex> table(g_tableLock);
  ServerConnection* entry = nullptr;
  ServerConnection* free = nullptr;
  for (ServerConnection& e : *g_table) {
    if (e.serverName[0] == '\0') {
      // Remembers the first free entry but keeps scanning, because the name may stand further on;
      // stopping here could give one server two entries.
      if (free == nullptr) free = &e;
    } else if (Is(e.serverName, name)) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) {
    // A URL server gets no connection (and no entry).
    if (Srv_ClassifyServer(name) != SRV_KIND_COMPUTER) {
      Fail(platform::ERR_BAD_NETPATH);
      return nullptr;
    }
    if (free == nullptr) {
      Fail(platform::ERR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    entry = free;
    // Claims the entry while the table lock is held, so no other thread takes it. It stays claimed
    // if the open below fails, and the next call retries on it.
    std::snprintf(entry->serverName, sizeof entry->serverName, "%s", name);
  }
  // The entry's lock is taken under the table lock; an entry that is closed
  // (never opened, or closed by a failed exchange) is reopened for this thread.
  entry->lock.lock();
  // Released before the open, so a slow server does not hold up lookups of others during it.
  table.unlock();
  if (entry->state != 1 && !Srv_OpenConnection(entry)) {
    // Read before the unlock and set again after it, so the caller sees why the open failed.
    uint32_t err = platform::GetLastError();
    entry->lock.unlock();
    platform::SetLastError(err ? err : platform::ERR_BAD_NETPATH);
    return nullptr;
  }
  return entry;
}

int Srv_TestConnection(const char* server) {
  ServerConnection* e = Srv_Connect(server);
  if (e == nullptr) return 0;
  e->lock.unlock();
  return 1;
}

int Srv_Disconnect(const char* /*server*/) { return 0; }

void Srv_CloseAll() {
  std::lock_guard<std::recursive_mutex> table(g_tableLock);
  if (!g_table) return;
  for (ServerConnection& e : *g_table) {
    if (e.serverName[0] == '\0' || e.state != 1) continue;
    // Waits for an exchange in progress on this entry to finish before its pipe or slot goes away.
    std::lock_guard<std::recursive_mutex> hold(e.lock);
    CloseEntry(&e);
  }
}

int Srv_OpenConnection(ServerConnection* entry) {
  if (entry == nullptr) return Fail(platform::ERR_INVALID_PARAMETER);
  // Srv_Connect already holds this lock when it calls here, which works because the mutex is
  // recursive.
  std::lock_guard<std::recursive_mutex> hold(entry->lock);
  platform::DebuggerOutput(std::string(">>") + entry->serverName + " Opening pipe connection\r\n");
  // Drops an earlier pipe or slot and sets state to 0, so a failed open leaves the entry closed.
  CloseEntry(entry);
  if (Is9xLocal(entry)) {
    entry->slot = platform::MailslotWriter::Open(SlotName(kRequestSlot));
    if (!entry->slot) return 0;
  } else {
    std::string path = std::string("\\\\") + entry->serverName + "\\pipe\\kandor";
    // The fixed parts take 14 characters, so a server name of 25 gives 39 and passes, while 26
    // gives 40 and is refused.
    if (path.size() >= kPipePathSize) return Fail(platform::ERR_INVALID_PARAMETER);
    entry->pipe = platform::PipeClient::Open(path);
    if (!entry->pipe) return 0;
  }
  entry->state = 1;
  return 1;
}

// ---- Exchanges ----

int Srv_Exchange(ServerConnection* entry, const void* request, size_t length, void* reply, size_t* replyLength) {
  if (entry == nullptr || request == nullptr || reply == nullptr || replyLength == nullptr)
    return Fail(platform::ERR_INVALID_PARAMETER);
  std::lock_guard<std::recursive_mutex> hold(entry->lock);
  if (entry->state != 1) return Fail(platform::ERR_INVALID_HANDLE);
  // replyLength carries the buffer's capacity in and the reply's length out; it is cleared at once
  // so early failures report no data.
  size_t capacity = *replyLength;
  *replyLength = 0;
  if (entry->pipe) return entry->pipe->Transact(request, length, reply, capacity, replyLength) ? 1 : 0;
  if (!entry->slot) return Fail(platform::ERR_INVALID_HANDLE);
  // 9x: request, process and thread identifiers in one message; the reply
  // comes chunked on this thread's own mailslot.
  if (length > SRV_REQUEST_LIMIT - 8) return Fail(platform::ERR_INVALID_PARAMETER);
  uint32_t pid = platform::ProcessId();
  uint32_t tid = platform::ThreadId();
  std::vector<uint8_t> message(static_cast<const uint8_t*>(request), static_cast<const uint8_t*>(request) + length);
  // Appended low byte first: 0x1234 becomes 34 12 00 00.
  for (uint32_t v : {pid, tid})
    for (int i = 0; i < 4; ++i) message.push_back(static_cast<uint8_t>(v >> (8 * i)));
  char slotName[32];
  // Built from the same two identifiers that end the message: process 0x1234 and thread 0xFF give
  // "1234\FF".
  std::snprintf(slotName, sizeof slotName, "%X\\%X", pid, tid);
  // Must exist before the request is written, or a quick reply would find no slot.
  auto replySlot = platform::Mailslot::Create(SlotName(slotName), SRV_MAILSLOT_REPLY);
  if (!replySlot) return 0;
  if (entry->slot->Write(message.data(), message.size()) != static_cast<int>(message.size())) return 0;
  size_t cap = capacity < SRV_MAILSLOT_REPLY ? capacity : SRV_MAILSLOT_REPLY;
  return Srv_ReceiveChunked(replySlot.get(), reply, cap, replyLength);
}

// Adds one rule to Srv_Exchange: any failed exchange closes the connection, so leftovers of a
// broken reply cannot be read as the answer to the next request. Srv_Connect reopens it later.
int Srv_ExchangeOnConnection(ServerConnection* entry, const void* request, size_t length, void* reply,
                             size_t* replyLength) {
  if (entry == nullptr) return Fail(platform::ERR_INVALID_PARAMETER);
  std::lock_guard<std::recursive_mutex> hold(entry->lock);
  if (entry->state != 1) return Fail(platform::ERR_INVALID_HANDLE);
  if (Srv_Exchange(entry, request, length, reply, replyLength)) return 1;
  uint32_t err = platform::GetLastError();
  CloseEntry(entry);
  platform::SetLastError(err);
  return 0;
}

int Srv_ReceiveChunked(platform::Mailslot* replySlot, void* reply, size_t capacity, size_t* replyLength) {
  if (replySlot == nullptr || reply == nullptr || replyLength == nullptr) return Fail(platform::ERR_INVALID_PARAMETER);
  *replyLength = 0;
  auto ack = platform::MailslotWriter::Open(SlotName(kAckSlot));
  if (!ack) return 0;
  const int timeout = platform::PipeTimeoutMs();
  auto* out = static_cast<uint8_t*>(reply);
  std::vector<uint8_t> msg;
  // Waits for the next message (without opening anyone's delivery gate).
  auto next = [&]() -> bool {
    if (!replySlot->Read(msg, timeout)) return Fail(platform::ERR_TIMEOUT);
    return true;
  };
  auto acknowledge = [&]() -> bool {
    // One byte is exactly what Srv_SendChunked accepts as an acknowledgement.
    if (ack->Write(" ", 1) != 1) return platform::GetLastError() ? false : Fail(platform::ERR_BROKEN_PIPE);
    return true;
  };
  if (!next()) return 0;
  if (msg.size() < 4 || msg.size() > SRV_CHUNK) return Fail(platform::ERR_INVALID_DATA);
  // The total is stored low byte first: 2C 01 00 00 means 300 bytes, header not counted.
  uint32_t total = static_cast<uint32_t>(msg[0]) | static_cast<uint32_t>(msg[1]) << 8 |
                   static_cast<uint32_t>(msg[2]) << 16 | static_cast<uint32_t>(msg[3]) << 24;
  size_t got = msg.size() - 4;
  // Checked before any copy, so a reply too large for the buffer leaves it untouched.
  if (total > capacity) return Fail(platform::ERR_MORE_DATA);
  if (got > total) return Fail(platform::ERR_INVALID_DATA);
  if (got) std::memcpy(out, msg.data() + 4, got);
  *replyLength = got;
  // Every chunk is acknowledged, the last and an empty reply included, because Srv_SendChunked
  // waits for an answer before it checks whether it is done.
  if (!acknowledge()) return 0;
  while (got < total) {
    if (!next()) return 0;
    // Keeps got within total, and total is within capacity, so the copy cannot run past the
    // buffer.
    if (msg.size() > SRV_CHUNK || msg.size() > total - got) return Fail(platform::ERR_INVALID_DATA);
    std::memcpy(out + got, msg.data(), msg.size());
    got += msg.size();
    *replyLength = got;
    if (!acknowledge()) return 0;
  }
  return 1;
}

int Srv_SendChunked(platform::MailslotWriter* dataSlot, platform::Mailslot* ackSlot, const void* data, size_t length,
                    size_t* sent) {
  if (dataSlot == nullptr || ackSlot == nullptr || (data == nullptr && length > 0)) {
    return Fail(platform::ERR_INVALID_PARAMETER);
  }
  // The length has to fit the four-byte header.
  if (length > UINT32_MAX) return Fail(platform::ERR_INVALID_PARAMETER);
  if (sent) *sent = 0;
  const auto* in = static_cast<const uint8_t*>(data);
  const int timeout = platform::PipeTimeoutMs();
  std::vector<uint8_t> msg(4);
  for (int i = 0; i < 4; ++i) msg[i] = static_cast<uint8_t>(length >> (8 * i));
  // With length SRV_CHUNK + 10, the first message carries SRV_CHUNK - 4 bytes and the second the
  // remaining 14.
  size_t done = length < kFirstChunkData ? length : kFirstChunkData;
  msg.insert(msg.end(), in, in + done);
  std::vector<uint8_t> ack;
  for (;;) {
    if (dataSlot->Write(msg.data(), msg.size()) != static_cast<int>(msg.size())) return 0;
    // Counts bytes written, not acknowledged: after a timeout it includes the chunk that got no
    // answer.
    if (sent) *sent = done;
    if (!ackSlot->Read(ack, timeout)) return Fail(platform::ERR_TIMEOUT);
    if (ack.size() != 1) return Fail(platform::ERR_INVALID_DATA);
    if (done >= length) return 1;
    size_t n = length - done < SRV_CHUNK ? length - done : SRV_CHUNK;
    msg.assign(in + done, in + done + n);
    done += n;
  }
}

// ---- Transactions ----

int Srv_Transact(const char* server, const void* request, size_t length, void* reply, size_t* replyLength) {
  if (request == nullptr || length < 2 || reply == nullptr || replyLength == nullptr || *replyLength == 0) {
    platform::SetLastError(platform::ERR_INVALID_PARAMETER);
    return -1;
  }
  const auto* req = static_cast<const char*>(request);
  const char* name = server == nullptr || server[0] == '\0' || Srv_IsLocal(server) ? "." : server;
  ServerConnection* entry = Srv_Connect(name);
  if (entry == nullptr) {
    if (platform::GetLastError() == 0) platform::SetLastError(platform::ERR_BAD_NETPATH);
    errno = static_cast<int>(platform::GetLastError());
    return -1;
  }
  size_t capacity = *replyLength;
  int ok = Srv_ExchangeOnConnection(entry, request, length, reply, replyLength);
  uint32_t err = platform::GetLastError();
  entry->lock.unlock();
  auto* text = static_cast<char*>(reply);
  // A reply that fills the buffer without its terminator has more than fits.
  if (ok && *replyLength == capacity && text[capacity - 1] != '\0') {
    ok = 0;
    err = platform::ERR_MORE_DATA;
  }
  if (!ok) {
    if (err == 0) err = platform::ERR_BROKEN_PIPE;
    platform::SetLastError(err);
    Debug_Print("<<%s Error %d to %c%c\r\n", name, static_cast<int>(err), req[0], req[1]);
    errno = static_cast<int>(err);
    return -1;
  }
  if (*replyLength < capacity) text[*replyLength] = '\0';
  if (*replyLength == 0) {
    platform::SetLastError(SRV_EMPTY_REPLY);
    Debug_Print("<<%s No Result to %c%c\r\n", name, req[0], req[1]);
    return -1;
  }
  // A reply that does not begin with a number, or whose number no int holds,
  // says nothing the caller could take for a result: invalid data, -1.
  long result = 0;
  const char* rest = nullptr;
  if (LeadingNumber(text, &result, &rest) != Lead::kNumber) {
    platform::SetLastError(platform::ERR_INVALID_DATA);
    return -1;
  }
  if (result == -1) {
    // "-1,<error>,<text>": the error number is the server's as it gave it,
    // 0 included, and 0 when it gave none ("-1" alone, "-1,x").
    long code = 0;
    const char* message = "";
    if (*rest == ',') {
      Lead lead = LeadingNumber(rest + 1, &code, &message);
      if (lead == Lead::kTooLarge) code = platform::ERR_INVALID_DATA;
      if (lead != Lead::kNumber) message = "";
    }
    if (code == SRV_XML_ERROR) {
      xml_SetContextFile("");
      xml_SetContextSection("");
      xml_SetError(SRV_XML_ERROR, *message == ',' ? message + 1 : "");
    }
    platform::SetLastError(static_cast<uint32_t>(code));
    return -1;
  }
  platform::SetLastError(0);
  return static_cast<int>(result);
}

int Srv_TransactText(const char* server, const char* request, void* reply, size_t* replyLength) {
  if (request == nullptr) {
    platform::SetLastError(platform::ERR_INVALID_PARAMETER);
    return -1;
  }
  // The terminator is sent too, so "CV" goes out as three bytes.
  return Srv_Transact(server, request, std::strlen(request) + 1, reply, replyLength);
}
