// Binary data descriptor types.
#include "support/structs/type/data.h"

#include <cerrno>
#include <cstring>

#include "support/io/base64.h"
#include "support/structs/type/text_util.h"
#include "support/util/typed_mem.h"

namespace {

// Converts byte strings between memory, text and a length-prefixed code. Variable values own a
// block allocated under args[1], which release gives back under the same label, while text and
// codes are allocated under the caller's label. An empty value is stored as length 0 with a null
// pointer, and the functions that set a value keep to that form. They overwrite the target without
// releasing what it held. Fixed-size values have no block and are written in place.
constexpr char kHexDigits[] = "0123456789abcdef";

// Goes through memcpy, as Store does, so data may lie at an address not aligned for structs_data.
structs_data Load(const void* data) {
  structs_data v;
  std::memcpy(&v, data, sizeof(v));
  return v;
}

void Store(void* data, structs_data v) { std::memcpy(data, &v, sizeof(v)); }

// Null has to be ruled out before the first character is read, because a null args[0] is a valid
// setting that selects base64.
bool IsHex(const structs_type* type) { return type->args[0].text != nullptr && type->args[0].text[0] == '\0'; }

int Fail(char* errbuf, size_t errlen, const char* message) {
  structs_message(errbuf, errlen, "%s", message);
  errno = EINVAL;
  return -1;
}

// 2 x n lower-case digits and a NUL under label.
char* HexText(const char* label, const uint8_t* bytes, uint32_t n) {
  // Computed in 64 bits because doubling can wrap: n = 0x80000000 would give a size of 1 in 32
  // bits. The limit also keeps the 32-bit index 2 * i in the loop from overflowing.
  uint64_t size = uint64_t{n} * 2 + 1;
  if (size > UINT32_MAX) {
    errno = ENOMEM;
    return nullptr;
  }
  auto* text = static_cast<char*>(typed_mem_resize(label, nullptr, static_cast<uint32_t>(size)));
  if (text == nullptr) return nullptr;
  for (uint32_t i = 0; i < n; i++) {
    // High half first: 0x4f becomes '4' and then 'f'.
    text[2 * i] = kHexDigits[bytes[i] >> 4];
    text[2 * i + 1] = kHexDigits[bytes[i] & 15];
  }
  text[2 * uint64_t{n}] = '\0';
  return text;
}

// Two digits per byte, white space allowed between bytes. A bad digit is
// refused with a message alone: the error number is left as it was.
int HexFromText(const structs_type* type, const char* text, void* data, char* errbuf, size_t errlen) {
  const char* label = type->args[1].text;
  size_t n = std::strlen(text);
  if ((n + 1) / 2 > UINT32_MAX) {
    errno = ENOMEM;
    return -1;
  }
  auto* bytes = static_cast<uint8_t*>(typed_mem_resize(label, nullptr, static_cast<uint32_t>((n + 1) / 2)));
  if (bytes == nullptr) return -1;
  uint32_t count = 0;
  for (const char* p = text;;) {
    while (structs_is_space(*p)) p++;
    if (*p == '\0') break;
    int hi = structs_hex_value(p[0]);
    int lo = hi < 0 ? -1 : structs_hex_value(p[1]);
    if (lo < 0) {
      const char* bad = hi < 0 ? p : p + 1;
      typed_mem_release(label, bytes);
      structs_message(errbuf, errlen, "%s", *bad == '\0' ? "odd length hex sequence" : "non-hex character seen");
      return -1;
    }
    bytes[count++] = static_cast<uint8_t>(hi << 4 | lo);
    p += 2;
  }
  if (count == 0) {
    typed_mem_release(label, bytes);
    bytes = nullptr;
  }
  Store(data, {count, bytes});
  return 0;
}

int Base64FromText(const structs_type* type, const char* text, void* data, char* errbuf, size_t errlen) {
  const char* label = type->args[1].text;
  Filter* f = base64_decoder_create(type->args[0].text, 1);
  if (f == nullptr) return Fail(errbuf, errlen, "invalid encoded binary data");
  size_t n = std::strlen(text);
  uint8_t* out = nullptr;
  // A text too long for the 32-bit count takes the same -1 route as a failed conversion, so the
  // decoder is released before either error returns.
  int len = n <= UINT32_MAX ? filter_convert_buffer(f, text, static_cast<uint32_t>(n), 1, &out, label) : -1;
  filter_release(&f);
  if (len < 0) return Fail(errbuf, errlen, "invalid encoded binary data");
  if (len == 0) {
    typed_mem_release(label, out);
    out = nullptr;
  }
  Store(data, {static_cast<uint32_t>(len), out});
  return 0;
}

}  // namespace

// Makes a deep copy, so both values can be released independently. If the allocation fails, the
// target is left as it was.
int structs_data_copy(const structs_type* type, const void* from, void* to) {
  structs_data v = Load(from);
  if (v.length == 0) {
    Store(to, {0, nullptr});
    return 0;
  }
  auto* bytes = static_cast<uint8_t*>(typed_mem_resize(type->args[1].text, nullptr, v.length));
  if (bytes == nullptr) return -1;
  std::memcpy(bytes, v.data, v.length);
  Store(to, {v.length, bytes});
  return 0;
}

