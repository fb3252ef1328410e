// Stream operations: one entry per stdio operation. A callback stream's FILE
// is served by the buffer engine on its record, any other FILE by the C
// library's operation of the same name.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "support/io/stream.h"
#include "support/io/stream_buffers.h"

namespace {

constexpr int64_t kMaxPosition = INT32_MAX;
constexpr int kFirstUngetBlock = 512;
constexpr size_t kLineSlack = 80;

bool product_overflows(size_t size, size_t count) {
  if (size != 0 && count > SIZE_MAX / size) {
    errno = EOVERFLOW;
    return true;
  }
  return false;
}

// Bytes of the main buffer still to read, never negative.
int buffered(const CallbackStream* s) { return s->readCount > 0 ? s->readCount : 0; }

void consume(CallbackStream* s, int n) {
  s->pos += n;
  s->readCount -= n;
}

// A read-write stream leaves write mode (its output written out) for a
// push-back; false when the stream cannot read or the flush failed.
bool enter_read_mode(CallbackStream* s) {
  if (s->flags & STREAM_READING) return true;
  if (!(s->flags & STREAM_READWRITE)) return false;
  if (s->flags & STREAM_WRITING) {
    if (stream_flush(s) != 0) return false;
    s->flags &= static_cast<uint16_t>(~STREAM_WRITING);
    s->writeRoom = 0;
    s->lineNegSize = 0;
  }
  s->flags |= STREAM_READING;
  return true;
}

// One segment through the vector write; the bytes written.
size_t write_bytes(CallbackStream* s, const void* p, size_t n, bool* ok) {
  StreamSegment seg{p, n};
  StreamVec v{&seg, 1, n};
  *ok = stream_write_vec(s, &v) == 0;
  return n - v.remaining;
}

}  // namespace

namespace {

// A flag of a callback stream as 0 or 1, or the C library's test of another
// FILE.
int test_flag(FILE* f, uint16_t flag, bool lock, int (*runtime)(FILE*)) {
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) return runtime(f) != 0;
  if (!lock) return (s->flags & flag) != 0;
  StreamLock hold(s);
  return (s->flags & flag) != 0;
}

void clear_flags(FILE* f, bool lock, void (*runtime)(FILE*)) {
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) {
    runtime(f);
    return;
  }
  if (lock) stream_lock(s);
  s->flags &= static_cast<uint16_t>(~(STREAM_EOF | STREAM_ERROR));
  if (lock) stream_unlock(s);
}

}  // namespace

void stream_clearerr(FILE* f) { clear_flags(f, true, clearerr); }
void stream_clearerr_unlocked(FILE* f) { clear_flags(f, false, clearerr_unlocked); }
int stream_feof(FILE* f) { return test_flag(f, STREAM_EOF, true, feof); }
int stream_feof_unlocked(FILE* f) { return test_flag(f, STREAM_EOF, false, feof_unlocked); }
int stream_ferror(FILE* f) { return test_flag(f, STREAM_ERROR, true, ferror); }
int stream_ferror_unlocked(FILE* f) { return test_flag(f, STREAM_ERROR, false, ferror_unlocked); }

// A read-write stream in read mode is left as it is, so buffered input is
// kept and the callback side not moved. NULL flushes the C library's streams
// only: callback streams are never flushed as a group.
int stream_fflush(FILE* f) {
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) return fflush(f);
  StreamLock hold(s);
  return stream_flush_writable(s);
}

int stream_fpurge(FILE* f) {
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) return fflush(f);
  StreamLock hold(s);
  if (s->flags == 0) {
    errno = EBADF;
    return -1;
  }
  stream_drop_unget(s);
  s->pos = s->buf;
  s->readCount = 0;
  s->writeRoom = (s->flags & STREAM_WRITING) && !(s->flags & (STREAM_LINEBUF | STREAM_UNBUF)) ? s->bufSize : 0;
  return 0;
}

int stream_fclose(FILE* f) {
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) return fclose(f);
  return stream_close(s, 1);
}

