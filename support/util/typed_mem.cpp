// Typed memory: labelled allocations with optional tracking.
//
// Untracked, the calls are realloc and free behind one flag test. Tracked, a
// block is size + 16 bytes: an 8-byte guard, the user's bytes, an 8-byte guard;
// its record sits in the blocks tree (by start address) and its label's counts
// in the labels tree (by label text). Both trees are plain heap memory. One
// recursive mutex guards the trees and counts.
#include "support/util/typed_mem.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "support/io/stream.h"
#include "support/util/check.h"
#include "support/util/gtree.h"

namespace {

// Hands out heap memory, directly or, once tracking is on, with a record and guards for each
// labelled block. The public calls test gTracking and pass tracked work to TrackedResize and
// TrackedRelease, which hold the mutex throughout. A block's record points to its label's record,
// whose counts decide how long that label stays in the tree. Both trees are created with a NULL
// label, so their own nodes take the untracked path and cannot lead back into tracking. Tracking
// has to be started before memory is first used here.
constexpr uint32_t kGuardWord = 0x5eca1f0d;
constexpr size_t kGuard = 8;
constexpr size_t kLabelMax = 23;

// Set once and not cleared again; the release store makes the mutex and the guard pattern visible
// to a thread that reads true with acquire.
std::atomic<bool> gTracking{false};
std::atomic<bool> gMemoryUsed{false};
uint8_t gGuard[kGuard];
pthread_mutex_t gMutex;
gtree* gBlocks;
gtree* gLabels;
uint32_t gNodeSize;

void Lock() { SUPPORT_CHECK(pthread_mutex_lock(&gMutex) == 0); }
void Unlock() { SUPPORT_CHECK(pthread_mutex_unlock(&gMutex) == 0); }

int CompareBlocks(gtree*, const void* a, const void* b) {
  return typed_mem_compare_blocks(static_cast<const typed_mem_block*>(a), static_cast<const typed_mem_block*>(b));
}
int CompareLabels(gtree*, const void* a, const void* b) {
  return typed_mem_compare_labels(static_cast<const typed_mem_stats*>(a), static_cast<const typed_mem_stats*>(b));
}
const char* PrintBlock(gtree*, const void* b) { return typed_mem_block_text(static_cast<const typed_mem_block*>(b)); }
const char* PrintLabel(gtree*, const void* s) { return typed_mem_label_text(static_cast<const typed_mem_stats*>(s)); }

// A label as tracking keys it: its first 23 characters.
void LabelKey(const char* label, char key[24]) {
  std::memset(key, 0, 24);
  std::strncpy(key, label, kLabelMax);
}

// Trees made on the first tracked allocation.
bool MakeTrees() {
  if (gBlocks != nullptr) return true;
  gBlocks = gtree_new(nullptr, nullptr, CompareBlocks, nullptr, nullptr, PrintBlock);
  if (gBlocks == nullptr) return false;
  gLabels = gtree_new(nullptr, nullptr, CompareLabels, nullptr, nullptr, PrintLabel);
  if (gLabels == nullptr) {
    // Both trees or neither: with gBlocks alone, the next call would return true without a labels
    // tree.
    gtree_free(&gBlocks);
    return false;
  }
  gNodeSize = gtree_node_bytes();
  return true;
}

// For size 5 the head guard takes offsets 0 to 7, the user's bytes 8 to 12 and the tail guard 13
// to 20. The tail may be unaligned, hence memcpy.
void WriteGuards(typed_mem_block* b) {
  auto* start = static_cast<uint8_t*>(b->start);
  std::memcpy(start, gGuard, kGuard);
  std::memcpy(start + kGuard + b->size, gGuard, kGuard);
}

// Takes a label record with no live blocks out of the labels tree.
void DropLabelIfUnused(typed_mem_stats* s) {
  if (s->allocs != 0) return;
  SUPPORT_CHECK(s->bytes == 0);
  SUPPORT_CHECK(gtree_delete(gLabels, s) == 1);
  std::free(s);
}

// Builds the block's record and finds or creates its label's record; counts and guards are left to
// TrackedResize. It returns the record, not the user's address, and on failure takes back its
// earlier steps. The caller holds the lock.
void* TrackedNew(const char* label, uint32_t size) {
  auto* rec = static_cast<typed_mem_block*>(std::malloc(sizeof(typed_mem_block)));
  if (rec == nullptr) return nullptr;
  rec->start = std::malloc(size_t{size} + 2 * kGuard);
  if (rec->start == nullptr) {
    std::free(rec);
    return nullptr;
  }
  rec->size = size;
  typed_mem_stats key{};
  LabelKey(label, key.type);
  auto* s = static_cast<typed_mem_stats*>(gtree_lookup(gLabels, &key));
  bool newLabel = false;
  if (s == nullptr) {
    s = static_cast<typed_mem_stats*>(std::malloc(sizeof(typed_mem_stats)));
    // The record is filled in before the insertion because the tree orders it by its text; the
    // free below accepts NULL when malloc was what failed.
    if (s == nullptr || (*s = key, gtree_insert(gLabels, s) == -1)) {
      int e = errno;
      std::free(s);
      std::free(rec->start);
      std::free(rec);
      errno = e;
      return nullptr;
    }
    newLabel = true;
  }
  rec->stats = s;
  if (gtree_insert(gBlocks, rec) == -1) {
    int e = errno;
    // A label made by this call has no counted block yet and goes away again; one found in the
    // tree stays.
    if (newLabel) DropLabelIfUnused(s);
    std::free(rec->start);
    std::free(rec);
    errno = e;
    return nullptr;
  }
  return rec;
}

void* TrackedResize(const char* label, void* block, uint32_t size) {
  Lock();
  if (!MakeTrees()) {
    Unlock();
    return nullptr;
  }
  typed_mem_block* rec;
  if (block == nullptr) {
    rec = static_cast<typed_mem_block*>(TrackedNew(label, size));
    if (rec == nullptr) {
      Unlock();
      return nullptr;
    }
  } else {
    rec = typed_mem_check_block(block, label, "REALLOC");
    // The spare node is obtained before realloc: once the block has moved, its record has to go
    // back into the tree, and that step must not fail for want of memory.
    void* spare = std::malloc(gNodeSize);
    if (spare == nullptr) {
      Unlock();
      return nullptr;
    }
    void* moved = std::realloc(rec->start, size_t{size} + 2 * kGuard);
    if (moved == nullptr) {
      int e = errno;
      std::free(spare);
      Unlock();
      errno = e;
      return nullptr;
    }
    // The old size comes off here and the new one is added below, so a resize from 100 to 40
    // lowers the label's bytes by 60 and leaves its count as it was. The count may touch 0 in
    // between, but the label is not dropped on this path.
    rec->stats->bytes -= rec->size;
    rec->stats->allocs--;
    rec->size = size;
    if (moved != rec->start) {
      // Blocks are sorted by start, so the record must leave the tree under its old address before
      // that field changes.
      SUPPORT_CHECK(gtree_delete(gBlocks, rec) == 1);
      rec->start = moved;
      SUPPORT_CHECK(gtree_insert_with_node(gBlocks, rec, spare) == 0);
    } else {
      std::free(spare);
    }
  }
  rec->stats->allocs++;
  rec->stats->bytes += size;
  // The tail guard's place depends on the size, so a resize has to write it anew.
  WriteGuards(rec);
  Unlock();
  return static_cast<uint8_t*>(rec->start) + kGuard;
}

void TrackedRelease(const char* label, void* block) {
  Lock();
  typed_mem_block* rec = typed_mem_check_block(block, label, "FREE");
  typed_mem_stats* s = rec->stats;
  s->bytes -= rec->size;
  s->allocs--;
  // This may free the label record, leaving rec->stats dangling; the steps below use only the
  // start address.
  DropLabelIfUnused(s);
  SUPPORT_CHECK(gtree_delete(gBlocks, rec) == 1);
  std::free(rec->start);
  std::free(rec);
  Unlock();
}

}  // namespace

