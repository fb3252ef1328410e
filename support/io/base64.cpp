// Base64 encoder and decoder filters.
#include "support/io/base64.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/util/check.h"
#include "support/util/typed_mem.h"

// Converts bytes to base64 text and back through two Filter objects. A write gathers input into a
// group of three bytes or four digits, converts each full group and appends the result to a
// growing output buffer, which reads drain from the front. Ending the input converts the short
// group still held and makes later writes fail with EPIPE. The group, the output and the ended
// flag are shared by read, write and end under the filter's mutex, so a reader may run beside a
// writer.
const char kBase64StandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

namespace {

constexpr const char* kEncoderLabel = "base64_encoder";
constexpr const char* kDecoderLabel = "base64_decoder";
// Digit values run from 0 to 63, so 254 and 255 can share the decoder's table without being
// mistaken for a digit.
constexpr uint8_t kNotInAlphabet = 255;
constexpr uint8_t kPad = 254;

// Output bytes waiting to be read, under the filter's label.
struct Output {
  uint8_t* data;
  uint32_t length;
  uint32_t capacity;
};

// Appends n bytes, growing the buffer to twice its length plus 31 when they
// do not fit. false (errno set) when growing fails.
bool Append(Output* o, const char* label, const uint8_t* bytes, uint32_t n) {
  // The sum is taken in 64 bits so that a length near UINT32_MAX cannot wrap and pass the test.
  // Growth starts from an empty buffer at 31 bytes; with groups of 4, a length of 28 no longer has
  // room and the capacity becomes 2 * 28 + 31 = 87. One growth step is enough only while n is at
  // most 31; the callers here pass at most 4.
  if (uint64_t{o->length} + n > o->capacity) {
    uint64_t want = uint64_t{o->length} * 2 + 31;
    if (want > UINT32_MAX) {
      errno = ENOMEM;
      return false;
    }
    auto* grown = static_cast<uint8_t*>(typed_mem_resize(label, o->data, static_cast<uint32_t>(want)));
    if (grown == nullptr) return false;
    o->data = grown;
    o->capacity = static_cast<uint32_t>(want);
  }
  std::memcpy(o->data + o->length, bytes, n);
  o->length += n;
  return true;
}

// Copies from the front and shifts the rest down, so the next unread byte is at data[0]. Returning
// early on an empty output also covers the time before the first Append, when data is still null.
// The caller holds the mutex.
int TakeOut(Output* o, void* buffer, int size) {
  if (size <= 0) return 0;
  uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(size), o->length);
  if (n == 0) return 0;
  std::memcpy(buffer, o->data, n);
  std::memmove(o->data, o->data + n, o->length - n);
  o->length -= n;
  return static_cast<int>(n);
}

void Lock(pthread_mutex_t* m) { SUPPORT_CHECK(pthread_mutex_lock(m) == 0); }
void Unlock(pthread_mutex_t* m) { SUPPORT_CHECK(pthread_mutex_unlock(m) == 0); }

struct Base64Encoder {
  // Must stay the first member: callers hold a Filter pointer to it, and the operations cast that
  // pointer back to the whole struct. The same holds for the decoder.
  Filter ops;
  pthread_mutex_t mutex;
  char* alphabet;  // 64 digits and the pad character
  uint8_t pending[3];
  // 0 to 2 whenever the mutex is free, since a third byte completes the group.
  uint32_t pendingCount;
  Output out;
  bool ended;
};

struct Base64Decoder {
  Filter ops;
  pthread_mutex_t mutex;
  uint8_t table[256];  // digit value; kNotInAlphabet, kPad
  char pad;
  bool strict;
  bool ended;
  uint8_t pending[4];
  uint32_t pendingCount;
  Output out;
};

// Cuts 24 bits into four 6-bit indexes. With the standard alphabet, the bytes 77, 97, 110 give 19,
// 22, 5, 46, which is "TWFu". The mask with 63 drops the bits that already went into the previous
// character.
void EncodeGroup(const char* a, const uint8_t b[3], uint8_t chars[4]) {
  chars[0] = a[b[0] >> 2];
  chars[1] = a[((b[0] << 4) & 63) | (b[1] >> 4)];
  chars[2] = a[((b[1] << 2) & 63) | (b[2] >> 6)];
  chars[3] = a[b[2] & 63];
}

int EncoderRead(Filter* f, void* buffer, int size) {
  auto* e = reinterpret_cast<Base64Encoder*>(f);
  Lock(&e->mutex);
  int n = TakeOut(&e->out, buffer, size);
  Unlock(&e->mutex);
  return n;
}

