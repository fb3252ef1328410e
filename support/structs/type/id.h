// Enumeration ("id") descriptor types: a 1, 2 or 4-byte value shown as the
// name of its entry in a structs_id_entry table. Users define their own:
//   const structs_type ModeType = structs_id_type(4, kModeTable);
#pragma once
#include "support/structs/structs.h"
#include "support/structs/type/generic.h"

int structs_id_init(const structs_type* type, void* data);
char* structs_id_to_text(const structs_type* type, const char* label, const void* data);
int structs_id_from_text(const structs_type* type, const char* text, void* data, char* errbuf, size_t errlen);

constexpr structs_type structs_id_type(uint32_t size, const structs_id_entry* table) {
  return {size,
          "id",
          CLASS_PRIMITIVE,
          structs_id_init,
          structs_copy_bytes,
          structs_equal_bytes,
          structs_id_to_text,
          structs_id_from_text,
          structs_encode_reversed,
          structs_decode_reversed,
          structs_release_nothing,
          {{.ids = table}, {.num = 0}, {.num = 0}}};
}