// The FILE stays the caller's object throughout: the callback stream is
// ended with its FILE left open, and the C library's freopen then reopens
// that FILE.
FILE* stream_freopen(const char* path, const char* mode, FILE* f) {
  if (CallbackStream* s = stream_lookup(f)) stream_close(s, 0);
  return freopen(path, mode, f);
}

int stream_fcloseall() { return 0; }

namespace {

// The byte fast paths, under the lock or not; another FILE goes to the C
// library's call.
int get_byte(FILE* f, bool lock, int (*runtime)(FILE*)) {
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) return runtime(f);
  if (!lock) return stream_getc_fast(s);
  StreamLock hold(s);
  return stream_getc_fast(s);
}

int put_byte(int c, FILE* f, bool lock, int (*runtime)(int, FILE*)) {
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) return runtime(c, f);
  if (!lock) return stream_putc_fast(c, s);
  StreamLock hold(s);
  return stream_putc_fast(c, s);
}

}  // namespace

int stream_fgetc(FILE* f) { return get_byte(f, true, fgetc); }
int stream_getc(FILE* f) { return get_byte(f, true, [](FILE* g) { return getc(g); }); }
int stream_getc_unlocked(FILE* f) { return get_byte(f, false, [](FILE* g) { return getc_unlocked(g); }); }

// A failed refill before anything was copied leaves buf untouched and gives
// NULL; after something was copied the line ends there.
char* stream_fgets(char* buf, int n, FILE* f) {
  if (n <= 0) return nullptr;
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) return fgets(buf, n, f);
  StreamLock hold(s);
  char* out = buf;
  int room = n - 1;
  while (room > 0) {
    if (buffered(s) == 0 && stream_refill(s) != 0) {
      if (out == buf) return nullptr;
      break;
    }
    int len = std::min(buffered(s), room);
    const void* nl = std::memchr(s->pos, '\n', static_cast<size_t>(len));
    if (nl != nullptr) len = static_cast<int>(static_cast<const char*>(nl) - s->pos) + 1;
    std::memcpy(out, s->pos, static_cast<size_t>(len));
    consume(s, len);
    out += len;
    room -= len;
    if (nl != nullptr) break;
  }
  *out = '\0';
  return buf;
}

// A line that lies wholly in the buffer is handed out in place; one that
// crosses refills is gathered in lineBuf, which grows by the line's length
// plus 80 bytes.
char* stream_fgetln(FILE* f, size_t* len) {
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) {
    errno = EDOM;
    return nullptr;
  }
  StreamLock hold(s);
  if (buffered(s) == 0 && stream_refill(s) != 0) {
    *len = 0;
    return nullptr;
  }
  if (const void* nl = std::memchr(s->pos, '\n', static_cast<size_t>(s->readCount))) {
    char* line = s->pos;
    const int n = static_cast<int>(static_cast<const char*>(nl) - s->pos) + 1;
    consume(s, n);
    *len = static_cast<size_t>(n);
    return line;
  }
  auto grow = [s](size_t need, size_t to) {
    if (s->lineBufSize >= need) return true;
    char* bigger = stream_resize_line(s->lineBuf, to);
    if (bigger == nullptr) return false;
    s->lineBuf = bigger;
    s->lineBufSize = to;
    return true;
  };
  size_t got = 0;
  for (;;) {
    const size_t have = static_cast<size_t>(buffered(s));
    if (!grow(got + have + kLineSlack, got + have + kLineSlack)) {
      *len = 0;
      return nullptr;
    }
    std::memcpy(s->lineBuf + got, s->pos, have);
    got += have;
    consume(s, static_cast<int>(have));
    if (stream_refill(s) != 0) break;
    const void* nl = std::memchr(s->pos, '\n', static_cast<size_t>(s->readCount));
    if (nl == nullptr) continue;
    const int k = static_cast<int>(static_cast<const char*>(nl) - s->pos) + 1;
    if (!grow(got + static_cast<size_t>(k), got + static_cast<size_t>(k))) {
      *len = 0;
      return nullptr;
    }
    std::memcpy(s->lineBuf + got, s->pos, static_cast<size_t>(k));
    got += static_cast<size_t>(k);
    consume(s, k);
    break;
  }
  *len = got;
  return s->lineBuf;
}

