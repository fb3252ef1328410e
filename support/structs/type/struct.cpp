// Structure descriptor type and the presence-bitmap encoding.
#include "support/structs/type/struct.h"

#include <cerrno>
#include <cstring>

#include "support/util/check.h"
#include "support/util/typed_mem.h"

namespace {

// Applies operations to composite values by walking a field table that ends at a null name and
// calling the fields' own operations at their offsets. Init and copy build the fields in order and
// undo the finished ones on failure. Encoding and decoding run through item loops that reach their
// items by a callback, for which structures supply FieldItem with a FieldsOf context. The two
// loops must agree on the layout: the encoder leaves out items equal to their default, and the
// decoder rebuilds those with init.
uint32_t FieldCount(const structs_type* type) {
  uint32_t n = 0;
  while (type->args[0].fields[n].name != nullptr) n++;
  return n;
}

struct FieldsOf {
  const structs_type* type;
  void* record;
};

const structs_type* FieldItem(const void* ctx, uint32_t i, void** data) {
  const auto* c = static_cast<const FieldsOf*>(ctx);
  const structs_field& f = c->type->args[0].fields[i];
  *data = static_cast<uint8_t*>(c->record) + f.offset;
  return f.type;
}

// Releases the first n fields, the last of them first. Callers pass the index of the field that
// failed, so that field itself is not released.
void ReleaseFields(const structs_type* type, void* data, uint32_t n) {
  const structs_field* fields = type->args[0].fields;
  while (n > 0) {
    n--;
    fields[n].type->release(fields[n].type, static_cast<uint8_t*>(data) + fields[n].offset);
  }
}

// A default value of type in a new "TEMPORARY" block, or NULL.
void* DefaultValue(const structs_type* type) {
  void* v = typed_mem_alloc_zeroed("TEMPORARY", 1, type->size);
  if (v == nullptr) return nullptr;
  if (structs_init_at(type, nullptr, v) == -1) {
    // Keeps the error of the failed init, since the release may change errno.
    int e = errno;
    typed_mem_release("TEMPORARY", v);
    errno = e;
    return nullptr;
  }
  return v;
}

// Undoes DefaultValue: the contents go first, because they may own memory that is reachable only
// through the block.
void FreeDefault(const structs_type* type, void* v) {
  structs_release_at(type, nullptr, v);
  typed_mem_release("TEMPORARY", v);
}

}  // namespace

