// Filters: the slot calls and the whole-buffer conversion.
#include "support/io/filter.h"

#include <algorithm>
#include <cerrno>

#include "support/util/typed_mem.h"

int filter_take_output(Filter* f, void* buffer, int size) { return f->read(f, buffer, size); }

int filter_feed(Filter* f, const void* data, int length) { return f->write(f, data, length); }

int filter_finish_input(Filter* f) { return f->end(f); }

int64_t filter_size_estimate(Filter* f, int64_t n, int forward) { return f->convert(f, n, forward); }

void filter_release(Filter** f) {
  if (*f != nullptr) (*f)->destroy(f);
}

// The output buffer is the estimate plus 10 bytes. Reads may fill it
// completely; the conversion fails unless the output stays below its size, so
// output that does not fit is never cut off silently.
int filter_convert_buffer(Filter* f, const void* input, uint32_t length, int final, uint8_t** output,
                          const char* label) {
  *output = nullptr;
  int64_t estimate = filter_size_estimate(f, length, 1);
  if (estimate < 0 || estimate + 10 > INT32_MAX) {
    errno = ENOMEM;
    return -1;
  }
  const int size = static_cast<int>(estimate + 10);
  auto* out = static_cast<uint8_t*>(typed_mem_resize(label, nullptr, static_cast<uint32_t>(size)));
  if (out == nullptr) return -1;
  const auto* in = static_cast<const uint8_t*>(input);
  int len = 0;
  uint32_t done = 0;
  auto fail = [&] {
    typed_mem_release(label, out);
    return -1;
  };
  while (done < length) {
    int piece = static_cast<int>(std::min<uint32_t>(length - done, 1024));
    int taken = filter_feed(f, in + done, piece);
    if (taken == -1) return fail();
    if (taken == 0) {  // no progress: the filter refuses this input
      if (errno == 0) errno = EINVAL;
      return fail();
    }
    done += static_cast<uint32_t>(taken);
    int got = filter_take_output(f, out + len, size - len);
    if (got == -1) return fail();
    len += got;
  }
  if (final) {
    if (filter_finish_input(f) == -1) return fail();
    for (;;) {
      int got = filter_take_output(f, out + len, size - len);
      if (got == -1) return fail();
      if (got == 0) break;
      len += got;
    }
  }
  if (len >= size) {
    errno = ENOMEM;
    return fail();
  }
  out[len] = '\0';
  *output = out;
  return len;
}
