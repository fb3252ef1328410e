// Array descriptor types and the array path operations.
#include "support/structs/type/array.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/structs/type/int.h"
#include "support/structs/type/string.h"
#include "support/structs/type/struct.h"
#include "support/util/check.h"
#include "support/util/typed_mem.h"

namespace {

// Context for ElementItem, used by both array kinds. It lives on the stack of the encode or decode
// function, so it is valid only during that call.
struct ElementsOf {
  const structs_type* etype;
  uint8_t* elems;
};

// Callback for structs_encode_items and structs_decode_items: it turns an element number into the
// element's address and type, whether the elements lie in a block or inline.
const structs_type* ElementItem(const void* ctx, uint32_t i, void** data) {
  const auto* c = static_cast<const ElementsOf*>(ctx);
  *data = c->elems + uint64_t{i} * c->etype->size;
  return c->etype;
}

structs_vector LoadVector(const void* data) {
  structs_vector v;
  std::memcpy(&v, data, sizeof(v));
  return v;
}

void StoreVector(void* data, structs_vector v) { std::memcpy(data, &v, sizeof(v)); }

uint8_t* Element(const structs_type* etype, void* elems, uint64_t i) { return static_cast<uint8_t*>(elems) + i * etype->size; }

void ReleaseElements(const structs_type* etype, void* elems, uint32_t n) {
  // Goes from last to first and frees only what the elements own; the block stays with the caller.
  // With n = 0 elems is not touched, so it may be NULL.
  while (n > 0) {
    n--;
    etype->release(etype, Element(etype, elems, n));
  }
}

// Bytes of n elements, or false (ENOMEM) beyond 32 bits.
bool BlockSize(const structs_type* etype, uint64_t n, uint32_t* bytes) {
  // The product is formed in 64 bits before the test. With 24-byte elements 178956970 of them give
  // 4294967280 bytes and pass; one more gives 4294967304 and is refused.
  uint64_t b = n * etype->size;
  if (b > UINT32_MAX) {
    errno = ENOMEM;
    return false;
  }
  *bytes = static_cast<uint32_t>(b);
  return true;
}

int Fail(int e) {
  errno = e;
  return -1;
}

// The variable array at path, or NULL (EINVAL when the item is something else).
const structs_type* ArrayAt(const structs_type* type, const char* path, void** data, bool selectUnion) {
  const structs_type* t = structs_resolve_path(type, path, data, selectUnion);
  if (t == nullptr) return nullptr;
  // A fixed array is refused too: its count sits in the constant descriptor and cannot change.
  if (t->typeClass != CLASS_ARRAY) {
    errno = EINVAL;
    return nullptr;
  }
  return t;
}

// Appends one default element exactly as an insertion at the end.
int InsertAt(const structs_type* atype, void* data, uint32_t index) {
  const structs_type* etype = atype->args[0].type;
  const char* label = atype->args[1].text;
  structs_vector v = LoadVector(data);
  // An index equal to the length is allowed and appends; a larger one would leave a gap.
  if (index > v.length) return Fail(EDOM);
  uint32_t bytes;
  // Two slots more than the length: one for the new element and one spare behind it, where the
  // default is built. With three elements the block has five slots and the spare is slot 4.
  if (!BlockSize(etype, uint64_t{v.length} + 2, &bytes)) return -1;
  void* grown = typed_mem_resize(label, v.elems, bytes);
  if (grown == nullptr) return -1;
  v.elems = grown;
  // The block may have moved, so the new pointer is stored at once with the old length. A failing
  // init below then still leaves a valid array.
  StoreVector(data, v);
  uint8_t* spare = Element(etype, grown, uint64_t{v.length} + 1);
  if (etype->init(etype, spare) == -1) return -1;
  // Inserting at 1 into three elements moves slots 1 and 2 to 2 and 3, short of the spare in slot
  // 4, whose bytes then go to slot 1. The ranges overlap, hence memmove.
  std::memmove(Element(etype, grown, uint64_t{index} + 1), Element(etype, grown, index),
               uint64_t{v.length - index} * etype->size);
  std::memcpy(Element(etype, grown, index), spare, etype->size);
  v.length++;
  StoreVector(data, v);
  return 0;
}

}  // namespace

