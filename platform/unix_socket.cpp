// Unix-domain sockets bound at a path of the run directory.
#include "platform/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"

namespace platform {

// Deals with socket files that outlast their process, using a trial connect to find out whether a
// receiver is there. BindUnixSocket probes only after its own bind finds the path taken, while
// RemoveDeadSocket probes on request and binds nothing.
bool BindUnixSocket(int fd, int type, const sockaddr_un& addr, const std::string& path) {
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  if (::bind(fd, sa, sizeof addr) == 0) return true;
  if (errno != EADDRINUSE) {
    SetLastErrorFromErrno();
    return false;
  }
  // Something is at the path: a live receiver answers a connect.
  int probe = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  bool live = probe >= 0 && ::connect(probe, sa, sizeof addr) == 0;
  if (probe >= 0) ::close(probe);
  if (live) {
    SetLastError(ERR_ALREADY_EXISTS);
    return false;
  }
  ::unlink(path.c_str());
  if (::bind(fd, sa, sizeof addr) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool RemoveDeadSocket(const std::string& path, int type) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict limit leaves room for the closing zero: a 108-byte sun_path takes at most 107
  // characters.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  path.copy(addr.sun_path, path.size());
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a socket is left alone.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int probe = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  // Only ECONNREFUSED counts as dead; other failures, such as denied permission, do not prove the
  // receiver gone.
  const bool refused = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
                       errno == ECONNREFUSED;
  ::close(probe);
  return refused && ::unlink(path.c_str()) == 0;
}

}  // namespace platform
