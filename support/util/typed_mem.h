// Typed memory: every allocation under a label.
//
// A label is a short text naming what a block is for ("TEMPORARY" for
// short-lived texts, name lists and scratch values); the same label is passed
// again to resize and release the block. A NULL label is an untracked
// allocation. Normally the calls are the C library's realloc and free; after
// typed_mem_start_tracking() every labelled block carries guard bytes and is
// recorded with per-label counts, and a release under the wrong label or a
// damaged guard stops the process with a message.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>

// Usage of one label: live blocks and the sum of their user sizes.
struct typed_mem_stats {
  char type[24];  // the label, at most 23 characters and a NUL
  uint32_t allocs;
  uint32_t bytes;
};
static_assert(sizeof(typed_mem_stats) == 32);

// A usage snapshot; elems lives under "typed_mem_stats".
struct typed_mem_stats_list {
  uint32_t length;
  typed_mem_stats* elems;
};

// One live tracked block (internal to tracking).
struct typed_mem_block {
  void* start;  // the whole allocation, front guard included
  uint32_t size;
  typed_mem_stats* stats;
};

// realloc under label; a NULL block allocates. A size of 0 keeps a (minimal)
// block, so a resize never frees and never returns NULL for success.
void* typed_mem_resize(const char* label, void* block, uint32_t size);
// free under label; a NULL block does nothing. Never changes errno.
void typed_mem_release(const char* label, void* block);
// As typed_mem_resize; on failure the old block is released and NULL returned.
void* typed_mem_resize_or_release(const char* label, void* block, uint32_t size);
// count x size zero bytes; ENOMEM when the product does not fit 32 bits.
void* typed_mem_alloc_zeroed(const char* label, uint32_t count, uint32_t size);
// Copy of the text with its NUL.
char* typed_mem_dup_string(const char* label, const char* text);
// Formats into a new string under label: its length, or -1 with *out NULL.
int typed_mem_print_new(const char* label, char** out, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int typed_mem_vprint_new(const char* label, char** out, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Switches tracking on; only before the process's first allocation or release
// (EBUSY afterwards). 0 when on.
int typed_mem_start_tracking();
// The label of a tracked block into buf; NULL with ENXIO (tracking off) or
// ENOENT (not a tracked block).
char* typed_mem_label_of(const void* address, char buf[24]);
// Snapshot of the labels in use; the caller releases out->elems under
// "typed_mem_stats". ENXIO when tracking is off.
int typed_mem_collect_stats(typed_mem_stats_list* out);
// Table of the labels in use with their counts.
void typed_mem_report(FILE* stream);
// The record of a tracked block; a fault stops the process (internal).
typed_mem_block* typed_mem_check_block(const void* address, const char* label, const char* operation);

// Orders and prints the two trees' records.
int typed_mem_compare_blocks(const typed_mem_block* a, const typed_mem_block* b);
int typed_mem_compare_labels(const typed_mem_stats* a, const typed_mem_stats* b);
const char* typed_mem_block_text(const typed_mem_block* b);
const char* typed_mem_label_text(const typed_mem_stats* s);