int structs_encode_items(const char* label, structs_code* out, uint32_t n, structs_item_fn item, const void* ctx,
                         const structs_type* shared, const uint8_t* head, uint32_t headLength) {
  // Rounds up to whole bytes, in 64 bits so that a large n cannot wrap: 9 items need (9 + 7) / 8 =
  // 2 bytes.
  uint32_t bitmapBytes = static_cast<uint32_t>((uint64_t{n} + 7) / 8);
  auto* bitmap = static_cast<uint8_t*>(typed_mem_alloc_zeroed("TEMPORARY", 1, bitmapBytes));
  // Zeroed, so that skipped items have length 0 and a null pointer when the copy and cleanup loops
  // visit all n entries.
  auto* codes = static_cast<structs_code*>(
      bitmap != nullptr ? typed_mem_alloc_zeroed("TEMPORARY", n, sizeof(structs_code)) : nullptr);
  void* sharedDefault = shared != nullptr && codes != nullptr ? DefaultValue(shared) : nullptr;
  bool ok = codes != nullptr && (shared == nullptr || sharedDefault != nullptr);
  uint64_t total = uint64_t{headLength} + bitmapBytes;
  for (uint32_t i = 0; ok && i < n; i++) {
    void* data;
    const structs_type* t = item(ctx, i, &data);
    int same;
    if (shared != nullptr) {
      same = t->equal(t, data, sharedDefault);
    } else {
      // Without a shared type the items may differ in type, so a default is built and freed for
      // each one.
      void* dflt = DefaultValue(t);
      if (dflt == nullptr) {
        ok = false;
        break;
      }
      same = t->equal(t, data, dflt);
      FreeDefault(t, dflt);
    }
    // Only a result of 1 leaves the item out; a comparison refused with -1 gets the item encoded.
    if (same == 1) continue;
    // Item 10, for example, sets bit 2 of byte 1.
    bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    if (t->encode(t, "TEMPORARY", &codes[i], data) == -1) {
      // Reset so that the cleanup loop does not release whatever the failed call left here.
      codes[i] = {0, nullptr};
      ok = false;
      break;
    }
    total += codes[i].length;
  }
  // The sum is kept in 64 bits and checked before it is narrowed to the 32-bit length.
  if (ok && total > UINT32_MAX) {
    errno = ENOMEM;
    ok = false;
  }
  uint8_t* bytes = ok ? static_cast<uint8_t*>(typed_mem_resize(label, nullptr, static_cast<uint32_t>(total))) : nullptr;
  if (bytes != nullptr) {
    uint8_t* p = bytes;
    // The head may be NULL when its length is 0, as it is for structures, and memcpy must not be
    // given a null pointer.
    if (headLength != 0) std::memcpy(p, head, headLength);
    p += headLength;
    std::memcpy(p, bitmap, bitmapBytes);
    p += bitmapBytes;
    for (uint32_t i = 0; i < n; i++) {
      if (codes[i].length != 0) std::memcpy(p, codes[i].data, codes[i].length);
      p += codes[i].length;
    }
    *out = {static_cast<uint32_t>(total), bytes};
  }
  // Success and failure both pass through this cleanup; errno is kept so that the caller sees the
  // original error and not one from a release.
  int e = errno;
  if (sharedDefault != nullptr) FreeDefault(shared, sharedDefault);
  for (uint32_t i = 0; codes != nullptr && i < n; i++) typed_mem_release("TEMPORARY", codes[i].data);
  typed_mem_release("TEMPORARY", codes);
  typed_mem_release("TEMPORARY", bitmap);
  errno = e;
  return bytes != nullptr ? 0 : -1;
}

int structs_decode_items(const uint8_t* code, uint32_t codeLength, uint32_t n, structs_item_fn item,
                         const void* ctx, const char* truncated, char* errbuf, size_t errlen) {
  uint64_t bitmapBytes = (uint64_t{n} + 7) / 8;
  if (bitmapBytes > codeLength) {
    structs_message(errbuf, errlen, "%s", truncated);
    errno = EINVAL;
    return -1;
  }
  uint32_t pos = static_cast<uint32_t>(bitmapBytes);
  for (uint32_t i = 0; i < n; i++) {
    void* data;
    const structs_type* t = item(ctx, i, &data);
    int r;
    if (code[i / 8] & (1u << (i % 8))) {
      // The item's decoder gets only the bytes that are left. One that claims to have used more is
      // broken, and the check stops the process before pos runs past the code.
      r = t->decode(t, code + pos, codeLength - pos, data, errbuf, errlen);
      if (r >= 0) {
        SUPPORT_CHECK(static_cast<uint32_t>(r) <= codeLength - pos);
        pos += static_cast<uint32_t>(r);
      }
    } else {
      // A clear bit uses no bytes of the code, but the item must still be given its default.
      r = structs_init_at(t, nullptr, data);
    }
    if (r == -1) {
      int e = errno;
      // Item i failed and counts as not made, so the release starts at the one before it and asks
      // the callback for each place again.
      while (i > 0) {
        i--;
        const structs_type* pt = item(ctx, i, &data);
        structs_release_at(pt, nullptr, data);
      }
      errno = e;
      return -1;
    }
  }
  if (pos > INT32_MAX) {
    errno = ENOMEM;
    return -1;
  }
  return static_cast<int>(pos);
}

