// Display-server probes: a connection attempt and nothing else.
#include "platform/display.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// Connects a Unix stream socket to path (abstract when abstract is set).
bool ConnectUnix(const std::string& path, bool abstract) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An abstract name starts with a zero byte, which the zeroed addr already holds, so the text
  // goes in one place later.
  const size_t offset = abstract ? 1 : 0;
  if (path.empty() || path.size() + offset >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path + offset, path.data(), path.size());
  // An abstract name is delimited by this length alone, so it must not count a trailing zero; a
  // file path counts its terminator. For the 17 characters of /tmp/.X11-unix/X0 both forms come to
  // 2 + 17 + 1 = 20.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
  ::close(fd);
  return ok;
}

// Connects to host:port over TCP within timeoutMs.
bool ConnectTcp(const std::string& host, int port, int timeoutMs) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return false;
  bool ok = false;
  for (addrinfo* a = list; a != nullptr && !ok; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and the poll below bounds the wait.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t n = sizeof err;
      // A refused connection also ends the poll, so SO_ERROR decides whether the connect
      // succeeded.
      ok = ::poll(&p, 1, timeoutMs) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) == 0 && err == 0;
    }
    ::close(fd);
  }
  ::freeaddrinfo(list);
  return ok;
}

}  // namespace

bool XDisplayReachable(const std::string& display, int timeoutMs) {
  // Splits at the last colon, so a host with colons stays whole: "::1:0" gives host "::1" and
  // display 0.
  const size_t colon = display.rfind(':');
  if (colon == std::string::npos || colon + 1 >= display.size()) return false;
  std::string host = display.substr(0, colon);
  const std::string rest = display.substr(colon + 1);
  char* end = nullptr;
  const long n = std::strtol(rest.c_str(), &end, 10);
  // A screen suffix is accepted and ignored: "localhost:10.0" gives n = 10 and TCP port 6010. The
  // upper limit keeps the port at 16000 or below.
  if (end == rest.c_str() || (*end != '\0' && *end != '.') || n < 0 || n > 10000) return false;
  if (host.empty() || host == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
    // The server may listen on either form, so the file socket is tried when the abstract one
    // fails.
    return ConnectUnix(path, true) || ConnectUnix(path, false);
  }
  if (host.front() == '/') return ConnectUnix(display.substr(0, colon), false);  // launchd-style socket paths
  return ConnectTcp(host, 6000 + static_cast<int>(n), timeoutMs);
}

bool WaylandDisplayReachable(const std::string& display) {
  if (display.empty()) return false;
  if (display.front() == '/') return ConnectUnix(display, false);
  // A bare socket name has no meaning without this directory, so unset or empty means unreachable.
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || *dir == '\0') return false;
  return ConnectUnix(std::string(dir) + "/" + display, false);
}

}  // namespace platform
