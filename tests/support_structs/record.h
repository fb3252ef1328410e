// The test record of the path tests: fields whose names are prefixes of each
// other, a variable array of structures, a fixed array, a union, a pointer.
#pragma once
#include <cstdint>

#include "support/structs/structs.h"
#include "support/structs/type/array.h"
#include "support/structs/type/boolean.h"
#include "support/structs/type/float.h"
#include "support/structs/type/int.h"
#include "support/structs/type/string.h"
#include "support/structs/type/struct.h"

namespace rec {

struct Item {
  uint32_t a;
  uint8_t b;
};

struct Inner {
  uint16_t x;
  char name[8];
};

struct Rec {
  uint32_t ab;
  uint16_t abc;
  structs_vector list;  // of Item
  uint8_t fixed[3];
  structs_union_value choice;  // "num" (uint32) or "inner" (Inner)
  int32_t flag;                // BoolIntOffOnType
  float f;
  Item* ptr;
};

inline const structs_field kItemFields[] = {
    STRUCTS_FIELD(Item, a, &UInt32Type),
    STRUCTS_FIELD(Item, b, &UInt8Type),
    STRUCTS_FIELD_END,
};
inline const structs_type ItemType = structs_struct_type(sizeof(Item), kItemFields);
inline const structs_type ItemListType = structs_array_type(&ItemType, "rec_list", "item");
inline const structs_type Fixed3Type = structs_fixedarray_type(&UInt8Type, 3);
inline const structs_type Name8Type = structs_fixedstring_type(8);

inline const structs_field kInnerFields[] = {
    STRUCTS_FIELD(Inner, x, &UInt16Type),
    STRUCTS_FIELD(Inner, name, &Name8Type),
    STRUCTS_FIELD_END,
};
inline const structs_type InnerType = structs_struct_type(sizeof(Inner), kInnerFields);

inline const structs_field kChoiceMembers[] = {
    {"num", &UInt32Type, 4, 0},
    {"inner", &InnerType, sizeof(Inner), 0},
    STRUCTS_FIELD_END,
};
inline const structs_type ChoiceType = structs_union_type(kChoiceMembers, "rec_union");

inline const structs_type ItemPtrType = {sizeof(Item*), "pointer", CLASS_POINTER, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, {{.type = &ItemType}, {.num = 0}, {.num = 0}}};

// The record without its pointer (the pointer class has no operations).
inline const structs_field kRecFields[] = {
    STRUCTS_FIELD(Rec, ab, &UInt32Type),
    STRUCTS_FIELD(Rec, abc, &UInt16Type),
    STRUCTS_FIELD(Rec, list, &ItemListType),
    STRUCTS_FIELD(Rec, fixed, &Fixed3Type),
    STRUCTS_FIELD(Rec, choice, &ChoiceType),
    STRUCTS_FIELD(Rec, flag, &BoolIntOffOnType),
    STRUCTS_FIELD(Rec, f, &FloatType),
    STRUCTS_FIELD_END,
};
inline const structs_type RecType = structs_struct_type(sizeof(Rec), kRecFields);

// The same record seen with its pointer, for path resolution only.
inline const structs_field kRecWithPtrFields[] = {
    STRUCTS_FIELD(Rec, ab, &UInt32Type),
    STRUCTS_FIELD(Rec, list, &ItemListType),
    STRUCTS_FIELD(Rec, ptr, &ItemPtrType),
    STRUCTS_FIELD_END,
};
inline const structs_type RecWithPtrType = structs_struct_type(sizeof(Rec), kRecWithPtrFields);

}  // namespace rec
