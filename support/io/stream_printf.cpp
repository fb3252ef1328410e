// Formatted output of the stream layer and formatting into a new heap string.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "support/io/stream.h"

namespace {

constexpr int kLocalSize = 212;
constexpr size_t kFirstHeapSize = 1000;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

// Heap buffers of 1000 bytes, doubled until the whole text fits; every
// attempt formats from its own copy of the arguments.
int stream_vasprintf(char** out, const char* format, va_list args) {
  *out = nullptr;
  size_t size = kFirstHeapSize;
  for (;;) {
    std::unique_ptr<char, FreeDeleter> buf(static_cast<char*>(std::malloc(size)));
    if (!buf) {
      errno = ENOMEM;
      return -1;
    }
    va_list copy;
    va_copy(copy, args);
    const int n = vsnprintf(buf.get(), size, format, copy);
    va_end(copy);
    if (n < 0) return -1;
    if (static_cast<size_t>(n) < size) {
      *out = buf.release();
      return n;
    }
    while (size <= static_cast<size_t>(n)) size *= 2;
  }
}

// Formats outside the stream's lock (a text of up to 211 characters needs no
// heap) and writes it in one write that ends at its first NUL, under the
// lock. The length written, 0 when the write failed, -1 when formatting
// failed.
int stream_vfprintf(FILE* f, const char* format, va_list args) {
  if (stream_lookup(f) == nullptr) {
    va_list copy;
    va_copy(copy, args);
    const int r = vfprintf(f, format, copy);
    va_end(copy);
    return r;
  }
  char local[kLocalSize];
  va_list copy;
  va_copy(copy, args);
  const int n = vsnprintf(local, sizeof local, format, copy);
  va_end(copy);
  if (n < 0) return -1;
  const char* text = local;
  std::unique_ptr<char, FreeDeleter> heap;
  if (n >= kLocalSize) {
    char* h;
    if (stream_vasprintf(&h, format, args) < 0) return -1;
    heap.reset(h);
    text = h;
  }
  const size_t len = std::strlen(text);
  return stream_fwrite(text, len, 1, f) == 1 ? static_cast<int>(len) : 0;
}

int stream_fprintf(FILE* f, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int r = stream_vfprintf(f, format, args);
  va_end(args);
  return r;
}
