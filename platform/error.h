// Last-error handling of the platform layer.
//
// The driver's stored records, system-error texts and peers carry Windows-style
// system error codes (2 file not found, 1460 time-out, ...). The layer keeps a
// thread-local "last error" in that numbering and maps errno into it through one
// table. Every failure path sets the last error and the C error number together,
// as the callers of the runtime expect.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

// Windows-style codes used across the code base.
enum : uint32_t {
  ERR_SUCCESS = 0,
  ERR_FILE_NOT_FOUND = 2,
  ERR_PATH_NOT_FOUND = 3,
  ERR_ACCESS_DENIED = 5,
  ERR_INVALID_HANDLE = 6,
  ERR_NOT_ENOUGH_MEMORY = 8,
  ERR_INVALID_DATA = 13,
  ERR_HANDLE_EOF = 38,        // a read beyond the end of a file
  ERR_BAD_NETPATH = 53,
  ERR_BAD_SLOT = 67,          // runtime's own: slot or range outside a table
  ERR_INVALID_PARAMETER = 87,
  ERR_BROKEN_PIPE = 109,
  ERR_DISK_FULL = 112,
  ERR_BUSY = 170,             // the resource is in use (an alarm batch is open)
  ERR_ALREADY_EXISTS = 183,
  ERR_FILE_TOO_LARGE = 223,   // beyond the process's file-size limit
  ERR_MORE_DATA = 234,
  ERR_NOT_OWNER = 288,        // releasing a mutex one does not hold
  ERR_ABANDONED = 735,        // a lock taken after its holder died holding it
  ERR_TIMEOUT = 1460,
  ERR_XML = 1465,
  ERR_EMPTY_REPLY = 8001,
};

// The calling thread's last error.
uint32_t GetLastError();

// Sets the last error and errno to the same code.
void SetLastError(uint32_t code);

// Maps a Linux errno value into the Windows-style numbering.
uint32_t ErrorFromErrno(int e);

// Maps errno (or the given value) and stores it as the last error and errno.
// Returns the mapped code so that callers can write "return Fail(...)" forms.
uint32_t SetLastErrorFromErrno(int e);
uint32_t SetLastErrorFromErrno();

// The cause of a Windows-style code in words ("access denied"), for the
// messages a program prints; "" for a code the table does not know. The
// program's own codes (67, 8001, ...) carry the meaning they have here.
const char* ErrorText(uint32_t code);

// "error 5 (access denied)", or "error N" for a code without words: the form
// in which every message of the suite gives a failure's cause.
std::string DescribeError(uint32_t code);

// Puts errno and the last error back as they were when it goes: for code
// that reports a failure and must not change what its caller sees next.
class KeepLastError {
 public:
  KeepLastError() : errno_(CurrentErrno()), last_(GetLastError()) {}
  ~KeepLastError() {
    SetLastError(last_);
    RestoreErrno(errno_);
  }
  KeepLastError(const KeepLastError&) = delete;
  KeepLastError& operator=(const KeepLastError&) = delete;

 private:
  static int CurrentErrno();
  static void RestoreErrno(int e);
  int errno_;
  uint32_t last_;
};

// Exit status for a process ending with the given error number: Linux keeps
// only 8 bits, so a failure whose low 8 bits are 0 exits with 1.
int ExitStatusFor(uint32_t code);

}  // namespace platform
