// Internal to the stream layer: the record's heap buffers and a scoped hold
// of a stream's lock.
#pragma once
#include <cstddef>

#include "support/io/stream.h"

// Heap blocks of a record: the main buffer, the push-back block and the line
// buffer of stream_fgetln. NULL on failure.
char* stream_alloc_buffer(size_t size);
void stream_free_buffer(char* block);
char* stream_alloc_unget(size_t size);
char* stream_resize_unget(char* block, size_t size);
char* stream_resize_line(char* block, size_t size);

// Drops pushed-back bytes: the push-back buffer is freed unless it is the
// reserve. pos and readCount are the caller's to set.
void stream_drop_unget(CallbackStream* s);
// Frees the main buffer (when the layer's own), the push-back block and the
// line buffer.
void stream_free_buffers(CallbackStream* s);

// Holds a stream's lock for a scope.
class StreamLock {
 public:
  explicit StreamLock(CallbackStream* s) : s_(s) { stream_lock(s_); }
  ~StreamLock() { stream_unlock(s_); }
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;

 private:
  CallbackStream* s_;
};
