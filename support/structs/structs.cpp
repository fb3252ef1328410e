// Structure descriptors: path resolution and the path operations.
#include "support/structs/structs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/structs/type/generic.h"
#include "support/util/check.h"
#include "support/util/typed_mem.h"

namespace {

// A component of n characters as an array index: digits only, value below
// *index on return. Values beyond 32 bits saturate, so they are out of range
// (EDOM) rather than wrapping to a small index.
bool ParseIndex(const char* s, size_t n, uint64_t* index) {
  // An empty component, as in "list..name", is refused here; the loop would not run for it and it
  // would pass as index 0.
  if (n == 0) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    // Clamping at each digit keeps v at 2^32 or below, so the next multiplication by ten cannot
    // overflow 64 bits. "99999999999" ends as 4294967296, above any 32-bit count.
    if (v > UINT32_MAX) v = uint64_t{UINT32_MAX} + 1;
  }
  *index = v;
  return true;
}

// The entry of table whose whole name is the n characters at s, or NULL.
const structs_field* FindField(const structs_field* table, const char* s, size_t n) {
  for (const structs_field* f = table; f->name != nullptr; f++) {
    // The test of name[n] rejects longer names: for the component "rate" (n = 4) the entry "rates"
    // has 's' there. It must come second, since a shorter name such as "rat" already differs at
    // its NUL and name[4] lies beyond it.
    if (std::strncmp(f->name, s, n) == 0 && f->name[n] == '\0') return f;
  }
  return nullptr;
}

// The current member's entry of a union value; NULL when it has none.
const structs_field* CurrentMember(const structs_type* type, const structs_union_value* u) {
  if (u->field_name == nullptr) return nullptr;
  for (const structs_field* f = type->args[0].fields; f->name != nullptr; f++) {
    if (std::strcmp(f->name, u->field_name) == 0) return f;
  }
  // A negated string literal is false, so reaching this line fails the check. EINVAL marks the
  // case for callers, which tell it from a union without a member by the non-NULL field_name.
  SUPPORT_CHECK(!"union member missing from its field table");
  errno = EINVAL;
  return nullptr;
}

const structs_type* Resolve(const structs_type* type, const char* path, void** data, bool selectUnion);

// Switches the union at u to the member entry, resolving rest (if any) in the
// new value; on failure the union is left as it was.
const structs_type* SwitchUnion(const structs_type* type, structs_union_value* u, const structs_field* current,
                                const structs_field* entry, const char* rest, void** data) {
  const char* label = type->args[1].text;
  const structs_type* mtype = entry->type;
  void* value = typed_mem_alloc_zeroed(label, 1, mtype->size);
  if (value == nullptr) return nullptr;
  if (mtype->init(mtype, value) == -1) {
    typed_mem_release(label, value);
    return nullptr;
  }
  void* item = value;
  // The rest of the path is tried inside the new value while the union still holds the old one, so
  // an unknown field further down costs only the new block. Unions nested in the new value are
  // switched as well.
  const structs_type* itype = Resolve(mtype, rest, &item, true);
  if (itype == nullptr) {
    // The release calls may change errno, so the reason Resolve gave is kept across them.
    int e = errno;
    mtype->release(mtype, value);
    typed_mem_release(label, value);
    errno = e;
    return nullptr;
  }
  // Nothing below can fail. The old value's contents go before its block, since release reads them
  // there.
  if (current != nullptr) {
    current->type->release(current->type, u->un);
    typed_mem_release(label, u->un);
  }
  u->un = value;
  // The name comes from the table, not from the path, so it does not depend on the caller's
  // string.
  u->field_name = entry->name;
  *data = item;
  return itype;
}

