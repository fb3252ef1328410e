// Hash table: growth, replacement, callbacks, iterators and cursors.
#include "support/util/ghash.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/util/typed_mem.h"

namespace {

// Items are small records compared by key; the table's cookie counts the
// add and delete notices.
struct Item {
  int key;
  // Takes no part in hashing or comparison, so two items with one key and different tags are
  // duplicates to the table.
  int tag;
};

// Handed to the table as its cookie, because a callback receives nothing but the table and the
// item. It has to outlive the table, whose release still sends delete notices.
struct Notices {
  int adds = 0;
  int deletes = 0;
  std::vector<const Item*> deleted;
  ghash* table = nullptr;
  // This and the next two fields keep what the nested calls in OnAdd returned, for the test to
  // check once the outer insert is over.
  int reentryResult = 0;
  int reentryErrno = 0;
  const void* lookedUp = nullptr;
  // Makes OnAdd call back into the table; while false, it only counts.
  bool reenter = false;
};

// The key is its own hash, so the spread over the buckets is predictable; a negative key wraps, -1
// to 4294967295.
uint32_t HashKey(ghash*, const void* item) { return static_cast<uint32_t>(static_cast<const Item*>(item)->key); }
// Returns nonzero for equal items, the reverse of a strcmp-style comparison.
int SameKey(ghash*, const void* a, const void* b) {
  return static_cast<const Item*>(a)->key == static_cast<const Item*>(b)->key;
}
void OnAdd(ghash* t, void* item) {
  auto* n = static_cast<Notices*>(t->cookie);
  n->adds++;
  if (n->reenter) {
    // Static, so the item would still exist after the callback if the table did link it.
    static Item other{-1, 0};
    errno = 0;
    n->reentryResult = ghash_insert(t, &other);
    // Saved at once, before the lookup below can change errno.
    n->reentryErrno = errno;
    n->lookedUp = ghash_lookup(t, item);
  }
}
// Keeps the pointer without reading the item. That matters where items are declared after the
// table, as in ReplaceNullAndReentry, and are gone by the time it is freed.
void OnDelete(ghash* t, void* item) {
  auto* n = static_cast<Notices*>(t->cookie);
  n->deletes++;
  n->deleted.push_back(static_cast<const Item*>(item));
}

struct Table {
  Notices notices;
  ghash* t;
  explicit Table(uint32_t initial = 10, uint32_t load = 0) {
    t = ghash_new(&notices, initial, load, "test", HashKey, SameKey, OnAdd, OnDelete);
    notices.table = t;
  }
  // The destructor body runs before the members are destroyed, so the notices sent by the free
  // still find their counters.
  ~Table() { ghash_free(&t); }
};

// Keys run from 0 to n - 1. The table stores the addresses of the elements, so the vector must not
// be resized while they are in it.
std::vector<Item> Items(int n) {
  std::vector<Item> v(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) v[static_cast<size_t>(i)] = {i, 0};
  return v;
}

TEST(GhashTest, BucketCountOver130Inserts) {
  Table tab;
  ASSERT_NE(tab.t, nullptr);
  // The constructor asked for 10 buckets and gets the minimum of 31; a load of 0 likewise becomes
  // 75 percent.
  EXPECT_EQ(tab.t->bucketCount, 31u);
  EXPECT_EQ(tab.t->loadPercent, 75u);
  EXPECT_STREQ(tab.t->entryLabel.name, "test.gent");
  EXPECT_STREQ(tab.t->bucketsLabel.name, "test.buckets");
  // (items after the insert, bucket count): 31 x 75 / 100 = 23, then 2n - 1.
  const std::map<int, uint32_t> expected{{1, 31},   {23, 31},  {24, 61},  {45, 61},
                                         {46, 121}, {90, 121}, {91, 241}, {130, 241}};
  std::vector<Item> items = Items(130);
  for (int i = 0; i < 130; i++) {
    ASSERT_EQ(ghash_insert(tab.t, &items[static_cast<size_t>(i)]), 0);
    auto it = expected.find(i + 1);
    if (it != expected.end()) {
      // The threshold follows the bucket count in whole numbers: 61 x 75 / 100 = 45 and 121 x 75 /
      // 100 = 90, so inserts 46 and 91 grow the table. 241 buckets allow 180 items, enough for the
      // rest.
      EXPECT_EQ(tab.t->bucketCount, it->second) << "after " << i + 1;
    }
  }
  EXPECT_EQ(ghash_count(tab.t), 130u);
  EXPECT_EQ(tab.notices.adds, 130);
  for (int i = 0; i < 130; i++) {
    // A separate object with another tag: the lookup has to match by key and return the stored
    // address, not this one.
    Item key{i, 99};
    EXPECT_EQ(ghash_lookup(tab.t, &key), &items[static_cast<size_t>(i)]);
  }
  void** list = nullptr;
  ASSERT_EQ(ghash_to_array(tab.t, &list, "test.list"), 130);
  // The set drops repeated pointers, so a size of 130 means the array holds each item once.
  std::set<void*> seen(list, list + 130);
  EXPECT_EQ(seen.size(), 130u);
  typed_mem_release("test.list", list);
}

TEST(GhashTest, ReplaceNullAndReentry) {
  Table tab;
  Item a{7, 1}, b{7, 2};
  EXPECT_EQ(ghash_insert(tab.t, &a), 0);
  // 1 reports a replacement: the count stays at 1, b gets an add notice and a its delete notice.
  EXPECT_EQ(ghash_insert(tab.t, &b), 1);
  EXPECT_EQ(ghash_count(tab.t), 1u);
  EXPECT_EQ(tab.notices.adds, 2);
  ASSERT_EQ(tab.notices.deleted.size(), 1u);
  EXPECT_EQ(tab.notices.deleted[0], &a);
  Item key{7, 0};
  EXPECT_EQ(ghash_lookup(tab.t, &key), &b);
  EXPECT_EQ(ghash_lookup(tab.t, nullptr), nullptr);
  EXPECT_EQ(ghash_delete(tab.t, nullptr), 0);
  errno = 0;
  EXPECT_EQ(ghash_insert(tab.t, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  Item missing{8, 0};
  EXPECT_EQ(ghash_delete(tab.t, &missing), 0);

  // Changing the table from its add callback is refused; a lookup works.
  tab.notices.reenter = true;
  Item c{9, 0};
  EXPECT_EQ(ghash_insert(tab.t, &c), 0);
  EXPECT_EQ(tab.notices.reentryResult, -1);
  EXPECT_EQ(tab.notices.reentryErrno, EBUSY);
  EXPECT_EQ(tab.notices.lookedUp, nullptr);  // c is linked after its add notice
  tab.notices.reenter = false;
  EXPECT_EQ(ghash_delete(tab.t, &key), 1);
  // Key 7 is gone and c remains, which also shows that the refused nested insert left nothing
  // behind.
  EXPECT_EQ(ghash_count(tab.t), 1u);
}

TEST(GhashTest, IteratorReturnsEachItemOnceThenFails) {
  Table tab;
  std::vector<Item> items = Items(1000);
  for (Item& it : items) ASSERT_EQ(ghash_insert(tab.t, &it), 0);
  ghash_iterator* iter = ghash_iterator_new(tab.t);
  ASSERT_NE(iter, nullptr);
  std::set<const void*> seen;
  while (ghash_iterator_more(iter)) {
    void* item = ghash_iterator_step(iter);
    ASSERT_NE(item, nullptr);
    // The second member is false when the pointer was already in the set, that is, if the iterator
    // returned an item twice.
    EXPECT_TRUE(seen.insert(item).second);
  }
  EXPECT_EQ(seen.size(), 1000u);
  errno = 0;
  EXPECT_EQ(ghash_iterator_step(iter), nullptr);
  EXPECT_EQ(errno, EINVAL);
  ghash_iterator_free(&iter);
  EXPECT_EQ(iter, nullptr);

  // A change behind the iterator's back: more says step, and step fails.
  iter = ghash_iterator_new(tab.t);
  ghash_iterator_step(iter);
  // The deletion goes to the table directly, not through the iterator, so the iterator's position
  // no longer counts as valid.
  ASSERT_EQ(ghash_delete(tab.t, &items[500]), 1);
  EXPECT_NE(ghash_iterator_more(iter), 0);
  errno = 0;
  EXPECT_EQ(ghash_iterator_step(iter), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(ghash_iterator_delete(iter), -1);
  ghash_iterator_free(&iter);
  ghash_iterator_free(&iter);  // NULL does nothing
  errno = 0;
  EXPECT_EQ(ghash_iterator_new(nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

// Every item removed through one iterator, one after each step; removals
// through the iterator never shrink the table under it.
TEST(GhashTest, DeleteEverythingThroughOneIterator) {
  Table tab;
  std::vector<Item> items = Items(2000);
  for (Item& it : items) ASSERT_EQ(ghash_insert(tab.t, &it), 0);
  // By the 2n - 1 rule 2000 items lead to 3841 buckets. The same count at the end shows that no
  // shrink happened, even with the table empty.
  const uint32_t buckets = tab.t->bucketCount;
  ghash_iterator* iter = ghash_iterator_new(tab.t);
  errno = 0;
  EXPECT_EQ(ghash_iterator_delete(iter), -1);  // nothing returned yet
  EXPECT_EQ(errno, EINVAL);
  std::set<const void*> removed;
  while (ghash_iterator_more(iter)) {
    void* item = ghash_iterator_step(iter);
    ASSERT_NE(item, nullptr);
    // Removes the item just returned and leaves the iterator usable, unlike a deletion made
    // directly on the table.
    ASSERT_EQ(ghash_iterator_delete(iter), 0);
    removed.insert(item);
  }
  EXPECT_EQ(removed.size(), 2000u);
  EXPECT_EQ(ghash_count(tab.t), 0u);
  EXPECT_EQ(tab.notices.deletes, 2000);
  EXPECT_EQ(tab.t->bucketCount, buckets);
  ghash_iterator_free(&iter);
}

// Deleting 2000 items one by one shrinks the table, never below 31 buckets,
// for the default load and for low ones (below 7 % the plain rule would ask
// for 0 buckets). Down to 10 % the items stay within the grow threshold.
TEST(GhashTest, ShrinkNeverGoesBelowMinimum) {
  for (uint32_t load : {75u, 10u, 5u, 1u}) {
    Table tab(10, load);
    std::vector<Item> items = Items(2000);
    for (Item& it : items) ASSERT_EQ(ghash_insert(tab.t, &it), 0);
    const uint32_t peak = tab.t->bucketCount;
    uint32_t lowest = peak;
    for (Item& it : items) {
      ASSERT_EQ(ghash_delete(tab.t, &it), 1);
      // Sampled after each deletion, so a dip below the minimum would be caught even if the count
      // rose again.
      lowest = std::min(lowest, tab.t->bucketCount);
      // At 10 percent the minimum of 31 buckets still allows 31 x 10 / 100 = 3 items; at 5 percent
      // the formula gives 1, and the check is not made.
      if (load >= 10) {
        ASSERT_LE(tab.t->size, tab.t->growThreshold) << "load " << load;
      }
    }
    EXPECT_EQ(ghash_count(tab.t), 0u);
    EXPECT_GE(lowest, kGhashMinBuckets) << "load " << load;
    EXPECT_LT(tab.t->bucketCount, peak) << "load " << load;
  }
}

// Growth and shrinking follow the size: an insertion that takes the size
// above the grow threshold rehashes to 2n - 1 buckets, and a removal that
// leaves fewer items than the shrink threshold (bucket count / 20), but more
// than 31, shrinks the table; both also while an iterator is alive, which is
// stale afterwards.
TEST(GhashTest, GrowthAndShrinkFollowTheSize) {
  struct Case {
    uint32_t initialBuckets;
    int inserted;
    int keptAfterDeletes;
    bool iteratorAlive;
    uint32_t buckets;  // at the end
  };
  const Case cases[] = {
      {10, 23, 23, false, 31},
      {10, 24, 24, false, 61},
      {10, 200, 200, true, 481},    // grows under a live iterator
      {10, 2000, 192, false, 3841}, // 192 is not below 3841 / 20
      {10, 2000, 191, false, 509},  // 191 x 200 / 75
      {1000, 40, 39, false, 104},
      {1000, 40, 39, true, 104},
      {1000, 32, 31, false, 1000},  // 31 items: no shrink, whatever the bucket count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.initialBuckets) + " buckets, " + std::to_string(c.inserted) + " items, " +
                 std::to_string(c.keptAfterDeletes) + " kept" + (c.iteratorAlive ? ", iterator alive" : ""));
    Table tab(c.initialBuckets, 0);
    std::vector<Item> items = Items(c.inserted);
    ghash_iterator* iter = nullptr;
    if (c.iteratorAlive) {
      ASSERT_EQ(ghash_insert(tab.t, &items[0]), 0);
      iter = ghash_iterator_new(tab.t);
      ASSERT_EQ(ghash_iterator_step(iter), &items[0]);
    }
    for (int i = c.iteratorAlive ? 1 : 0; i < c.inserted; i++) ASSERT_EQ(ghash_insert(tab.t, &items[static_cast<size_t>(i)]), 0);
    for (int i = c.inserted - 1; i >= c.keptAfterDeletes; i--) ASSERT_EQ(ghash_delete(tab.t, &items[static_cast<size_t>(i)]), 1);
    EXPECT_EQ(tab.t->bucketCount, c.buckets);
    EXPECT_EQ(ghash_count(tab.t), static_cast<uint32_t>(c.keptAfterDeletes));
    for (int i = 0; i < c.keptAfterDeletes; i++) {
      Item key{i, 0};
      ASSERT_EQ(ghash_lookup(tab.t, &key), &items[static_cast<size_t>(i)]);
    }
    if (iter != nullptr) {
      EXPECT_NE(ghash_iterator_more(iter), 0);
      errno = 0;
      EXPECT_EQ(ghash_iterator_step(iter), nullptr);
      EXPECT_EQ(errno, EINVAL);
      errno = 0;
      EXPECT_EQ(ghash_iterator_delete(iter), -1);
      EXPECT_EQ(errno, EINVAL);
      ghash_iterator_free(&iter);
    }
  }
}

TEST(GhashTest, Cursor) {
  Table tab;
  ghash_cursor cur;
  ghash_cursor_start(tab.t, &cur);
  errno = 0;
  EXPECT_EQ(ghash_cursor_next(tab.t, &cur), nullptr);
  // The cursor returns NULL both at the end and after a change; errno tells them apart, ENOENT for
  // the end and EINVAL for the change.
  EXPECT_EQ(errno, ENOENT);
  std::vector<Item> items = Items(100);
  for (Item& it : items) ghash_insert(tab.t, &it);
  ghash_cursor_start(tab.t, &cur);
  std::set<const void*> seen;
  while (void* item = ghash_cursor_next(tab.t, &cur)) seen.insert(item);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(seen.size(), 100u);
  ghash_cursor_start(tab.t, &cur);
  ghash_cursor_next(tab.t, &cur);
  Item extra{1000, 0};
  // An insert between two steps is enough to make the cursor stale.
  ghash_insert(tab.t, &extra);
  errno = 0;
  EXPECT_EQ(ghash_cursor_next(tab.t, &cur), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(GhashTest, DefaultsAndFreeNotices) {
  // Without callbacks the table goes by the address of an item, so a and b are different although
  // both hold 0.
  ghash* t = ghash_new(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->label.name, nullptr);
  EXPECT_EQ(t->bucketsLabel.name, nullptr);
  int a = 0, b = 0;
  EXPECT_EQ(ghash_insert(t, &a), 0);
  EXPECT_EQ(ghash_insert(t, &b), 0);
  EXPECT_EQ(ghash_insert(t, &a), 1);  // the same address is equal
  EXPECT_EQ(ghash_lookup(t, &b), &b);
  ghash_free(&t);
  EXPECT_EQ(t, nullptr);
  ghash_free(&t);

  Notices n;
  ghash* u = ghash_new(&n, 0, 0, "test", HashKey, SameKey, OnAdd, OnDelete);
  std::vector<Item> items = Items(50);
  for (Item& it : items) ghash_insert(u, &it);
  ghash_free(&u);
  // The free sends one delete notice for each item still stored; n is a separate object and can be
  // read after the table is gone.
  EXPECT_EQ(n.deletes, 50);
}

}  // namespace
