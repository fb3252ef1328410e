// Generic descriptor operations, each filling one slot of many descriptors,
// and the descriptors of the pseudo-fields "length" (arrays) and "field_name"
// (unions).
#pragma once
#include "support/structs/structs.h"

int structs_init_zero(const structs_type* type, void* data);
int structs_copy_bytes(const structs_type* type, const void* from, void* to);
int structs_equal_bytes(const structs_type* type, const void* a, const void* b);
// toText of from under "TEMPORARY", then fromText into to.
int structs_copy_by_text(const structs_type* type, const void* from, void* to);
int structs_encode_bytes(const structs_type* type, const char* label, structs_code* out, const void* data);
int structs_decode_bytes(const structs_type* type, const uint8_t* code, uint32_t codeLength, void* data,
                         char* errbuf, size_t errlen);
// The bytes in reverse order: big-endian codes on this little-endian host.
int structs_encode_reversed(const structs_type* type, const char* label, structs_code* out, const void* data);
int structs_decode_reversed(const structs_type* type, const uint8_t* code, uint32_t codeLength, void* data,
                            char* errbuf, size_t errlen);
// The value's text with its NUL.
int structs_encode_text(const structs_type* type, const char* label, structs_code* out, const void* data);
int structs_decode_text(const structs_type* type, const uint8_t* code, uint32_t codeLength, void* data,
                        char* errbuf, size_t errlen);
char* structs_to_text_unsupported(const structs_type* type, const char* label, const void* data);
int structs_from_text_unsupported(const structs_type* type, const char* text, void* data, char* errbuf,
                                  size_t errlen);
// Refuse init, copy, equal or encode with ENOSYS: one name, one overload per
// slot (the slot's pointer type picks it).
int structs_unsupported(const structs_type* type, void* data);
int structs_unsupported(const structs_type* type, const void* from, void* to);
int structs_unsupported(const structs_type* type, const void* a, const void* b);
int structs_unsupported(const structs_type* type, const char* label, structs_code* out, const void* data);
int structs_decode_unsupported(const structs_type* type, const uint8_t* code, uint32_t codeLength, void* data,
                               char* errbuf, size_t errlen);
void structs_release_nothing(const structs_type* type, void* data);

// Writes a printf-style message into errbuf (at most errlen - 1 characters and
// a NUL; nothing when errlen is 0 or errbuf NULL).
void structs_message(char* errbuf, size_t errlen, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The pseudo-field types: read-only views of an array's element count and a
// union's current member name.
extern const structs_type ArrayLengthType;
extern const structs_type UnionFieldNameType;
