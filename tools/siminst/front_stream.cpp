// Stream front ends: raw SCPI over TCP and SCPI on a pseudo-terminal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "frontends.h"

namespace sim {
namespace {

// Limit for an unfinished line held in a buffer, not for complete lines.
constexpr size_t kMaxLine = 64 * 1024;

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Dropping one CR lets clients end lines with CR LF or LF alone: "*IDN?\r" is received as "*IDN?".
void Message(Session& session, std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  session.Receive(line);
}

// Writes all bytes, waiting at most `timeoutMs` for room each time.
bool WriteAll(int fd, const std::string& bytes, int timeoutMs, bool socket) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process. send works on sockets only, hence write for the pseudo-terminal.
    ssize_t n = socket ? ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                       : ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The pty master is non-blocking and comes here when its buffer is full. The time limit starts
    // anew with each wait, so a long text may take longer in total.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// One TCP connection: lines in, replies out, until the peer closes or the
// connection is dropped.
void ServeTcp(Instrument& instrument, int fd) {
  auto session = std::make_unique<Session>(instrument, "\n", false);
  // The hook shuts the socket down but does not close it: a blocked recv wakes up and ends the
  // loop, while the descriptor number stays reserved until this function closes it.
  session->SetDropHook([fd] { ::shutdown(fd, SHUT_RDWR); });
  std::string buffer;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || session->dropped()) break;
    FeedBytes(instrument, *session, &buffer, chunk, static_cast<size_t>(n), false);
    // One chunk can complete several lines, so replies are sent until none is left before the next
    // recv.
    std::string reply;
    bool ok = true;
    while (ok && session->NextReply(&reply)) ok = WriteAll(fd, reply, 5000, true);
    if (!ok) break;
  }
  // Detach first, so that a drop in progress never touches a closed fd.
  session.reset();
  ::close(fd);
}

}  // namespace

// The caller owns the buffer, which carries an unfinished line from one call to the next: "A\nB"
// delivers "A" and keeps "B" until its LF or a call with end set.
void FeedBytes(Instrument& instrument, Session& session, std::string* buffer, const char* data, size_t size, bool end) {
  buffer->append(data, size);
  size_t pos;
  while ((pos = buffer->find('\n')) != std::string::npos) {
    std::string line = buffer->substr(0, pos);
    buffer->erase(0, pos + 1);
    Message(session, line);
  }
  // With end set, the rest counts as a message without an LF. After "A\n" nothing is left, so no
  // extra empty message follows.
  if (end && !buffer->empty()) {
    std::string line = std::move(*buffer);
    buffer->clear();
    Message(session, line);
  }
  // Complete lines are already gone here, so only an unfinished one is measured: 65536 bytes are
  // kept, 65537 are discarded and an error is queued.
  if (buffer->size() > kMaxLine) {
    buffer->clear();
    instrument.PushError(-223);
  }
}

// With port 0 the system picks a free port, and getsockname reports it through *actual. The
// detached threads keep a reference to the instrument, which must therefore outlive them.
bool StartTcp(Instrument& instrument, uint16_t port, uint16_t* actual, std::string* error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Errno("tcp socket");
    return false;
  }
  // Lets a restarted simulator bind its port while connections of the previous run are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Loopback only, so other machines cannot connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *error = Errno(("cannot listen on TCP port 127.0.0.1:" + std::to_string(port)).c_str());
    ::close(fd);
    return false;
  }
  *actual = ntohs(addr.sin_port);
  std::thread([&instrument, fd] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // A client that gave up before it was accepted must not end the listener.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // Without this, a short reply could be held back until the client acknowledges the one
      // before.
      int on = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      // std::ref is needed because std::thread copies its arguments. ServeTcp owns c from here on
      // and closes it.
      std::thread(ServeTcp, std::ref(instrument), c).detach();
    }
  }).detach();
  return true;
}

bool StartPty(Instrument& instrument, std::string* slave, std::string* error) {
  // O_NOCTTY keeps the terminal from becoming the simulator's controlling terminal.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    *error = Errno("posix_openpt");
    return false;
  }
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) {
    *error = Errno("ptsname");
    return false;
  }
  // Hold the slave open ourselves so that the master never sees a hang-up
  // while no client has the port open; raw mode, so nothing is echoed.
  int keep = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (keep < 0) {
    *error = Errno("open pty slave");
    return false;
  }
  termios t{};
  if (::tcgetattr(keep, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(keep, TCSANOW, &t);
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  *slave = name;
  std::thread([&instrument, master] {
    // A serial line has no connection to drop: a dropped session is renewed.
    auto session = std::make_unique<Session>(instrument, "\r\n", false);
    // Lives outside the session, so a partly received line survives a renewal.
    std::string buffer;
    char chunk[4096];
    for (;;) {
      pollfd p{master, POLLIN, 0};
      int r = ::poll(&p, 1, -1);
      if (r < 0 && errno == EINTR) continue;
      ssize_t n = ::read(master, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        // EIO while the line is hung up: wait and retry.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      // Tested after the read, so the bytes that just arrived already go to the new session.
      if (session->dropped()) session = std::make_unique<Session>(instrument, "\r\n", false);
      FeedBytes(instrument, *session, &buffer, chunk, static_cast<size_t>(n), false);
      std::string reply;
      while (session->NextReply(&reply)) WriteAll(master, reply, 1000, false);
    }
  }).detach();
  return true;
}

// Returns a listening descriptor that the caller owns, or -1 with *error set; what names the
// socket's purpose in the messages.
int ListenUnix(const std::string& path, const char* what, std::string* error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte is needed for the terminating NUL: where sun_path has 108 bytes, as on Linux, 107
  // characters fit and 108 are refused.
  if (path.size() >= sizeof addr.sun_path) {
    *error = std::string(what) + " socket path " + path + " is longer than " + std::to_string(sizeof addr.sun_path - 1) +
             " characters";
    return -1;
  }
  // A socket file left at this path would make bind fail with "address in use", so it is removed
  // before binding.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    // Saved at once, because close and the building of the message may overwrite errno.
    const int e = errno;
    if (fd >= 0) ::close(fd);
    *error = std::string("cannot listen on ") + what + " socket " + path + ": " + std::strerror(e);
    return -1;
  }
  return fd;
}

}  // namespace sim
