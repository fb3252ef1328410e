// The stream layer: callback streams and the layer's own stdio operations.
//
// A callback stream is a C library FILE whose bytes come from and go to four
// callbacks of the caller (read, write, seek, close), each called with an
// opaque cookie, paired with a CallbackStream record that keeps the callbacks
// and the stream's 512-byte buffer. The C library does the buffering on that
// buffer; the layer's adapter hands writes to the callback in pieces of at
// most 512 bytes, retries short writes and checks every result. Every stream_
// operation takes any FILE: a callback stream gets the behaviour described
// here, every other FILE (NULL included) goes to the C library's operation of
// the same name. Formatted input exists for callback streams only.
#pragma once
#include <cstdarg>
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

// Flag word of a record.
constexpr uint16_t STREAM_LINEBUF = 0x0001;    // line buffered
constexpr uint16_t STREAM_UNBUF = 0x0002;      // unbuffered
constexpr uint16_t STREAM_READING = 0x0004;    // may be read (made with a read callback)
constexpr uint16_t STREAM_WRITING = 0x0008;    // may be written (made with a write callback)
constexpr uint16_t STREAM_READWRITE = 0x0010;  // made with both callbacks
constexpr uint16_t STREAM_OWNBUF = 0x0080;     // buf belongs to the layer

// The default buffer size of a callback stream.
constexpr int kStreamBufferSize = 512;

struct StreamPair {
  FILE* file;
  CallbackStream* stream;
};

// One open callback stream (allocated zero-filled under "funopen.filepd").
struct CallbackStream {
  uint16_t flags;
  int fd;  // -1, or the descriptor of a descriptor stream
  char* buf;
  int bufSize;
  void* cookie;
  stream_close_fn closeFn;
  stream_read_fn readFn;
  stream_seek_fn seekFn;
  stream_write_fn writeFn;
  char* lineBuf;  // line of stream_fgetln (malloc'd, grows)
  size_t lineBufSize;
  StreamPair pair;
};

// --- Records, registration and lookups.

// NULL with EINVAL when both readFn and writeFn are NULL; NULL when the FILE
// or the record cannot be made.
FILE* stream_funopen(void* cookie, stream_read_fn readFn, stream_write_fn writeFn, stream_seek_fn seekFn,
                     stream_close_fn closeFn);
CallbackStream* stream_create(void* cookie, stream_read_fn readFn, stream_write_fn writeFn, stream_seek_fn seekFn,
                              stream_close_fn closeFn);
void stream_init();
// The record of a callback stream's FILE; NULL for any other FILE.
CallbackStream* stream_lookup(FILE* f);
FILE* stream_runtime_file(CallbackStream* s);
void* stream_cookie(FILE* f);
// Closes the stream: flush, close callback, record released, and the FILE
// closed too. 0, or -1 when the flush or the close callback failed.
int stream_close(CallbackStream* s);
void stream_buffer_kind(CallbackStream* s, int* size, int* couldBeTerminal);

// The stream's recursive lock (the FILE's own).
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
int stream_fpurge(FILE* f);
int stream_fclose(FILE* f);
// On a callback stream: closes it and returns the path opened as a new FILE.
FILE* stream_freopen(const char* path, const char* mode, FILE* f);
int stream_fcloseall();
int stream_fgetc(FILE* f);
int stream_getc(FILE* f);
int stream_getc_unlocked(FILE* f);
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
int stream_fprintf(FILE* f, const char* format, ...) __attribute__((format(printf, 2, 3)));
int stream_vfprintf(FILE* f, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
FILE* stream_fopen(const char* path, const char* mode);
// The length of the formatted text, with *out a new heap string (free());
// -1 with *out NULL on failure. No length limit.
int stream_vasprintf(char** out, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// Record level: push-back without the lock; fread without the lock.
int stream_unget(int c, CallbackStream* s);
size_t stream_read_items(void* p, size_t size, size_t count, CallbackStream* s);

// --- Formatted input (the layer's own engine; callback streams only: any
// other FILE gives -1 and nothing is read). Sizes are the platform's.

int stream_fscanf(FILE* f, const char* format, ...) __attribute__((format(scanf, 2, 3)));
int stream_vfscanf(FILE* f, const char* format, va_list args) __attribute__((format(scanf, 2, 0)));
// The caller holds the stream's lock.
int stream_scan(CallbackStream* s, const char* format, va_list args) __attribute__((format(scanf, 2, 0)));
// Length of the floating-point text accepted into buf (NUL-terminated there).
int stream_scan_float(CallbackStream* s, char* buf, char* end);
