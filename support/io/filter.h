// Filters: objects that convert a byte stream. The caller writes input bytes
// in and reads converted bytes out, in any interleaving, then ends the input
// so that the filter flushes what it still holds.
#pragma once
#include <cstdint>
#include <cstdio>

struct Filter;

// A filter begins with its five operations; its own data follows.
struct Filter {
  // Copies out up to size converted bytes: the count (0 when none is ready), -1.
  int (*read)(Filter* f, void* buffer, int size);
  // Takes input: the bytes accepted, -1 on error.
  int (*write)(Filter* f, const void* data, int length);
  // No more input; pending input is converted. 0 or -1.
  int (*end)(Filter* f);
  // forward: an estimate of the output for n input bytes; backward: the input
  // needed for n output bytes.
  int64_t (*convert)(Filter* f, int64_t n, int forward);
  // Frees the filter and sets *f to NULL.
  void (*destroy)(Filter** f);
};

int filter_take_output(Filter* f, void* buffer, int size);
int filter_feed(Filter* f, const void* data, int length);
int filter_finish_input(Filter* f);
int64_t filter_size_estimate(Filter* f, int64_t n, int forward);
// Destroys *f unless it is NULL.
void filter_release(Filter** f);
// Runs length input bytes through the filter (and ends its input when final is
// set): the output length, with *output a new NUL-terminated buffer under
// label; -1 with *output NULL on failure. Input the filter refuses (such as a
// byte outside a strict decoder's alphabet) fails the whole conversion.
int filter_convert_buffer(Filter* f, const void* input, uint32_t length, int final, uint8_t** output,
                          const char* label);

// Options of a filter stream.
constexpr int FILTER_STREAM_KEEP_STREAM = 0x1;  // do not close the underlying stream at close
constexpr int FILTER_STREAM_KEEP_FILTER = 0x2;  // do not destroy the filter at close

// A stream whose reads (mode "r") come from stream through the filter, or
// whose writes (mode "w") go through the filter to stream. NULL with EINVAL
// for any other mode. The new stream owns the filter and the underlying
// stream unless options say otherwise; its close returns -1 when the
// filter's last output could not be written.
FILE* filter_open_stream(Filter* f, int options, FILE* stream, const char* mode);