// Takes input three bytes at a time, releasing the mutex between groups so
// that a reader can drain the output meanwhile.
int EncoderWrite(Filter* f, const void* data, int length) {
  auto* e = reinterpret_cast<Base64Encoder*>(f);
  const auto* in = static_cast<const uint8_t*>(data);
  int taken = 0;
  Lock(&e->mutex);
  if (e->ended) {
    Unlock(&e->mutex);
    errno = EPIPE;
    return -1;
  }
  while (taken < length) {
    int room = static_cast<int>(3 - e->pendingCount);
    int n = std::min(room, length - taken);
    std::memcpy(e->pending + e->pendingCount, in + taken, static_cast<size_t>(n));
    if (e->pendingCount + n == 3) {
      uint8_t chars[4];
      EncodeGroup(e->alphabet, e->pending, chars);
      // Neither pendingCount nor taken has moved yet, so the bytes just copied count as not
      // accepted and the caller can offer them again.
      if (!Append(&e->out, kEncoderLabel, chars, 4)) break;
      e->pendingCount = 0;
    } else {
      e->pendingCount += static_cast<uint32_t>(n);
    }
    taken += n;
    Unlock(&e->mutex);
    Lock(&e->mutex);
  }
  Unlock(&e->mutex);
  // Bytes accepted before a failed Append are reported as a short count; -1 is left for a call
  // that accepted nothing although it was given input.
  return taken > 0 || length == 0 ? taken : -1;
}

// Fills the short group with zero bits and overwrites the unused characters with the pad: the byte
// 77 alone gives "TQ==", and 77, 97 give "TWE=". If Append fails, the pending bytes stay and ended
// stays false, so the call can be repeated. Once ended, a further call does nothing and returns 0.
int EncoderEnd(Filter* f) {
  auto* e = reinterpret_cast<Base64Encoder*>(f);
  Lock(&e->mutex);
  int r = 0;
  if (!e->ended && e->pendingCount > 0) {
    uint8_t group[3] = {0, 0, 0};
    std::memcpy(group, e->pending, e->pendingCount);
    uint8_t chars[4];
    EncodeGroup(e->alphabet, group, chars);
    chars[3] = static_cast<uint8_t>(e->alphabet[64]);
    if (e->pendingCount == 1) chars[2] = static_cast<uint8_t>(e->alphabet[64]);
    if (Append(&e->out, kEncoderLabel, chars, 4)) {
      e->pendingCount = 0;
    } else {
      r = -1;
    }
  }
  if (r == 0) e->ended = true;
  Unlock(&e->mutex);
  return r;
}

// Rounds up but leaves out pad characters: 1 byte is estimated as 2 characters, while the end of
// input produces 4. filter_convert_buffer covers the difference with its extra 10 bytes.
int64_t EncoderConvert(Filter*, int64_t n, int forward) { return forward ? (4 * n + 2) / 3 : (3 * n + 3) / 4; }

// Takes no lock, so no other thread may still be using the filter.
void EncoderDestroy(Filter** f) {
  auto* e = reinterpret_cast<Base64Encoder*>(*f);
  if (e == nullptr) return;
  pthread_mutex_destroy(&e->mutex);
  typed_mem_release(kEncoderLabel, e->alphabet);
  typed_mem_release(kEncoderLabel, e->out.data);
  typed_mem_release(kEncoderLabel, e);
  *f = nullptr;
}

int DecoderRead(Filter* f, void* buffer, int size) {
  auto* d = reinterpret_cast<Base64Decoder*>(f);
  Lock(&d->mutex);
  int n = TakeOut(&d->out, buffer, size);
  Unlock(&d->mutex);
  return n;
}

// Bytes outside the alphabet are skipped, or in strict mode end the write with
// EINVAL: the count taken before the bad byte, or -1 when it is the first.
int DecoderWrite(Filter* f, const void* data, int length) {
  auto* d = reinterpret_cast<Base64Decoder*>(f);
  const auto* in = static_cast<const uint8_t*>(data);
  int taken = 0;
  Lock(&d->mutex);
  if (d->ended) {
    Unlock(&d->mutex);
    errno = EPIPE;
    return -1;
  }
  bool failed = false;
  for (; taken < length; taken++) {
    uint8_t v = d->table[in[taken]];
    if (v == kNotInAlphabet) {
      if (d->strict) {
        errno = EINVAL;
        failed = true;
        break;
      }
      continue;
    }
    // Padding is dropped wherever it appears; the number of digits left over at the end decides
    // how many bytes the last group yields.
    if (v == kPad) continue;
    d->pending[d->pendingCount++] = v;
    if (d->pendingCount == 4) {
      const uint8_t* g = d->pending;
      // Reverses EncodeGroup: the digits 19, 22, 5, 46 become 77, 97, 110. The casts cut off the
      // high bits that the shifts push past 8.
      uint8_t bytes[3] = {static_cast<uint8_t>((g[0] << 2) | (g[1] >> 4)), static_cast<uint8_t>((g[1] << 4) | (g[2] >> 2)),
                          static_cast<uint8_t>((g[2] << 6) | g[3])};
      if (!Append(&d->out, kDecoderLabel, bytes, 3)) {
        d->pendingCount = 3;  // the last digit is not taken
        failed = true;
        break;
      }
      d->pendingCount = 0;
      // The group is in the output and pending is empty here, so a reader that gets the mutex
      // finds a consistent state.
      Unlock(&d->mutex);
      Lock(&d->mutex);
    }
  }
  Unlock(&d->mutex);
  if (failed && taken == 0) return -1;
  return taken;
}

