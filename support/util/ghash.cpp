// Hash table: chained buckets, doubling growth to 2n - 1 buckets.
#include "support/util/ghash.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/util/check.h"
#include "support/util/typed_mem.h"

namespace {

// Keeps the low 32 bits of the address; addresses that share them fall into one chain and are told
// apart by the equality callback.
uint32_t default_hash(ghash*, const void* item) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(item));
}
int default_equal(ghash*, const void* a, const void* b) { return a == b; }
// Fills an unset add or delete callback, so the table code calls both without testing for NULL.
void default_notice(ghash*, void*) {}

// A cut text still ends in a NUL, since snprintf bounds it to the 24-byte field.
void set_label(ghash_label* l, const char* base, const char* suffix) {
  if (base == nullptr) {
    l->name = nullptr;
    return;
  }
  std::snprintf(l->text, sizeof l->text, "%s%s", base, suffix);
  // The name points into the table's own block, so a bytewise copy of a table would still refer to
  // the original's text.
  l->name = l->text;
}

// Must run after each change of bucketCount. With 31 buckets at load 75 the table grows beyond 31
// * 75 / 100 = 23 items, and the shrink threshold is 31 / 20 = 1. The product is taken in 64 bits
// so that large tables do not wrap.
void set_thresholds(ghash* t) {
  uint64_t grow = static_cast<uint64_t>(t->bucketCount) * t->loadPercent / 100;
  t->growThreshold = grow < 1 ? 1 : static_cast<uint32_t>(grow > UINT32_MAX ? UINT32_MAX : grow);
  t->shrinkThreshold = t->bucketCount / 20;
}

uint32_t chain_of(ghash* t, const void* item, uint32_t buckets) { return t->hash(t, item) % buckets; }

// Moves every entry into a new array of n chains; a failed allocation leaves
// the table as it was.
void rehash(ghash* t, uint32_t n) {
  SUPPORT_CHECK(n != 0);
  auto** heads = static_cast<ghash_entry**>(typed_mem_alloc_zeroed(t->bucketsLabel.name, n, sizeof(ghash_entry*)));
  if (heads == nullptr) return;
  for (uint32_t b = 0; b < t->bucketCount; b++) {
    // Entries are relinked, not reallocated, so once the new array exists nothing here can fail.
    // The order within a chain may change.
    while (ghash_entry* e = t->buckets[b]) {
      t->buckets[b] = e->next;
      uint32_t c = chain_of(t, e->item, n);
      e->next = heads[c];
      heads[c] = e;
    }
  }
  typed_mem_release(t->bucketsLabel.name, t->buckets);
  t->buckets = heads;
  t->bucketCount = n;
  set_thresholds(t);
}

// After a removal: a table whose size fell below its shrink threshold, with
// more than 31 items, goes to the bucket count at which its items fill half
// the grow threshold, but no further than its new shrink threshold allows
// (so the next removal does not shrink it again), and never below 31. An
// iterator alive meanwhile is stale after the removal and never follows its
// link again.
void maybe_shrink(ghash* t) {
  if (t->size >= t->shrinkThreshold || t->size <= kGhashMinBuckets) return;
  // For example, 49 items in 1000 buckets at load 75 are below the threshold of 50: 49 * 200 / 75
  // gives 130 buckets, whose grow threshold is 97, about twice the items.
  uint64_t n = static_cast<uint64_t>(t->size) * 200 / t->loadPercent;
  if (n > static_cast<uint64_t>(t->size) * 10) n = static_cast<uint64_t>(t->size) * 10;
  if (n < kGhashMinBuckets) n = kGhashMinBuckets;
  if (n < t->bucketCount) rehash(t, static_cast<uint32_t>(n));
}

}  // namespace

ghash* ghash_new(void* cookie, uint32_t initialBuckets, uint32_t loadPercent, const char* label,
                 ghash_hash_t hash, ghash_equal_t equal, ghash_add_t add, ghash_delete_t del) {
  auto* t = static_cast<ghash*>(typed_mem_alloc_zeroed(label, 1, sizeof(ghash)));
  if (t == nullptr) return nullptr;
  t->cookie = cookie;
  t->hash = hash != nullptr ? hash : default_hash;
  t->equal = equal != nullptr ? equal : default_equal;
  t->add = add != nullptr ? add : default_notice;
  t->del = del != nullptr ? del : default_notice;
  t->loadPercent = loadPercent == 0 ? 75 : loadPercent;
  t->bucketCount = initialBuckets < kGhashMinBuckets ? kGhashMinBuckets : initialBuckets;
  set_thresholds(t);
  set_label(&t->label, label, "");
  set_label(&t->entryLabel, label, ".gent");
  set_label(&t->iterLabel, label, ".iter");
  set_label(&t->bucketsLabel, label, ".buckets");
  t->buckets = static_cast<ghash_entry**>(typed_mem_alloc_zeroed(t->bucketsLabel.name, t->bucketCount,
                                                                 sizeof(ghash_entry*)));
  if (t->buckets == nullptr) {
    typed_mem_release(label, t);
    return nullptr;
  }
  return t;
}

