// The server's request pipe over a Unix stream socket.
#include "platform/pipe.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "platform/error.h"
#include "platform/unix_socket.h"
#include "platform/registry.h"
#include "platform/settings.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kTooManyOpenFiles = 4;

// Fills addr for bind or connect. The length test leaves room for the terminating zero that memcpy
// copies along with the path: with the 108-byte sun_path of Linux, the longest accepted path has
// 107 bytes.
bool MakeAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    SetLastError(ERR_INVALID_PARAMETER);
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::string PipeDir() { return RunDir() + "/pipe"; }

// Milliseconds left until the deadline (0 when passed); -1 for no deadline.
int Remaining(Clock::time_point deadline, bool limited) {
  // poll takes a negative timeout as no limit, so -1 can be passed straight on.
  if (!limited) return -1;
  // The cast drops fractions of a millisecond, so 0.6 ms left gives 0 and poll then only checks
  // without waiting.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the socket to become ready for events; false with 1460 on
// time-out, 109 on a hang-up without data.
bool WaitReady(int fd, short events, Clock::time_point deadline, bool limited) {
  // The deadline is a fixed point in time and the remainder is worked out anew on each pass, so
  // repeated signals cannot lengthen the wait.
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, Remaining(deadline, limited));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      SetLastErrorFromErrno();
      return false;
    }
    if (r == 0) {
      SetLastError(ERR_TIMEOUT);
      return false;
    }
    // The wanted event is tested before any hang-up or error flag, so bytes that a peer sent
    // before closing are still read. Only a wake-up without that event counts as a broken pipe.
    if (p.revents & events) return true;
    SetLastError(ERR_BROKEN_PIPE);
    return false;
  }
}

// Reads exactly n bytes. A peer that closes gives 109.
bool ReadAll(int fd, void* data, size_t n, Clock::time_point deadline, bool limited) {
  auto* p = static_cast<uint8_t*>(data);
  while (n > 0) {
    if (!WaitReady(fd, POLLIN, deadline, limited)) return false;
    // poll's answer may be out of date by now. With MSG_DONTWAIT such a call returns EAGAIN and
    // goes back to WaitReady, where the deadline still applies, instead of blocking in recv.
    ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) {
      SetLastError(errno == ECONNRESET || errno == EPIPE ? ERR_BROKEN_PIPE : ErrorFromErrno(errno));
      return false;
    }
    if (r == 0) {
      SetLastError(ERR_BROKEN_PIPE);
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Sends exactly n bytes under one deadline, advancing past partial sends. MSG_NOSIGNAL turns a
// write to a closed peer into EPIPE rather than a SIGPIPE. A failure may leave part of the data
// sent, so the stream can't carry another message afterwards.
bool WriteAll(int fd, const void* data, size_t n, Clock::time_point deadline, bool limited) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    if (!WaitReady(fd, POLLOUT, deadline, limited)) return false;
    ssize_t r = ::send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) {
      SetLastError(errno == ECONNRESET || errno == EPIPE ? ERR_BROKEN_PIPE : ErrorFromErrno(errno));
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteMessageTo(int fd, const void* data, size_t n, Clock::time_point deadline, bool limited) {
  // The length has to fit the four header bytes.
  if (n > UINT32_MAX) {
    SetLastError(ERR_INVALID_PARAMETER);
    return false;
  }
  uint8_t header[4];
  uint32_t len = static_cast<uint32_t>(n);
  // Lowest byte first whatever the host's byte order: a length of 300 (0x12C) goes out as 2C 01 00
  // 00.
  for (int i = 0; i < 4; ++i) header[i] = static_cast<uint8_t>(len >> (8 * i));
  // An empty message is its header alone, and data isn't touched then, so it may be null.
  return WriteAll(fd, header, 4, deadline, limited) && (n == 0 || WriteAll(fd, data, n, deadline, limited));
}

// Reads a message header and returns its length.
bool ReadHeader(int fd, uint32_t* len, Clock::time_point deadline, bool limited) {
  uint8_t header[4];
  if (!ReadAll(fd, header, 4, deadline, limited)) return false;
  *len = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
         static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
  return true;
}

}  // namespace

int PipeTimeoutMs() {
  std::string v = Setting("PIPE_TIMEOUT_MS", "30000");
  int ms = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  // The whole text must be a positive int. "500ms" stops at the m, and "0", a negative or an
  // overflowing number fails too; each of these gives 30000.
  return ec == std::errc() && p == v.data() + v.size() && ms > 0 ? ms : 30000;
}

// Accepts a bare name or the full form. For "\\.\pipe\kandor" the search from index 2 finds the
// backslash at 3, so server is "."; name becomes "pipe\kandor" and, after the prefix in any letter
// case, "kandor".
std::string PipeSocketPath(const std::string& pipePath) {
  std::string name = pipePath;
  if (name.rfind("\\\\", 0) == 0) {
    size_t end = name.find('\\', 2);
    if (end == std::string::npos) {
      SetLastError(ERR_INVALID_PARAMETER);
      return "";
    }
    std::string server = name.substr(2, end - 2);
    if (server != "." && !IsLocalComputer(server)) {
      SetLastError(ERR_BAD_NETPATH);
      return "";
    }
    name = name.substr(end + 1);
    if (name.size() < 5 || ::strncasecmp(name.c_str(), "pipe\\", 5) != 0) {
      SetLastError(ERR_INVALID_PARAMETER);
      return "";
    }
    name = name.substr(5);
  }
  // The name becomes one file name under PipeDir, so separators and the dot entries are refused;
  // they would lead to another directory.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
    SetLastError(ERR_INVALID_PARAMETER);
    return "";
  }
  return PipeDir() + "/" + name;
}