int structs_array_copy(const structs_type* type, const void* from, void* to) {
  if (type->typeClass != CLASS_ARRAY) return Fail(EINVAL);
  const structs_type* etype = type->args[0].type;
  const char* label = type->args[1].text;
  structs_vector src = LoadVector(from);
  // An empty vector is stored first, so a failure below leaves the target in a state that owns
  // nothing.
  StoreVector(to, {0, nullptr});
  uint32_t bytes;
  if (!BlockSize(etype, src.length, &bytes)) return -1;
  void* block = typed_mem_resize(label, nullptr, bytes);
  if (block == nullptr) return -1;
  for (uint32_t i = 0; i < src.length; i++) {
    if (etype->copy(etype, Element(etype, src.elems, i), Element(etype, block, i)) == -1) {
      int e = errno;
      // Only the i elements before the failing one are finished copies, so only they are released
      // with the block.
      ReleaseElements(etype, block, i);
      typed_mem_release(label, block);
      return Fail(e);
    }
  }
  StoreVector(to, {src.length, block});
  return 0;
}

int structs_array_equal(const structs_type* type, const void* a, const void* b) {
  if (type->typeClass != CLASS_ARRAY) return 0;
  const structs_type* etype = type->args[0].type;
  structs_vector x = LoadVector(a);
  structs_vector y = LoadVector(b);
  if (x.length != y.length) return 0;
  for (uint32_t i = 0; i < x.length; i++) {
    if (etype->equal(etype, Element(etype, x.elems, i), Element(etype, y.elems, i)) == 0) return 0;
  }
  return 1;
}

int structs_array_encode(const structs_type* type, const char* label, structs_code* out, const void* data) {
  if (type->typeClass != CLASS_ARRAY) return Fail(EINVAL);
  structs_vector v = LoadVector(data);
  ElementsOf ctx{type->args[0].type, static_cast<uint8_t*>(v.elems)};
  // The count goes out most significant byte first, as the decoder reads it: 300 becomes 0, 0, 1,
  // 44.
  uint8_t count[4] = {static_cast<uint8_t>(v.length >> 24), static_cast<uint8_t>(v.length >> 16),
                      static_cast<uint8_t>(v.length >> 8), static_cast<uint8_t>(v.length)};
  return structs_encode_items(label, out, v.length, ElementItem, &ctx, ctx.etype, count, 4);
}

// The count, the bitmap and the elements; the vector is {0, NULL} on failure.
int structs_array_decode(const structs_type* type, const uint8_t* code, uint32_t codeLength, void* data,
                         char* errbuf, size_t errlen) {
  if (type->typeClass != CLASS_ARRAY) return Fail(EINVAL);
  const structs_type* etype = type->args[0].type;
  const char* label = type->args[1].text;
  StoreVector(data, {0, nullptr});
  uint32_t n = codeLength < 4 ? 0 : uint32_t{code[0]} << 24 | uint32_t{code[1]} << 16 | uint32_t{code[2]} << 8 | code[3];
  // The bitmap takes one bit per element, rounded up to bytes: 17 elements need 3, so codeLength
  // must be at least 7. Testing this before the allocation keeps the count within what the code's
  // length can hold.
  if (codeLength < 4 || (uint64_t{n} + 7) / 8 > codeLength - 4) {
    structs_message(errbuf, errlen, "encoded array is truncated");
    return Fail(EINVAL);
  }
  uint32_t bytes;
  if (!BlockSize(etype, n, &bytes)) return -1;
  void* block = typed_mem_resize(label, nullptr, bytes);
  if (block == nullptr) return -1;
  ElementsOf ctx{etype, static_cast<uint8_t*>(block)};
  int r = structs_decode_items(code + 4, codeLength - 4, n, ElementItem, &ctx, "encoded array is truncated", errbuf,
                               errlen);
  // The sum r + 4 must fit an int, so a larger r is turned into ENOMEM. In that case the elements
  // were decoded and are released here; after -1 only the block is freed.
  if (r == -1 || r > INT32_MAX - 4) {
    int e = r == -1 ? errno : ENOMEM;
    if (r != -1) ReleaseElements(etype, block, n);
    typed_mem_release(label, block);
    return Fail(e);
  }
  StoreVector(data, {n, block});
  return r + 4;
}

void structs_array_release(const structs_type* type, void* data) {
  if (type->typeClass != CLASS_ARRAY) return;
  structs_vector v = LoadVector(data);
  // Elements go before the block they lie in. The vector ends as {0, NULL}, so the array is empty
  // and can be filled again.
  ReleaseElements(type->args[0].type, v.elems, v.length);
  typed_mem_release(type->args[1].text, v.elems);
  StoreVector(data, {0, nullptr});
}