void ghash_free(ghash** table) {
  ghash* t = *table;
  if (t == nullptr) return;
  SUPPORT_CHECK(!t->busy);
  // Iterators point back to the table, so each must be freed before it.
  SUPPORT_CHECK(t->iterCount == 0);
  // Stays set to the end: a delete callback that tries to insert or delete gets EBUSY. Each item
  // is unlinked and uncounted before its callback runs.
  t->busy = 1;
  for (uint32_t b = 0; b < t->bucketCount; b++) {
    while (ghash_entry* e = t->buckets[b]) {
      t->buckets[b] = e->next;
      void* item = e->item;
      typed_mem_release(t->entryLabel.name, e);
      t->size--;
      t->del(t, item);
    }
  }
  typed_mem_release(t->bucketsLabel.name, t->buckets);
  typed_mem_release(t->label.name, t);
  *table = nullptr;
}

// Returns the stored item, which may be a different object from the equal key.
void* ghash_lookup(ghash* t, const void* key) {
  if (key == nullptr) return nullptr;
  for (ghash_entry* e = t->buckets[chain_of(t, key, t->bucketCount)]; e != nullptr; e = e->next)
    if (e->item == key || t->equal(t, key, e->item)) return e->item;
  return nullptr;
}

int ghash_insert(ghash* t, void* item) {
  if (item == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (t->busy) {
    errno = EBUSY;
    return -1;
  }
  t->busy = 1;
  uint32_t c = chain_of(t, item, t->bucketCount);
  // Equal items are sought before any growth, so a replacement needs no memory and leaves the size
  // alone.
  for (ghash_entry* e = t->buckets[c]; e != nullptr; e = e->next) {
    if (t->equal(t, item, e->item)) {
      void* old = e->item;
      t->del(t, old);
      e->item = item;
      t->add(t, item);
      t->busy = 0;
      t->mods++;
      return 1;
    }
  }
  // Growth moves entries between chains; an iterator alive meanwhile is
  // stale after this insertion and never follows its link again.
  if (t->size + 1 > t->growThreshold && t->bucketCount <= UINT32_MAX / 2) {
    // 31 buckets become 61, then 121. The 24th item triggers the first growth at load 75. If
    // rehash fails, the insertion goes on with longer chains.
    rehash(t, 2 * t->bucketCount - 1);
    c = chain_of(t, item, t->bucketCount);
  }
  // Counted before the entry is allocated, because the chains may already have moved: even an
  // insertion that ends in ENOMEM makes iterators and cursors stale.
  t->mods++;
  auto* e = static_cast<ghash_entry*>(typed_mem_resize(t->entryLabel.name, nullptr, sizeof(ghash_entry)));
  if (e == nullptr) {
    t->busy = 0;
    errno = ENOMEM;
    return -1;
  }
  // The item is not linked yet, so a lookup from the add callback does not find it and the count
  // leaves it out.
  t->add(t, item);
  e->item = item;
  e->next = t->buckets[c];
  t->buckets[c] = e;
  t->size++;
  t->busy = 0;
  return 0;
}

int ghash_delete(ghash* t, const void* item) {
  if (item == nullptr) return 0;
  if (t->busy) {
    errno = EBUSY;
    return -1;
  }
  t->busy = 1;
  // Walking the links instead of the entries lets the head of a chain and a later entry be
  // unlinked the same way.
  for (ghash_entry** link = &t->buckets[chain_of(t, item, t->bucketCount)]; *link != nullptr;
       link = &(*link)->next) {
    ghash_entry* e = *link;
    if (e->item != item && !t->equal(t, item, e->item)) continue;
    *link = e->next;
    // Saved before the entry is freed; the callback must get the stored item, not the caller's
    // key.
    void* stored = e->item;
    typed_mem_release(t->entryLabel.name, e);
    t->size--;
    t->del(t, stored);
    t->mods++;
    maybe_shrink(t);
    t->busy = 0;
    return 1;
  }
  t->busy = 0;
  return 0;
}

uint32_t ghash_count(const ghash* t) { return t->size; }

// The array holds the item pointers in chain order and the table keeps its entries. An empty table
// still yields a block for the caller to release, with the result 0.
int ghash_to_array(ghash* t, void*** list, const char* label) {
  auto** out = static_cast<void**>(typed_mem_resize(label, nullptr, t->size * static_cast<uint32_t>(sizeof(void*))));
  if (out == nullptr) return -1;
  uint32_t n = 0;
  for (uint32_t b = 0; b < t->bucketCount; b++)
    for (ghash_entry* e = t->buckets[b]; e != nullptr; e = e->next) out[n++] = e->item;
  SUPPORT_CHECK(n == t->size);
  *list = out;
  return static_cast<int>(n);
}

ghash_iterator* ghash_iterator_new(ghash* t) {
  if (t == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  auto* it = static_cast<ghash_iterator*>(typed_mem_alloc_zeroed(t->iterLabel.name, 1, sizeof(ghash_iterator)));
  if (it == nullptr) return nullptr;
  it->table = t;
  it->mods = t->mods;
  t->iterCount++;
  return it;
}

void ghash_iterator_free(ghash_iterator** iterator) {
  ghash_iterator* it = *iterator;
  if (it == nullptr) return;
  it->table->iterCount--;
  typed_mem_release(it->table->iterLabel.name, it);
  *iterator = nullptr;
}

// A stale iterator also answers 1, so that the loop goes on to a step that reports EINVAL instead
// of ending as if complete.
int ghash_iterator_more(const ghash_iterator* it) {
  return it->mods != it->table->mods || it->count < it->table->size;
}

void* ghash_iterator_step(ghash_iterator* it) {
  ghash* t = it->table;
  // The change count is compared before the link is used, since the entry holding that link may
  // have been freed or moved.
  if (it->mods != t->mods || it->count >= t->size) {
    errno = EINVAL;
    return nullptr;
  }
  it->count++;
  ghash_entry** link;
  if (it->link == nullptr) {
    it->bucket = 0;
    link = &t->buckets[0];
  } else if (it->removed) {
    link = it->link;
    it->removed = 0;
  } else {
    link = &(*it->link)->next;
  }
  while (*link == nullptr) {
    // Cannot run off the array in a consistent table: count below size means an entry is still to
    // come.
    SUPPORT_CHECK(it->bucket + 1 < t->bucketCount);
    link = &t->buckets[++it->bucket];
  }
  it->link = link;
  return (*link)->item;
}

// Unlinks the entry last returned; its link then holds the successor, which
// the next step returns.
int ghash_iterator_delete(ghash_iterator* it) {
  ghash* t = it->table;
  if (it->count == 0 || it->link == nullptr || it->removed || it->mods != t->mods) {
    errno = EINVAL;
    return -1;
  }
  if (t->busy) {
    errno = EBUSY;
    return -1;
  }
  t->busy = 1;
  ghash_entry* e = *it->link;
  SUPPORT_CHECK(e != nullptr);
  *it->link = e->next;
  void* item = e->item;
  typed_mem_release(t->entryLabel.name, e);
  t->size--;
  // Falls together with size so that the end test holds: of 3 items, one stepped and deleted
  // leaves count 0 and size 2, hence two more steps.
  it->count--;
  it->removed = 1;
  t->mods++;
  // Keeps this iterator in step with the table while others go stale. The table is not shrunk
  // here, as a rehash would invalidate the link.
  it->mods++;
  t->del(t, item);
  t->busy = 0;
  return 0;
}

// A cursor needs no allocation or release and is not counted in iterCount, so ghash_free does not
// notice one still in use.
void ghash_cursor_start(const ghash* t, ghash_cursor* cursor) {
  cursor->mods = t->mods;
  cursor->bucket = 0;
  cursor->next = nullptr;
}

void* ghash_cursor_next(const ghash* t, ghash_cursor* cursor) {
  if (cursor->mods != t->mods) {
    errno = EINVAL;
    return nullptr;
  }
  if (cursor->next == nullptr) {
    while (cursor->bucket < t->bucketCount && t->buckets[cursor->bucket] == nullptr) cursor->bucket++;
    if (cursor->bucket >= t->bucketCount) {
      // ENOENT marks the normal end, EINVAL a table changed since the start; further calls at the
      // end give ENOENT again.
      errno = ENOENT;
      return nullptr;
    }
    cursor->next = t->buckets[cursor->bucket++];
  }
  ghash_entry* e = cursor->next;
  cursor->next = e->next;
  return e->item;
}
