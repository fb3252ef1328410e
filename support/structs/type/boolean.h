// Boolean descriptor types: a 1-byte or 4-byte value printed with one of the
// word pairs of BooleanWords and read from any word of any pair, without regard
// to case and surrounding white space.
#pragma once
#include "support/structs/structs.h"

// Word pairs, false word first; the table ends with a NULL pair.
extern const char* const BooleanWords[][2];

char* structs_boolean_to_text(const structs_type* type, const char* label, const void* data);
int structs_boolean_from_text(const structs_type* type, const char* text, void* data, char* errbuf, size_t errlen);

extern const structs_type BoolCharType;       // 1 byte, False/True
extern const structs_type BoolIntType;        // 4 bytes, False/True
extern const structs_type BoolChar01Type;     // 1 byte, 0/1
extern const structs_type BoolInt01Type;      // 4 bytes, 0/1
extern const structs_type BoolCharOffOnType;  // 1 byte, Off/On
extern const structs_type BoolIntOffOnType;   // 4 bytes, Off/On
