// Integer descriptor types.
#include "support/structs/type/int.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "support/structs/type/generic.h"
#include "support/structs/type/text_util.h"
#include "support/util/typed_mem.h"

namespace {

// Builds the integer descriptors from one table of widths and ranges, and converts their values to
// and from text. A descriptor carries its size class in args[0] and its kind in args[1], and both
// converters refuse a class outside the table with EDOM before indexing it. Printing widens the
// stored bytes to 64 bits and picks a format by kind. Parsing goes through a signed 64-bit number,
// a range check and a copy of the low bytes.
struct IntClass {
  uint32_t bytes;
  int64_t min;
  int64_t max;
};
// IntegerRanges, by size class.
constexpr IntClass kClasses[8] = {
    {1, -128, 255},
    {2, -32768, 65535},
    {4, INT32_MIN, UINT32_MAX},
    {4, INT32_MIN, UINT32_MAX},
    {1, -128, 255},
    {2, -32768, 65535},
    {4, INT32_MIN, UINT32_MAX},
    {8, INT64_MIN, INT64_MAX},
};

// Indexed by kind, so the order must match STRUCTS_INT_UNSIGNED, STRUCTS_INT_SIGNED and
// STRUCTS_INT_HEX.
constexpr const char* kIntName[3] = {"uint", "int", "hint"};

// The class picks the byte count here and is kept in args[0], so the text functions later find the
// same row of kClasses.
constexpr structs_type IntegerType(intptr_t sizeClass, intptr_t kind) {
  return {kClasses[sizeClass].bytes,
          kIntName[kind],
          CLASS_PRIMITIVE,
          structs_init_zero,
          structs_copy_bytes,
          structs_equal_bytes,
          structs_int_to_text,
          structs_int_from_text,
          structs_encode_reversed,
          structs_decode_reversed,
          structs_release_nothing,
          {{.num = sizeClass}, {.num = kind}, {.num = 0}}};
}

}  // namespace

char* structs_int_to_text(const structs_type* type, const char* label, const void* data) {
  intptr_t cls = type->args[0].num;
  intptr_t kind = type->args[1].num;
  if (cls < 0 || cls > 7) {
    errno = EDOM;
    return nullptr;
  }
  // The value zero-extended and sign-extended from its width; the formats of
  // every class give the same text as these 64-bit ones.
  const uint32_t bytes = kClasses[cls].bytes;
  // Cleared first because the copy fills only the low bytes.
  uint64_t u = 0;
  std::memcpy(&u, data, bytes);
  // Moves the value's top bit to bit 63, so that the right shift copies it down. For the single
  // byte 0xFF the shift is 56: s becomes -1 while u stays 255.
  const int shift = 64 - 8 * static_cast<int>(bytes);
  const int64_t s = static_cast<int64_t>(u << shift) >> shift;
  char buf[32];
  if (kind == STRUCTS_INT_SIGNED) {
    std::snprintf(buf, sizeof(buf), "%" PRId64, s);
  } else if (kind == STRUCTS_INT_HEX) {
    // Only one-byte values are padded: 5 prints as 0x05 there and as 0x5 in the wider classes.
    std::snprintf(buf, sizeof(buf), bytes == 1 ? "0x%02" PRIx64 : "0x%" PRIx64, u);
  } else {
    std::snprintf(buf, sizeof(buf), "%" PRIu64, u);
  }
  return typed_mem_dup_string(label, buf);
}

