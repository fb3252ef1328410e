// Floating-point descriptor types: "float" (4 bytes) and "double" (8 bytes),
// printed like "%.16g" and read like strtod, both in the C locale; codes are
// the bytes big-endian. Equality is numeric (0.0 equals -0.0, NaN nothing).
#pragma once
#include "support/structs/structs.h"

int structs_float_equal(const structs_type* type, const void* a, const void* b);
char* structs_float_to_text(const structs_type* type, const char* label, const void* data);
int structs_float_from_text(const structs_type* type, const char* text, void* data, char* errbuf, size_t errlen);

extern const structs_type FloatType;
extern const structs_type DoubleType;
