// Integer descriptor types: eight size classes in unsigned ("uint"), signed
// ("int") and hexadecimal ("hint") form. Each class accepts the signed minimum
// to the unsigned maximum of its width (int64: the signed range), so -1 and 255
// store the same byte. Texts are read as strtoll with base 0 does ("0x" hex,
// leading 0 octal) in the C locale; codes are the bytes big-endian.
#pragma once
#include "support/structs/structs.h"

// Size classes (args[0]).
enum : intptr_t {
  STRUCTS_INT_CLASS_CHAR = 0,
  STRUCTS_INT_CLASS_SHORT = 1,
  STRUCTS_INT_CLASS_INT = 2,
  STRUCTS_INT_CLASS_LONG = 3,  // 4 bytes, as on the 32-bit design platform
  STRUCTS_INT_CLASS_INT8 = 4,
  STRUCTS_INT_CLASS_INT16 = 5,
  STRUCTS_INT_CLASS_INT32 = 6,
  STRUCTS_INT_CLASS_INT64 = 7,
};
// Kinds (args[1]).
enum : intptr_t { STRUCTS_INT_UNSIGNED = 0, STRUCTS_INT_SIGNED = 1, STRUCTS_INT_HEX = 2 };

char* structs_int_to_text(const structs_type* type, const char* label, const void* data);
int structs_int_from_text(const structs_type* type, const char* text, void* data, char* errbuf, size_t errlen);

extern const structs_type CharType, UCharType, HexCharType;
extern const structs_type ShortType, UShortType, HexShortType;
extern const structs_type IntType, UIntType, HexIntType;
extern const structs_type LongType, ULongType, HexLongType;
extern const structs_type Int8Type, UInt8Type, HexInt8Type;
extern const structs_type Int16Type, UInt16Type, HexInt16Type;
extern const structs_type Int32Type, UInt32Type, HexInt32Type;
extern const structs_type Int64Type, UInt64Type, HexInt64Type;