int structs_fixedarray_init(const structs_type* type, void* data) {
  const structs_type* etype = type->args[0].type;
  auto n = static_cast<uint32_t>(type->args[2].num);
  for (uint32_t i = 0; i < n; i++) {
    if (etype->init(etype, Element(etype, data, i)) == -1) {
      int e = errno;
      // A failure undoes the elements before i, so the caller is left with no half-built array to
      // release.
      ReleaseElements(etype, data, i);
      return Fail(e);
    }
  }
  return 0;
}

int structs_fixedarray_copy(const structs_type* type, const void* from, void* to) {
  if (type->typeClass != CLASS_FIXED_ARRAY) return Fail(EINVAL);
  const structs_type* etype = type->args[0].type;
  auto n = static_cast<uint32_t>(type->args[2].num);
  for (uint32_t i = 0; i < n; i++) {
    if (etype->copy(etype, Element(etype, const_cast<void*>(from), i), Element(etype, to, i)) == -1) {
      int e = errno;
      ReleaseElements(etype, to, i);
      return Fail(e);
    }
  }
  return 0;
}

int structs_fixedarray_equal(const structs_type* type, const void* a, const void* b) {
  if (type->typeClass != CLASS_FIXED_ARRAY) return 0;
  const structs_type* etype = type->args[0].type;
  auto n = static_cast<uint32_t>(type->args[2].num);
  for (uint32_t i = 0; i < n; i++) {
    if (etype->equal(etype, Element(etype, const_cast<void*>(a), i), Element(etype, const_cast<void*>(b), i)) == 0)
      return 0;
  }
  return 1;
}

int structs_fixedarray_encode(const structs_type* type, const char* label, structs_code* out, const void* data) {
  if (type->typeClass != CLASS_FIXED_ARRAY) return Fail(EINVAL);
  ElementsOf ctx{type->args[0].type, static_cast<uint8_t*>(const_cast<void*>(data))};
  // No count is written, since the descriptor holds it; the decoder below therefore starts at the
  // first byte and returns the consumed bytes without adding 4.
  return structs_encode_items(label, out, static_cast<uint32_t>(type->args[2].num), ElementItem, &ctx, ctx.etype,
                              nullptr, 0);
}

int structs_fixedarray_decode(const structs_type* type, const uint8_t* code, uint32_t codeLength, void* data,
                              char* errbuf, size_t errlen) {
  if (type->typeClass != CLASS_FIXED_ARRAY) return Fail(EINVAL);
  ElementsOf ctx{type->args[0].type, static_cast<uint8_t*>(data)};
  return structs_decode_items(code, codeLength, static_cast<uint32_t>(type->args[2].num), ElementItem, &ctx,
                              "encoded array is truncated", errbuf, errlen);
}

void structs_fixedarray_release(const structs_type* type, void* data) {
  if (type->typeClass != CLASS_FIXED_ARRAY) return;
  // The elements lie inside the record, so there is no block to free.
  ReleaseElements(type->args[0].type, data, static_cast<uint32_t>(type->args[2].num));
}

int structs_array_count(const structs_type* type, const char* path, const void* data) {
  void* at = const_cast<void*>(data);
  if (ArrayAt(type, path, &at, false) == nullptr) return -1;
  return static_cast<int>(LoadVector(at).length);
}

int structs_array_insert_at(const structs_type* type, const char* path, uint32_t index, void* data) {
  const structs_type* atype = ArrayAt(type, path, &data, false);
  if (atype == nullptr) return -1;
  return InsertAt(atype, data, index);
}

int structs_array_remove_at(const structs_type* type, const char* path, uint32_t index, void* data) {
  const structs_type* atype = ArrayAt(type, path, &data, false);
  if (atype == nullptr) return -1;
  const structs_type* etype = atype->args[0].type;
  structs_vector v = LoadVector(data);
  if (index >= v.length) return Fail(EDOM);
  etype->release(etype, Element(etype, v.elems, index));
  v.length--;
  // The length is already lowered here: removing index 1 of five leaves 4, and 4 - 1 = 3 elements
  // move down. The block keeps its size; for the last element nothing moves.
  std::memmove(Element(etype, v.elems, index), Element(etype, v.elems, uint64_t{index} + 1),
               uint64_t{v.length - index} * etype->size);
  StoreVector(data, v);
  return 0;
}

int structs_array_clear(const structs_type* type, const char* path, void* data) {
  // Clearing may switch unions on the path, which count, insert, remove and resize do not.
  const structs_type* atype = ArrayAt(type, path, &data, true);
  if (atype == nullptr) return -1;
  structs_array_release(atype, data);
  return 0;
}