int structs_data_equal(const structs_type*, const void* a, const void* b) {
  structs_data x = Load(a);
  structs_data y = Load(b);
  if (x.length != y.length) return 0;
  // Testing the length first keeps the null pointers of empty values away from memcmp.
  return x.length == 0 || std::memcmp(x.data, y.data, x.length) == 0 ? 1 : 0;
}

char* structs_data_to_text(const structs_type* type, const char* label, const void* data) {
  structs_data v = Load(data);
  if (IsHex(type)) return HexText(label, v.data, v.length);
  Filter* f = base64_encoder_create(type->args[0].text);
  if (f == nullptr) return nullptr;
  uint8_t* out = nullptr;
  static const uint8_t kNone = 0;
  // An empty value has a null data pointer, so the address of kNone stands in for it with a count
  // of 0.
  int len = filter_convert_buffer(f, v.length != 0 ? v.data : &kNone, v.length, 1, &out, label);
  filter_release(&f);
  return len < 0 ? nullptr : reinterpret_cast<char*>(out);
}

int structs_data_from_text(const structs_type* type, const char* text, void* data, char* errbuf, size_t errlen) {
  return IsHex(type) ? HexFromText(type, text, data, errbuf, errlen) : Base64FromText(type, text, data, errbuf, errlen);
}

int structs_data_encode(const structs_type*, const char* label, structs_code* out, const void* data) {
  structs_data v = Load(data);
  uint64_t size = uint64_t{v.length} + 4;
  if (size > UINT32_MAX) {
    errno = ENOMEM;
    return -1;
  }
  auto* code = static_cast<uint8_t*>(typed_mem_resize(label, nullptr, static_cast<uint32_t>(size)));
  if (code == nullptr) return -1;
  // Most significant byte first: a length of 258 is written as 0, 0, 1, 2.
  for (int i = 0; i < 4; i++) code[i] = static_cast<uint8_t>(v.length >> (24 - 8 * i));
  if (v.length != 0) std::memcpy(code + 4, v.data, v.length);
  *out = {static_cast<uint32_t>(size), code};
  return 0;
}

int structs_data_decode(const structs_type* type, const uint8_t* code, uint32_t codeLength, void* data,
                        char* errbuf, size_t errlen) {
  if (codeLength < 4) return Fail(errbuf, errlen, "encoded data is corrupted");
  uint32_t n = uint32_t{code[0]} << 24 | uint32_t{code[1]} << 16 | uint32_t{code[2]} << 8 | code[3];
  // The sum needs 64 bits: a claimed length of 0xffffffff plus 4 would wrap to 3 and pass the
  // test. Surplus bytes after the value are accepted, and the return value tells the caller how
  // many were consumed.
  if (uint64_t{n} + 4 > codeLength) return Fail(errbuf, errlen, "encoded data is corrupted");
  if (n > INT32_MAX - 4) {  // the consumed count would not fit the result
    errno = ENOMEM;
    return -1;
  }
  uint8_t* bytes = nullptr;
  if (n != 0) {
    bytes = static_cast<uint8_t*>(typed_mem_resize(type->args[1].text, nullptr, n));
    if (bytes == nullptr) return -1;
    std::memcpy(bytes, code + 4, n);
  }
  Store(data, {n, bytes});
  return static_cast<int>(n + 4);
}

void structs_data_release(const structs_type* type, void* data) {
  structs_data v = Load(data);
  typed_mem_release(type->args[1].text, v.data);
  // Resetting to the empty form leaves no pointer to the released block behind.
  Store(data, {0, nullptr});
}

char* structs_fixeddata_to_text(const structs_type* type, const char* label, const void* data) {
  return HexText(label, static_cast<const uint8_t*>(data), type->size);
}

// Fills the value as it reads, so a failure can leave it partly overwritten. Exactly 2 x size
// digits are required, and white space may stand anywhere, even inside a pair.
int structs_fixeddata_from_text(const structs_type* type, const char* text, void* data, char* errbuf,
                                size_t errlen) {
  auto* bytes = static_cast<uint8_t*>(data);
  const char* p = text;
  for (uint32_t i = 0; i < type->size; i++) {
    bytes[i] = 0;
    for (int d = 0; d < 2; d++) {
      while (structs_is_space(*p)) p++;
      if (*p == '\0') return Fail(errbuf, errlen, "hex string is too short");
      int v = structs_hex_value(*p);
      if (v < 0) return Fail(errbuf, errlen, "non-hex character seen");
      // The byte starts at 0 and shifts once per digit: "4f" gives 0x04, then 0x4f.
      bytes[i] = static_cast<uint8_t>(bytes[i] << 4 | v);
      p++;
    }
  }
  if (!structs_only_space(p)) return Fail(errbuf, errlen, "hex string is too long");
  return 0;
}

const structs_type Base64DataType = structs_data_type(nullptr, "structs_data");
const structs_type HexDataType = structs_data_type("", "structs_data");
