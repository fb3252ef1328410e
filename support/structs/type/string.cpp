// Text descriptor types.
#include "support/structs/type/string.h"

#include <cstring>

#include "support/util/typed_mem.h"

namespace {

// Handles two text forms: a place that holds a pointer to an allocated text, and a fixed array
// that holds the characters themselves. Pointers are read and written with memcpy, which asks no
// alignment of the place. The pointer form allocates its text under the type's label in init and
// in the text parser, and release frees it under the same label.
const char* Text(const void* data) {
  const char* p;
  std::memcpy(&p, data, sizeof(p));
  return p;
}

void Store(void* data, char* text) { std::memcpy(data, &text, sizeof(text)); }

}  // namespace

int structs_string_init(const structs_type* type, void* data) {
  char* text = nullptr;
  // The type that is never NULL starts with an allocated empty text, so its init can fail; the
  // nullable one allocates nothing.
  if (type->args[1].num == 0) {
    text = typed_mem_dup_string(type->args[0].text, "");
    if (text == nullptr) return -1;
  }
  Store(data, text);
  return 0;
}

int structs_string_equal(const structs_type* type, const void* a, const void* b) {
  const char* x = Text(a);
  const char* y = Text(b);
  // NULL and "" are one value for the nullable type, so two empties are equal and an empty never
  // equals a longer text.
  if (type->args[1].num == 1) {
    bool xEmpty = x == nullptr || *x == '\0';
    bool yEmpty = y == nullptr || *y == '\0';
    if (xEmpty || yEmpty) return xEmpty == yEmpty ? 1 : 0;
  }
  if (x == nullptr || y == nullptr) return x == y ? 1 : 0;  // not a valid value; never dereferenced
  return std::strcmp(x, y) == 0 ? 1 : 0;
}

char* structs_string_to_text(const structs_type*, const char* label, const void* data) {
  const char* x = Text(data);
  return typed_mem_dup_string(label, x != nullptr ? x : "");
}

int structs_string_from_text(const structs_type* type, const char* text, void* data, char*, size_t) {
  if (type->args[1].num == 1 && *text == '\0') {
    Store(data, nullptr);
    return 0;
  }
  // The copy is made before the place is touched, so a failed allocation leaves the old pointer
  // there.
  char* copy = typed_mem_dup_string(type->args[0].text, text);
  if (copy == nullptr) return -1;
  Store(data, copy);
  return 0;
}

void structs_string_release(const structs_type* type, void* data) {
  char* x = const_cast<char*>(Text(data));
  if (x == nullptr) return;
  typed_mem_release(type->args[0].text, x);
  // With the pointer cleared, a second release returns early.
  Store(data, nullptr);
}

// A fixed place is read only within its size, also when it holds no NUL.
int structs_fixedstring_equal(const structs_type* type, const void* a, const void* b) {
  const auto* x = static_cast<const char*>(a);
  const auto* y = static_cast<const char*>(b);
  size_t n = strnlen(x, type->size);
  // The lengths must match first, and bytes after the NUL play no part.
  return n == strnlen(y, type->size) && std::memcmp(x, y, n) == 0 ? 1 : 0;
}

char* structs_fixedstring_to_text(const structs_type* type, const char* label, const void* data) {
  const auto* x = static_cast<const char*>(data);
  size_t n = strnlen(x, type->size);
  // One byte more than the text, for the NUL that a completely filled place lacks.
  auto* text = static_cast<char*>(typed_mem_resize(label, nullptr, static_cast<uint32_t>(n) + 1));
  if (text == nullptr) return nullptr;
  std::memcpy(text, x, n);
  text[n] = '\0';
  return text;
}

// A text too long for the place is refused with a message alone: the error
// number is left as it was.
int structs_fixedstring_from_text(const structs_type* type, const char* text, void* data, char* errbuf,
                                  size_t errlen) {
  size_t n = std::strlen(text);
  if (n + 1 > type->size) {
    structs_message(errbuf, errlen, "string is too long for bounded length buffer");
    return -1;
  }
  std::memcpy(data, text, n + 1);
  return 0;
}

const structs_type StringType = structs_string_type("structs_type_string", false);
const structs_type NullableStringType = structs_string_type("structs_type_string", true);
const structs_type TypedMemLabelType = structs_fixedstring_type(24);
