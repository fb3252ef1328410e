// Callback streams: records, their registration, the lookups, close and
// release, the recursive lock, the callback wrappers and the descriptor
// routines.
#include "support/io/stream.h"

#include <cerrno>
#include <mutex>
#include <new>

#include "platform/descriptor.h"
#include "platform/null_file.h"
#include "support/io/stream_buffers.h"
#include "support/util/ghash.h"
#include "support/util/typed_mem.h"

namespace {

constexpr const char* kRecordLabel = "funopen.filepd";

// The registry: FILE -> pair and record -> pair, with the null descriptor
// that every callback stream's FILE duplicates. One mutex guards it, so that
// streams may be made, closed and looked up from any thread.
std::mutex g_registryLock;
bool g_initDone = false;
ghash* g_files = nullptr;
ghash* g_streams = nullptr;
int g_nullFd = -1;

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
  if (g_nullFd < 0) g_nullFd = platform::NullDeviceOpen();
  g_initDone = true;
}

// Whether the calling thread holds the stream's lock. Only the owner ever
// reads or writes lockCount.
bool held_here(const CallbackStream* s) {
  const pthread_t owner = s->lockOwner.load();
  return owner != pthread_t{} && pthread_equal(owner, pthread_self());
}

// Frees the record itself (its buffers are gone already).
void free_record(CallbackStream* s) {
  pthread_mutex_destroy(&s->lock);
  s->~CallbackStream();
  typed_mem_release(kRecordLabel, s);
}

}  // namespace

// Optional for callers, as stream_create runs it each time; after the first run it changes
// nothing.
void stream_init() {
  std::lock_guard<std::mutex> guard(g_registryLock);
  init_locked();
}

CallbackStream* stream_new() {
  int nullFd;
  {
    std::lock_guard<std::mutex> guard(g_registryLock);
    init_locked();
    if (g_files == nullptr || g_streams == nullptr) return nullptr;
    nullFd = g_nullFd;
  }
  FILE* f = platform::NullDeviceFile(nullFd);
  if (f == nullptr) return nullptr;
  void* mem = typed_mem_alloc_zeroed(kRecordLabel, 1, sizeof(CallbackStream));
  if (mem == nullptr) {
    const int e = errno;
    fclose(f);
    errno = e;
    return nullptr;
  }
  auto* s = new (mem) CallbackStream{};
  s->fd = -1;
  s->lock = PTHREAD_MUTEX_INITIALIZER;
  s->pair = {f, s};
  bool registered;
  {
    std::lock_guard<std::mutex> guard(g_registryLock);
    registered = ghash_insert(g_files, &s->pair) >= 0;
    if (registered && ghash_insert(g_streams, &s->pair) < 0) {
      ghash_delete(g_files, &s->pair);
      registered = false;
    }
  }
  if (!registered) {
    const int e = errno;
    fclose(f);
    free_record(s);
    errno = e;
    return nullptr;
  }
  return s;
}