// Two leftover digits hold one byte and three hold two: 19, 16 give 77, and 19, 22, 4 give 77, 97.
// A failed Append keeps the digits and leaves the input open for another try.
int DecoderEnd(Filter* f) {
  auto* d = reinterpret_cast<Base64Decoder*>(f);
  Lock(&d->mutex);
  int r = 0;
  if (!d->ended && d->pendingCount > 0) {
    uint8_t g[4] = {0, 0, 0, 0};
    std::memcpy(g, d->pending, d->pendingCount);
    uint8_t bytes[2] = {static_cast<uint8_t>((g[0] << 2) | (g[1] >> 4)), static_cast<uint8_t>((g[1] << 4) | (g[2] >> 2))};
    if (Append(&d->out, kDecoderLabel, bytes, d->pendingCount == 3 ? 2 : 1)) {
      d->pendingCount = 0;
    } else {
      r = -1;
    }
  }
  if (r == 0) d->ended = true;
  Unlock(&d->mutex);
  return r;
}

int64_t DecoderConvert(Filter*, int64_t n, int forward) { return forward ? (3 * n + 3) / 4 : (4 * n + 2) / 3; }

void DecoderDestroy(Filter** f) {
  auto* d = reinterpret_cast<Base64Decoder*>(*f);
  if (d == nullptr) return;
  pthread_mutex_destroy(&d->mutex);
  typed_mem_release(kDecoderLabel, d->out.data);
  typed_mem_release(kDecoderLabel, d);
  *f = nullptr;
}

}  // namespace

int base64_check_alphabet(const char* text) {
  bool seen[256] = {};
  size_t n = 0;
  // Stops after 66 characters, which is enough to tell that the text is too long without reading
  // the rest.
  for (; text[n] != '\0' && n <= 65; n++) {
    auto c = static_cast<unsigned char>(text[n]);
    if (seen[c]) {
      errno = EINVAL;
      return -1;
    }
    seen[c] = true;
  }
  if (n != 65) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

Filter* base64_encoder_create(const char* alphabet) {
  if (alphabet == nullptr) {
    alphabet = kBase64StandardAlphabet;
  } else if (base64_check_alphabet(alphabet) == -1) {
    return nullptr;
  }
  auto* e = static_cast<Base64Encoder*>(typed_mem_alloc_zeroed(kEncoderLabel, 1, sizeof(Base64Encoder)));
  if (e == nullptr) return nullptr;
  e->ops = {EncoderRead, EncoderWrite, EncoderEnd, EncoderConvert, EncoderDestroy};
  e->alphabet = typed_mem_dup_string(kEncoderLabel, alphabet);
  // pthread_mutex_init returns its error code instead of setting errno, so both failures are
  // brought together in r and stored in errno after the cleanup.
  int r = e->alphabet != nullptr ? pthread_mutex_init(&e->mutex, nullptr) : errno;
  if (r != 0) {
    typed_mem_release(kEncoderLabel, e->alphabet);
    typed_mem_release(kEncoderLabel, e);
    errno = r;
    return nullptr;
  }
  return &e->ops;
}

Filter* base64_decoder_create(const char* alphabet, int strict) {
  if (alphabet == nullptr) {
    alphabet = kBase64StandardAlphabet;
  } else if (base64_check_alphabet(alphabet) == -1) {
    return nullptr;
  }
  auto* d = static_cast<Base64Decoder*>(typed_mem_alloc_zeroed(kDecoderLabel, 1, sizeof(Base64Decoder)));
  if (d == nullptr) return nullptr;
  d->ops = {DecoderRead, DecoderWrite, DecoderEnd, DecoderConvert, DecoderDestroy};
  d->strict = strict != 0;
  d->pad = alphabet[64];
  int r = pthread_mutex_init(&d->mutex, nullptr);
  if (r != 0) {
    typed_mem_release(kDecoderLabel, d);
    errno = r;
    return nullptr;
  }
  // Marks every byte as foreign first, then enters the 65 characters of the alphabet, so that one
  // lookup per input byte classifies it in DecoderWrite.
  std::memset(d->table, kNotInAlphabet, sizeof(d->table));
  for (int i = 0; i < 65; i++) {
    auto c = static_cast<unsigned char>(alphabet[i]);
    if (c != 0) d->table[c] = i == 64 ? kPad : static_cast<uint8_t>(i);
  }
  return &d->ops;
}
