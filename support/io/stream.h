// The stream layer: callback streams and the layer's own stdio operations.
//
// A callback stream is a pair: a genuine C library FILE opened on the null
// device, which is what the caller holds, and a CallbackStream record that
// carries the stream's buffer, its state and the caller's four callbacks
// (read, write, seek, close), each called with an opaque cookie. Every
// stream_ operation takes any FILE: it looks the FILE up, serves a paired
// one with the buffer engine below working on its record, and hands any
// other FILE (NULL included) to the C library's operation of the same name.
// A paired FILE given to the C library directly reads end of file and
// discards what is written; it never reaches the callbacks.
//
// Positions of the seek and tell operations are limited to 0..2147483647
// (E2BIG beyond); the seek callback itself works with 64-bit offsets.
// Formatted input exists for callback streams only, and stores values in
// the platform's own sizes (long, size_t and ptrdiff_t 64 bits, wchar_t 32
// bits, long double for L).
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct CallbackStream;

// Callbacks: bytes placed in buffer (at most n), 0 at end of file, negative on
// error; bytes taken (at most n), 0 or negative on error; the new position or
// negative; negative when closing failed.
using stream_read_fn = int (*)(void* cookie, char* buffer, int n);
using stream_write_fn = int (*)(void* cookie, const char* buffer, int n);
using stream_seek_fn = int64_t (*)(void* cookie, int64_t offset, int whence);
using stream_close_fn = int (*)(void* cookie);

// Flag word of a record; 0 means closed.
constexpr uint16_t STREAM_LINEBUF = 0x0001;    // line buffered
constexpr uint16_t STREAM_UNBUF = 0x0002;      // unbuffered: buf is oneByte, bufSize 1
constexpr uint16_t STREAM_READING = 0x0004;    // in read mode
constexpr uint16_t STREAM_WRITING = 0x0008;    // in write mode
constexpr uint16_t STREAM_READWRITE = 0x0010;  // made with both callbacks: may switch modes
constexpr uint16_t STREAM_EOF = 0x0020;        // end of file seen
constexpr uint16_t STREAM_ERROR = 0x0040;      // an error seen
constexpr uint16_t STREAM_OWNBUF = 0x0080;     // buf belongs to the layer

// The default buffer size of a callback stream.
constexpr int kStreamBufferSize = 512;

struct StreamPair {
  FILE* file;
  CallbackStream* stream;
};

// One open callback stream (allocated zero-filled under "funopen.filepd").
// The engine functions and the record-level operations expect the caller to
// hold the stream's lock.
struct CallbackStream {
  char* pos;               // next byte to read or write in the active buffer
  int readCount;           // bytes left to read at pos; 0 when not reading
  int writeRoom;           // bytes that may still be stored at pos before the slow path
  uint16_t flags;
  int fd;                  // -1, or the descriptor of a descriptor stream (kept whole)
  char* buf;               // main buffer; NULL until first needed
  int bufSize;
  int lineNegSize;         // -bufSize while line buffered and writing, else 0
  void* cookie;
  stream_close_fn closeFn;
  stream_read_fn readFn;
  stream_seek_fn seekFn;
  stream_write_fn writeFn;
  char* ungetBuf;           // push-back buffer while pushed-back bytes are pending
  int ungetSize;
  int savedReadCount;       // main buffer's readCount while pushed-back bytes are read
  char ungetReserve[3];
  char oneByte[1];
  char* lineBuf;            // a line of stream_fgetln that crossed refills
  size_t lineBufSize;
  StreamPair pair;
  char* savedPos;           // main buffer's pos while pushed-back bytes are read
  pthread_mutex_t lock;
  std::atomic<pthread_t> lockOwner;  // 0 when no thread holds the lock
  int lockCount;
};

// One segment of a vector write.
struct StreamSegment {
  const void* data;
  size_t length;
};