int typed_mem_compare_blocks(const typed_mem_block* a, const typed_mem_block* b) {
  if (std::less<const void*>()(a->start, b->start)) return -1;
  return std::less<const void*>()(b->start, a->start) ? 1 : 0;
}

int typed_mem_compare_labels(const typed_mem_stats* a, const typed_mem_stats* b) {
  return std::strcmp(a->type, b->type);  // compares as unsigned characters
}

// The text sits in one static buffer, so the next call overwrites it.
const char* typed_mem_block_text(const typed_mem_block* b) {
  static char buf[32];
  std::snprintf(buf, sizeof(buf), "%p", b->start);
  return buf;
}

const char* typed_mem_label_text(const typed_mem_stats* s) { return s->type; }

// A block must be resized and released in the way it was made: one made under a NULL label has no
// record or guards, even while tracking is on.
void* typed_mem_resize(const char* label, void* block, uint32_t size) {
  gMemoryUsed.store(true, std::memory_order_relaxed);
  if (label == nullptr || !gTracking.load(std::memory_order_acquire)) {
    // realloc(block, 0) may free the block and return NULL, which a caller
    // would take for a failure with the block still alive.
    return std::realloc(block, size != 0 ? size : 1);
  }
  return TrackedResize(label, block, size);
}

void typed_mem_release(const char* label, void* block) {
  if (block == nullptr) return;
  // Keeps errno, so that cleanup code can release memory without losing the error it is about to
  // report.
  int e = errno;
  gMemoryUsed.store(true, std::memory_order_relaxed);
  if (label == nullptr || !gTracking.load(std::memory_order_acquire)) {
    std::free(block);
  } else {
    TrackedRelease(label, block);
  }
  errno = e;
}