const structs_type* Resolve(const structs_type* type, const char* path, void** data, bool selectUnion) {
  // The walk uses a local copy; *data changes only on success.
  void* at = *data;
  for (;;) {
    // The end is tested before pointers are followed, so a path that stops at a pointer names the
    // pointer itself and only a further component leads into its target.
    if (path == nullptr || *path == '\0') {
      *data = at;
      return type;
    }
    while (type->typeClass == CLASS_POINTER) {
      void* target;
      std::memcpy(&target, at, sizeof(target));
      if (target == nullptr) {
        errno = ENOENT;
        return nullptr;
      }
      at = target;
      type = type->args[0].type;
    }
    // For "list.1.name" the first round has n = 4 and rest "1.name"; the last component has a NULL
    // rest, which ends the walk at the next test.
    const char* dot = std::strchr(path, '.');
    size_t n = dot != nullptr ? static_cast<size_t>(dot - path) : std::strlen(path);
    const char* rest = dot != nullptr ? dot + 1 : nullptr;
    switch (type->typeClass) {
      case CLASS_PRIMITIVE:
        errno = ENOENT;
        return nullptr;
      case CLASS_ARRAY:
      case CLASS_FIXED_ARRAY: {
        bool fixed = type->typeClass == CLASS_FIXED_ARRAY;
        // The whole remaining path is compared, so "length" counts only as the last component;
        // "length.x" goes on to ParseIndex and ends in ENOENT.
        if (std::strcmp(path, "length") == 0) {
          // The count: the vector's first word, or the fixed array's count in
          // its descriptor (read-only; ArrayLengthType writes nothing).
          *data = fixed ? const_cast<intptr_t*>(&type->args[2].num) : at;
          return &ArrayLengthType;
        }
        uint64_t index;
        if (!ParseIndex(path, n, &index)) {
          errno = ENOENT;
          return nullptr;
        }
        const structs_type* etype = type->args[0].type;
        uint64_t count;
        uint8_t* elems;
        // A fixed array's elements lie at the item itself, while a variable array keeps only a
        // count and a pointer to their block.
        if (fixed) {
          count = static_cast<uint64_t>(type->args[2].num);
          elems = static_cast<uint8_t*>(at);
        } else {
          structs_vector v;
          std::memcpy(&v, at, sizeof(v));
          count = v.length;
          elems = static_cast<uint8_t*>(v.elems);
        }
        if (index >= count) {
          errno = EDOM;
          return nullptr;
        }
        at = elems + index * etype->size;
        type = etype;
        break;
      }
      case CLASS_STRUCTURE: {
        const structs_field* f = FindField(type->args[0].fields, path, n);
        if (f == nullptr) {
          errno = ENOENT;
          return nullptr;
        }
        at = static_cast<uint8_t*>(at) + f->offset;
        type = f->type;
        break;
      }
      case CLASS_UNION: {
        auto* u = static_cast<structs_union_value*>(at);
        if (std::strcmp(path, "field_name") == 0) {
          if (u->field_name == nullptr) {
            errno = ENOENT;
            return nullptr;
          }
          *data = at;
          return &UnionFieldNameType;
        }
        const structs_field* current = CurrentMember(type, u);
        // A member name that is not in the table fails with the errno of CurrentMember; a union
        // with no member goes on, as it may still be switched.
        if (current == nullptr && u->field_name != nullptr) return nullptr;
        if (current != nullptr && std::strncmp(current->name, path, n) == 0 && current->name[n] == '\0') {
          at = u->un;
          type = current->type;
          break;
        }
        // Without selectUnion only the current member can be reached, which keeps the lookups of
        // the read operations from altering the record.
        const structs_field* entry = selectUnion ? FindField(type->args[0].fields, path, n) : nullptr;
        if (entry == nullptr) {
          errno = ENOENT;
          return nullptr;
        }
        return SwitchUnion(type, u, current, entry, rest, data);
      }
      default:
        SUPPORT_CHECK(type->typeClass >= CLASS_PRIMITIVE && type->typeClass <= CLASS_UNION);
        return nullptr;
    }
    path = rest;
  }
}

// A zero-filled scratch value of the item's size under "TEMPORARY".
void* Scratch(const structs_type* type) { return typed_mem_alloc_zeroed("TEMPORARY", 1, type->size); }

// Replaces the item by the scratch value's bytes and frees the scratch.
void MoveIn(const structs_type* type, void* item, void* scratch) {
  // Ownership of whatever the scratch value holds passes to the item with its bytes, so only the
  // scratch block is freed, not its contents. Callers finish the steps that can fail before this.
  type->release(type, item);
  std::memcpy(item, scratch, type->size);
  typed_mem_release("TEMPORARY", scratch);
}

bool Empty(const char* errbuf, size_t errlen) { return errlen != 0 && errbuf[0] == '\0'; }

void ErrorText(char* errbuf, size_t errlen) {
  // A message the type's own operation wrote is kept; otherwise errno must still hold the reason
  // when this runs.
  if (Empty(errbuf, errlen)) structs_message(errbuf, errlen, "%s", std::strerror(errno));
}

bool AppendLeaf(structs_leaf_list* list, const char* name) {
  if (list->count == list->capacity) {
    // Capacity goes 0, 64, 192, 448; the sums are done in 64 bits so that the limit test below
    // sees the true size before the cast to 32 bits.
    uint64_t capacity = uint64_t{list->capacity} * 2 + 64;
    uint64_t bytes = capacity * sizeof(char*);
    if (bytes > UINT32_MAX) {
      errno = ENOMEM;
      return false;
    }
    auto* grown = static_cast<char**>(typed_mem_resize(list->label, list->names, static_cast<uint32_t>(bytes)));
    if (grown == nullptr) return false;
    list->names = grown;
    list->capacity = static_cast<uint32_t>(capacity);
  }
  char* copy = typed_mem_dup_string(list->label, name);
  if (copy == nullptr) return false;
  // Counted only once the copy exists, so a failed listing can release exactly count names.
  list->names[list->count++] = copy;
  return true;
}

