// Callback streams: records, the registry, the adapter between the C
// library's FILE and the caller's callbacks, and the descriptor routines.
#include "support/io/stream.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "platform/cookie_file.h"
#include "platform/descriptor.h"
#include "support/util/ghash.h"
#include "support/util/typed_mem.h"

namespace {

// Makes C library FILEs whose bytes come from caller callbacks. Creating a stream allocates a
// record, opens a FILE with that record as cookie, gives it a buffer and enters the pair in two
// hash tables, so that either pointer leads to the other. From then on the C library calls the
// adapter functions, which check the callbacks' results and pass them on. Closing the FILE is what
// ends a record: the adapter's close runs the caller's callback, then unregisters and frees the
// record.
constexpr const char* kRecordLabel = "funopen.filepd";
constexpr const char* kBufferLabel = "funopen.buf";

// The registry: FILE -> pair and record -> pair, under one mutex, so that
// streams may be made, closed and looked up from any thread.
std::mutex g_registryLock;
// This flag and both table pointers are set under g_registryLock.
bool g_initDone = false;
ghash* g_files = nullptr;
ghash* g_streams = nullptr;

// Hashes the pointer value itself; the shift drops low bits that alignment tends to make equal.
// Only the file field is used, so a lookup key may leave the other field null.
uint32_t stream_hash_file(ghash*, const void* item) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(static_cast<const StreamPair*>(item)->file) >> 2);
}
int stream_same_file(ghash*, const void* a, const void* b) {
  return static_cast<const StreamPair*>(a)->file == static_cast<const StreamPair*>(b)->file;
}
uint32_t stream_hash_stream(ghash*, const void* item) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(static_cast<const StreamPair*>(item)->stream) >> 2);
}
int stream_same_stream(ghash*, const void* a, const void* b) {
  return static_cast<const StreamPair*>(a)->stream == static_cast<const StreamPair*>(b)->stream;
}

// Caller holds g_registryLock.
void init_locked() {
  if (g_initDone) return;
  if (g_files == nullptr)
    g_files = ghash_new(nullptr, 0, 0, "funopen.files", stream_hash_file, stream_same_file, nullptr, nullptr);
  if (g_streams == nullptr)
    g_streams = ghash_new(nullptr, 0, 0, "funopen.filepds", stream_hash_stream, stream_same_stream, nullptr, nullptr);
  g_initDone = true;
}

// Unregisters the record and frees it with its buffers.
void stream_release(CallbackStream* s) {
  {
    std::lock_guard<std::mutex> guard(g_registryLock);
    if (g_files != nullptr) ghash_delete(g_files, &s->pair);
    if (g_streams != nullptr) ghash_delete(g_streams, &s->pair);
  }
  // Without STREAM_OWNBUF the layer has no buffer of its own to free here.
  if (s->flags & STREAM_OWNBUF) typed_mem_release(kBufferLabel, s->buf);
  std::free(s->lineBuf);
  typed_mem_release(kRecordLabel, s);
}

// --- The adapter: the C library calls these with the record as cookie.

ssize_t cookie_read(void* c, char* buf, size_t size) {
  auto* s = static_cast<CallbackStream*>(c);
  if (s->readFn == nullptr) {
    errno = EBADF;
    return -1;
  }
  // The callback counts in int, so a larger request is cut to INT_MAX; a short read is a valid
  // answer to the C library.
  const int n = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  const int r = s->readFn(s->cookie, buf, n);
  if (r > n) {  // more than asked: the callback overran the buffer's count
    errno = EIO;
    return -1;
  }
  return r < 0 ? -1 : r;
}

