// Enumeration ("id") descriptor types.
#include "support/structs/type/id.h"

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "support/structs/type/generic.h"
#include "support/structs/type/text_util.h"
#include "support/util/check.h"
#include "support/util/typed_mem.h"

namespace {

// Converts between a 1, 2 or 4-byte number in memory and its name in the type's table, which ends
// at an entry with a null name. Init and the text parser store a number from the table, and the
// text writer loads it back and searches for the first entry with that value. An unlisted number
// still becomes a text, while an unlisted name is refused.
void Store(const structs_type* type, void* data, int32_t value) {
  SUPPORT_CHECK(type->size == 1 || type->size == 2 || type->size == 4);
  // The low bytes (little-endian host).
  std::memcpy(data, &value, type->size);
}

int32_t Load(const structs_type* type, const void* data) {
  SUPPORT_CHECK(type->size == 1 || type->size == 2 || type->size == 4);
  // Narrow values are zero-extended: a stored byte 0xFF loads as 255 and matches an entry of 255,
  // not one of -1.
  if (type->size == 1) return *static_cast<const uint8_t*>(data);
  if (type->size == 2) {
    uint16_t v;
    std::memcpy(&v, data, 2);
    return v;
  }
  int32_t v;
  std::memcpy(&v, data, 4);
  return v;
}

}  // namespace

int structs_id_init(const structs_type* type, void* data) {
  const structs_id_entry* table = type->args[0].ids;
  // The first entry is the default; an empty table gives 0.
  Store(type, data, table[0].name != nullptr ? table[0].value : 0);
  return 0;
}

char* structs_id_to_text(const structs_type* type, const char* label, const void* data) {
  int32_t v = Load(type, data);
  for (const structs_id_entry* e = type->args[0].ids; e->name != nullptr; e++) {
    if (e->value == v) return typed_mem_dup_string(label, e->name);
  }
  return typed_mem_dup_string(label, "INVALID");
}

int structs_id_from_text(const structs_type* type, const char* text, void* data, char* errbuf, size_t errlen) {
  // Checked before the search, so a malformed size stops the process even when no entry matches.
  SUPPORT_CHECK(type->size == 1 || type->size == 2 || type->size == 4);
  for (const structs_id_entry* e = type->args[0].ids; e->name != nullptr; e++) {
    bool same = e->noCase != 0 ? strcasecmp_l(text, e->name, structs_c_locale()) == 0 : std::strcmp(text, e->name) == 0;
    if (same) {
      Store(type, data, e->value);
      return 0;
    }
  }
  structs_message(errbuf, errlen, "invalid value \"%s\"", text);
  errno = EINVAL;
  return -1;
}
