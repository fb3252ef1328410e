// The buffer engine of callback streams: buffer allocation, refill, write
// set-up, flush, buffered writing of byte vectors and the single-byte slow
// paths. Every step expects the caller to hold the stream's lock.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/io/stream.h"
#include "support/io/stream_buffers.h"
#include "support/util/typed_mem.h"

namespace {

constexpr const char* kBufferLabel = "funopen.buf";
constexpr const char* kUngetLabel = "funopen.ungetbuf";
constexpr const char* kLineLabel = "funopen.linebuf";

char* resize(const char* label, char* block, size_t size) {
  if (size > UINT32_MAX) {
    errno = ENOMEM;
    return nullptr;
  }
  return static_cast<char*>(typed_mem_resize(label, block, static_cast<uint32_t>(size)));
}

bool line_buffered_or_unbuffered(const CallbackStream* s) {
  return (s->flags & (STREAM_LINEBUF | STREAM_UNBUF)) != 0;
}

}  // namespace

char* stream_alloc_buffer(size_t size) { return resize(kBufferLabel, nullptr, size); }
void stream_free_buffer(char* block) { typed_mem_release(kBufferLabel, block); }
char* stream_alloc_unget(size_t size) { return resize(kUngetLabel, nullptr, size); }
char* stream_resize_unget(char* block, size_t size) { return resize(kUngetLabel, block, size); }
char* stream_resize_line(char* block, size_t size) { return resize(kLineLabel, block, size); }

void stream_drop_unget(CallbackStream* s) {
  if (s->ungetBuf == nullptr) return;
  if (s->ungetBuf != s->ungetReserve) typed_mem_release(kUngetLabel, s->ungetBuf);
  s->ungetBuf = nullptr;
}

void stream_free_buffers(CallbackStream* s) {
  if (s->flags & STREAM_OWNBUF) stream_free_buffer(s->buf);
  s->buf = nullptr;
  s->bufSize = 0;
  stream_drop_unget(s);
  typed_mem_release(kLineLabel, s->lineBuf);
  s->lineBuf = nullptr;
  s->lineBufSize = 0;
}

// Without memory for the 512 bytes the stream silently becomes unbuffered.
void stream_make_buffer(CallbackStream* s) {
  if (!(s->flags & STREAM_UNBUF)) {
    if (char* block = stream_alloc_buffer(kStreamBufferSize)) {
      s->buf = s->pos = block;
      s->bufSize = kStreamBufferSize;
      s->flags |= STREAM_OWNBUF;
      return;
    }
    s->flags |= STREAM_UNBUF;
  }
  s->buf = s->pos = s->oneByte;
  s->bufSize = 1;
}

// Callback streams have no descriptor, so none can be a terminal.
void stream_buffer_kind(CallbackStream*, int* size, int* couldBeTerminal) {
  *size = kStreamBufferSize;
  *couldBeTerminal = 0;
}

// Makes at least one byte available at pos. End of file stays set until it
// is cleared; a read-write stream leaves write mode, its output written out.
int stream_refill(CallbackStream* s) {
  s->readCount = 0;
  if (s->flags & STREAM_EOF) return -1;
  if (!(s->flags & STREAM_READING)) {
    if (!(s->flags & STREAM_READWRITE)) {
      errno = EBADF;
      s->flags |= STREAM_ERROR;
      return -1;
    }
    if (s->flags & STREAM_WRITING) {
      if (stream_flush(s) != 0) return -1;
      s->flags &= static_cast<uint16_t>(~STREAM_WRITING);
      s->writeRoom = 0;
      s->lineNegSize = 0;
    }
    s->flags |= STREAM_READING;
  } else if (s->ungetBuf != nullptr) {
    // The pushed-back bytes are all read: back to the main buffer.
    stream_drop_unget(s);
    s->readCount = s->savedReadCount;
    if (s->readCount != 0) {
      s->pos = s->savedPos;
      return 0;
    }
  }
  if (s->buf == nullptr) stream_make_buffer(s);
  s->pos = s->buf;
  const int n = stream_raw_read(s, s->buf, s->bufSize);
  if (n > 0) {
    s->readCount = n;
    return 0;
  }
  if (n == 0) {
    s->flags |= STREAM_EOF;
  } else {
    s->readCount = 0;
    s->flags |= STREAM_ERROR;
  }
  return -1;
}

int stream_read_byte(CallbackStream* s) {
  if (stream_refill(s) != 0) return -1;
  s->readCount--;
  return static_cast<unsigned char>(*s->pos++);
}

// Buffered input and pushed-back bytes are discarded without repositioning
// the callback side: a caller changes direction only after a seek.
int stream_setup_write(CallbackStream* s) {
  if (!(s->flags & STREAM_WRITING)) {
    if (!(s->flags & STREAM_READWRITE)) {
      errno = EBADF;
      return -1;
    }
    if (s->flags & STREAM_READING) {
      stream_drop_unget(s);
      s->flags &= static_cast<uint16_t>(~(STREAM_READING | STREAM_EOF));
      s->readCount = 0;
      s->pos = s->buf;
    }
    s->flags |= STREAM_WRITING;
  }
  if (s->buf == nullptr) stream_make_buffer(s);
  if (s->flags & STREAM_LINEBUF) {
    s->writeRoom = 0;
    s->lineNegSize = -s->bufSize;
  } else {
    s->writeRoom = (s->flags & STREAM_UNBUF) ? 0 : s->bufSize;
  }
  return 0;
}

