// Structure descriptors.
//
// A structs_type is constant data that tells how a value of a fixed memory
// layout is initialised, copied, compared, converted to and from text, encoded
// to and decoded from a self-contained byte form, and released. Descriptors
// nest (a structure lists its fields, an array names its element type), down
// to the primitive types of support/structs/type/.
//
// The path operations below work on any item of a described record by its
// dotted path: "list.1.name", "settings.rate". NULL or "" names the whole
// record. Failures set errno: ENOENT for a component that does not exist, a
// malformed index or a path past a primitive; EDOM for an index at or beyond
// the element count; EINVAL for a union whose member is not in its table.
// Messages for the caller go only into errbuf (at most errlen bytes with the
// NUL; nothing when errlen is 0).
#pragma once
#include <cstddef>
#include <cstdint>

struct structs_type;
struct structs_field;
struct structs_id_entry;

// Encoded form of a value; data lives under the label given to encode.
struct structs_code {
  uint32_t length;
  uint8_t* data;
};

// Value of a variable array: length elements in one block.
struct structs_vector {
  uint32_t length;
  void* elems;
};

// Value of a union: the current member's name (a pointer into the union's
// field table) and its value, allocated under the union's label.
struct structs_union_value {
  const char* field_name;
  void* un;
};

// Names collected by structs_list_leaves.
struct structs_leaf_list {
  char** names;
  uint32_t count;
  uint32_t capacity;
  const char* label;
};

// The eight operations of a descriptor (see the slot order in structs_type).
using structs_init_t = int (*)(const structs_type* type, void* data);
using structs_copy_t = int (*)(const structs_type* type, const void* from, void* to);
using structs_equal_t = int (*)(const structs_type* type, const void* a, const void* b);
using structs_to_text_t = char* (*)(const structs_type* type, const char* label, const void* data);
using structs_from_text_t = int (*)(const structs_type* type, const char* text, void* data, char* errbuf,
                                    size_t errlen);
using structs_encode_t = int (*)(const structs_type* type, const char* label, structs_code* out, const void* data);
using structs_decode_t = int (*)(const structs_type* type, const uint8_t* code, uint32_t codeLength, void* data,
                                 char* errbuf, size_t errlen);
using structs_release_t = void (*)(const structs_type* type, void* data);

// One type-specific argument word: a pointer or an integer. Each descriptor
// family reads back the member it stores.
union structs_arg {
  const void* ptr;
  const char* text;
  const structs_type* type;
  const structs_field* fields;
  const structs_id_entry* ids;
  intptr_t num;
};

// Class codes.
enum : int32_t {
  CLASS_PRIMITIVE = 0,
  CLASS_POINTER = 1,      // args[0] pointed-to type
  CLASS_ARRAY = 2,        // args[0] element type, args[1] element label, args[2] element name
  CLASS_FIXED_ARRAY = 3,  // args[0] element type, args[2] element count
  CLASS_STRUCTURE = 4,    // args[0] field table
  CLASS_UNION = 5,        // args[0] member table, args[1] member label
};

struct structs_type {
  uint32_t size;  // of a value; 0 for types that address their data otherwise
  const char* name;
  int32_t typeClass;
  structs_init_t init;          // raw storage -> default value; 0 or -1
  structs_copy_t copy;          // independent copy into raw storage; 0 or -1
  structs_equal_t equal;        // 1 equal, 0 not, -1 refused
  structs_to_text_t toText;     // new text under label, or NULL
  structs_from_text_t fromText;  // 0 or -1 with a message
  structs_encode_t encode;      // 0 or -1
  structs_decode_t decode;      // bytes consumed, or -1 with a message
  structs_release_t release;    // frees what the value owns
  structs_arg args[3];
};

// A field of a structure or a member of a union; a table ends with a NULL name.
struct structs_field {
  const char* name;
  const structs_type* type;
  uint16_t size;
  uint16_t offset;
};

// An enumeration entry of an "id" type; a table ends with a NULL name.
struct structs_id_entry {
  const char* name;
  int32_t value;
  int32_t noCase;  // non-zero: the name matches without regard to case
};

// A field entry for member m of record R described by type t.
#define STRUCTS_FIELD(R, m, t) \
  structs_field { #m, (t), static_cast<uint16_t>(sizeof(R::m)), static_cast<uint16_t>(offsetof(R, m)) }
// The same under another name.
#define STRUCTS_FIELD_NAMED(name, R, m, t) \
  structs_field { (name), (t), static_cast<uint16_t>(sizeof(R::m)), static_cast<uint16_t>(offsetof(R, m)) }
#define STRUCTS_FIELD_END \
  structs_field { nullptr, nullptr, 0, 0 }

// The descriptor of the item at path (selectUnion: a path through a union
// member other than the current one switches the union to it), with *data
// moved from the record to the item; NULL on failure.
const structs_type* structs_resolve_path(const structs_type* type, const char* path, void** data, int selectUnion);
// The item type's equal on the items at path of two records; -1 when the path fails.
int structs_items_equal(const structs_type* type, const char* path, const void* data1, const void* data2);
// Releases the item; a success leaves errno as it was.
int structs_release_at(const structs_type* type, const char* path, void* data);
// Copies the item at path of from into the separate raw storage to.
int structs_copy_out(const structs_type* type, const char* path, const void* from, void* to);
// Encodes the item; on failure out is {0, NULL}.
int structs_encode_at(const structs_type* type, const char* path, const void* data, const char* label,
                      structs_code* out);
// The item as a new text under label, or NULL.
char* structs_get_text(const structs_type* type, const char* path, const void* data, const char* label);
// Turns the item's raw storage into its default value.
int structs_init_at(const structs_type* type, const char* path, void* data);
// Replaces the item by its default value.
int structs_reset_at(const structs_type* type, const char* path, void* data);
// Replaces the item by a copy of the separate value from.
int structs_copy_in(const structs_type* type, const void* from, const char* path, void* data);
// Replaces the item by the value decoded from code: bytes consumed, or -1.
int structs_decode_at(const structs_type* type, const char* path, const structs_code* code, void* data,
                      char* errbuf, size_t errlen);
// Parses text (NULL = "") into the item, switching unions on the path. The item
// is written in place: an item that owns memory (a heap string, "data") has its
// pointer replaced without release, so release it first (structs_release_at)
// when it holds a value. errbuf may be NULL.
int structs_set_text(const structs_type* type, const char* path, const char* text, void* data, char* errbuf,
                     size_t errlen);
// Full paths of every primitive leaf, in layout order, as a new array under
// label (NULL when there are none): the count, or -1. The caller releases each
// name and then the array under the same label.
int structs_list_leaves(const structs_type* type, const void* data, char*** names, const char* label);