// ---- Client ----

PipeClient::~PipeClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<PipeClient> PipeClient::Open(const std::string& pipePath) {
  std::string path = PipeSocketPath(pipePath);
  sockaddr_un addr;
  if (path.empty() || !MakeAddress(path, addr)) return nullptr;
  std::unique_ptr<PipeClient> c(new PipeClient());
  // c owns the descriptor from here on, so the early returns below close it through the
  // destructor.
  c->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd_ < 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // No socket file, or nobody listening on it: no such pipe.
    SetLastError(errno == ENOENT || errno == ECONNREFUSED ? ERR_FILE_NOT_FOUND : ErrorFromErrno(errno));
    return nullptr;
  }
  return c;
}

bool PipeClient::Transact(const void* request, size_t length, void* reply, size_t capacity, size_t* received) {
  if (received) *received = 0;
  if (fd_ < 0) {
    SetLastError(ERR_INVALID_HANDLE);
    return false;
  }
  // One deadline covers sending the request, the server's work and reading the whole reply.
  auto deadline = Clock::now() + std::chrono::milliseconds(PipeTimeoutMs());
  if (!WriteMessageTo(fd_, request, length, deadline, true)) return false;
  uint32_t len = 0;
  if (!ReadHeader(fd_, &len, deadline, true)) return false;
  if (len > capacity) {
    // The rest stays unread: the caller closes the connection.
    SetLastError(ERR_MORE_DATA);
    return false;
  }
  if (len > 0 && !ReadAll(fd_, reply, len, deadline, true)) return false;
  if (received) *received = len;
  SetLastError(ERR_SUCCESS);
  return true;
}

// ---- Server ----

PipeConnection::~PipeConnection() { Close(); }

void PipeConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close, or the destructor after Close, do nothing, rather than close a number
  // that may since belong to another file.
  fd_ = -1;
}

void PipeConnection::Shutdown() {
  // fd_ stays open and keeps its number, so a thread still using it can't end up on an unrelated
  // descriptor. Close must wait until that thread has returned.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool PipeConnection::WaitForMessage(int timeoutMs) {
  bool limited = timeoutMs >= 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  // Nothing is consumed. A peer's close also makes the socket readable, so true may be followed by
  // a ReadMessage that fails with 109.
  return WaitReady(fd_, POLLIN, deadline, limited);
}

bool PipeConnection::ReadMessage(std::vector<uint8_t>& out, size_t maxSize, int timeoutMs) {
  out.clear();
  bool limited = timeoutMs >= 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  uint32_t len = 0;
  if (!ReadHeader(fd_, &len, deadline, limited)) return false;
  // Checked before the resize, so the peer's header can't make this side allocate more than
  // maxSize. The body stays unread, and the next read would take its bytes for a header.
  if (len > maxSize) {
    SetLastError(ERR_MORE_DATA);
    return false;
  }
  out.resize(len);
  return len == 0 || ReadAll(fd_, out.data(), len, deadline, limited);
}

bool PipeConnection::WriteMessage(const void* data, size_t n) {
  auto deadline = Clock::now() + std::chrono::milliseconds(PipeTimeoutMs());
  return WriteMessageTo(fd_, data, n, deadline, true);
}

PipeListener::~PipeListener() {
  Close();
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

std::unique_ptr<PipeListener> PipeListener::Create(const std::string& pipePath) {
  std::string path = PipeSocketPath(pipePath);
  sockaddr_un addr;
  if (path.empty() || !MakeAddress(path, addr)) return nullptr;
  if (!MakeDirs(PipeDir(), 0770)) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  std::unique_ptr<PipeListener> l(new PipeListener());
  l->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  l->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l->wake_ < 0 || l->fd_ < 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  if (!BindUnixSocket(l->fd_, SOCK_STREAM, addr, path)) return nullptr;
  // Set only after the bind succeeded: Close unlinks path_, and an earlier failure must not remove
  // a socket file that belongs to another listener. If listen fails below, the destructor removes
  // the file just made.
  l->path_ = path;
  ::chmod(path.c_str(), 0660);
  if (::listen(l->fd_, 64) != 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  return l;
}

std::unique_ptr<PipeConnection> PipeListener::Accept(int timeoutMs) {
  if (fd_ < 0) return nullptr;
  bool limited = timeoutMs >= 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int r = ::poll(p, 2, Remaining(deadline, limited));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      SetLastError(r == 0 ? ERR_TIMEOUT : ErrorFromErrno(errno));
      return nullptr;
    }
    // The eventfd is never read, so once Close has signalled it, it stays readable and later calls
    // return here too. This path leaves the last error unchanged.
    if (p[1].revents) return nullptr;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // The connection vanished or the call was interrupted: wait for the next one under the same
      // deadline.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE)
        SetLastError(kTooManyOpenFiles);
      else
        SetLastErrorFromErrno();
      return nullptr;
    }
    std::unique_ptr<PipeConnection> conn(new PipeConnection());
    conn->fd_ = c;
    return conn;
  }
}

// The socket itself is closed by the destructor, so that a thread in
// Accept never polls a closed descriptor.
void PipeListener::Close() {
  if (wake_ >= 0) {
    // An eventfd takes writes of eight bytes, hence the 64-bit value.
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  if (!path_.empty()) ::unlink(path_.c_str());
  // A repeated Close, such as the destructor's, then skips the unlink and can't delete the file of
  // a newer listener on the same path.
  path_.clear();
}

}  // namespace platform