// On failure the old block is released too, so a caller may overwrite its only pointer with the
// result; errno stays that of the resize.
void* typed_mem_resize_or_release(const char* label, void* block, uint32_t size) {
  void* p = typed_mem_resize(label, block, size);
  if (p == nullptr) {
    int e = errno;
    typed_mem_release(label, block);
    errno = e;
  }
  return p;
}

void* typed_mem_alloc_zeroed(const char* label, uint32_t count, uint32_t size) {
  // Formed in 64 bits: 65536 times 65536 is 2^32, which would wrap to 0 in 32 bits, and is refused
  // here.
  uint64_t bytes = uint64_t{count} * size;
  if (bytes > UINT32_MAX) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = typed_mem_resize(label, nullptr, static_cast<uint32_t>(bytes));
  if (p != nullptr) std::memset(p, 0, bytes);
  return p;
}

char* typed_mem_dup_string(const char* label, const char* text) {
  size_t n = std::strlen(text) + 1;
  if (n > UINT32_MAX) {
    errno = ENOMEM;
    return nullptr;
  }
  auto* p = static_cast<char*>(typed_mem_resize(label, nullptr, static_cast<uint32_t>(n)));
  if (p != nullptr) std::memcpy(p, text, n);
  return p;
}

int typed_mem_print_new(const char* label, char** out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = typed_mem_vprint_new(label, out, format, args);
  va_end(args);
  return n;
}

// Formats into a plain heap string first. Untracked, that string is handed over as it is; tracked,
// it is copied into a labelled block, because a later tracked release would find no record for the
// plain one. The result is the length without the terminator.
int typed_mem_vprint_new(const char* label, char** out, const char* format, va_list args) {
  char* plain = nullptr;
  int n = stream_vasprintf(&plain, format, args);
  if (n < 0) {
    *out = nullptr;
    return -1;
  }
  if (label == nullptr || !gTracking.load(std::memory_order_acquire)) {
    gMemoryUsed.store(true, std::memory_order_relaxed);
    *out = plain;
    return n;
  }
  char* copy = static_cast<char*>(typed_mem_resize(label, nullptr, static_cast<uint32_t>(n) + 1));
  int e = errno;
  if (copy != nullptr) std::memcpy(copy, plain, static_cast<size_t>(n) + 1);
  std::free(plain);
  *out = copy;
  if (copy == nullptr) {
    errno = e;
    return -1;
  }
  return n;
}

