// Stream operations: one entry per stdio operation, for callback streams and
// C library FILEs alike.
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/cookie_file.h"
#include "support/io/stream.h"
#include "support/util/typed_mem.h"

namespace {

constexpr const char* kBufferLabel = "funopen.buf";

// A stream made without a write callback refuses output: EBADF, and the
// error flag stays clear.
bool refuses_output(const CallbackStream* s) {
  if (s->flags & STREAM_WRITING) return false;
  errno = EBADF;
  return true;
}

bool product_overflows(size_t size, size_t count) {
  if (size != 0 && count > SIZE_MAX / size) {
    errno = EOVERFLOW;
    return true;
  }
  return false;
}

}  // namespace

void stream_clearerr(FILE* f) { clearerr(f); }
void stream_clearerr_unlocked(FILE* f) { clearerr_unlocked(f); }
int stream_feof(FILE* f) { return feof(f) != 0; }
int stream_feof_unlocked(FILE* f) { return feof_unlocked(f) != 0; }
int stream_ferror(FILE* f) { return ferror(f) != 0; }
int stream_ferror_unlocked(FILE* f) { return ferror_unlocked(f) != 0; }

// A read-only callback stream cannot be flushed (EBADF); one in read mode is
// left as it is, so buffered input is kept and the callback side not moved.
int stream_fflush(FILE* f) {
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) return fflush(f);
  if (!(s->flags & STREAM_WRITING)) {
    errno = EBADF;
    return -1;
  }
  stream_lock(s);
  const int r = platform::FileIsWriting(f) ? fflush(f) : 0;
  stream_unlock(s);
  return r == 0 ? 0 : -1;
}

int stream_fpurge(FILE* f) {
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) return fflush(f);
  platform::FilePurge(f);
  return 0;
}

int stream_fclose(FILE* f) {
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) return fclose(f);
  return stream_close(s);
}

// The C library cannot reopen a callback stream's FILE in place, so a
// callback stream is closed (flushed, its close callback run once, the
// record released) and the path opened as a new ordinary FILE, which is
// returned. Without a path there is nothing to reopen: EINVAL, NULL, and
// the stream stays open.
FILE* stream_freopen(const char* path, const char* mode, FILE* f) {
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) return freopen(path, mode, f);
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  stream_close(s);
  return fopen(path, mode);
}

int stream_fcloseall() { return 0; }

int stream_fgetc(FILE* f) { return fgetc(f); }
int stream_getc(FILE* f) { return getc(f); }
int stream_getc_unlocked(FILE* f) { return getc_unlocked(f); }

char* stream_fgets(char* buf, int n, FILE* f) {
  if (n <= 0) return nullptr;
  return fgets(buf, n, f);
}

char* stream_fgetln(FILE* f, size_t* len) {
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) {
    errno = EDOM;
    return nullptr;
  }
  stream_lock(s);
  const ssize_t n = getdelim(&s->lineBuf, &s->lineBufSize, '\n', f);
  stream_unlock(s);
  if (n <= 0) {
    *len = 0;
    return nullptr;
  }
  *len = static_cast<size_t>(n);
  return s->lineBuf;
}

size_t stream_fread(void* p, size_t size, size_t count, FILE* f) {
  if (product_overflows(size, count)) return 0;
  return fread(p, size, count, f);
}

size_t stream_read_items(void* p, size_t size, size_t count, CallbackStream* s) {
  if (product_overflows(size, count)) return 0;
  return fread_unlocked(p, size, count, s->pair.file);
}

int stream_getw(FILE* f) {
  int w;
  return stream_fread(&w, sizeof w, 1, f) == 1 ? w : -1;
}

int stream_fputc(int c, FILE* f) {
  CallbackStream* s = stream_lookup(f);
  if (s != nullptr && refuses_output(s)) return -1;
  return fputc(c, f);
}

int stream_putc(int c, FILE* f) { return stream_fputc(c, f); }

int stream_putc_unlocked(int c, FILE* f) {
  CallbackStream* s = stream_lookup(f);
  if (s != nullptr && refuses_output(s)) return -1;
  return putc_unlocked(c, f);
}

int stream_fputs(const char* text, FILE* f) {
  CallbackStream* s = stream_lookup(f);
  if (s != nullptr && refuses_output(s)) return -1;
  return fputs(text, f) < 0 ? -1 : 0;
}

size_t stream_fwrite(const void* p, size_t size, size_t count, FILE* f) {
  if (size == 0 || count == 0) return 0;
  if (product_overflows(size, count)) return 0;
  CallbackStream* s = stream_lookup(f);
  if (s != nullptr && refuses_output(s)) return 0;
  return fwrite(p, size, count, f);
}

int stream_putw(int w, FILE* f) { return stream_fwrite(&w, sizeof w, 1, f) == 1 ? 0 : -1; }

// Output still buffered is written before the stream turns to reading.
int stream_unget(int c, CallbackStream* s) {
  if (c == EOF) return -1;
  if (!(s->flags & STREAM_READING)) return -1;
  if (platform::FileIsWriting(s->pair.file) && fflush_unlocked(s->pair.file) != 0) return -1;
  return ungetc(c, s->pair.file);
}