size_t stream_fread(void* p, size_t size, size_t count, FILE* f) {
  if (product_overflows(size, count)) return 0;
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) return fread(p, size, count, f);
  StreamLock hold(s);
  return stream_read_items(p, size, count, s);
}

// Whole items only; the bytes of a partial item are consumed all the same.
size_t stream_read_items(void* p, size_t size, size_t count, CallbackStream* s) {
  if (product_overflows(size, count)) return 0;
  const size_t total = size * count;
  if (total == 0) return 0;
  auto* out = static_cast<char*>(p);
  size_t want = total;
  if (s->readCount < 0) s->readCount = 0;
  while (want > static_cast<size_t>(s->readCount)) {
    const int have = s->readCount;
    if (have > 0) {
      std::memcpy(out, s->pos, static_cast<size_t>(have));
      consume(s, have);
      out += have;
      want -= static_cast<size_t>(have);
    }
    if (stream_refill(s) != 0) return (total - want) / size;
  }
  std::memcpy(out, s->pos, want);
  consume(s, static_cast<int>(want));
  return count;
}

// An int of value -1 cannot be told from the end of the stream.
int stream_getw(FILE* f) {
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) return getw(f);
  int w;
  return stream_fread(&w, sizeof w, 1, f) == 1 ? w : -1;
}

int stream_fputc(int c, FILE* f) { return put_byte(c, f, true, fputc); }
int stream_putc(int c, FILE* f) { return put_byte(c, f, true, [](int d, FILE* g) { return putc(d, g); }); }
int stream_putc_unlocked(int c, FILE* f) {
  return put_byte(c, f, false, [](int d, FILE* g) { return putc_unlocked(d, g); });
}

int stream_fputs(const char* text, FILE* f) {
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) return fputs(text, f) < 0 ? -1 : 0;
  StreamLock hold(s);
  bool ok;
  write_bytes(s, text, std::strlen(text), &ok);
  return ok ? 0 : -1;
}

size_t stream_fwrite(const void* p, size_t size, size_t count, FILE* f) {
  if (size == 0 || count == 0) return 0;
  if (product_overflows(size, count)) return 0;
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) return fwrite(p, size, count, f);
  StreamLock hold(s);
  bool ok;
  const size_t written = write_bytes(s, p, size * count, &ok);
  return ok ? count : written / size;
}

// The int in memory order.
int stream_putw(int w, FILE* f) {
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) return putw(w, f) == 0 ? 0 : -1;
  StreamLock hold(s);
  bool ok;
  write_bytes(s, &w, sizeof w, &ok);
  return ok ? 0 : -1;
}

// Pushed-back bytes go into the record's 3-byte reserve, then a 512-byte
// block that doubles whenever it is full, stored from its end towards its
// start; the byte just read is stepped back over without storing it.
int stream_unget(int c, CallbackStream* s) {
  if (c == EOF) return -1;
  if (!enter_read_mode(s)) return -1;
  const char byte = static_cast<char>(c);
  if (s->ungetBuf != nullptr) {
    if (s->readCount >= s->ungetSize) {
      if (s->ungetBuf == s->ungetReserve) {
        char* block = stream_alloc_unget(kFirstUngetBlock);
        if (block == nullptr) return -1;
        std::memcpy(block + kFirstUngetBlock - 3, s->ungetReserve, 3);
        s->ungetBuf = block;
        s->ungetSize = kFirstUngetBlock;
        s->pos = block + kFirstUngetBlock - 3;
      } else {
        const int old = s->ungetSize;
        char* block = stream_resize_unget(s->ungetBuf, static_cast<size_t>(old) * 2);
        if (block == nullptr) return -1;
        std::memmove(block + old, block, static_cast<size_t>(old));
        s->ungetBuf = block;
        s->ungetSize = old * 2;
        s->pos = block + old;
      }
    }
    *--s->pos = byte;
    s->readCount++;
    return static_cast<unsigned char>(c);
  }
  s->flags &= static_cast<uint16_t>(~STREAM_EOF);
  if (s->buf != nullptr && s->pos > s->buf && s->pos[-1] == byte) {
    s->pos--;
    s->readCount = buffered(s) + 1;
    return static_cast<unsigned char>(c);
  }
  s->savedReadCount = buffered(s);
  s->savedPos = s->pos;
  s->ungetBuf = s->ungetReserve;
  s->ungetSize = 3;
  s->ungetReserve[2] = byte;
  s->pos = &s->ungetReserve[2];
  s->readCount = 1;
  return static_cast<unsigned char>(c);
}