bool ListLeaves(structs_leaf_list* list, const structs_type* type, const void* data, const char* prefix);

// Lists the leaves of the value at data under the name prefix + sep + part.
bool ListChild(structs_leaf_list* list, const structs_type* type, const void* data, const char* prefix,
               const char* part) {
  char* name = nullptr;
  // The dot follows only a non-empty prefix: "list" and "1" give "list.1", but a top-level field
  // gets no leading dot.
  if (typed_mem_print_new(list->label, &name, "%s%s%s", prefix, *prefix != '\0' ? "." : "", part) < 0) return false;
  bool ok = ListLeaves(list, type, data, name);
  int e = errno;
  typed_mem_release(list->label, name);
  errno = e;
  return ok;
}

bool ListLeaves(structs_leaf_list* list, const structs_type* type, const void* data, const char* prefix) {
  while (type->typeClass == CLASS_POINTER) {
    const void* target;
    std::memcpy(&target, data, sizeof(target));
    if (target == nullptr) return true;  // nothing there
    data = target;
    type = type->args[0].type;
  }
  char index[16];
  switch (type->typeClass) {
    case CLASS_PRIMITIVE:
      // A record that is itself primitive is listed as "", the path that names the whole record.
      return AppendLeaf(list, prefix);
    case CLASS_ARRAY:
    case CLASS_FIXED_ARRAY: {
      const structs_type* etype = type->args[0].type;
      uint32_t count;
      const uint8_t* elems;
      if (type->typeClass == CLASS_FIXED_ARRAY) {
        count = static_cast<uint32_t>(type->args[2].num);
        elems = static_cast<const uint8_t*>(data);
      } else {
        structs_vector v;
        std::memcpy(&v, data, sizeof(v));
        count = v.length;
        elems = static_cast<const uint8_t*>(v.elems);
      }
      for (uint32_t i = 0; i < count; i++) {
        std::snprintf(index, sizeof(index), "%u", i);
        if (!ListChild(list, etype, elems + uint64_t{i} * etype->size, prefix, index)) return false;
      }
      return true;
    }
    case CLASS_STRUCTURE:
      for (const structs_field* f = type->args[0].fields; f->name != nullptr; f++) {
        if (!ListChild(list, f->type, static_cast<const uint8_t*>(data) + f->offset, prefix, f->name)) return false;
      }
      return true;
    case CLASS_UNION: {
      const auto* u = static_cast<const structs_union_value*>(data);
      if (u->field_name == nullptr) return true;  // no member: no leaves
      const structs_field* current = CurrentMember(type, u);
      if (current == nullptr) return false;
      return ListChild(list, current->type, u->un, prefix, current->name);
    }
    default:
      SUPPORT_CHECK(type->typeClass >= CLASS_PRIMITIVE && type->typeClass <= CLASS_UNION);
      errno = EDOM;
      return false;
  }
}

}  // namespace

const structs_type* structs_resolve_path(const structs_type* type, const char* path, void** data, int selectUnion) {
  return Resolve(type, path, data, selectUnion != 0);
}

int structs_items_equal(const structs_type* type, const char* path, const void* data1, const void* data2) {
  void* a = const_cast<void*>(data1);
  void* b = const_cast<void*>(data2);
  const structs_type* t = Resolve(type, path, &a, false);
  // One type serves both items, because the same path through the same descriptor ends at the same
  // type whatever the values are.
  if (t == nullptr || Resolve(type, path, &b, false) == nullptr) return -1;
  return t->equal(t, a, b);
}

int structs_release_at(const structs_type* type, const char* path, void* data) {
  int e = errno;
  const structs_type* t = Resolve(type, path, &data, false);
  if (t == nullptr) return -1;
  t->release(t, data);
  errno = e;
  return 0;
}

int structs_copy_out(const structs_type* type, const char* path, const void* from, void* to) {
  // The const is dropped only for Resolve's signature; with selectUnion false it writes nothing to
  // the record.
  void* item = const_cast<void*>(from);
  const structs_type* t = Resolve(type, path, &item, false);
  if (t == nullptr) return -1;
  return t->copy(t, item, to);
}

int structs_encode_at(const structs_type* type, const char* path, const void* data, const char* label,
                      structs_code* out) {
  void* item = const_cast<void*>(data);
  const structs_type* t = Resolve(type, path, &item, false);
  if (t == nullptr || t->encode(t, label, out, item) == -1) {
    *out = {0, nullptr};
    return -1;
  }
  return 0;
}

