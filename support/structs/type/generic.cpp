// Generic descriptor operations and the pseudo-field types.
#include "support/structs/type/generic.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "support/structs/type/int.h"
#include "support/structs/type/string.h"
#include "support/util/typed_mem.h"

// Supplies ready-made operations for descriptor slots: raw bytes, reversed bytes, conversion
// through text, and refusals. The byte operations take their width from type->size, while the text
// ones call the type's own conversions. Encoders hand back a block allocated under the caller's
// label; decoders return the number of code bytes consumed, or -1 with errno set. Error text is
// optional, since this function does nothing without a buffer, so callers set errno separately.
void structs_message(char* errbuf, size_t errlen, const char* format, ...) {
  if (errbuf == nullptr || errlen == 0) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(errbuf, errlen, format, args);
  va_end(args);
}

int structs_init_zero(const structs_type* type, void* data) {
  std::memset(data, 0, type->size);
  return 0;
}

// A shallow copy: a pointer inside the value would end up shared by both copies, so this suits
// types that own no block. The two areas must not overlap.
int structs_copy_bytes(const structs_type* type, const void* from, void* to) {
  std::memcpy(to, from, type->size);
  return 0;
}

// Compares representations, not meanings: two values that print alike but differ in a byte are
// unequal.
int structs_equal_bytes(const structs_type* type, const void* a, const void* b) {
  return std::memcmp(a, b, type->size) == 0 ? 1 : 0;
}

// Needs a type whose toText and fromText both work, and carries over just what the text expresses.
// The temporary text is released whether or not parsing succeeds, and a parse failure is reported
// without a message.
int structs_copy_by_text(const structs_type* type, const void* from, void* to) {
  char* text = type->toText(type, "TEMPORARY", from);
  if (text == nullptr) return -1;
  int r = type->fromText(type, text, to, nullptr, 0);
  typed_mem_release("TEMPORARY", text);
  return r;
}

int structs_encode_bytes(const structs_type* type, const char* label, structs_code* out, const void* data) {
  auto* bytes = static_cast<uint8_t*>(typed_mem_resize(label, nullptr, type->size));
  if (bytes == nullptr) return -1;
  std::memcpy(bytes, data, type->size);
  *out = {type->size, bytes};
  return 0;
}

// Accepts a code longer than the value and ignores the rest, so a caller can step through joined
// codes by the returned count.
int structs_decode_bytes(const structs_type* type, const uint8_t* code, uint32_t codeLength, void* data,
                         char* errbuf, size_t errlen) {
  if (codeLength < type->size) {
    structs_message(errbuf, errlen, "encoded data is truncated");
    errno = EINVAL;
    return -1;
  }
  std::memcpy(data, code, type->size);
  return static_cast<int>(type->size);
}

int structs_encode_reversed(const structs_type* type, const char* label, structs_code* out, const void* data) {
  auto* bytes = static_cast<uint8_t*>(typed_mem_resize(label, nullptr, type->size));
  if (bytes == nullptr) return -1;
  const auto* in = static_cast<const uint8_t*>(data);
  // With the low byte stored first, a 4-byte 258 is 2, 1, 0, 0 in memory and 0, 0, 1, 2 in the
  // code.
  for (uint32_t i = 0; i < type->size; i++) bytes[i] = in[type->size - 1 - i];
  *out = {type->size, bytes};
  return 0;
}

int structs_decode_reversed(const structs_type* type, const uint8_t* code, uint32_t codeLength, void* data,
                            char* errbuf, size_t errlen) {
  // A wider type is refused before code is looked at, with errno alone and no message. The encoder
  // has no such limit.
  if (type->size > 16) {
    errno = ERANGE;
    return -1;
  }
  if (codeLength < type->size) {
    structs_message(errbuf, errlen, "encoded data is truncated");
    errno = EINVAL;
    return -1;
  }
  auto* out = static_cast<uint8_t*>(data);
  // Reads from one end while writing from the other, so code and data must not be the same memory.
  for (uint32_t i = 0; i < type->size; i++) out[i] = code[type->size - 1 - i];
  return static_cast<int>(type->size);
}