int structs_int_from_text(const structs_type* type, const char* text, void* data, char* errbuf, size_t errlen) {
  intptr_t cls = type->args[0].num;
  if (cls < 0 || cls > 7) {
    errno = EDOM;
    return -1;
  }
  // strtoll does not clear errno on success, so an ERANGE left from an earlier call would look
  // like an overflow.
  errno = 0;
  char* end = nullptr;
  long long v = strtoll_l(text, &end, 0, structs_c_locale());
  bool overflow = errno == ERANGE;
  if (end == text) {
    structs_message(errbuf, errlen, "invalid integer value");
    errno = EINVAL;
    return -1;
  }
  // White space after the number is accepted, so "12 " passes and "12x" fails.
  if (!structs_only_space(end)) {
    errno = EINVAL;
    return -1;
  }
  const IntClass& c = kClasses[cls];
  // The range is shared by the three kinds, so the unsigned kind needs its own test for negatives.
  // In one byte, -1 passes as signed or hex and stores 0xFF, while 256 and -129 always fail. The
  // overflow flag matters for int64: strtoll clamps to the limits, which lie inside that range.
  if (overflow || (type->args[1].num == STRUCTS_INT_UNSIGNED && v < 0) || v < c.min || v > c.max) {
    structs_message(errbuf, errlen, "integer value is out of range");
    errno = EINVAL;
    return -1;
  }
  // The low bytes of the value (little-endian host).
  uint64_t bits = static_cast<uint64_t>(v);
  // The place is written only here, so a refused text leaves the old value as it was.
  std::memcpy(data, &bits, c.bytes);
  return 0;
}

const structs_type CharType = IntegerType(STRUCTS_INT_CLASS_CHAR, STRUCTS_INT_SIGNED);
const structs_type UCharType = IntegerType(STRUCTS_INT_CLASS_CHAR, STRUCTS_INT_UNSIGNED);
const structs_type HexCharType = IntegerType(STRUCTS_INT_CLASS_CHAR, STRUCTS_INT_HEX);
const structs_type ShortType = IntegerType(STRUCTS_INT_CLASS_SHORT, STRUCTS_INT_SIGNED);
const structs_type UShortType = IntegerType(STRUCTS_INT_CLASS_SHORT, STRUCTS_INT_UNSIGNED);
const structs_type HexShortType = IntegerType(STRUCTS_INT_CLASS_SHORT, STRUCTS_INT_HEX);
const structs_type IntType = IntegerType(STRUCTS_INT_CLASS_INT, STRUCTS_INT_SIGNED);
const structs_type UIntType = IntegerType(STRUCTS_INT_CLASS_INT, STRUCTS_INT_UNSIGNED);
const structs_type HexIntType = IntegerType(STRUCTS_INT_CLASS_INT, STRUCTS_INT_HEX);
const structs_type LongType = IntegerType(STRUCTS_INT_CLASS_LONG, STRUCTS_INT_SIGNED);
const structs_type ULongType = IntegerType(STRUCTS_INT_CLASS_LONG, STRUCTS_INT_UNSIGNED);
const structs_type HexLongType = IntegerType(STRUCTS_INT_CLASS_LONG, STRUCTS_INT_HEX);
const structs_type Int8Type = IntegerType(STRUCTS_INT_CLASS_INT8, STRUCTS_INT_SIGNED);
const structs_type UInt8Type = IntegerType(STRUCTS_INT_CLASS_INT8, STRUCTS_INT_UNSIGNED);
const structs_type HexInt8Type = IntegerType(STRUCTS_INT_CLASS_INT8, STRUCTS_INT_HEX);
const structs_type Int16Type = IntegerType(STRUCTS_INT_CLASS_INT16, STRUCTS_INT_SIGNED);
const structs_type UInt16Type = IntegerType(STRUCTS_INT_CLASS_INT16, STRUCTS_INT_UNSIGNED);
const structs_type HexInt16Type = IntegerType(STRUCTS_INT_CLASS_INT16, STRUCTS_INT_HEX);
const structs_type Int32Type = IntegerType(STRUCTS_INT_CLASS_INT32, STRUCTS_INT_SIGNED);
const structs_type UInt32Type = IntegerType(STRUCTS_INT_CLASS_INT32, STRUCTS_INT_UNSIGNED);
const structs_type HexInt32Type = IntegerType(STRUCTS_INT_CLASS_INT32, STRUCTS_INT_HEX);
const structs_type Int64Type = IntegerType(STRUCTS_INT_CLASS_INT64, STRUCTS_INT_SIGNED);
const structs_type UInt64Type = IntegerType(STRUCTS_INT_CLASS_INT64, STRUCTS_INT_UNSIGNED);
const structs_type HexInt64Type = IntegerType(STRUCTS_INT_CLASS_INT64, STRUCTS_INT_HEX);
