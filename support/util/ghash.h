// Hash table: an unordered set of caller-owned items (untyped pointers) in a
// chained table that grows with its contents. Items are found by a caller's
// hash and equality; inserting an item equal to a stored one replaces it.
// Callbacks tell the owner when an item enters or leaves the table. A table is
// used by one thread at a time.
#pragma once
#include <cstdint>

struct ghash;

using ghash_hash_t = uint32_t (*)(ghash* table, const void* item);
using ghash_equal_t = int (*)(ghash* table, const void* item1, const void* item2);
using ghash_add_t = void (*)(ghash* table, void* item);
using ghash_delete_t = void (*)(ghash* table, void* item);

struct ghash_entry {
  void* item;
  ghash_entry* next;
};

struct ghash_label {
  const char* name;  // NULL when the table has no label
  char text[24];
};

struct ghash {
  void* cookie;
  ghash_hash_t hash;
  ghash_equal_t equal;
  ghash_add_t add;
  ghash_delete_t del;
  uint32_t loadPercent;
  uint32_t mods;
  uint32_t size;
  uint32_t growThreshold;
  uint32_t shrinkThreshold;
  uint32_t bucketCount;
  uint32_t iterCount;
  ghash_entry** buckets;
  ghash_label label;         // the header
  ghash_label entryLabel;    // "%s.gent"
  ghash_label iterLabel;     // "%s.iter"
  ghash_label bucketsLabel;  // "%s.buckets"
  uint8_t busy;
};

struct ghash_iterator {
  ghash* table;
  uint32_t mods;
  uint32_t bucket;
  uint32_t count;          // items returned and not removed
  ghash_entry** link;      // link holding the entry last returned
  uint8_t removed;         // that entry was removed: the link holds its successor
};

struct ghash_cursor {
  uint32_t mods;
  uint32_t bucket;         // next bucket to scan
  ghash_entry* next;       // next entry to return, NULL between chains
};

// The smallest bucket count; a table never has fewer buckets.
constexpr uint32_t kGhashMinBuckets = 31;

// NULL when an allocation fails. load 0 means 75; fewer than 31 buckets
// means 31. A NULL callback takes the default (address hash and equality,
// no add or delete notice).
ghash* ghash_new(void* cookie, uint32_t initialBuckets, uint32_t loadPercent, const char* label,
                 ghash_hash_t hash, ghash_equal_t equal, ghash_add_t add, ghash_delete_t del);
// Removes every item (delete callback each), frees the table, *table = NULL.
void ghash_free(ghash** table);
void* ghash_lookup(ghash* table, const void* key);
// 0 added, 1 replaced an equal item, -1 failure (EINVAL, EBUSY, ENOMEM).
int ghash_insert(ghash* table, void* item);
// 1 removed, 0 none (also for NULL), -1 failure (EBUSY).
int ghash_delete(ghash* table, const void* item);
uint32_t ghash_count(const ghash* table);
// Number of items with *list a new array of them under label; -1 on failure.
int ghash_to_array(ghash* table, void*** list, const char* label);

ghash_iterator* ghash_iterator_new(ghash* table);
void ghash_iterator_free(ghash_iterator** iterator);
int ghash_iterator_more(const ghash_iterator* iterator);
void* ghash_iterator_step(ghash_iterator* iterator);
int ghash_iterator_delete(ghash_iterator* iterator);

void ghash_cursor_start(const ghash* table, ghash_cursor* cursor);
void* ghash_cursor_next(const ghash* table, ghash_cursor* cursor);
