// Unix-domain sockets bound at a path of the run directory.
#pragma once
#include <sys/un.h>

#include <string>

namespace platform {

// Binds fd (a socket of the given type) to addr, whose path is path. A socket
// file left behind by a process that died is replaced; one that a live
// receiver still answers on is not (last error 183). False with the last
// error set on failure.
bool BindUnixSocket(int fd, int type, const sockaddr_un& addr, const std::string& path);

// Removes the socket file at path when it is a socket that nobody receives
// on any more (a connect of the given socket type is refused); one that a
// live receiver answers on, and anything that is not a socket, is left as
// it is. True when a file was removed.
bool RemoveDeadSocket(const std::string& path, int type);

}  // namespace platform