int stream_ungetc(int c, FILE* f) {
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) return ungetc(c, f);
  StreamLock hold(s);
  return stream_unget(c, s);
}

// The callback's position less what is buffered and not yet read, or plus
// what is buffered and not yet written.
int stream_tell(CallbackStream* s, int64_t* position) {
  if (s->seekFn == nullptr) {
    errno = ESPIPE;
    return 1;
  }
  int64_t p = stream_raw_seek(s, 0, SEEK_CUR);
  if (p < 0) return 1;
  if (s->flags & STREAM_READING) {
    p -= s->ungetBuf != nullptr ? s->savedReadCount : buffered(s);
    if (p < 0) {
      s->flags |= STREAM_ERROR;
      errno = EIO;
      return 1;
    }
    if (s->ungetBuf != nullptr) p -= s->readCount;
  } else if ((s->flags & STREAM_WRITING) && s->buf != nullptr) {
    p += s->pos - s->buf;
    if (p > kMaxPosition) {
      errno = E2BIG;
      return 1;
    }
  }
  *position = p;
  return 0;
}

long stream_ftell(FILE* f) {
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) return ftell(f);
  int64_t p;
  {
    StreamLock hold(s);
    if (stream_tell(s, &p) != 0) return -1;
  }
  if (p < 0) {
    errno = ESPIPE;
    return -1;
  }
  if (p > kMaxPosition) {
    errno = E2BIG;
    return -1;
  }
  return static_cast<long>(p);
}

// Output still buffered is written first; buffered input is never reused:
// the seek callback gets every seek, with the offset widened to 64 bits.
int stream_seek(CallbackStream* s, long offset, int whence, int testResult) {
  if (s->seekFn == nullptr) {
    errno = ESPIPE;
    return -1;
  }
  int64_t target = offset;
  switch (whence) {
    case SEEK_SET:
      if (offset < 0) {
        errno = EINVAL;
        return -1;
      }
      break;
    case SEEK_END:
      break;
    case SEEK_CUR: {
      int64_t now;
      if (stream_tell(s, &now) != 0) return -1;
      if (now < 0) {
        errno = ESPIPE;
        return -1;
      }
      if (__builtin_add_overflow(now, static_cast<int64_t>(offset), &target)) target = INT64_MAX;
      if (target > kMaxPosition) {
        errno = E2BIG;
        return -1;
      }
      if (target < 0) {
        errno = EINVAL;
        return -1;
      }
      whence = SEEK_SET;
      break;
    }
    default:
      errno = EINVAL;
      return -1;
  }
  if (s->buf == nullptr) stream_make_buffer(s);
  if (stream_flush(s) != 0) return -1;
  const int64_t r = stream_raw_seek(s, target, whence);
  if (r < 0) return -1;
  stream_drop_unget(s);
  s->pos = s->buf;
  s->readCount = 0;
  s->flags &= static_cast<uint16_t>(~STREAM_EOF);
  if (testResult && r > kMaxPosition) {
    s->flags |= STREAM_ERROR;
    errno = E2BIG;
    return -1;
  }
  return 0;
}

namespace {

// A seek that keeps errno when it succeeds; another FILE goes to the C
// library's call.
int seek_file(FILE* f, long offset, int whence, int testResult, int (*runtime)(FILE*, long, int)) {
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) return runtime(f, offset, whence);
  const int saved = errno;
  StreamLock hold(s);
  const int r = stream_seek(s, offset, whence, testResult);
  if (r == 0) errno = saved;
  return r;
}

}  // namespace