// The request of stream_write_vec: remaining starts as the sum of the
// lengths and is counted down, so after a failure it tells what was not
// written.
struct StreamVec {
  const StreamSegment* segments;
  int count;
  size_t remaining;
};

// --- Records, registration and lookups.

// NULL with EINVAL when both readFn and writeFn are NULL (nothing is made);
// NULL when the FILE or the record cannot be made.
FILE* stream_funopen(void* cookie, stream_read_fn readFn, stream_write_fn writeFn, stream_seek_fn seekFn,
                     stream_close_fn closeFn);
CallbackStream* stream_create(void* cookie, stream_read_fn readFn, stream_write_fn writeFn, stream_seek_fn seekFn,
                              stream_close_fn closeFn);
// An empty registered record over a new null-device FILE, or NULL.
CallbackStream* stream_new();
// The one-time set-up: the two registry tables and the null descriptor. Not
// repeated, even when a step failed.
void stream_init();
// The record of a callback stream's FILE; NULL for any other FILE.
CallbackStream* stream_lookup(FILE* f);
FILE* stream_runtime_file(CallbackStream* s);
void* stream_cookie(FILE* f);
// Ends the stream: flush, close callback, buffers freed, record unregistered
// and freed; the FILE is closed too when closeRuntimeFile is set. 0, or -1
// when the flush or the close callback failed.
int stream_close(CallbackStream* s, int closeRuntimeFile);
// Unregisters and frees the record.
void stream_release(CallbackStream* s);

// --- The buffer engine.

void stream_make_buffer(CallbackStream* s);
void stream_buffer_kind(CallbackStream* s, int* size, int* couldBeTerminal);
int stream_refill(CallbackStream* s);
int stream_read_byte(CallbackStream* s);
int stream_setup_write(CallbackStream* s);
int stream_write_byte(int c, CallbackStream* s);
int stream_flush(CallbackStream* s);
int stream_flush_writable(CallbackStream* s);
int stream_write_vec(CallbackStream* s, StreamVec* v);
// The callbacks with the record's cookie. A read or write callback that
// reports more bytes than it was given is an error (EIO).
int stream_raw_read(CallbackStream* s, void* buffer, int n);
int stream_raw_write(CallbackStream* s, const void* buffer, int n);
int64_t stream_raw_seek(CallbackStream* s, int64_t offset, int whence);

// The byte fast paths of the getc and putc families.
inline int stream_getc_fast(CallbackStream* s) {
  if (--s->readCount >= 0) return static_cast<unsigned char>(*s->pos++);
  return stream_read_byte(s);
}
inline int stream_putc_fast(int c, CallbackStream* s) {
  if (--s->writeRoom >= 0 || (s->writeRoom >= s->lineNegSize && static_cast<char>(c) != '\n')) {
    *s->pos++ = static_cast<char>(c);
    return static_cast<unsigned char>(c);
  }
  return stream_write_byte(c, s);
}

// The stream's recursive lock.
void stream_lock(CallbackStream* s);
int stream_trylock(CallbackStream* s);
void stream_unlock(CallbackStream* s);

// Descriptor-or-socket routines. The stream_fd_ callbacks take the record as
// cookie and work on its fd: stream_create(NULL, stream_fd_read, ...), then
// set cookie to the record and fd to the descriptor.
int stream_close_descriptor(int n);
int stream_truncate_descriptor(int fd, int64_t length);
int stream_fd_read(void* stream, char* buffer, int n);
int stream_fd_write(void* stream, const char* buffer, int n);
// The whole 64-bit offset goes to the descriptor.
int64_t stream_fd_seek(void* stream, int64_t offset, int whence);
int stream_fd_close(void* stream);

// --- Stream operations.

