// Floating-point descriptor types.
#include "support/structs/type/float.h"

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "support/structs/type/generic.h"
#include "support/structs/type/text_util.h"
#include "support/util/check.h"
#include "support/util/typed_mem.h"

namespace {

// Handles both floating-point widths through double: values are widened to compare or print them,
// and parsed text is narrowed last. args[0] must be 0 for a 4-byte float or 1 for an 8-byte
// double. The two constants bound the magnitudes that parsing accepts for a float.
constexpr double kFloatUnderflow = 5.877473155409902e-39;
constexpr double kFloatMax = 3.4028234663852886e38;

constexpr structs_type FloatingType(intptr_t isDouble) {
  return {isDouble ? 8u : 4u,
          isDouble ? "double" : "float",
          CLASS_PRIMITIVE,
          structs_init_zero,
          structs_copy_bytes,
          structs_float_equal,
          structs_float_to_text,
          structs_float_from_text,
          structs_encode_reversed,
          structs_decode_reversed,
          structs_release_nothing,
          {{.num = isDouble}, {.num = 0}, {.num = 0}}};
}

double Read(const structs_type* type, const void* data) {
  SUPPORT_CHECK(type->args[0].num == 0 || type->args[0].num == 1);
  if (type->args[0].num == 0) {
    float f;
    std::memcpy(&f, data, 4);
    return f;
  }
  double d;
  std::memcpy(&d, data, 8);
  return d;
}

int Fail(char* errbuf, size_t errlen, const char* message) {
  structs_message(errbuf, errlen, "%s", message);
  errno = EINVAL;
  return -1;
}

}  // namespace

int structs_float_equal(const structs_type* type, const void* a, const void* b) {
  return Read(type, a) == Read(type, b) ? 1 : 0;
}

char* structs_float_to_text(const structs_type* type, const char* label, const void* data) {
  double v = Read(type, data);
  // The same text as "%.16g" in the C locale, whatever locale the process set.
  char buf[32];
  // to_chars writes no terminator, so one byte of buf is held back for the NUL.
  auto r = std::to_chars(buf, buf + sizeof(buf) - 1, v, std::chars_format::general, 16);
  *r.ptr = '\0';
  return typed_mem_dup_string(label, buf);
}

int structs_float_from_text(const structs_type* type, const char* text, void* data, char* errbuf, size_t errlen) {
  SUPPORT_CHECK(type->args[0].num == 0 || type->args[0].num == 1);
  // strtod_l does not clear errno on success, so an old ERANGE would otherwise be taken for this
  // call's result.
  errno = 0;
  char* end = nullptr;
  double v = strtod_l(text, &end, structs_c_locale());
  bool range = errno == ERANGE;
  if (end == text || !structs_only_space(end)) return Fail(errbuf, errlen, "invalid floating point value");
  // ERANGE alone is not fatal: a tiny but nonzero result passes this test and the next, and a
  // double stores it.
  if (range && v == 0) return Fail(errbuf, errlen, "floating point value underflow");
  if (range && std::isinf(v)) return Fail(errbuf, errlen, "floating point value overflow");
  if (type->args[0].num == 1) {
    std::memcpy(data, &v, 8);
    return 0;
  }
  float f = 0;
  // Zero skips the bounds, as it would fail the lower one. For a float, 1e-40 is an underflow and
  // 1e39 an overflow, though a double takes both. "inf" also exceeds the upper bound, while NaN
  // fails neither comparison and is stored.
  if (v != 0) {
    if (std::fabs(v) < kFloatUnderflow) return Fail(errbuf, errlen, "floating point value underflow");
    if (std::fabs(v) > kFloatMax) return Fail(errbuf, errlen, "floating point value overflow");
    f = static_cast<float>(v);
  }
  std::memcpy(data, &f, 4);
  return 0;
}

const structs_type FloatType = FloatingType(0);
const structs_type DoubleType = FloatingType(1);
