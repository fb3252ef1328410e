// C library streams whose bytes come from callbacks of the caller (glibc's
// fopencookie): the platform half of the support library's callback streams.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <cstdio>

namespace platform {

struct CookieCalls {
  // Bytes placed in buf (at most size), 0 at end of file, -1 on error.
  ssize_t (*read)(void* cookie, char* buf, size_t size);
  // Bytes taken; fewer than size marks the stream's error.
  ssize_t (*write)(void* cookie, const char* buf, size_t size);
  // 0 with *offset the new position, -1 with errno.
  int (*seek)(void* cookie, int64_t* offset, int whence);
  // 0, or -1 when closing failed. Runs once, when the FILE is closed.
  int (*close)(void* cookie);
};

// A FILE over the calls in mode "r", "w" or "r+"; NULL with errno.
FILE* OpenCookieFile(void* cookie, const char* mode, const CookieCalls& calls);

// Whether the FILE is in write mode (output may be buffered) or read mode.
bool FileIsWriting(FILE* f);
bool FileIsReading(FILE* f);
// Drops buffered input, output and pushed-back bytes without writing them.
void FilePurge(FILE* f);

}  // namespace platform

namespace platform {
// Marks the FILE's error indicator, as a failed read does.
void FileSetError(FILE* f);
}  // namespace platform
