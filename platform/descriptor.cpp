// Descriptor-or-socket calls over read/recv, write/send and lseek.
#include "platform/descriptor.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

// Gives files and sockets one set of calls. Read and write look up the descriptor's kind on each
// pass, so no state is kept between calls, and they restart when a signal interrupts them. A
// descriptor that fstat rejects counts as no socket.
bool DescriptorIsSocket(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

long DescriptorRead(int fd, void* buf, size_t n) {
  for (;;) {
    long r;
    if (DescriptorIsSocket(fd)) {
      r = recv(fd, buf, n, 0);
      if (r < 0 && errno == ECONNRESET) return 0;
    } else {
      r = ::read(fd, buf, n);
    }
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

long DescriptorWrite(int fd, const void* buf, size_t n) {
  for (;;) {
    // A short count is returned as it is; the caller has to send the rest.
    long r = DescriptorIsSocket(fd) ? send(fd, buf, n, MSG_NOSIGNAL) : ::write(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

int64_t DescriptorSeek(int fd, int64_t offset, int whence) {
  static_assert(sizeof(off_t) == 8, "64-bit file offsets");
  return lseek(fd, offset, whence);
}

int DescriptorClose(int fd) { return ::close(fd); }

int DescriptorTruncate(int fd, int64_t length) { return ftruncate(fd, length) == 0 ? 0 : -1; }

}  // namespace platform