// The slow path of the putc family: a full buffer, a newline of a
// line-buffered stream, an unbuffered stream, or the first write.
int stream_write_byte(int c, CallbackStream* s) {
  s->writeRoom = s->lineNegSize;
  if ((!(s->flags & STREAM_WRITING) || s->buf == nullptr) && stream_setup_write(s) != 0) return -1;
  if (s->pos - s->buf >= s->bufSize && stream_flush_writable(s) != 0) return -1;
  s->writeRoom--;
  *s->pos++ = static_cast<char>(c);
  if ((s->pos - s->buf == s->bufSize || ((s->flags & STREAM_LINEBUF) && static_cast<char>(c) == '\n')) &&
      stream_flush_writable(s) != 0)
    return -1;
  return static_cast<unsigned char>(c);
}

// Hands the buffered bytes to the write callback until all are taken. A
// call that takes nothing sets the error flag; the rest is dropped.
int stream_flush(CallbackStream* s) {
  if (!(s->flags & STREAM_WRITING) || s->buf == nullptr) return 0;
  int n = static_cast<int>(s->pos - s->buf);
  const char* p = s->buf;
  s->pos = s->buf;
  s->writeRoom = line_buffered_or_unbuffered(s) ? 0 : s->bufSize;
  while (n > 0) {
    const int w = stream_raw_write(s, p, n);
    if (w <= 0) {
      s->flags |= STREAM_ERROR;
      return -1;
    }
    p += w;
    n -= w;
  }
  return 0;
}

int stream_flush_writable(CallbackStream* s) {
  if (!(s->flags & (STREAM_WRITING | STREAM_READWRITE))) {
    errno = EBADF;
    return -1;
  }
  return stream_flush(s);
}

namespace {

// One step of a buffered vector write over span bytes at p, with room bytes
// free in the buffer: fill the buffer and write it out when it holds bytes
// and the span does not fit; else hand a buffer's worth straight to the
// callback; else buffer the span. The bytes consumed, or -1.
long buffered_step(CallbackStream* s, const char* p, size_t span, size_t room) {
  if (s->pos > s->buf && span > room) {
    std::memcpy(s->pos, p, room);
    s->pos += room;
    return stream_flush_writable(s) == 0 ? static_cast<long>(room) : -1;
  }
  if (span >= static_cast<size_t>(s->bufSize)) {
    const int r = stream_raw_write(s, p, s->bufSize);
    return r > 0 ? r : -1;
  }
  std::memcpy(s->pos, p, span);
  s->writeRoom -= static_cast<int>(span);
  s->pos += span;
  return static_cast<long>(span);
}

}  // namespace

// Writes the segments through the buffer: a buffer's worth or more with an
// empty buffer goes straight to the callback in chunks of the buffer's size,
// the rest is buffered; a line-buffered stream is written out after each
// newline; an unbuffered one writes in calls of at most 512 bytes.
int stream_write_vec(CallbackStream* s, StreamVec* v) {
  if (v->remaining == 0) return 0;
  if ((!(s->flags & STREAM_WRITING) || s->buf == nullptr) && stream_setup_write(s) != 0) return -1;
  const bool unbuffered = (s->flags & STREAM_UNBUF) != 0;
  const bool lineBuffered = !unbuffered && (s->flags & STREAM_LINEBUF) != 0;
  for (int i = 0; i < v->count && v->remaining > 0; i++) {
    const char* p = static_cast<const char*>(v->segments[i].data);
    size_t left = v->segments[i].length;
    bool newlineKnown = false;
    size_t newlineDistance = 0;
    while (left > 0) {
      long w;
      if (unbuffered) {
        w = stream_raw_write(s, p, static_cast<int>(std::min<size_t>(left, kStreamBufferSize)));
        if (w <= 0) w = -1;
      } else if (!lineBuffered) {
        w = buffered_step(s, p, left, static_cast<size_t>(std::max(s->writeRoom, 0)));
      } else {
        if (!newlineKnown) {
          const void* nl = std::memchr(p, '\n', left);
          newlineDistance = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) + 1 - p) : left + 1;
          newlineKnown = true;
        }
        w = buffered_step(s, p, std::min(left, newlineDistance),
                          static_cast<size_t>(std::max(s->writeRoom + s->bufSize, 0)));
        if (w >= 0) {
          newlineDistance -= static_cast<size_t>(w);
          if (newlineDistance == 0) {
            w = stream_flush_writable(s) == 0 ? w : -1;
            newlineKnown = false;
          }
        }
      }
      if (w < 0) {
        s->flags |= STREAM_ERROR;
        return -1;
      }
      p += w;
      left -= static_cast<size_t>(w);
      v->remaining -= static_cast<size_t>(w);
    }
  }
  return 0;
}