CallbackStream* stream_create(void* cookie, stream_read_fn readFn, stream_write_fn writeFn, stream_seek_fn seekFn,
                              stream_close_fn closeFn) {
  if (readFn == nullptr && writeFn == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  CallbackStream* s = stream_new();
  if (s == nullptr) return nullptr;
  s->flags = readFn != nullptr && writeFn != nullptr ? STREAM_READWRITE
             : readFn != nullptr                     ? STREAM_READING
                                                     : STREAM_WRITING;
  s->fd = -1;
  s->cookie = cookie;
  s->closeFn = closeFn;
  s->readFn = readFn;
  s->seekFn = seekFn;
  s->writeFn = writeFn;
  return s;
}

FILE* stream_funopen(void* cookie, stream_read_fn readFn, stream_write_fn writeFn, stream_seek_fn seekFn,
                     stream_close_fn closeFn) {
  CallbackStream* s = stream_create(cookie, readFn, writeFn, seekFn, closeFn);
  return s != nullptr ? s->pair.file : nullptr;
}

CallbackStream* stream_lookup(FILE* f) {
  if (f == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(g_registryLock);
  if (!g_initDone || g_files == nullptr) return nullptr;
  StreamPair key{f, nullptr};
  auto* p = static_cast<StreamPair*>(ghash_lookup(g_files, &key));
  return p != nullptr ? p->stream : nullptr;
}

FILE* stream_runtime_file(CallbackStream* s) {
  if (s == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(g_registryLock);
  if (!g_initDone || g_streams == nullptr) return nullptr;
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

// The close callback runs even when the final flush failed; everything is
// released in any case.
int stream_close(CallbackStream* s, int closeRuntimeFile) {
  if (s->flags == 0) {
    errno = EBADF;
    return -1;
  }
  stream_lock(s);
  int result = (s->flags & STREAM_WRITING) ? stream_flush(s) : 0;
  if (s->closeFn != nullptr && s->closeFn(s->cookie) < 0) result = -1;
  stream_free_buffers(s);
  s->writeRoom = 0;
  s->fd = -1;
  s->readCount = 0;
  s->flags = 0;
  stream_unlock(s);
  FILE* f = s->pair.file;
  const int e = errno;
  stream_release(s);
  if (closeRuntimeFile) fclose(f);
  errno = e;
  return result;
}

void stream_release(CallbackStream* s) {
  {
    std::lock_guard<std::mutex> guard(g_registryLock);
    if (g_files != nullptr) ghash_delete(g_files, &s->pair);
    if (g_streams != nullptr) ghash_delete(g_streams, &s->pair);
  }
  // A caller that closes inside its own flockfile section gives the lock up
  // with the stream.
  if (held_here(s)) pthread_mutex_unlock(&s->lock);
  free_record(s);
}

// --- The recursive lock: a mutex with its owner and the owner's count.

void stream_lock(CallbackStream* s) {
  if (held_here(s)) {
    s->lockCount++;
    return;
  }
  pthread_mutex_lock(&s->lock);
  s->lockOwner.store(pthread_self());
  s->lockCount = 1;
}

int stream_trylock(CallbackStream* s) {
  if (held_here(s)) {
    s->lockCount++;
    return 0;
  }
  if (pthread_mutex_trylock(&s->lock) != 0) return -1;
  s->lockOwner.store(pthread_self());
  s->lockCount = 1;
  return 0;
}

// Only the owner changes anything.
void stream_unlock(CallbackStream* s) {
  if (!held_here(s)) return;
  if (s->lockCount > 1) {
    s->lockCount--;
    return;
  }
  s->lockCount = 0;
  s->lockOwner.store(pthread_t{});
  pthread_mutex_unlock(&s->lock);
}

// --- Callback wrappers.

// A count above what was asked would let the buffer's readers run past its
// end: an error.
int stream_raw_read(CallbackStream* s, void* buffer, int n) {
  const int r = s->readFn(s->cookie, static_cast<char*>(buffer), n);
  if (r > n) {
    errno = EIO;
    return -1;
  }
  return r;
}

int stream_raw_write(CallbackStream* s, const void* buffer, int n) {
  const int r = s->writeFn(s->cookie, static_cast<const char*>(buffer), n);
  if (r > n) {
    errno = EIO;
    return -1;
  }
  return r;
}

// A failure that gave no reason becomes EINVAL, sets the error flag and (but
// for the position query) discards buffered input; a success keeps errno.
int64_t stream_raw_seek(CallbackStream* s, int64_t offset, int whence) {
  if (s->seekFn == nullptr) {
    errno = ESPIPE;
    return -1;
  }
  const int saved = errno;
  errno = 0;
  const int64_t r = s->seekFn(s->cookie, offset, whence);
  const int e = errno;
  if (e == 0) errno = saved;
  if (r >= 0) return r;
  if (e != 0) {
    errno = e;
    return -1;
  }
  if (!(offset == 0 && whence == SEEK_CUR)) {
    stream_drop_unget(s);
    s->pos = s->buf;
    s->readCount = 0;
    s->flags &= static_cast<uint16_t>(~STREAM_EOF);
  }
  s->flags |= STREAM_ERROR;
  errno = EINVAL;
  return -1;
}

// --- Descriptor-or-socket routines.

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
