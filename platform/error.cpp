// Last error and the errno mapping table.
#include "platform/error.h"

#include <cerrno>

namespace platform {

namespace {
thread_local uint32_t tLastError = 0;

struct ErrnoEntry {
  int e;
  uint32_t code;
};

// The one table from errno to the Windows-style numbering. A value not listed
// passes through unchanged, so that a logged number still tells its origin.
constexpr ErrnoEntry kErrnoTable[] = {
    {0, ERR_SUCCESS},
    {ENOENT, ERR_FILE_NOT_FOUND},
    {ENOTDIR, ERR_PATH_NOT_FOUND},
    {EACCES, ERR_ACCESS_DENIED},
    {EPERM, ERR_ACCESS_DENIED},
    {EROFS, ERR_ACCESS_DENIED},
    {EBADF, ERR_INVALID_HANDLE},
    {ENOMEM, ERR_NOT_ENOUGH_MEMORY},
    {EINVAL, ERR_INVALID_PARAMETER},
    {ENAMETOOLONG, ERR_INVALID_PARAMETER},
    {EPIPE, ERR_BROKEN_PIPE},
    {ECONNRESET, ERR_BROKEN_PIPE},
    {ECONNREFUSED, ERR_FILE_NOT_FOUND},
    {ENOTCONN, ERR_FILE_NOT_FOUND},
    {EEXIST, ERR_ALREADY_EXISTS},
    {EMSGSIZE, ERR_MORE_DATA},
    {ETIMEDOUT, ERR_TIMEOUT},
    {EAGAIN, ERR_TIMEOUT},
    {EHOSTUNREACH, ERR_BAD_NETPATH},
    {ENETUNREACH, ERR_BAD_NETPATH},
    {EBUSY, 170},   // resource in use
    {ENOSPC, 112},  // disk full
    {EIO, 1117},    // I/O device error
    {ENXIO, ERR_FILE_NOT_FOUND},
    {ENODEV, ERR_FILE_NOT_FOUND},
};
}  // namespace

uint32_t GetLastError() { return tLastError; }

void SetLastError(uint32_t code) {
  tLastError = code;
  errno = static_cast<int>(code);
}

uint32_t ErrorFromErrno(int e) {
  for (const auto& entry : kErrnoTable)
    if (entry.e == e) return entry.code;
  return static_cast<uint32_t>(e);
}

uint32_t SetLastErrorFromErrno(int e) {
  uint32_t code = ErrorFromErrno(e);
  SetLastError(code);
  return code;
}

uint32_t SetLastErrorFromErrno() { return SetLastErrorFromErrno(errno); }

int ExitStatusFor(uint32_t code) {
  if (code != 0 && (code & 0xFF) == 0) return 1;
  return static_cast<int>(code & 0xFF);
}

}  // namespace platform
