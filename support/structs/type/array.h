// Array descriptor types and the path operations that change an array's length.
//
// Variable array ("array"): a structs_vector of length elements in one block
// under the label args[1]; code: the count as 4 bytes big-endian, a presence
// bitmap over the elements, the codes of the elements that differ from the
// element type's default. Fixed array: args[2] elements in place; code: the
// bitmap and the codes.
#pragma once
#include "support/structs/structs.h"
#include "support/structs/type/generic.h"

int structs_array_copy(const structs_type* type, const void* from, void* to);
int structs_array_equal(const structs_type* type, const void* a, const void* b);
int structs_array_encode(const structs_type* type, const char* label, structs_code* out, const void* data);
int structs_array_decode(const structs_type* type, const uint8_t* code, uint32_t codeLength, void* data,
                         char* errbuf, size_t errlen);
void structs_array_release(const structs_type* type, void* data);

int structs_fixedarray_init(const structs_type* type, void* data);
int structs_fixedarray_copy(const structs_type* type, const void* from, void* to);
int structs_fixedarray_equal(const structs_type* type, const void* a, const void* b);
int structs_fixedarray_encode(const structs_type* type, const char* label, structs_code* out, const void* data);
int structs_fixedarray_decode(const structs_type* type, const uint8_t* code, uint32_t codeLength, void* data,
                              char* errbuf, size_t errlen);
void structs_fixedarray_release(const structs_type* type, void* data);

constexpr structs_type structs_array_type(const structs_type* element, const char* label, const char* elementName) {
  return {sizeof(structs_vector),
          "array",
          CLASS_ARRAY,
          structs_init_zero,
          structs_array_copy,
          structs_array_equal,
          structs_to_text_unsupported,
          structs_from_text_unsupported,
          structs_array_encode,
          structs_array_decode,
          structs_array_release,
          {{.type = element}, {.text = label}, {.text = elementName}}};
}

constexpr structs_type structs_fixedarray_type(const structs_type* element, uint32_t count) {
  return {element->size * count,
          "fixedarray",
          CLASS_FIXED_ARRAY,
          structs_fixedarray_init,
          structs_fixedarray_copy,
          structs_fixedarray_equal,
          structs_to_text_unsupported,
          structs_from_text_unsupported,
          structs_fixedarray_encode,
          structs_fixedarray_decode,
          structs_fixedarray_release,
          {{.type = element}, {.num = 0}, {.num = count}}};
}

// Path operations on the variable array at path; EINVAL when the item there is
// not one.
// The element count, or -1.
int structs_array_count(const structs_type* type, const char* path, const void* data);
// A new default element before element index (index = count appends); EDOM
// beyond the count.
int structs_array_insert_at(const structs_type* type, const char* path, uint32_t index, void* data);
// Releases element index and closes the gap; EDOM when index >= count.
int structs_array_remove_at(const structs_type* type, const char* path, uint32_t index, void* data);
// Releases every element and the block.
int structs_array_clear(const structs_type* type, const char* path, void* data);
// Sets the count: new elements are default ones when initNew, else zero bytes;
// dropped elements are not released.
int structs_array_resize(const structs_type* type, const char* path, uint32_t newLength, void* data, int initNew);
// Appends the elements that path names one beyond the end of its arrays.
int structs_array_extend_path(const structs_type* type, const char* path, void* data);

// The usage snapshot of typed memory (typed_mem_stats_list) by path.
extern const structs_type TypedMemStatsEntryType;
extern const structs_type TypedMemStatsType;
