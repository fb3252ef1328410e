// Red-black tree of caller-owned items.
//
// A gtree keeps untyped item pointers ordered by a caller-supplied comparison.
// Inserting an item equal to a stored one replaces it. The add and delete
// callbacks tell the owner when an item enters or leaves the tree; while a
// callback or a walk's visit runs the tree is busy and refuses changes with
// EBUSY (lookups still work). The header and the nodes are allocated under the
// tree's label (typed memory); a NULL label means plain heap memory.
//
// Every tree has its own sentinel node, so trees are fully independent; one
// tree is used by one thread at a time.
#pragma once
#include <cstdint>
#include <cstdio>

struct gtree;

using gtree_compare_t = int (*)(gtree* tree, const void* item1, const void* item2);
using gtree_add_t = void (*)(gtree* tree, void* item);
using gtree_delete_t = void (*)(gtree* tree, void* item);
using gtree_print_t = const char* (*)(gtree* tree, const void* item);
using gtree_visit_t = int (*)(gtree* tree, void* item);

struct gtree_node {
  uint8_t colour;  // kRed 1, kBlack 0
  gtree_node* left;
  gtree_node* right;
  gtree_node* parent;  // NULL at the root
  void* item;
};

struct gtree {
  void* cookie;  // given at creation, for the callbacks
  gtree_compare_t compare;
  gtree_add_t add;
  gtree_delete_t del;
  gtree_print_t print;  // may be NULL
  uint32_t size;
  gtree_node* root;   // &nil when empty
  const char* label;  // labelCopy, or NULL for plain heap memory
  char labelCopy[24];
  uint8_t busy;
  gtree_node nil;  // this tree's sentinel: black, children itself
};

// New empty tree; NULL callbacks take the defaults (address order, no-op
// add and delete, no print). NULL when allocation fails.
gtree* gtree_new(void* cookie, const char* label, gtree_compare_t compare, gtree_add_t add, gtree_delete_t del,
                 gtree_print_t print);
// Deletes every item (delete callback), frees the tree and sets *tree to NULL.
void gtree_free(gtree** tree);
// 0 added, 1 replaced an equal item, -1 failure (EINVAL for NULL, EBUSY, ENOMEM).
int gtree_insert(gtree* tree, void* item);
// As gtree_insert, linking a new item into the caller's spare node (of
// gtree_node_bytes() bytes, allocated compatibly with the tree's label), so that
// it cannot fail for lack of memory; an unused spare is freed.
int gtree_insert_with_node(gtree* tree, void* item, void* spare);
// 1 removed, 0 not there, -1 failure (EBUSY).
int gtree_delete(gtree* tree, const void* item);
void* gtree_lookup(gtree* tree, const void* key);
void* gtree_smallest(gtree* tree);
void* gtree_largest(gtree* tree);
void* gtree_successor(gtree* tree, const void* item);
void* gtree_predecessor(gtree* tree, const void* item);
uint32_t gtree_count(const gtree* tree);
// visit(tree, item) for every item in order; -1 as soon as a visit returns -1
// or with EBUSY when the tree is busy; else 0.
int gtree_walk(gtree* tree, gtree_visit_t visit);
// New array of the items in order under label; the count, or -1.
int gtree_to_array(gtree* tree, void*** list, const char* label);
// The tree's shape, one node a line in pre-order.
void gtree_write_structure(gtree* tree, FILE* stream);
uint32_t gtree_node_bytes();