int structs_array_resize(const structs_type* type, const char* path, uint32_t newLength, void* data, int initNew) {
  const structs_type* atype = ArrayAt(type, path, &data, false);
  if (atype == nullptr) return -1;
  const structs_type* etype = atype->args[0].type;
  const char* label = atype->args[1].text;
  structs_vector v = LoadVector(data);
  if (newLength == v.length) return 0;
  if (newLength == 0) {
    typed_mem_release(label, v.elems);
    StoreVector(data, {0, nullptr});
    return 0;
  }
  uint32_t bytes;
  if (!BlockSize(etype, newLength, &bytes)) return -1;
  void* block = typed_mem_resize(label, v.elems, bytes);
  if (block == nullptr) return -1;
  // New slots are zeroed even without initNew, so they hold no leftover bytes; defaults other than
  // zero need initNew.
  if (newLength > v.length) std::memset(Element(etype, block, v.length), 0, uint64_t{newLength - v.length} * etype->size);
  v.elems = block;
  // Stored before the inits because the old pointer may no longer be valid; the length stays old
  // until they succeed.
  StoreVector(data, v);
  if (initNew) {
    for (uint32_t i = v.length; i < newLength; i++) {
      if (etype->init(etype, Element(etype, block, i)) == -1) {
        int e = errno;
        // Only the new elements made so far are released: growing from 3 to 8 with a failure at 6
        // releases 3, 4 and 5. The first three stay in the record.
        ReleaseElements(etype, Element(etype, block, v.length), i - v.length);
        return Fail(e);
      }
    }
  }
  v.length = newLength;
  StoreVector(data, v);
  return 0;
}

// For the record and each prefix of path that ends before a ".": when the
// item there is a variable array, the next component indexes it; an index
// equal to the count appends a default element.
int structs_array_extend_path(const structs_type* type, const char* path, void* data) {
  if (path == nullptr || *path == '\0') return 0;
  char* scratch = typed_mem_dup_string("TEMPORARY", path);
  if (scratch == nullptr) return -1;
  int result = 0;
  // For "list.2" with two elements the first round resolves the record itself and the second
  // resolves "list" and appends element 2; "list.3" would be refused with ENOENT. Rounds go left
  // to right, so an element appended in one is there for the next prefix.
  for (char* next = scratch;;) {
    // scratch[0 .. next - scratch - 1] is the prefix; next starts the component.
    char saved = next == scratch ? '\0' : next[-1];
    if (next != scratch) next[-1] = '\0';
    void* at = data;
    const structs_type* t = structs_resolve_path(type, next == scratch ? nullptr : scratch, &at, true);
    // The dot is put back at once, since later, longer prefixes run across it.
    if (next != scratch) next[-1] = saved;
    if (t == nullptr) {
      result = -1;
      break;
    }
    char* dot = std::strchr(next, '.');
    if (t->typeClass == CLASS_ARRAY) {
      size_t n = dot != nullptr ? static_cast<size_t>(dot - next) : std::strlen(next);
      uint64_t index = 0;
      bool digits = n > 0;
      for (size_t i = 0; i < n && digits; i++) {
        digits = next[i] >= '0' && next[i] <= '9';
        index = std::min<uint64_t>(index * 10 + static_cast<uint64_t>(next[i] - '0'), uint64_t{UINT32_MAX} + 1);
      }
      uint32_t count = LoadVector(at).length;
      if (!digits || index > count) {
        errno = ENOENT;
        result = -1;
        break;
      }
      if (index == count && InsertAt(t, at, count) == -1) {
        result = -1;
        break;
      }
    }
    if (dot == nullptr) break;
    next = dot + 1;
  }
  typed_mem_release("TEMPORARY", scratch);
  return result;
}

namespace {
const structs_field kTypedMemStatsFields[] = {
    STRUCTS_FIELD(typed_mem_stats, type, &TypedMemLabelType),
    STRUCTS_FIELD(typed_mem_stats, allocs, &UIntType),
    STRUCTS_FIELD(typed_mem_stats, bytes, &UIntType),
    STRUCTS_FIELD_END,
};
}  // namespace

const structs_type TypedMemStatsEntryType = structs_struct_type(sizeof(typed_mem_stats), kTypedMemStatsFields);
// In a value of this type "0.bytes" names the bytes field of the first entry.
const structs_type TypedMemStatsType = structs_array_type(&TypedMemStatsEntryType, "typed_mem_stats", "type");