int structs_encode_text(const structs_type* type, const char* label, structs_code* out, const void* data) {
  // The text is allocated under the caller's label because the block itself becomes the code,
  // without another copy.
  char* text = structs_get_text(type, nullptr, data, label);
  if (text == nullptr) return -1;
  // The NUL is counted because decoding relies on it to find the end: "on" gives a 3-byte code.
  size_t n = std::strlen(text) + 1;
  if (n > UINT32_MAX) {
    typed_mem_release(label, text);
    errno = ENOMEM;
    return -1;
  }
  *out = {static_cast<uint32_t>(n), reinterpret_cast<uint8_t*>(text)};
  return 0;
}

int structs_decode_text(const structs_type* type, const uint8_t* code, uint32_t codeLength, void* data,
                        char* errbuf, size_t errlen) {
  // The terminator must be found inside the code first, since fromText receives no length and
  // would read past the end. An empty code counts as truncated.
  const void* nul = codeLength != 0 ? std::memchr(code, '\0', codeLength) : nullptr;
  if (nul == nullptr) {
    structs_message(errbuf, errlen, "encoded string is truncated");
    errno = EINVAL;
    return -1;
  }
  if (type->fromText(type, reinterpret_cast<const char*>(code), data, errbuf, errlen) == -1) return -1;
  // Offset of the NUL plus one: "42" and its NUL consume 3 bytes, whatever follows them.
  return static_cast<int>(static_cast<const uint8_t*>(nul) - code) + 1;
}

char* structs_to_text_unsupported(const structs_type*, const char*, const void*) {
  errno = ENOSYS;
  return nullptr;
}

int structs_from_text_unsupported(const structs_type*, const char*, void*, char* errbuf, size_t errlen) {
  structs_message(errbuf, errlen, "parsing from ASCII is not supported by this structs type");
  errno = ENOSYS;
  return -1;
}

// This overload and the next three leave their arguments untouched, so a refused encode does not
// set out.
int structs_unsupported(const structs_type*, void*) {
  errno = ENOSYS;
  return -1;
}
int structs_unsupported(const structs_type*, const void*, void*) {
  errno = ENOSYS;
  return -1;
}
int structs_unsupported(const structs_type*, const void*, const void*) {
  errno = ENOSYS;
  return -1;
}
int structs_unsupported(const structs_type*, const char*, structs_code*, const void*) {
  errno = ENOSYS;
  return -1;
}

int structs_decode_unsupported(const structs_type*, const uint8_t*, uint32_t, void*, char* errbuf, size_t errlen) {
  structs_message(errbuf, errlen, "binary decoding is not supported by this structs type");
  errno = ENOSYS;
  return -1;
}

// Fits values that lie wholly in place or point to memory they do not own.
void structs_release_nothing(const structs_type*, void*) {}

// The element count of an array: a variable array's is the vector's own
// length word, which init sets to zero (the element block stays the
// vector's); it cannot be set from text or decoded. A fixed array's count
// lies in its constant descriptor, which the path operations never write.
const structs_type ArrayLengthType = {
    4,
    "uint",
    CLASS_PRIMITIVE,
    structs_init_zero,
    structs_copy_bytes,
    structs_equal_bytes,
    structs_int_to_text,
    structs_from_text_unsupported,
    structs_encode_reversed,
    structs_decode_unsupported,
    structs_release_nothing,
    {{.num = STRUCTS_INT_CLASS_INT}, {.num = STRUCTS_INT_UNSIGNED}, {.num = 0}},
};

// The value is a pointer to the name, hence the pointer size. It can be compared and printed; the
// remaining operations refuse, apart from release, which leaves the name alone.
const structs_type UnionFieldNameType = {
    sizeof(const char*),
    "string",
    CLASS_PRIMITIVE,
    structs_unsupported,
    structs_unsupported,
    structs_string_equal,
    structs_string_to_text,
    structs_from_text_unsupported,
    structs_unsupported,
    structs_decode_unsupported,
    structs_release_nothing,
    {{.text = "union field_name"}, {.num = 0}, {.num = 0}},
};