int stream_fseek(FILE* f, long offset, int whence) { return seek_file(f, offset, whence, 1, fseek); }

int stream_fseeko(FILE* f, long offset, int whence) {
  return seek_file(f, offset, whence, 0, [](FILE* g, long o, int w) { return fseeko(g, o, w); });
}

void stream_rewind(FILE* f) {
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) {
    rewind(f);
    return;
  }
  const int saved = errno;
  StreamLock hold(s);
  if (stream_seek(s, 0, SEEK_SET, 1) == 0) {
    s->flags &= static_cast<uint16_t>(~(STREAM_EOF | STREAM_ERROR));
    errno = saved;
  }
}

int stream_fgetpos(FILE* f, int64_t* position) {
  CallbackStream* s = stream_lookup(f);
  const long p = s == nullptr ? static_cast<long>(ftello(f)) : stream_ftell(f);
  if (p < 0) return -1;
  *position = p;
  return 0;
}

// A position that no stream_fgetpos of a callback stream can give (beyond
// 2147483647) is refused with E2BIG rather than cut to its low 32 bits.
int stream_fsetpos(FILE* f, const int64_t* position) {
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) return fseeko(f, static_cast<off_t>(*position), SEEK_SET);
  if (*position > kMaxPosition) {
    errno = E2BIG;
    return -1;
  }
  return stream_fseeko(f, static_cast<long>(*position), SEEK_SET);
}

// Output is written out first, buffered input and pushed-back bytes are
// dropped. size 0 means the default 512 bytes; a buffer the layer allocates
// is its own, a caller's stays the caller's. -1 when the stream did not get
// the size asked for.
int stream_setvbuf(FILE* f, char* buf, int mode, int size) {
  CallbackStream* s = stream_lookup(f);
  if (s == nullptr) return setvbuf(f, buf, mode, static_cast<size_t>(size < 0 ? 0 : size)) == 0 ? 0 : -1;
  if (mode != _IONBF && ((mode != _IOFBF && mode != _IOLBF) || size < 0)) return -1;
  StreamLock hold(s);
  int result = 0;
  stream_flush(s);
  stream_drop_unget(s);
  s->lineNegSize = 0;
  s->readCount = 0;
  if (s->flags & STREAM_OWNBUF) stream_free_buffer(s->buf);
  s->buf = nullptr;
  s->flags &= static_cast<uint16_t>(~(STREAM_LINEBUF | STREAM_UNBUF | STREAM_OWNBUF | STREAM_EOF));
  if (mode != _IONBF) {
    if (size == 0) {
      buf = nullptr;
      size = kStreamBufferSize;
    }
    if (buf == nullptr) {
      buf = stream_alloc_buffer(static_cast<size_t>(size));
      if (buf == nullptr) {
        result = -1;
        if (size != kStreamBufferSize) {
          size = kStreamBufferSize;
          buf = stream_alloc_buffer(static_cast<size_t>(size));
        }
      }
      if (buf != nullptr) s->flags |= STREAM_OWNBUF;
    }
  }
  if (mode == _IONBF || buf == nullptr) {
    s->buf = s->pos = s->oneByte;
    s->bufSize = 1;
    s->flags |= STREAM_UNBUF;
    s->writeRoom = 0;
    return result;
  }
  s->buf = s->pos = buf;
  s->bufSize = size;
  if (mode == _IOLBF) s->flags |= STREAM_LINEBUF;
  if (s->flags & STREAM_WRITING) {
    if (mode == _IOLBF) {
      s->writeRoom = 0;
      s->lineNegSize = -s->bufSize;
    } else {
      s->writeRoom = s->bufSize;
    }
  } else {
    s->writeRoom = 0;
  }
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
  if (stream_lookup(f) == nullptr) return setvbuf(f, buf, _IOFBF, static_cast<size_t>(size < 0 ? 0 : size)) == 0 ? 0 : -1;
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
