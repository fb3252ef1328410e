// The null device as a C library FILE, over open, fcntl and fdopen.
#include "platform/null_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int NullDeviceOpen() { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }

FILE* NullDeviceFile(int nullFd) {
  const int dup = ::fcntl(nullFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return nullptr;
  FILE* f = ::fdopen(dup, "r+");
  if (f == nullptr) {
    const int e = errno;
    ::close(dup);
    errno = e;
  }
  return f;
}

}  // namespace platform
