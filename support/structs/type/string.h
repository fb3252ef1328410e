// Text descriptor types.
//
// "string": a pointer to a NUL-terminated text under the label args[0]; with
// args[1] = 1 (NullableStringType) NULL stands for the empty text, else the
// value is never NULL. Setting a string from text stores a new copy without
// releasing the old one (release it first).
// "fixedstring": a text of at most size - 1 characters and a NUL in place;
// users define their own: structs_fixedstring_type(32).
// Both encode as the text with its NUL.
#pragma once
#include "support/structs/structs.h"
#include "support/structs/type/generic.h"

int structs_string_init(const structs_type* type, void* data);
int structs_string_equal(const structs_type* type, const void* a, const void* b);
char* structs_string_to_text(const structs_type* type, const char* label, const void* data);
int structs_string_from_text(const structs_type* type, const char* text, void* data, char* errbuf, size_t errlen);
void structs_string_release(const structs_type* type, void* data);

int structs_fixedstring_equal(const structs_type* type, const void* a, const void* b);
char* structs_fixedstring_to_text(const structs_type* type, const char* label, const void* data);
int structs_fixedstring_from_text(const structs_type* type, const char* text, void* data, char* errbuf,
                                  size_t errlen);

constexpr structs_type structs_string_type(const char* label, bool nullable) {
  return {sizeof(char*),
          "string",
          CLASS_PRIMITIVE,
          structs_string_init,
          structs_copy_by_text,
          structs_string_equal,
          structs_string_to_text,
          structs_string_from_text,
          structs_encode_text,
          structs_decode_text,
          structs_string_release,
          {{.text = label}, {.num = nullable ? 1 : 0}, {.num = 0}}};
}

constexpr structs_type structs_fixedstring_type(uint32_t size) {
  return {size,
          "fixedstring",
          CLASS_PRIMITIVE,
          structs_init_zero,
          structs_copy_bytes,
          structs_fixedstring_equal,
          structs_fixedstring_to_text,
          structs_fixedstring_from_text,
          structs_encode_text,
          structs_decode_text,
          structs_release_nothing,
          {{.num = 0}, {.num = 0}, {.num = 0}}};
}

extern const structs_type StringType;          // "structs_type_string", never NULL
extern const structs_type NullableStringType;  // "structs_type_string", NULL for ""
extern const structs_type TypedMemLabelType;   // fixedstring of 24 bytes