char* structs_get_text(const structs_type* type, const char* path, const void* data, const char* label) {
  void* item = const_cast<void*>(data);
  const structs_type* t = Resolve(type, path, &item, false);
  if (t == nullptr) return nullptr;
  return t->toText(t, label, item);
}

namespace {

// Whether the item at path is a fixed array's "length", which lies in the
// array's constant descriptor and must never be written.
bool IsFixedArrayCount(const structs_type* type, const char* path, void* data, const structs_type* item) {
  if (item != &ArrayLengthType) return false;
  const char* dot = std::strrchr(path, '.');
  const std::string parent = dot != nullptr ? std::string(path, static_cast<size_t>(dot - path)) : std::string();
  const structs_type* array = Resolve(type, parent.c_str(), &data, false);
  return array != nullptr && array->typeClass == CLASS_FIXED_ARRAY;
}

}  // namespace

int structs_init_at(const structs_type* type, const char* path, void* data) {
  void* item = data;
  const structs_type* t = Resolve(type, path, &item, false);
  if (t == nullptr) return -1;
  if (IsFixedArrayCount(type, path, data, t)) {
    errno = ENOSYS;
    return -1;
  }
  return t->init(t, item);
}

int structs_reset_at(const structs_type* type, const char* path, void* data) {
  void* item = data;
  const structs_type* t = Resolve(type, path, &item, false);
  if (t == nullptr) return -1;
  if (IsFixedArrayCount(type, path, data, t)) {
    errno = ENOSYS;
    return -1;
  }
  data = item;
  void* scratch = Scratch(t);
  if (scratch == nullptr) return -1;
  if (t->init(t, scratch) == -1) {
    typed_mem_release("TEMPORARY", scratch);
    return -1;
  }
  MoveIn(t, data, scratch);
  return 0;
}

int structs_copy_in(const structs_type* type, const void* from, const char* path, void* data) {
  const structs_type* t = Resolve(type, path, &data, false);
  if (t == nullptr) return -1;
  if (t == &ArrayLengthType || t == &UnionFieldNameType) {
    // Pseudo-fields are views: the count lives in the vector or descriptor.
    errno = ENOSYS;
    return -1;
  }
  void* scratch = Scratch(t);
  if (scratch == nullptr) return -1;
  // The copy is finished before MoveIn releases the old item, so a failure leaves the record as it
  // was.
  if (t->copy(t, from, scratch) == -1) {
    int e = errno;
    typed_mem_release("TEMPORARY", scratch);
    errno = e;
    return -1;
  }
  MoveIn(t, data, scratch);
  return 0;
}

int structs_decode_at(const structs_type* type, const char* path, const structs_code* code, void* data,
                      char* errbuf, size_t errlen) {
  if (errbuf == nullptr) errlen = 0;
  // The buffer is emptied first because ErrorText takes an empty one to mean that no message was
  // written yet.
  structs_message(errbuf, errlen, "%s", "");
  const structs_type* t = Resolve(type, path, &data, false);
  if (t == nullptr) {
    ErrorText(errbuf, errlen);
    return -1;
  }
  void* scratch = Scratch(t);
  if (scratch == nullptr) return -1;
  int n = t->decode(t, code->data, code->length, scratch, errbuf, errlen);
  if (n == -1) {
    int e = errno;
    typed_mem_release("TEMPORARY", scratch);
    errno = e;
    ErrorText(errbuf, errlen);
    return -1;
  }
  // Fewer bytes than code->length may be consumed; the count goes back to the caller, and bytes
  // left over are not an error here.
  SUPPORT_CHECK(static_cast<uint32_t>(n) <= code->length);
  MoveIn(t, data, scratch);
  return n;
}

int structs_set_text(const structs_type* type, const char* path, const char* text, void* data, char* errbuf,
                     size_t errlen) {
  if (errbuf == nullptr) errlen = 0;
  if (text == nullptr) text = "";
  structs_message(errbuf, errlen, "%s", "");
  const structs_type* t = Resolve(type, path, &data, true);
  if (t == nullptr || t->fromText(t, text, data, errbuf, errlen) == -1) {
    ErrorText(errbuf, errlen);
    return -1;
  }
  return 0;
}

int structs_list_leaves(const structs_type* type, const void* data, char*** names, const char* label) {
  structs_leaf_list list{nullptr, 0, 0, label};
  if (!ListLeaves(&list, type, data, "")) {
    // Names gathered before the failure belong to the list, so they are released before the array
    // that holds them.
    int e = errno;
    while (list.count > 0) typed_mem_release(label, list.names[--list.count]);
    typed_mem_release(label, list.names);
    errno = e;
    return -1;
  }
  *names = list.names;
  return static_cast<int>(list.count);
}