int typed_mem_start_tracking() {
  if (gTracking.load(std::memory_order_acquire)) return 0;
  // Blocks handed out earlier have no record, so a tracked release would reject them.
  if (gMemoryUsed.load(std::memory_order_relaxed)) {
    errno = EBUSY;
    return -1;
  }
  pthread_mutexattr_t attr;
  int r = pthread_mutexattr_init(&attr);
  if (r != 0) {
    errno = r;
    return -1;
  }
  // Recursive, because typed_mem_collect_stats allocates a labelled block while it holds the lock.
  r = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (r == 0) r = pthread_mutex_init(&gMutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (r != 0) {
    errno = r;
    return -1;
  }
  std::memcpy(gGuard, &kGuardWord, 4);
  std::memcpy(gGuard + 4, &kGuardWord, 4);
  gTracking.store(true, std::memory_order_release);
  return 0;
}

// Steps back over the head guard to find the record: user address 0x1008 belongs to start 0x1000.
// It takes no lock itself; TrackedResize and TrackedRelease call it with the mutex held. An
// unknown address, a wrong label or a damaged guard prints a message before its check fails.
typed_mem_block* typed_mem_check_block(const void* address, const char* label, const char* operation) {
  typed_mem_block key{const_cast<uint8_t*>(static_cast<const uint8_t*>(address)) - kGuard, 0, nullptr};
  auto* rec = gBlocks != nullptr ? static_cast<typed_mem_block*>(gtree_lookup(gBlocks, &key)) : nullptr;
  if (rec == nullptr) {
    std::fprintf(stderr, "%s() of unallocated block: ptr=%p type=\"%s\"\n", operation, address, label);
    SUPPORT_CHECK(rec != nullptr);
  }
  if (std::strncmp(rec->stats->type, label, kLabelMax) != 0) {
    std::fprintf(stderr, "%s() with wrong type: ptr=%p \"%s\" != \"%s\"\n", operation, address, label,
                 rec->stats->type);
    SUPPORT_CHECK(std::strncmp(rec->stats->type, label, kLabelMax) == 0);
  }
  SUPPORT_CHECK(rec->stats->allocs != 0);
  const auto* start = static_cast<const uint8_t*>(rec->start);
  if (std::memcmp(start, gGuard, kGuard) != 0) {
    std::fprintf(stderr, "%s(): %s guard violated ptr=%p type=\"%s\"\n", operation, "head", address, label);
    SUPPORT_CHECK(std::memcmp(start, gGuard, kGuard) == 0);
  }
  if (std::memcmp(start + kGuard + rec->size, gGuard, kGuard) != 0) {
    std::fprintf(stderr, "%s(): %s guard violated ptr=%p type=\"%s\"\n", operation, "tail", address, label);
    SUPPORT_CHECK(std::memcmp(start + kGuard + rec->size, gGuard, kGuard) == 0);
  }
  return rec;
}

// Copies the label into the caller's buffer, since the record may be freed once the lock is gone.
// Fails with ENXIO when tracking is off and ENOENT when no tracked block has this address.
char* typed_mem_label_of(const void* address, char buf[24]) {
  if (!gTracking.load(std::memory_order_acquire)) {
    errno = ENXIO;
    return nullptr;
  }
  Lock();
  typed_mem_block key{const_cast<uint8_t*>(static_cast<const uint8_t*>(address)) - kGuard, 0, nullptr};
  auto* rec = gBlocks != nullptr ? static_cast<typed_mem_block*>(gtree_lookup(gBlocks, &key)) : nullptr;
  if (rec != nullptr) {
    std::memcpy(buf, rec->stats->type, 24);
    buf[kLabelMax] = '\0';
  }
  Unlock();
  if (rec == nullptr) {
    errno = ENOENT;
    return nullptr;
  }
  return buf;
}

int typed_mem_collect_stats(typed_mem_stats_list* out) {
  if (!gTracking.load(std::memory_order_acquire)) {
    errno = ENXIO;
    return -1;
  }
  Lock();
  *out = {0, nullptr};
  // One extra element, because the result array is itself a tracked block and shows up in the
  // list: with 3 labels there is room for 4, and one stays unused if its label was already known.
  uint32_t room = (gLabels != nullptr ? gtree_count(gLabels) : 0) + 1;
  auto* elems = static_cast<typed_mem_stats*>(
      typed_mem_resize("typed_mem_stats", nullptr, room * static_cast<uint32_t>(sizeof(typed_mem_stats))));
  if (elems == nullptr) {
    Unlock();
    return -1;
  }
  // The allocation above may have added the label "typed_mem_stats": room + 1.
  uint32_t n = 0;
  for (auto* s = static_cast<typed_mem_stats*>(gtree_smallest(gLabels)); s != nullptr;
       s = static_cast<typed_mem_stats*>(gtree_successor(gLabels, s))) {
    SUPPORT_CHECK(n < room);
    elems[n] = *s;
    elems[n].type[kLabelMax] = '\0';
    n++;
  }
  *out = {n, elems};
  Unlock();
  return 0;
}

void typed_mem_report(FILE* f) {
  if (!gTracking.load(std::memory_order_acquire)) {
    std::fprintf(f, "Typed memory is not enabled.\n");
    return;
  }
  std::fprintf(f, "   %-28s %10s %10s\n", "Type", "Count", "Total");
  std::fprintf(f, "   %-28s %10s %10s\n", "----", "-----", "-----");
  // The totals are 64 bits wide because a sum of 32-bit counts may not fit in 32.
  uint64_t allocs = 0;
  uint64_t bytes = 0;
  Lock();
  if (gLabels != nullptr) {
    for (auto* s = static_cast<typed_mem_stats*>(gtree_smallest(gLabels)); s != nullptr;
         s = static_cast<typed_mem_stats*>(gtree_successor(gLabels, s))) {
      std::fprintf(f, "   %-28s %10" PRIu32 " %10" PRIu32 "\n", s->type, s->allocs, s->bytes);
      allocs += s->allocs;
      bytes += s->bytes;
    }
  }
  Unlock();
  std::fprintf(f, "   %-28s %10s %10s\n", "", "-----", "-----");
  std::fprintf(f, "   %-28s %10" PRIu64 " %10" PRIu64 "\n", "Totals", allocs, bytes);
}
