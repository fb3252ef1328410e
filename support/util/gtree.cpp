// Red-black tree (insertion and deletion as in Cormen, Leiserson, Rivest and
// Stein, with a sentinel for the empty children).
#include "support/util/gtree.h"

#include <cerrno>
#include <cstring>
#include <functional>

#include "support/util/check.h"
#include "support/util/typed_mem.h"

namespace {

// Keeps untyped pointers sorted in a balanced binary tree, so that a search visits a number of
// nodes logarithmic in the item count. Lookups, changes and neighbour queries start with FindNode;
// a change then links or unlinks one node and runs a fix-up that recolours and rotates until the
// balance holds again. Empty links point at the sentinel inside the header, so a header cannot be
// copied to another address. The busy flag, raised around callbacks, keeps them from changing the
// tree beneath a running operation.
constexpr uint8_t kBlack = 0;
constexpr uint8_t kRed = 1;

// std::less gives a total order even for pointers into unrelated allocations, where the built-in
// comparison promises none.
int CompareAddresses(gtree*, const void* a, const void* b) {
  if (std::less<const void*>()(a, b)) return -1;
  return std::less<const void*>()(b, a) ? 1 : 0;
}
void NoCallback(gtree*, void*) {}

// The node holding the item equal to key, or NULL; *parent receives the last
// real node visited (the parent for an insertion).
gtree_node* FindNode(gtree* t, const void* key, gtree_node** parent) {
  gtree_node* last = nullptr;
  gtree_node* n = t->root;
  while (n != &t->nil) {
    int c = t->compare(t, key, n->item);
    if (c == 0) break;
    last = n;
    n = c < 0 ? n->left : n->right;
  }
  if (parent != nullptr) *parent = last;
  return n == &t->nil ? nullptr : n;
}

gtree_node* Minimum(gtree* t, gtree_node* n) {
  while (n->left != &t->nil) n = n->left;
  return n;
}
gtree_node* Maximum(gtree* t, gtree_node* n) {
  while (n->right != &t->nil) n = n->right;
  return n;
}
// The in-order successor is the leftmost node of the right subtree, or else the first ancestor
// reached from its left side. The climb ends with NULL when n held the largest item.
gtree_node* Next(gtree* t, gtree_node* n) {
  if (n->right != &t->nil) return Minimum(t, n->right);
  gtree_node* p = n->parent;
  while (p != nullptr && n == p->right) {
    n = p;
    p = p->parent;
  }
  return p;
}
gtree_node* Prev(gtree* t, gtree_node* n) {
  if (n->left != &t->nil) return Maximum(t, n->left);
  gtree_node* p = n->parent;
  while (p != nullptr && n == p->left) {
    n = p;
    p = p->parent;
  }
  return p;
}

// Parent links of real nodes are NULL at the root; the sentinel's parent is
// only set during the deletion fix-up.
void RotateLeft(gtree* t, gtree_node* x) {
  gtree_node* y = x->right;
  x->right = y->left;
  // The sentinel's parent is left alone: during a deletion the sentinel may be the x of
  // DeleteFixup, which still needs the parent that RemoveNode stored there.
  if (y->left != &t->nil) y->left->parent = x;
  y->parent = x->parent;
  if (x->parent == nullptr) {
    t->root = y;
  } else if (x == x->parent->left) {
    x->parent->left = y;
  } else {
    x->parent->right = y;
  }
  y->left = x;
  x->parent = y;
}
void RotateRight(gtree* t, gtree_node* x) {
  gtree_node* y = x->left;
  x->left = y->right;
  if (y->right != &t->nil) y->right->parent = x;
  y->parent = x->parent;
  if (x->parent == nullptr) {
    t->root = y;
  } else if (x == x->parent->right) {
    x->parent->right = y;
  } else {
    x->parent->left = y;
  }
  y->right = x;
  x->parent = y;
}

// Repairs the rule a new red node can break, that a red node has no red parent. Each round either
// moves the conflict two levels up or ends it with one or two rotations.
void InsertFixup(gtree* t, gtree_node* z) {
  while (z->parent != nullptr && z->parent->colour == kRed) {
    gtree_node* p = z->parent;
    gtree_node* g = p->parent;  // exists: a red node is never the root
    if (p == g->left) {
      gtree_node* u = g->right;
      // With a red uncle, g passes its black down to both children, which keeps the black counts
      // below it equal; g, now red, may clash with its own parent and becomes the next z.
      if (u->colour == kRed) {
        p->colour = kBlack;
        u->colour = kBlack;
        g->colour = kRed;
        z = g;
      } else {
        // An inner grandchild is first turned into an outer one. With g = 30, p = 10 and z = 20,
        // the left rotation at 10 puts 20 above 10, p is reread as 20, and the right rotation at
        // 30 leaves a black 20 over red 10 and 30.
        if (z == p->right) {
          z = p;
          RotateLeft(t, z);
          p = z->parent;
        }
        p->colour = kBlack;
        g->colour = kRed;
        RotateRight(t, g);
      }
    } else {
      gtree_node* u = g->left;
      if (u->colour == kRed) {
        p->colour = kBlack;
        u->colour = kBlack;
        g->colour = kRed;
        z = g;
      } else {
        if (z == p->left) {
          z = p;
          RotateRight(t, z);
          p = z->parent;
        }
        p->colour = kBlack;
        g->colour = kRed;
        RotateLeft(t, g);
      }
    }
  }
  // Recolouring may have turned the root red, and a first node arrives red.
  t->root->colour = kBlack;
}

// Here x heads a subtree whose paths are one black node short. The loop moves the shortage up or
// settles it by rotation; a red x, or the root, absorbs it by turning black at the end.
void DeleteFixup(gtree* t, gtree_node* x) {
  while (x != t->root && x->colour == kBlack) {
    gtree_node* p = x->parent;
    if (x == p->left) {
      gtree_node* w = p->right;
      if (w->colour == kRed) {
        w->colour = kBlack;
        p->colour = kRed;
        RotateLeft(t, p);
        w = p->right;
      }
      // Making w red shortens its side as well, so the shortage now belongs to the whole subtree
      // at p.
      if (w->left->colour == kBlack && w->right->colour == kBlack) {
        w->colour = kRed;
        x = p;
      } else {
        // The final rotation needs a red child on the far side of w; when only the near one is
        // red, this rotation moves the red over.
        if (w->right->colour == kBlack) {
          w->left->colour = kBlack;
          w->colour = kRed;
          RotateRight(t, w);
          w = p->right;
        }
        w->colour = p->colour;
        p->colour = kBlack;
        w->right->colour = kBlack;
        RotateLeft(t, p);
        x = t->root;
      }
    } else {
      gtree_node* w = p->left;
      if (w->colour == kRed) {
        w->colour = kBlack;
        p->colour = kRed;
        RotateRight(t, p);
        w = p->left;
      }
      if (w->right->colour == kBlack && w->left->colour == kBlack) {
        w->colour = kRed;
        x = p;
      } else {
        if (w->left->colour == kBlack) {
          w->right->colour = kBlack;
          w->colour = kRed;
          RotateLeft(t, w);
          w = p->left;
        }
        w->colour = p->colour;
        p->colour = kBlack;
        w->left->colour = kBlack;
        RotateRight(t, p);
        x = t->root;
      }
    }
  }
  x->colour = kBlack;
}

// Takes node z out of the tree and frees the node actually unlinked.
void RemoveNode(gtree* t, gtree_node* z) {
  // A node with two children is not unlinked itself: its in-order successor, which has no left
  // child, gives up its place instead.
  gtree_node* y = (z->left == &t->nil || z->right == &t->nil) ? z : Minimum(t, z->right);
  gtree_node* x = y->left != &t->nil ? y->left : y->right;
  x->parent = y->parent;  // may be the sentinel
  if (y->parent == nullptr) {
    t->root = x;
  } else if (y == y->parent->left) {
    y->parent->left = x;
  } else {
    y->parent->right = x;
  }
  // Only the item moves; z keeps its links and colour. A node pointer held from before the call
  // may therefore be stale or refer to a different item.
  if (y != z) z->item = y->item;
  if (y->colour == kBlack) DeleteFixup(t, x);
  // The root's parent is NULL, also when the sentinel was linked there.
  if (t->root != &t->nil) t->root->parent = nullptr;
  t->nil.parent = nullptr;
  typed_mem_release(t->label, y);
  t->size--;
}

// On -1 the tree is unchanged and a spare still belongs to the caller; on 0 or 1 the spare has
// been linked in or freed.
int Insert(gtree* t, void* item, gtree_node* spare) {
  if (item == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (t->busy) {
    errno = EBUSY;
    return -1;
  }
  t->busy = 1;
  gtree_node* parent = nullptr;
  if (gtree_node* found = FindNode(t, item, &parent)) {
    t->del(t, found->item);
    found->item = item;
    t->add(t, item);
    if (spare != nullptr) typed_mem_release(t->label, spare);
    t->busy = 0;
    return 1;
  }
  gtree_node* n = spare;
  if (n == nullptr) n = static_cast<gtree_node*>(typed_mem_resize(t->label, nullptr, sizeof(gtree_node)));
  if (n == nullptr) {
    t->busy = 0;
    return -1;
  }
  n->colour = kRed;
  n->left = &t->nil;
  n->right = &t->nil;
  n->parent = parent;
  n->item = item;
  t->size++;
  if (parent == nullptr) {
    t->root = n;
  } else if (t->compare(t, item, parent->item) < 0) {
    parent->left = n;
  } else {
    parent->right = n;
  }
  InsertFixup(t, n);
  t->add(t, item);
  t->busy = 0;
  return 0;
}

void WriteNode(gtree* t, gtree_node* n, FILE* out, int depth, const char* which) {
  std::fprintf(out, "%*s%s: ", depth * 2, "", which);
  if (t->print != nullptr) {
    std::fprintf(out, "%s", t->print(t, n->item));
  } else {
    std::fprintf(out, "%p", static_cast<void*>(n));
  }
  std::fprintf(out, " %s\n", n->colour == kRed ? "RED" : "BLACK");
  if (n->left != &t->nil) WriteNode(t, n->left, out, depth + 1, "LEFT");
  if (n->right != &t->nil) WriteNode(t, n->right, out, depth + 1, "RIGHT");
}

}  // namespace

// Allocates the header under label and sets up an empty tree.
gtree* gtree_new(void* cookie, const char* label, gtree_compare_t compare, gtree_add_t add, gtree_delete_t del,
                 gtree_print_t print) {
  // Zeroed memory supplies size 0, busy 0, the sentinel's NULL parent and the terminator for a
  // label cut at 23 characters.
  auto* t = static_cast<gtree*>(typed_mem_alloc_zeroed(label, 1, sizeof(gtree)));
  if (t == nullptr) return nullptr;
  t->cookie = cookie;
  t->compare = compare != nullptr ? compare : CompareAddresses;
  t->add = add != nullptr ? add : NoCallback;
  t->del = del != nullptr ? del : NoCallback;
  t->print = print;
  if (label != nullptr) {
    std::strncpy(t->labelCopy, label, sizeof(t->labelCopy) - 1);
    t->label = t->labelCopy;
  }
  t->nil.colour = kBlack;
  t->nil.left = &t->nil;
  t->nil.right = &t->nil;
  t->root = &t->nil;
  return t;
}

// Deletes the items one by one from the root, then frees the header.
void gtree_free(gtree** tree) {
  gtree* t = *tree;
  if (t == nullptr) return;
  SUPPORT_CHECK(!t->busy);
  while (t->root != &t->nil) SUPPORT_CHECK(gtree_delete(t, t->root->item) == 1);
  // The header lives under the label it was created with; free it through a
  // copy, since labelCopy is part of the block being freed.
  char label[24];
  std::memcpy(label, t->labelCopy, sizeof(label));
  typed_mem_release(t->label != nullptr ? label : nullptr, t);
  *tree = nullptr;
}

int gtree_insert(gtree* tree, void* item) { return Insert(tree, item, nullptr); }

int gtree_insert_with_node(gtree* tree, void* item, void* spare) {
  return Insert(tree, item, static_cast<gtree_node*>(spare));
}

// Calls delete on the stored item, unlinks it and frees its node.
int gtree_delete(gtree* t, const void* item) {
  if (t->busy) {
    errno = EBUSY;
    return -1;
  }
  t->busy = 1;
  gtree_node* n = FindNode(t, item, nullptr);
  if (n == nullptr) {
    t->busy = 0;
    return 0;
  }
  // The item is still linked during the callback, so a lookup there finds it. RemoveNode compares
  // no items, so the callback may free this one.
  t->del(t, n->item);
  RemoveNode(t, n);
  t->busy = 0;
  return 1;
}

void* gtree_lookup(gtree* t, const void* key) {
  gtree_node* n = FindNode(t, key, nullptr);
  return n != nullptr ? n->item : nullptr;
}

void* gtree_smallest(gtree* t) { return t->root == &t->nil ? nullptr : Minimum(t, t->root)->item; }

void* gtree_largest(gtree* t) { return t->root == &t->nil ? nullptr : Maximum(t, t->root)->item; }

// Needs a stored item equal to the argument: an absent item gives NULL, as the last one does, and
// not the next larger item.
void* gtree_successor(gtree* t, const void* item) {
  gtree_node* n = FindNode(t, item, nullptr);
  if (n == nullptr) return nullptr;
  n = Next(t, n);
  return n != nullptr ? n->item : nullptr;
}

void* gtree_predecessor(gtree* t, const void* item) {
  gtree_node* n = FindNode(t, item, nullptr);
  if (n == nullptr) return nullptr;
  n = Prev(t, n);
  return n != nullptr ? n->item : nullptr;
}

uint32_t gtree_count(const gtree* t) { return t->size; }

// Visits in order; the tree stays busy meanwhile, so visits cannot change it.
int gtree_walk(gtree* t, gtree_visit_t visit) {
  if (t->busy) {
    errno = EBUSY;
    return -1;
  }
  t->busy = 1;
  for (gtree_node* n = t->root == &t->nil ? nullptr : Minimum(t, t->root); n != nullptr; n = Next(t, n)) {
    // Only -1 stops the walk; other results, negative ones included, let it go on.
    if (visit(t, n->item) == -1) {
      t->busy = 0;
      return -1;
    }
  }
  t->busy = 0;
  return 0;
}

int gtree_to_array(gtree* t, void*** list, const char* label) {
  uint64_t bytes = uint64_t{t->size} * sizeof(void*);
  if (bytes > UINT32_MAX) {
    errno = ENOMEM;
    return -1;
  }
  // An empty tree asks for 0 bytes and still gets a block, so NULL here means failure and not an
  // empty list.
  auto* array = static_cast<void**>(typed_mem_resize(label, nullptr, static_cast<uint32_t>(bytes)));
  if (array == nullptr) return -1;
  uint32_t i = 0;
  for (gtree_node* n = t->root == &t->nil ? nullptr : Minimum(t, t->root); n != nullptr; n = Next(t, n)) {
    SUPPORT_CHECK(i < t->size);
    array[i++] = n->item;
  }
  SUPPORT_CHECK(i == t->size);
  *list = array;
  return static_cast<int>(i);
}

void gtree_write_structure(gtree* t, FILE* out) {
  if (t->root == &t->nil) {
    std::fprintf(out, "%s: NIL\n", "ROOT");
    return;
  }
  WriteNode(t, t->root, out, 0, "ROOT");
}

// Lets a caller allocate a spare for gtree_insert_with_node before it starts a change that must
// not fail halfway.
uint32_t gtree_node_bytes() { return sizeof(gtree_node); }