// Pieces of at most 512 bytes; a short positive result is retried with the
// rest. The bytes taken before a failure are reported, which marks the
// stream's error.
ssize_t cookie_write(void* c, const char* buf, size_t size) {
  // A failure is reported as a short count, 0 included, and not as -1. For 1200 bytes the callback
  // is offered 512, 512 and 176; if it takes only 300 of the first piece, the next one starts at
  // offset 300.
  auto* s = static_cast<CallbackStream*>(c);
  if (s->writeFn == nullptr) {
    errno = EBADF;
    return 0;
  }
  size_t done = 0;
  while (done < size) {
    const int piece = size - done > static_cast<size_t>(kStreamBufferSize) ? kStreamBufferSize
                                                                           : static_cast<int>(size - done);
    const int r = s->writeFn(s->cookie, buf + done, piece);
    if (r > piece) {
      errno = EIO;
      break;
    }
    // Zero ends the loop as well, since retrying a callback that takes nothing could go on
    // forever.
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

// A failure without a reason becomes EINVAL; a success keeps errno.
int cookie_seek(void* c, int64_t* offset, int whence) {
  auto* s = static_cast<CallbackStream*>(c);
  if (s->seekFn == nullptr) {
    errno = ESPIPE;
    return -1;
  }
  const int saved = errno;
  // Cleared so that a reason set by the callback can be told from an older value of errno.
  errno = 0;
  const int64_t r = s->seekFn(s->cookie, *offset, whence);
  const int e = errno;
  if (r >= 0) {
    if (e == 0) errno = saved;
    *offset = r;
    return 0;
  }
  if (e == 0) errno = EINVAL;
  return -1;
}

// The record is freed whatever the close callback returns. errno is kept across the release so
// that the callback's reason reaches the caller of fclose.
int cookie_close(void* c) {
  auto* s = static_cast<CallbackStream*>(c);
  const int r = s->closeFn != nullptr ? s->closeFn(s->cookie) : 0;
  const int e = errno;
  stream_release(s);
  errno = e;
  return r < 0 ? -1 : 0;
}

constexpr platform::CookieCalls kCalls{cookie_read, cookie_write, cookie_seek, cookie_close};

}  // namespace

// Optional for callers, as stream_create runs it each time; after the first run it changes
// nothing.
void stream_init() {
  std::lock_guard<std::mutex> guard(g_registryLock);
  init_locked();
}

// The FILE gets the record's own 512-byte buffer; without memory for it the
// stream is unbuffered.
CallbackStream* stream_create(void* cookie, stream_read_fn readFn, stream_write_fn writeFn, stream_seek_fn seekFn,
                              stream_close_fn closeFn) {
  if (readFn == nullptr && writeFn == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  stream_init();
  if (g_files == nullptr || g_streams == nullptr) return nullptr;
  auto* s = static_cast<CallbackStream*>(typed_mem_alloc_zeroed(kRecordLabel, 1, sizeof(CallbackStream)));
  if (s == nullptr) return nullptr;
  s->fd = -1;
  // A stream with both callbacks carries all three flags, and STREAM_READWRITE then selects the
  // mode "r+" below.
  s->flags = readFn != nullptr && writeFn != nullptr ? STREAM_READING | STREAM_WRITING | STREAM_READWRITE
             : readFn != nullptr                     ? STREAM_READING
                                                     : STREAM_WRITING;
  s->cookie = cookie;
  s->readFn = readFn;
  s->writeFn = writeFn;
  s->seekFn = seekFn;
  const char* mode = (s->flags & STREAM_READWRITE) ? "r+" : readFn != nullptr ? "r" : "w";
  FILE* f = platform::OpenCookieFile(s, mode, kCalls);
  if (f == nullptr) {
    // No FILE exists yet to run cookie_close, so the record is released directly. From here on,
    // fclose does that.
    typed_mem_release(kRecordLabel, s);
    return nullptr;
  }
  s->pair = {f, s};
  s->buf = static_cast<char*>(typed_mem_resize(kBufferLabel, nullptr, kStreamBufferSize));
  if (s->buf != nullptr && setvbuf(f, s->buf, _IOFBF, kStreamBufferSize) == 0) {
    s->bufSize = kStreamBufferSize;
    s->flags |= STREAM_OWNBUF;
  } else {
    // Reached with no buffer, or with one that setvbuf did not accept. STREAM_OWNBUF stays unset
    // and buf becomes null, so stream_release does not free it a second time.
    typed_mem_release(kBufferLabel, s->buf);
    s->buf = nullptr;
    s->bufSize = 1;
    s->flags |= STREAM_UNBUF;
    setvbuf(f, nullptr, _IONBF, 0);
  }
  bool registered;
  {
    std::lock_guard<std::mutex> guard(g_registryLock);
    // Both entries are made under one hold of the lock, and the first is taken back if the second
    // fails, so other threads find the stream in both tables or in neither.
    registered = ghash_insert(g_files, &s->pair) >= 0;
    if (registered && ghash_insert(g_streams, &s->pair) < 0) {
      ghash_delete(g_files, &s->pair);
      registered = false;
    }
  }
  // Outside the locked block on purpose: fclose leads to stream_release, which takes the same
  // mutex and would deadlock.
  if (!registered) {
    const int e = errno;
    fclose(f);  // the adapter's close releases the record; no close callback is set yet
    errno = e;
    return nullptr;
  }
  // Set last, so a failed creation does not run the caller's close callback and the cookie still
  // belongs to the caller. filter_open_stream relies on this when it frees its own cookie after a
  // NULL result.
  s->closeFn = closeFn;
  return s;
}

FILE* stream_funopen(void* cookie, stream_read_fn readFn, stream_write_fn writeFn, stream_seek_fn seekFn,
                     stream_close_fn closeFn) {
  CallbackStream* s = stream_create(cookie, readFn, writeFn, seekFn, closeFn);
  return s != nullptr ? s->pair.file : nullptr;
}

// The lock covers the search, not the later use of the record, so the caller must keep the stream
// open while it uses the result. Before the first stream is made there is no table, and the answer
// is NULL.
CallbackStream* stream_lookup(FILE* f) {
  if (f == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(g_registryLock);
  if (g_files == nullptr) return nullptr;
  StreamPair key{f, nullptr};
  auto* p = static_cast<StreamPair*>(ghash_lookup(g_files, &key));
  return p != nullptr ? p->stream : nullptr;
}

// The pointer s is only compared, not followed, so a value that matches no registered record gives
// NULL.
FILE* stream_runtime_file(CallbackStream* s) {
  if (s == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(g_registryLock);
  if (g_streams == nullptr) return nullptr;
  StreamPair key{nullptr, s};
  auto* p = static_cast<StreamPair*>(ghash_lookup(g_streams, &key));
  return p != nullptr ? p->file : nullptr;
}

// NULL can mean either a FILE that is not a callback stream or a callback stream made with a null
// cookie.
void* stream_cookie(FILE* f) {
  CallbackStream* s = stream_lookup(f);
  return s != nullptr ? s->cookie : nullptr;
}

// fclose reaches cookie_close, which frees s, so s must not be used afterwards, even when the
// result is -1.
int stream_close(CallbackStream* s) { return fclose(s->pair.file) == 0 ? 0 : -1; }

void stream_buffer_kind(CallbackStream*, int* size, int* couldBeTerminal) {
  *size = kStreamBufferSize;
  *couldBeTerminal = 0;
}

void stream_lock(CallbackStream* s) { flockfile(s->pair.file); }

// Does not wait: -1 means that another thread holds the lock.
int stream_trylock(CallbackStream* s) { return ftrylockfile(s->pair.file) == 0 ? 0 : -1; }

void stream_unlock(CallbackStream* s) { funlockfile(s->pair.file); }

int stream_close_descriptor(int n) { return platform::DescriptorClose(n); }

int stream_truncate_descriptor(int fd, int64_t length) { return platform::DescriptorTruncate(fd, length); }

// The cookie must already be the record when the first transfer happens, because fd is read
// through it; stream_create leaves fd at -1 until the caller sets it.
int stream_fd_read(void* stream, char* buffer, int n) {
  return static_cast<int>(platform::DescriptorRead(static_cast<CallbackStream*>(stream)->fd, buffer,
                                                   static_cast<size_t>(n)));
}

int stream_fd_write(void* stream, const char* buffer, int n) {
  return static_cast<int>(platform::DescriptorWrite(static_cast<CallbackStream*>(stream)->fd, buffer,
                                                    static_cast<size_t>(n)));
}

int64_t stream_fd_seek(void* stream, int64_t offset, int whence) {
  return platform::DescriptorSeek(static_cast<CallbackStream*>(stream)->fd, offset, whence);
}

// The record is still valid here, since cookie_close releases it only after this callback has
// returned.
int stream_fd_close(void* stream) { return stream_close_descriptor(static_cast<CallbackStream*>(stream)->fd); }
