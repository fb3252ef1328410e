// The server's request pipe over a Unix stream socket.
//
// Pipe "\\SERVER\pipe\NAME" is the socket $KANDOR_RUN_DIR/pipe/NAME (directory
// 0770, socket 0660). Each message is a 4-byte little-endian length and that
// many bytes, so that an empty message stays distinct from a closed peer.
// Only this computer is reachable: SERVER "." or this computer's name; any
// other gives 53. Error numbers: no listener 2, closed or reset 109, a message
// larger than the reader's buffer 234, no answer within $KANDOR_PIPE_TIMEOUT_MS
// (default 30000) 1460, no descriptor left for a connection 4.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Socket path of a pipe name ("\\.\pipe\kandor" or "kandor"); empty (last
// error 53) for another computer, (87) for a name that is not a plain word.
std::string PipeSocketPath(const std::string& pipePath);

// Milliseconds a pipe waits for its peer ($KANDOR_PIPE_TIMEOUT_MS).
int PipeTimeoutMs();

// The client end of one pipe connection.
class PipeClient {
 public:
  ~PipeClient();
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;

  // Connects to the pipe. nullptr with the last error set.
  static std::unique_ptr<PipeClient> Open(const std::string& pipePath);

  // Writes one request message and reads the reply message into reply (at
  // most capacity bytes); *received gets its length. False with the last
  // error set; the connection is of no further use after a failure.
  bool Transact(const void* request, size_t length, void* reply, size_t capacity, size_t* received);

 private:
  PipeClient() = default;
  int fd_ = -1;
};

// One accepted connection on the server side.
class PipeConnection {
 public:
  ~PipeConnection();
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  // Waits up to timeoutMs (negative: no limit) until bytes of the next
  // message, or the peer's close, can be read. False with the last error set
  // (1460 on time-out, 109 when the connection is gone).
  bool WaitForMessage(int timeoutMs);
  // Reads one message of at most maxSize bytes, waiting up to timeoutMs
  // (negative: no limit) for all of it. False with the last error set (109
  // when the peer closed, 234 for a longer message, 1460 on time-out).
  bool ReadMessage(std::vector<uint8_t>& out, size_t maxSize, int timeoutMs);
  // Writes one message. False with the last error set.
  bool WriteMessage(const void* data, size_t n);
  // Closes the connection at once.
  void Close();
  // Ends both directions without closing, so that another thread blocked in
  // ReadMessage or WriteMessage returns (109).
  void Shutdown();

 private:
  friend class PipeListener;
  PipeConnection() = default;
  int fd_ = -1;
};

// The server end: a listening socket.
class PipeListener {
 public:
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Listens on the pipe. A socket file left by a dead server is replaced;
  // a live one makes the create fail (183). nullptr with the last error set.
  static std::unique_ptr<PipeListener> Create(const std::string& pipePath);
  // Waits up to timeoutMs (negative: no limit) for the next connection;
  // nullptr on time-out (1460), once the listener is closed, or when the
  // connection cannot be taken (4 when the process has no descriptor left
  // for it; the connection then stays waiting for the next Accept).
  std::unique_ptr<PipeConnection> Accept(int timeoutMs);
  // Stops listening, wakes Accept and removes the socket file.
  void Close();

 private:
  PipeListener() = default;
  int fd_ = -1;
  int wake_ = -1;  // eventfd that Close signals
  std::string path_;
};

}  // namespace platform
