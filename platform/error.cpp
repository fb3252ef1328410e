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
    {ENOSPC, ERR_DISK_FULL},
    {EDQUOT, ERR_DISK_FULL},  // a quota full is a full disk to the writer
    {EFBIG, ERR_FILE_TOO_LARGE},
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

const char* ErrorText(uint32_t code) {
  switch (code) {
    case ERR_SUCCESS: return "success";
    case ERR_FILE_NOT_FOUND: return "file not found";
    case ERR_PATH_NOT_FOUND: return "path not found";
    case ERR_ACCESS_DENIED: return "access denied";
    case ERR_INVALID_HANDLE: return "invalid handle";
    case ERR_NOT_ENOUGH_MEMORY: return "not enough memory";
    case ERR_INVALID_DATA: return "invalid data";
    case ERR_HANDLE_EOF: return "end of file";
    case ERR_BAD_NETPATH: return "network path not found";
    case ERR_BAD_SLOT: return "outside the table";
    case ERR_INVALID_PARAMETER: return "invalid parameter";
    case ERR_BROKEN_PIPE: return "broken pipe";
    case ERR_DISK_FULL: return "disk full";
    case ERR_BUSY: return "in use";
    case ERR_ALREADY_EXISTS: return "already exists";
    case ERR_FILE_TOO_LARGE: return "file too large";
    case ERR_MORE_DATA: return "more data";
    case 1117: return "input/output error";
    case ERR_TIMEOUT: return "timed out";
    case ERR_XML: return "XML error";
    default: return "unknown error";
  }
}

int ExitStatusFor(uint32_t code) {
  if (code != 0 && (code & 0xFF) == 0) return 1;
  return static_cast<int>(code & 0xFF);
}

}  // namespace platform
