// Descriptors that may be files or sockets, for the support library's
// descriptor streams. Results follow read, write and lseek: -1 with errno.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

bool DescriptorIsSocket(int fd);
// A socket reset by its peer reads as end of file (0).
long DescriptorRead(int fd, void* buf, size_t n);
// Writing a socket whose peer has gone fails with EPIPE; no signal is raised.
long DescriptorWrite(int fd, const void* buf, size_t n);
int64_t DescriptorSeek(int fd, int64_t offset, int whence);
int DescriptorClose(int fd);
// Sets the file's length; the file position does not move. 0 or -1.
int DescriptorTruncate(int fd, int64_t length);

}  // namespace platform
