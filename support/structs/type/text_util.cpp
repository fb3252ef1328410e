// Text helpers of the descriptor types.
#include "support/structs/type/text_util.h"

#include "support/util/check.h"

locale_t structs_c_locale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  SUPPORT_CHECK(c != static_cast<locale_t>(nullptr));
  return c;
}
