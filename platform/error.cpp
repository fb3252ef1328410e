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
struct CodeText {
  uint32_t code;
  const char* text;
};

// Words for the codes that the layer, the runtime and the scanner set. The
// codes a peer or the program gives its own meaning keep that meaning here.
constexpr CodeText kCodeTexts[] = {
    {ERR_SUCCESS, "no error"},
    {1, "not a terminal or unsupported function"},
    {ERR_FILE_NOT_FOUND, "not found"},
    {ERR_PATH_NOT_FOUND, "path not found"},
    {ERR_ACCESS_DENIED, "access denied"},
    {ERR_INVALID_HANDLE, "invalid handle"},
    {ERR_NOT_ENOUGH_MEMORY, "not enough memory"},
    {ERR_INVALID_DATA, "invalid data"},
    {22, "invalid argument"},
    {ERR_HANDLE_EOF, "end of file"},
    {ERR_BAD_NETPATH, "network path not found"},
    {ERR_BAD_SLOT, "slot or range outside its table"},
    {ERR_INVALID_PARAMETER, "invalid parameter"},
    {ERR_BROKEN_PIPE, "broken pipe"},
    {111, "buffer overflow"},
    {ERR_DISK_FULL, "disk full"},
    {122, "buffer too small"},
    {123, "invalid name"},
    {126, "library not found or not loadable"},
    {127, "function not found in the library"},
    {ERR_BUSY, "resource in use"},
    {ERR_ALREADY_EXISTS, "already exists"},
    {ERR_FILE_TOO_LARGE, "file too large"},
    {206, "name too long"},
    {ERR_MORE_DATA, "more data than the buffer holds"},
    {ERR_NOT_OWNER, "mutex not owned"},
    {ERR_ABANDONED, "lock abandoned by a process that died"},
    {1018, "key deleted"},
    {1021, "subkey of a volatile key must be volatile"},
    {1117, "I/O device error"},
    {ERR_TIMEOUT, "time-out"},
    {ERR_XML, "XML error"},
    {ERR_EMPTY_REPLY, "empty reply"},
    // VISA statuses, which a failed VISA call leaves as the error number.
    {0xBFFF0000u, "VISA system error"},
    {0xBFFF000Eu, "VISA session not open"},
    {0xBFFF0011u, "VISA resource not found"},
    {0xBFFF0012u, "invalid VISA resource name"},
    {0xBFFF0015u, "VISA time-out"},
    {0xBFFF003Eu, "VISA I/O error"},
    {0xBFFF0072u, "VISA resource busy"},
    {0xBFFF0078u, "invalid VISA parameter"},
    {0xBFFF009Eu, "VISA library not found"},
    {0xBFFF00A6u, "VISA connection lost"},
};

}  // namespace

const char* ErrorText(uint32_t code) {
  for (const auto& entry : kCodeTexts)
    if (entry.code == code) return entry.text;
  return "";
}

std::string DescribeError(uint32_t code) {
  std::string text = "error " + std::to_string(code);
  const char* words = ErrorText(code);
  if (*words != '\0') text += std::string(" (") + words + ")";
  return text;
}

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

int KeepLastError::CurrentErrno() { return errno; }
void KeepLastError::RestoreErrno(int e) { errno = e; }

int ExitStatusFor(uint32_t code) {
  if (code != 0 && (code & 0xFF) == 0) return 1;
  return static_cast<int>(code & 0xFF);
}

}  // namespace platform