int stream_ungetc(int c, FILE* f) {
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) return ungetc(c, f);
  stream_lock(s);
  const int r = stream_unget(c, s);
  stream_unlock(s);
  return r;
}

// A seek keeps errno when it succeeds; a negative target from the start is
// EINVAL.
int stream_fseeko(FILE* f, long offset, int whence) {
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) return fseeko(f, offset, whence);
  if (whence == SEEK_SET && offset < 0) {
    errno = EINVAL;
    return -1;
  }
  const int saved = errno;
  const int r = fseeko(f, offset, whence);
  if (r == 0) errno = saved;
  return r == 0 ? 0 : -1;
}

int stream_fseek(FILE* f, long offset, int whence) {
  if (stream_lookup(f) == nullptr) return fseek(f, offset, whence);
  return stream_fseeko(f, offset, whence);
}

long stream_ftell(FILE* f) { return ftello(f); }

// On a callback stream the flags are cleared only when the seek succeeded.
void stream_rewind(FILE* f) {
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) {
    rewind(f);
    return;
  }
  const int saved = errno;
  stream_lock(s);
  if (fseeko(f, 0, SEEK_SET) == 0) {
    clearerr_unlocked(f);
    errno = saved;
  }
  stream_unlock(s);
}

int stream_fgetpos(FILE* f, int64_t* position) {
  const long p = stream_ftell(f);
  if (p < 0) return -1;
  *position = p;
  return 0;
}

int stream_fsetpos(FILE* f, const int64_t* position) { return stream_fseeko(f, static_cast<long>(*position), SEEK_SET); }

// Output is written out first. size 0 means the default 512 bytes; a buffer
// the layer allocates is its own, a caller's stays the caller's. -1 when the
// stream did not get the size asked for.
int stream_setvbuf(FILE* f, char* buf, int mode, int size) {
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) return setvbuf(f, buf, mode, static_cast<size_t>(size < 0 ? 0 : size)) == 0 ? 0 : -1;
  if (mode != _IONBF && ((mode != _IOFBF && mode != _IOLBF) || size < 0)) return -1;
  stream_lock(s);
  int result = 0;
  if (platform::FileIsWriting(f)) fflush_unlocked(f);
  char* old = (s->flags & STREAM_OWNBUF) ? s->buf : nullptr;
  s->flags &= static_cast<uint16_t>(~(STREAM_LINEBUF | STREAM_UNBUF | STREAM_OWNBUF));
  char* use = nullptr;
  bool own = false;
  if (mode != _IONBF) {
    if (size == 0) {
      buf = nullptr;
      size = kStreamBufferSize;
    }
    use = buf;
    if (use == nullptr) {
      use = static_cast<char*>(typed_mem_resize(kBufferLabel, nullptr, static_cast<uint32_t>(size)));
      if (use == nullptr) {
        result = -1;
        if (size != kStreamBufferSize) {
          size = kStreamBufferSize;
          use = static_cast<char*>(typed_mem_resize(kBufferLabel, nullptr, static_cast<uint32_t>(size)));
        }
      }
      own = use != nullptr;
    }
  }
  if (use == nullptr) {
    setvbuf(f, nullptr, _IONBF, 0);
    s->buf = nullptr;
    s->bufSize = 1;
    s->flags |= STREAM_UNBUF;
  } else {
    if (setvbuf(f, use, mode, static_cast<size_t>(size)) != 0) result = -1;
    s->buf = use;
    s->bufSize = size;
    if (own) s->flags |= STREAM_OWNBUF;
    if (mode == _IOLBF) s->flags |= STREAM_LINEBUF;
  }
  typed_mem_release(kBufferLabel, old);
  stream_unlock(s);
  return result;
}

void stream_setbuf(FILE* f, char* buf) {
  if (stream_lookup(f) == nullptr) {
    setbuf(f, buf);
    return;
  }
  stream_setvbuf(f, buf, buf != nullptr ? _IOFBF : _IONBF, kStreamBufferSize);
}

int stream_setbuffer(FILE* f, char* buf, int size) {
  if (stream_lookup(f) == nullptr) return setvbuf(f, buf, _IOFBF, static_cast<size_t>(size)) == 0 ? 0 : -1;
  return stream_setvbuf(f, buf, buf != nullptr ? _IOFBF : _IONBF, size);
}

int stream_setlinebuf(FILE* f) {
  if (stream_lookup(f) == nullptr) return setvbuf(f, nullptr, _IOLBF, 0) == 0 ? 0 : -1;
  return stream_setvbuf(f, nullptr, _IOLBF, 0);
}

int stream_fileno(FILE* f) {
  CallbackStream* s = stream_lookup(f);
  return s != nullptr ? s->fd : fileno(f);
}

void stream_flockfile(FILE* f) {
  if (CallbackStream* s = stream_lookup(f)) stream_lock(s);
}

int stream_ftrylockfile(FILE* f) {
  CallbackStream* s = stream_lookup(f);
  return s != nullptr ? stream_trylock(s) : 0;
}

void stream_funlockfile(FILE* f) {
  if (CallbackStream* s = stream_lookup(f)) stream_unlock(s);
}

FILE* stream_fopen(const char* path, const char* mode) { return fopen(path, mode); }