void stream_clearerr(FILE* f);
void stream_clearerr_unlocked(FILE* f);
int stream_feof(FILE* f);
int stream_feof_unlocked(FILE* f);
int stream_ferror(FILE* f);
int stream_ferror_unlocked(FILE* f);
int stream_fflush(FILE* f);
// Drops buffered input, output and pushed-back bytes of a callback stream
// without writing them; a C library FILE is flushed instead.
int stream_fpurge(FILE* f);
int stream_fclose(FILE* f);
// On a callback stream: the stream is closed (flushed, its close callback run
// once) and the same FILE reopened by the C library's freopen, after which
// it is an ordinary C library stream.
FILE* stream_freopen(const char* path, const char* mode, FILE* f);
int stream_fcloseall();
int stream_fgetc(FILE* f);
int stream_getc(FILE* f);
int stream_getc_unlocked(FILE* f);
// At most n - 1 bytes up to and including a newline; after a failed refill
// what was copied is returned.
char* stream_fgets(char* buf, int n, FILE* f);
// The next line in place (not NUL-terminated, valid until the next operation
// on the stream), newline included; NULL with *len 0 at the end. A FILE that
// is no callback stream gives EDOM and NULL.
char* stream_fgetln(FILE* f, size_t* len);
// Products size x count that do not fit size_t fail with EOVERFLOW.
size_t stream_fread(void* p, size_t size, size_t count, FILE* f);
int stream_getw(FILE* f);
int stream_fputc(int c, FILE* f);
int stream_putc(int c, FILE* f);
int stream_putc_unlocked(int c, FILE* f);
int stream_fputs(const char* s, FILE* f);
size_t stream_fwrite(const void* p, size_t size, size_t count, FILE* f);
int stream_putw(int w, FILE* f);
int stream_ungetc(int c, FILE* f);
// Every seek of a callback stream goes to its seek callback and empties the
// buffer. stream_fseek fails (E2BIG, error flag) when the new position lies
// beyond 2147483647; stream_fseeko does not test it.
int stream_fseek(FILE* f, long offset, int whence);
int stream_fseeko(FILE* f, long offset, int whence);
long stream_ftell(FILE* f);
void stream_rewind(FILE* f);
int stream_fgetpos(FILE* f, int64_t* position);
int stream_fsetpos(FILE* f, const int64_t* position);
int stream_setvbuf(FILE* f, char* buf, int mode, int size);
void stream_setbuf(FILE* f, char* buf);
int stream_setbuffer(FILE* f, char* buf, int size);
int stream_setlinebuf(FILE* f);
int stream_fileno(FILE* f);
void stream_flockfile(FILE* f);
int stream_ftrylockfile(FILE* f);
void stream_funlockfile(FILE* f);
// On a callback stream the text is written up to its first NUL; the result
// is the length written, or 0 when the write failed.
int stream_fprintf(FILE* f, const char* format, ...) __attribute__((format(printf, 2, 3)));
int stream_vfprintf(FILE* f, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
FILE* stream_fopen(const char* path, const char* mode);
// The length of the formatted text, with *out a new heap string (free());
// -1 with *out NULL on failure. No length limit.
int stream_vasprintf(char** out, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// Record level (the caller holds the lock): seek (testResult: fail beyond
// 2147483647), the position (0, or 1 on failure), push-back, fread.
int stream_seek(CallbackStream* s, long offset, int whence, int testResult);
int stream_tell(CallbackStream* s, int64_t* position);
int stream_unget(int c, CallbackStream* s);
size_t stream_read_items(void* p, size_t size, size_t count, CallbackStream* s);

// --- Formatted input (the layer's own engine; callback streams only: any
// other FILE gives -1 and nothing is read).

int stream_fscanf(FILE* f, const char* format, ...) __attribute__((format(scanf, 2, 3)));
int stream_vfscanf(FILE* f, const char* format, va_list args) __attribute__((format(scanf, 2, 0)));
// The caller holds the stream's lock.
int stream_scan(CallbackStream* s, const char* format, va_list args) __attribute__((format(scanf, 2, 0)));
// Length of the floating-point text accepted into buf (NUL-terminated there).
int stream_scan_float(CallbackStream* s, char* buf, char* end);