int structs_struct_init(const structs_type* type, void* data) {
  if (type->typeClass != CLASS_STRUCTURE) {
    errno = EINVAL;
    return -1;
  }
  // Clears the gaps between fields as well, which no field's init would reach.
  std::memset(data, 0, type->size);
  const structs_field* fields = type->args[0].fields;
  for (uint32_t i = 0; fields[i].name != nullptr; i++) {
    // The table states the field's size apart from its type. If they differ, the type's operations
    // would work on the wrong number of bytes.
    SUPPORT_CHECK(fields[i].size == fields[i].type->size);
    if (fields[i].type->init(fields[i].type, static_cast<uint8_t*>(data) + fields[i].offset) == -1) {
      int e = errno;
      ReleaseFields(type, data, i);
      std::memset(data, 0, type->size);
      errno = e;
      return -1;
    }
  }
  return 0;
}

int structs_struct_copy(const structs_type* type, const void* from, void* to) {
  if (type->typeClass != CLASS_STRUCTURE) {
    errno = EINVAL;
    return -1;
  }
  // Old contents of the target are overwritten, not released, so a target that owns memory must be
  // released first.
  std::memset(to, 0, type->size);
  const structs_field* fields = type->args[0].fields;
  for (uint32_t i = 0; fields[i].name != nullptr; i++) {
    const structs_type* t = fields[i].type;
    if (t->copy(t, static_cast<const uint8_t*>(from) + fields[i].offset, static_cast<uint8_t*>(to) + fields[i].offset) ==
        -1) {
      int e = errno;
      // Undoes the fields already copied, then zeroes the target so that no pointer to released
      // memory stays in it.
      ReleaseFields(type, to, i);
      std::memset(to, 0, type->size);
      errno = e;
      return -1;
    }
  }
  return 0;
}

int structs_struct_equal(const structs_type* type, const void* a, const void* b) {
  if (type->typeClass != CLASS_STRUCTURE) return 0;
  for (const structs_field* f = type->args[0].fields; f->name != nullptr; f++) {
    // A refused comparison (-1) counts as equal here.
    if (f->type->equal(f->type, static_cast<const uint8_t*>(a) + f->offset, static_cast<const uint8_t*>(b) + f->offset) ==
        0)
      return 0;
  }
  return 1;
}

int structs_struct_encode(const structs_type* type, const char* label, structs_code* out, const void* data) {
  // The cast only fits the shared context type; the encoder passes the fields on to equal and
  // encode, which take const data.
  FieldsOf ctx{type, const_cast<void*>(data)};
  return structs_encode_items(label, out, FieldCount(type), FieldItem, &ctx, nullptr, nullptr, 0);
}

int structs_struct_decode(const structs_type* type, const uint8_t* code, uint32_t codeLength, void* data,
                          char* errbuf, size_t errlen) {
  FieldsOf ctx{type, data};
  return structs_decode_items(code, codeLength, FieldCount(type), FieldItem, &ctx, "encoded structure is truncated",
                              errbuf, errlen);
}

void structs_struct_release(const structs_type* type, void* data) {
  if (type->typeClass != CLASS_STRUCTURE) return;
  const structs_field* fields = type->args[0].fields;
  for (const structs_field* f = fields; f->name != nullptr; f++) f->type->release(f->type, static_cast<uint8_t*>(data) + f->offset);
  std::memset(data, 0, type->size);
}

int structs_union_init(const structs_type*, void* data) {
  std::memset(data, 0, sizeof(structs_union_value));
  return 0;
}

// Finds the current member by name, as the value holds no type, and releases its contents before
// the block that holds them. With no member set only the block release runs.
void structs_union_release(const structs_type* type, void* data) {
  auto* u = static_cast<structs_union_value*>(data);
  if (u->field_name != nullptr) {
    for (const structs_field* f = type->args[0].fields; f->name != nullptr; f++) {
      if (std::strcmp(f->name, u->field_name) == 0) {
        f->type->release(f->type, u->un);
        break;
      }
    }
  }
  typed_mem_release(type->args[1].text, u->un);
  *u = {nullptr, nullptr};
}
