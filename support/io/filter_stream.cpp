// Filter streams: a callback stream whose bytes pass through a filter to or
// from another stream.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/io/filter.h"
#include "support/io/stream.h"
#include "support/util/typed_mem.h"

namespace {

constexpr const char* kLabel = "filter_stream";
constexpr size_t kPiece = 1024;

struct FilterStream {
  FILE* stream;
  Filter* filter;
  int writing;
  int endOfInput;
  int options;
  int failed;  // the filter refused input: later reads fail, nothing is skipped
};

// Moves all converted output to the underlying stream; -1 on a short write.
int drain(FilterStream* fs) {
  char out[kPiece];
  for (;;) {
    const int got = filter_take_output(fs->filter, out, static_cast<int>(sizeof out));
    if (got < 0) return -1;
    if (got == 0) return 0;
    if (stream_fwrite(out, 1, static_cast<size_t>(got), fs->stream) != static_cast<size_t>(got)) return -1;
  }
}

// Feeds all n bytes, advancing by what the filter accepts; false when it
// refuses the rest (a strict decoder's bad byte), so nothing is skipped.
bool feed_all(Filter* f, const char* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    const int w = filter_feed(f, data + done, static_cast<int>(n - done));
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

int fs_read(void* cookie, char* buffer, int len) {
  auto* fs = static_cast<FilterStream*>(cookie);
  if (len < 1) return 0;
  int total = 0;
  for (;;) {
    const int got = filter_take_output(fs->filter, buffer + total, len - total);
    if (got < 0) return total > 0 ? total : -1;
    total += got;
    if (fs->failed) break;
    if (fs->endOfInput || total == len) return total;
    const int64_t need = filter_size_estimate(fs->filter, len - total, 0);
    const size_t want = static_cast<size_t>(std::clamp<int64_t>(need, 1, kPiece));
    char in[kPiece];
    stream_clearerr(fs->stream);
    const size_t n = stream_fread(in, 1, want, fs->stream);
    if (n == 0) {
      if (stream_ferror(fs->stream)) break;
      fs->endOfInput = 1;
      if (filter_finish_input(fs->filter) == -1) break;
      continue;
    }
    if (!feed_all(fs->filter, in, n)) fs->failed = 1;  // the output before the refused byte is still taken
  }
  return total > 0 ? total : -1;
}

int fs_write(void* cookie, const char* data, int len) {
  auto* fs = static_cast<FilterStream*>(cookie);
  const int taken = filter_feed(fs->filter, data, len);
  if (taken <= 0) return -1;
  if (drain(fs) < 0) return -1;
  return taken;
}

int fs_close(void* cookie) {
  auto* fs = static_cast<FilterStream*>(cookie);
  int result = 0;
  if (fs->writing) {
    if (filter_finish_input(fs->filter) == -1) result = -1;
    if (drain(fs) < 0) result = -1;
    if (stream_fflush(fs->stream) != 0) result = -1;
  }
  if (!(fs->options & FILTER_STREAM_KEEP_STREAM) && stream_fclose(fs->stream) != 0) result = -1;
  if (!(fs->options & FILTER_STREAM_KEEP_FILTER)) filter_release(&fs->filter);
  typed_mem_release(kLabel, fs);
  return result;
}

}  // namespace

FILE* filter_open_stream(Filter* f, int options, FILE* stream, const char* mode) {
  const bool reading = std::strcmp(mode, "r") == 0;
  if (!reading && std::strcmp(mode, "w") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  auto* fs = static_cast<FilterStream*>(typed_mem_alloc_zeroed(kLabel, 1, sizeof(FilterStream)));
  if (fs == nullptr) return nullptr;
  fs->stream = stream;
  fs->filter = f;
  fs->writing = reading ? 0 : 1;
  fs->options = options;
  FILE* out = stream_funopen(fs, reading ? fs_read : nullptr, reading ? nullptr : fs_write, nullptr, fs_close);
  if (out == nullptr) typed_mem_release(kLabel, fs);
  return out;
}
