// Boolean descriptor types.
#include "support/structs/type/boolean.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "support/structs/type/generic.h"
#include "support/structs/type/text_util.h"
#include "support/util/typed_mem.h"

// Turns a stored truth value of 1 or 4 bytes into a word and back. In a descriptor, args[0] gives
// the width (nonzero means 4 bytes) and args[1] the row of this table used for printing. Parsing
// ignores that row and searches the whole table, so text printed by one of these types can be read
// by another. Initialising, copying, comparing and coding are left to the generic byte operations.
const char* const BooleanWords[][2] = {
    {"False", "True"}, {"No", "Yes"}, {"Off", "On"}, {"Disabled", "Enabled"}, {"0", "1"}, {nullptr, nullptr},
};

namespace {

// pair indexes BooleanWords without a bounds check, so it must name a row before the NULL pair.
// Reordering the rows changes what the descriptors below print: 4 gives 0/1 and 2 gives Off/On.
constexpr structs_type BooleanType(bool isInt, intptr_t pair) {
  return {isInt ? 4u : 1u,
          "boolean",
          CLASS_PRIMITIVE,
          structs_init_zero,
          structs_copy_bytes,
          structs_equal_bytes,
          structs_boolean_to_text,
          structs_boolean_from_text,
          structs_encode_reversed,
          structs_decode_reversed,
          structs_release_nothing,
          {{.num = isInt ? 1 : 0}, {.num = pair}, {.num = 0}}};
}

}  // namespace

char* structs_boolean_to_text(const structs_type* type, const char* label, const void* data) {
  bool value;
  if (type->args[0].num != 0) {
    int32_t v;
    std::memcpy(&v, data, 4);
    value = v != 0;
  } else {
    value = *static_cast<const uint8_t*>(data) != 0;
  }
  return typed_mem_dup_string(label, BooleanWords[type->args[1].num][value ? 1 : 0]);
}

int structs_boolean_from_text(const structs_type* type, const char* text, void* data, char* errbuf, size_t errlen) {
  while (structs_is_space(*text)) text++;
  size_t n = std::strlen(text);
  while (n > 0 && structs_is_space(text[n - 1])) n--;
  // The cut comes after trimming and leaves room for the NUL. It cannot create a match, since 63
  // remaining characters are far longer than the longest word.
  if (n > 63) n = 63;
  char word[64];
  std::memcpy(word, text, n);
  word[n] = '\0';
  int value = -1;
  for (int i = 0; BooleanWords[i][0] != nullptr && value < 0; i++) {
    // The C library's case folding is ASCII-only in the C locale, and every
    // word is ASCII.
    if (strcasecmp_l(word, BooleanWords[i][0], structs_c_locale()) == 0) {
      value = 0;
    } else if (strcasecmp_l(word, BooleanWords[i][1], structs_c_locale()) == 0) {
      value = 1;
    }
  }
  if (value < 0) {
    structs_message(errbuf, errlen, "invalid Boolean value");
    errno = EINVAL;
    return -1;
  }
  // Reached after a match, so rejected text leaves data untouched. " yes " is trimmed to "yes",
  // matches the second word of row 1 and stores 1.
  if (type->args[0].num != 0) {
    int32_t v = value;
    std::memcpy(data, &v, 4);
  } else {
    *static_cast<uint8_t*>(data) = static_cast<uint8_t>(value);
  }
  return 0;
}

const structs_type BoolCharType = BooleanType(false, 0);
const structs_type BoolIntType = BooleanType(true, 0);
const structs_type BoolChar01Type = BooleanType(false, 4);
const structs_type BoolInt01Type = BooleanType(true, 4);
const structs_type BoolCharOffOnType = BooleanType(false, 2);
const structs_type BoolIntOffOnType = BooleanType(true, 2);
