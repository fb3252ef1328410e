// Binary data descriptor types.
//
// "data": a structs_data value (length, then a pointer to the bytes under the
// label args[1]); its text is base64 (args[0] NULL: the standard alphabet; any
// other non-empty text: that 65-character alphabet) or hexadecimal (args[0]
// ""). The code is a 4-byte big-endian length and the bytes. A length of 0 has
// no block. Setting it from text stores a new block without releasing the old
// one (release it first).
// "fixeddata": size bytes in place, shown as 2 x size hexadecimal digits;
// users define their own: structs_fixeddata_type(6).
#pragma once
#include "support/structs/structs.h"
#include "support/structs/type/generic.h"

struct structs_data {
  uint32_t length;
  uint8_t* data;
};

int structs_data_copy(const structs_type* type, const void* from, void* to);
int structs_data_equal(const structs_type* type, const void* a, const void* b);
char* structs_data_to_text(const structs_type* type, const char* label, const void* data);
int structs_data_from_text(const structs_type* type, const char* text, void* data, char* errbuf, size_t errlen);
int structs_data_encode(const structs_type* type, const char* label, structs_code* out, const void* data);
int structs_data_decode(const structs_type* type, const uint8_t* code, uint32_t codeLength, void* data,
                        char* errbuf, size_t errlen);
void structs_data_release(const structs_type* type, void* data);

char* structs_fixeddata_to_text(const structs_type* type, const char* label, const void* data);
int structs_fixeddata_from_text(const structs_type* type, const char* text, void* data, char* errbuf,
                                size_t errlen);

// alphabet: NULL standard base64, "" hexadecimal, else a base64 alphabet.
constexpr structs_type structs_data_type(const char* alphabet, const char* label) {
  return {sizeof(structs_data),
          "data",
          CLASS_PRIMITIVE,
          structs_init_zero,
          structs_data_copy,
          structs_data_equal,
          structs_data_to_text,
          structs_data_from_text,
          structs_data_encode,
          structs_data_decode,
          structs_data_release,
          {{.text = alphabet}, {.text = label}, {.num = 0}}};
}

constexpr structs_type structs_fixeddata_type(uint32_t size) {
  return {size,
          "fixeddata",
          CLASS_PRIMITIVE,
          structs_init_zero,
          structs_copy_bytes,
          structs_equal_bytes,
          structs_fixeddata_to_text,
          structs_fixeddata_from_text,
          structs_encode_bytes,
          structs_decode_bytes,
          structs_release_nothing,
          {{.num = 0}, {.num = 0}, {.num = 0}}};
}

extern const structs_type Base64DataType;  // standard base64, "structs_data"
extern const structs_type HexDataType;     // hexadecimal, "structs_data"
