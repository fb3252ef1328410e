// Structure descriptor type, and the presence-bitmap encoding that structures
// and arrays share.
//
// A structure's code is a presence bitmap over its fields (bit i of byte i / 8,
// least significant bit first; a set bit means the field's code follows, a
// clear one that the field holds its default) and the codes of the present
// fields in order. Describe a record as
//   const structs_field kFields[] = {STRUCTS_FIELD(Rec, rate, &UInt32Type), ..., STRUCTS_FIELD_END};
//   const structs_type RecType = structs_struct_type(sizeof(Rec), kFields);
#pragma once
#include "support/structs/structs.h"
#include "support/structs/type/generic.h"

int structs_struct_init(const structs_type* type, void* data);
int structs_struct_copy(const structs_type* type, const void* from, void* to);
int structs_struct_equal(const structs_type* type, const void* a, const void* b);
int structs_struct_encode(const structs_type* type, const char* label, structs_code* out, const void* data);
int structs_struct_decode(const structs_type* type, const uint8_t* code, uint32_t codeLength, void* data,
                          char* errbuf, size_t errlen);
void structs_struct_release(const structs_type* type, void* data);

constexpr structs_type structs_struct_type(uint32_t size, const structs_field* fields) {
  return {size,
          "structure",
          CLASS_STRUCTURE,
          structs_struct_init,
          structs_struct_copy,
          structs_struct_equal,
          structs_to_text_unsupported,
          structs_from_text_unsupported,
          structs_struct_encode,
          structs_struct_decode,
          structs_struct_release,
          {{.fields = fields}, {.num = 0}, {.num = 0}}};
}

// A union (structs_union_value) of the members in fields, allocated under
// label. It takes part in paths and leaf lists; its own operations are only
// init (no member) and release (of the current member).
int structs_union_init(const structs_type* type, void* data);
void structs_union_release(const structs_type* type, void* data);
constexpr structs_type structs_union_type(const structs_field* fields, const char* label) {
  return {sizeof(structs_union_value),
          "union",
          CLASS_UNION,
          structs_union_init,
          structs_unsupported,
          structs_unsupported,
          structs_to_text_unsupported,
          structs_from_text_unsupported,
          structs_unsupported,
          structs_decode_unsupported,
          structs_union_release,
          {{.fields = fields}, {.text = label}, {.num = 0}}};
}

// The items of a composite value: item i's type, with *data set to it.
using structs_item_fn = const structs_type* (*)(const void* ctx, uint32_t i, void** data);

// Code of n items: head (headLength bytes), the presence bitmap, the codes of
// the items that differ from their default (shared: one default value for
// all items of the type shared; NULL: each item's own), into out under label.
int structs_encode_items(const char* label, structs_code* out, uint32_t n, structs_item_fn item, const void* ctx,
                         const structs_type* shared, const uint8_t* head, uint32_t headLength);
// Decodes n items from a bitmap and codes: the bytes consumed, or -1 with the
// message truncated when the bitmap does not fit; a failure releases the items
// already made.
int structs_decode_items(const uint8_t* code, uint32_t codeLength, uint32_t n, structs_item_fn item,
                         const void* ctx, const char* truncated, char* errbuf, size_t errlen);
