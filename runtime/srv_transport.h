// Server request transport.
//
// The supervising server answers two-letter requests of the suite's programs
// over its request pipe "\\<server>\pipe\kandor" (on the 9x platform family
// through the mailslots "brixar" and "brixaa" and a reply mailslot per
// process and thread, with chunked replies). This is the client side: the
// locality rules of server names, one connection per server in a
// process-wide table of 100 entries, and the exchange of one request and its
// reply, whose leading decimal number becomes the caller's result.
//
// Any thread may send requests: the table lock guards finding, naming and
// opening entries, and each entry's own lock is held for one exchange.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace platform {
class PipeClient;
class Mailslot;
class MailslotWriter;
}  // namespace platform

constexpr int SRV_MAX_CONNECTIONS = 100;
constexpr int SRV_NAME_SIZE = 1284;
constexpr size_t SRV_REQUEST_LIMIT = 32768;   // 9x request message, identifiers included
constexpr size_t SRV_MAILSLOT_REPLY = 65536;  // 9x reply capacity
constexpr size_t SRV_CHUNK = 4093;            // bytes of one chunk message
constexpr int SRV_XML_ERROR = 1465;
constexpr int SRV_EMPTY_REPLY = 8001;

// Kinds of server names (Srv_ClassifyServer).
enum ServerKind : int {
  SRV_KIND_COMPUTER = 1,  // this computer, or a computer name
  SRV_KIND_URL = 2,       // a URL of another scheme with a host name
  SRV_KIND_FILE = 3,      // a file URL
  SRV_KIND_HTTP = 4,      // an HTTP or HTTPS URL
};

// One entry of the connection table. serverName empty: the entry is free.
// The lock is made with the table and never re-initialised.
struct ServerConnection {
  char serverName[SRV_NAME_SIZE] = {};
  int32_t state = 0;                               // 0 closed, 1 open
  std::unique_ptr<platform::PipeClient> pipe;      // the open pipe
  std::unique_ptr<platform::MailslotWriter> slot;  // 9x: the request mailslot
  std::recursive_mutex lock;
};

// Locality.
int Srv_IsLocal(const char* name);
int Srv_IsLocalPath(const char* path);
int Srv_ClassifyServer(const char* name);
int Srv_IsUrlServer(const char* name);

// Connections. Srv_Connect returns the open entry with its lock held (the
// caller unlocks entry->lock after the exchange), or NULL with the last error set.
int Srv_AllocateConnections(int count);
ServerConnection* Srv_Connect(const char* server);
int Srv_TestConnection(const char* server);
int Srv_Disconnect(const char* server);
void Srv_CloseAll();
int Srv_OpenConnection(ServerConnection* entry);

// One exchange. *replyLength: in the capacity, out the bytes received. 1 / 0
// with the last error set.
int Srv_Exchange(ServerConnection* entry, const void* request, size_t length, void* reply, size_t* replyLength);
// The same; a failed exchange closes the connection.
int Srv_ExchangeOnConnection(ServerConnection* entry, const void* request, size_t length, void* reply,
                             size_t* replyLength);

// Chunked transfer over mailslots (9x replies): the first message is the
// total length (u32, little-endian) and up to 4089 data bytes, every further
// one up to 4093; each is acknowledged by one blank. Every wait is bounded by
// the pipe time-out. 1 / 0 with the last error set (234 beyond the capacity,
// 1460 on time-out).
int Srv_ReceiveChunked(platform::Mailslot* replySlot, void* reply, size_t capacity, size_t* replyLength);
int Srv_SendChunked(platform::MailslotWriter* dataSlot, platform::Mailslot* ackSlot, const void* data, size_t length,
                    size_t* sent);

// A request and its reply: the reply's leading decimal number, or -1 with
// errno and the last error set (the transport's error; 8001 for an empty
// reply; the server's number for a failure reply, 0 when it gave none, 1465
// also putting the server's text into the XML error state; 13 for a reply
// that does not begin with a number or whose number does not fit an int;
// 234 for a reply that fills the buffer without its terminator; 87 for a
// request shorter than its two letters). The reply is NUL-terminated behind
// the bytes received.
int Srv_Transact(const char* server, const void* request, size_t length, void* reply, size_t* replyLength);
// Srv_Transact with the text and its terminating NUL.
int Srv_TransactText(const char* server, const char* request, void* reply, size_t* replyLength);
