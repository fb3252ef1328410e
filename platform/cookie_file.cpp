// Callback FILEs over glibc's fopencookie and the stdio_ext queries.
#include "platform/cookie_file.h"

#include <stdio_ext.h>

namespace platform {

// Builds stdio streams over caller-supplied callbacks and wraps the glibc calls that query or
// change a stream's internal state.
FILE* OpenCookieFile(void* cookie, const char* mode, const CookieCalls& calls) {
  cookie_io_functions_t fns{};
  fns.read = calls.read;
  fns.write = calls.write;
  fns.seek = reinterpret_cast<cookie_seek_function_t*>(calls.seek);
  fns.close = calls.close;
  static_assert(sizeof(off64_t) == sizeof(int64_t));
  return fopencookie(cookie, mode, fns);
}

// A fresh "r+" stream is in neither mode, so this and FileIsReading both return false.
bool FileIsWriting(FILE* f) { return __fwriting(f) != 0 && __freading(f) == 0; }

bool FileIsReading(FILE* f) { return __freading(f) != 0 && __fwriting(f) == 0; }

void FilePurge(FILE* f) { __fpurge(f); }

}  // namespace platform

namespace platform {

// Sets glibc's internal flag directly; ferror then reports it until clearerr.
void FileSetError(FILE* f) { f->_flags |= _IO_ERR_SEEN; }

}  // namespace platform
