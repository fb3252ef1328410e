// Red-black tree: against a std::set model, with the printed structure checked
// for the red-black properties by a parser of its own.
#include "support/util/gtree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/util/typed_mem.h"

namespace {

// Items are small integers disguised as pointers (never 0).
void* Item(intptr_t v) { return reinterpret_cast<void*>(v); }
// A null pointer gives 0. As items are never 0, the tests can read 0 as "no item".
intptr_t Value(const void* p) { return reinterpret_cast<intptr_t>(p); }

// Compares instead of subtracting, so the result cannot overflow or be cut when narrowed to int.
int CompareValues(gtree*, const void* a, const void* b) { return Value(a) < Value(b) ? -1 : Value(a) > Value(b); }

// The buffer outlives the call but is overwritten by the next one on the same thread. It is
// thread_local because TwoThreadsOnTwoTrees dumps trees from two threads at once.
const char* PrintValue(gtree*, const void* item) {
  thread_local char buf[32];
  std::snprintf(buf, sizeof(buf), "%ld", static_cast<long>(Value(item)));
  return buf;
}

// The stream must be closed before text and len are read, since closing flushes the output and
// sets them. The buffer then belongs to the caller and is freed after the copy.
std::string Dump(gtree* t) {
  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  gtree_write_structure(t, f);
  std::fclose(f);
  std::string s(text, len);
  std::free(text);
  return s;
}

// Rebuilds a tree from its dump and checks it: labels agree with the shape,
// keys are in search order, the root is black, no red node has a red child,
// every path has the same number of black nodes. Returns the keys in order.
struct Parsed {
  long key;
  bool red;
  // Children are indexes into the node vector, with -1 for none. Indexes stay valid when the
  // vector grows, which pointers would not.
  int left = -1;
  int right = -1;
};

// Works in two passes: the lines are first linked into nodes by their indentation, then a
// recursive walk checks the rules. The dump must hold at least one item, because "ROOT: NIL" has
// no key to read and counts as a bad line.
std::vector<long> CheckDump(const std::string& dump, std::string* error) {
  std::vector<Parsed> nodes;
  std::vector<int> stack;  // node index per depth
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    size_t indent = line.find_first_not_of(' ');
    // Each level is indented by two spaces, so four spaces mean depth 2. An odd indent is rejected
    // below.
    int depth = static_cast<int>(indent / 2);
    std::istringstream ls(line.substr(indent));
    std::string which, colour;
    long key;
    ls >> which >> key >> colour;
    if (!ls || (colour != "RED" && colour != "BLACK") || indent % 2 != 0) {
      *error = "bad line: " + line;
      return {};
    }
    nodes.push_back({key, colour == "RED"});
    int me = static_cast<int>(nodes.size()) - 1;
    if (depth == 0) {
      if (which != "ROOT:" || me != 0) {
        *error = "bad root line: " + line;
        return {};
      }
    } else {
      // The parent is the last node seen one level up, so a line may be at most one level deeper
      // than the line before it. Directly after the root, depth 2 has no parent.
      if (depth > static_cast<int>(stack.size())) {
        *error = "depth jump: " + line;
        return {};
      }
      // This reference is taken after the push_back above, which may move the nodes, and is not
      // kept past this line of the dump.
      Parsed& parent = nodes[stack[depth - 1]];
      // For an unknown label the slot falls back to left only so that the reference can be bound.
      // The check below returns before anything is stored in it.
      int& slot = which == "LEFT:" ? parent.left : which == "RIGHT:" ? parent.right : parent.left;
      // Also rejects a second child on the same side and a left child that follows the right one,
      // so the order of the lines is checked as well as the labels.
      if ((which != "LEFT:" && which != "RIGHT:") || slot != -1 || (which == "LEFT:" && parent.right != -1)) {
        *error = "bad child line: " + line;
        return {};
      }
      slot = me;
    }
    // Drops the previous node at this depth and those below it, so that stack[d] is the latest
    // node at depth d. After root, left child and grandchild, a right child at depth 1 cuts the
    // stack to the root and is then pushed.
    stack.resize(depth);
    stack.push_back(me);
  }
  if (nodes.empty()) return {};
  if (nodes[0].red) *error = "red root";
  std::vector<long> keys;
  // Returns the black height; -1 on a violation.
  std::function<int(int, const long*, const long*)> walk = [&](int i, const long* lo, const long* hi) -> int {
    if (i < 0) return 1;
    const Parsed& n = nodes[i];
    // Violations are recorded in *error and the walk goes on, so the last one found is the one
    // reported.
    if ((lo && n.key <= *lo) || (hi && n.key >= *hi)) *error = "order violated at " + std::to_string(n.key);
    for (int c : {n.left, n.right}) {
      if (n.red && c >= 0 && nodes[c].red) *error = "red node with red child at " + std::to_string(n.key);
    }
    int l = walk(n.left, lo, &n.key);
    // Adding the key between the two subtrees gives the keys in search order, ready to compare
    // with the sorted model.
    keys.push_back(n.key);
    int r = walk(n.right, &n.key, hi);
    if (l != r) *error = "black heights differ at " + std::to_string(n.key);
    // A missing child counts as 1 and a red node adds nothing. A black root with two red leaves
    // gets 1 from both sides and returns 2.
    return l + (n.red ? 0 : 1);
  };
  walk(0, nullptr, nullptr);
  if (keys.size() != nodes.size()) *error = "unreachable nodes";
  return keys;
}

TEST(GtreeTest, AgreesWithSetOverSeededOperations) {
  gtree* t = gtree_new(nullptr, "gtree_test", CompareValues, nullptr, nullptr, PrintValue);
  ASSERT_NE(t, nullptr);
  std::set<long> model;
  // The fixed seed repeats the same operations on each run, so the operation number in a failure
  // message can be reproduced.
  std::mt19937 rng(20261219);
  // Starts at 1 because key 0 would become a null item, which the tree refuses.
  std::uniform_int_distribution<long> key(1, 600);
  for (int op = 0; op < 10000; op++) {
    long k = key(rng);
    switch (rng() % 4) {
      case 0:
      case 1:
        // The expected result must be read from the model before k is added to it: 1 means an
        // equal item was replaced, 0 that k is new.
        ASSERT_EQ(gtree_insert(t, Item(k)), model.count(k) ? 1 : 0);
        model.insert(k);
        break;
      case 2:
        ASSERT_EQ(gtree_delete(t, Item(k)), static_cast<int>(model.erase(k)));
        break;
      default: {
        // The model's neighbours exist for any k, but the tree answers only for an item it holds.
        // An absent k gives null even when larger keys are present.
        auto it = model.upper_bound(k);
        void* succ = gtree_successor(t, Item(k));
        if (model.count(k) == 0) {
          ASSERT_EQ(succ, nullptr);
        } else {
          ASSERT_EQ(Value(succ), it == model.end() ? 0 : *it);
        }
        auto lb = model.lower_bound(k);
        void* pred = gtree_predecessor(t, Item(k));
        if (model.count(k) == 0) {
          ASSERT_EQ(pred, nullptr);
        } else {
          ASSERT_EQ(Value(pred), lb == model.begin() ? 0 : *std::prev(lb));
        }
        ASSERT_EQ(Value(gtree_lookup(t, Item(k))), model.count(k) ? k : 0);
      }
    }
    ASSERT_EQ(gtree_count(t), model.size());
    // The structure is checked on every 50th operation and on the last 99, while the count is
    // compared after each one.
    if (op % 50 == 0 || op > 9900) {
      std::string error;
      std::vector<long> keys = CheckDump(Dump(t), &error);
      ASSERT_EQ(error, "") << "after operation " << op;
      ASSERT_EQ(keys, std::vector<long>(model.begin(), model.end()));
    }
  }
  ASSERT_EQ(Value(gtree_smallest(t)), *model.begin());
  ASSERT_EQ(Value(gtree_largest(t)), *model.rbegin());
  void** list = nullptr;
  ASSERT_EQ(gtree_to_array(t, &list, "TEMPORARY"), static_cast<int>(model.size()));
  std::vector<long> listed;
  for (size_t i = 0; i < model.size(); i++) listed.push_back(Value(list[i]));
  EXPECT_EQ(listed, std::vector<long>(model.begin(), model.end()));
  typed_mem_release("TEMPORARY", list);
  // Takes the address of the pointer so that it can set the caller's variable to null.
  gtree_free(&t);
  EXPECT_EQ(t, nullptr);
}

// Records the callbacks a tree makes, and tries to change the tree from them.
struct Journal {
  std::vector<std::string> calls;
  int nestedResult = 0;
  int nestedErrno = 0;
  bool nest = false;
};

// strtol stops at the colon, so "1:a" and "1:A" are equal to the tree although they are different
// items. The replacement test depends on this.
int ComparePairs(gtree*, const void* a, const void* b) {
  // Items are "k:tag" texts; only k orders them.
  return std::strtol(static_cast<const char*>(a), nullptr, 10) - std::strtol(static_cast<const char*>(b), nullptr, 10);
}
void Record(gtree* t, const char* what, void* item) {
  auto* j = static_cast<Journal*>(t->cookie);
  j->calls.push_back(std::string(what) + " " + static_cast<const char*>(item));
  if (j->nest) {
    // Static, so the text would stay valid if the tree did take it.
    static char extra[] = "99:x";
    j->nestedResult = gtree_insert(t, extra);
    // errno is saved at once, before later calls can overwrite it.
    j->nestedErrno = errno;
  }
}
void OnAdd(gtree* t, void* item) { Record(t, "add", item); }
void OnDelete(gtree* t, void* item) { Record(t, "delete", item); }

TEST(GtreeTest, CallbacksReplacementAndBusyRule) {
  Journal j;
  gtree* t = gtree_new(&j, nullptr, ComparePairs, OnAdd, OnDelete, nullptr);
  char a[] = "1:a", b[] = "2:b", a2[] = "1:A", c[] = "3:c";
  EXPECT_EQ(gtree_insert(t, a), 0);
  EXPECT_EQ(gtree_insert(t, b), 0);
  // An equal item replaces the old one: the delete callback runs for "1:a", then the add callback
  // for "1:A", and the count stays at 2.
  EXPECT_EQ(gtree_insert(t, a2), 1);
  EXPECT_EQ(gtree_count(t), 2u);
  // The search uses a, but the result is the stored pointer a2, which shows that the item itself
  // was exchanged.
  EXPECT_EQ(gtree_lookup(t, a), a2);
  EXPECT_EQ(gtree_delete(t, c), 0);
  EXPECT_EQ(j.calls, (std::vector<std::string>{"add 1:a", "add 2:b", "delete 1:a", "add 1:A"}));

  errno = 0;
  EXPECT_EQ(gtree_insert(t, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);

  j.nest = true;
  EXPECT_EQ(gtree_insert(t, c), 0);
  EXPECT_EQ(j.nestedResult, -1);
  EXPECT_EQ(j.nestedErrno, EBUSY);
  // Reset so that the -1 expected next can only come from the delete callback.
  j.nestedResult = 0;
  EXPECT_EQ(gtree_delete(t, b), 1);
  EXPECT_EQ(j.nestedResult, -1);
  EXPECT_EQ(j.nestedErrno, EBUSY);
  j.nest = false;

  // Visits see the items in order and cannot change the tree; lookups work.
  static std::vector<std::string> seen;
  static int nestedDelete;
  seen.clear();
  // A lambda without captures converts to the plain function pointer that the walk takes, which is
  // why its results go to static variables.
  auto visit = [](gtree* tree, void* item) -> int {
    seen.push_back(static_cast<const char*>(item));
    nestedDelete = gtree_delete(tree, item) == -1 && errno == EBUSY ? 1 : 0;
    return gtree_lookup(tree, item) == item ? 0 : -1;
  };
  EXPECT_EQ(gtree_walk(t, visit), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"1:A", "3:c"}));
  EXPECT_EQ(nestedDelete, 1);
  // A visit that returns -1 makes the walk return -1 too.
  EXPECT_EQ(gtree_walk(t, [](gtree*, void*) { return -1; }), -1);
  EXPECT_EQ(gtree_successor(t, c), nullptr);
  EXPECT_EQ(gtree_predecessor(t, a2), nullptr);

  j.calls.clear();
  gtree_free(&t);
  EXPECT_EQ(j.calls.size(), 2u);  // delete for each remaining item
}

TEST(GtreeTest, EmptyAndOneItemDumpsAndAddressOrder) {
  gtree* t = gtree_new(nullptr, "TEMPORARY", nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(Dump(t), "ROOT: NIL\n");
  void** list = nullptr;
  // Even an empty tree gives a non-null array, which the caller has to release.
  EXPECT_EQ(gtree_to_array(t, &list, "TEMPORARY"), 0);
  EXPECT_NE(list, nullptr);
  typed_mem_release("TEMPORARY", list);
  EXPECT_EQ(gtree_smallest(t), nullptr);

  int cells[3];
  // Without a compare function items are ordered by address. The middle cell goes in first, so its
  // neighbours are then added on either side of it.
  ASSERT_EQ(gtree_insert(t, &cells[1]), 0);
  char expect[64];
  // Without a print function the dump shows the address of the node, not of the item, so the
  // expected text uses t->root.
  std::snprintf(expect, sizeof(expect), "ROOT: %p BLACK\n", static_cast<void*>(t->root));
  EXPECT_EQ(Dump(t), expect);
  gtree_insert(t, &cells[2]);
  gtree_insert(t, &cells[0]);
  EXPECT_EQ(gtree_smallest(t), &cells[0]);
  EXPECT_EQ(gtree_successor(t, &cells[0]), &cells[1]);
  EXPECT_EQ(gtree_largest(t), &cells[2]);
  gtree_free(&t);
}

TEST(GtreeTest, SpareNodeIsUsedOrFreed) {
  gtree* t = gtree_new(nullptr, nullptr, CompareValues, nullptr, nullptr, PrintValue);
  EXPECT_EQ(gtree_insert_with_node(t, Item(5), std::malloc(gtree_node_bytes())), 0);
  // The tree takes over the spare node whether it needs it or not. Replacing an equal item needs
  // no new node, so the caller must not free or reuse the spare.
  EXPECT_EQ(gtree_insert_with_node(t, Item(5), std::malloc(gtree_node_bytes())), 1);  // spare freed (LeakSanitizer)
  EXPECT_EQ(gtree_insert_with_node(t, Item(6), nullptr), 0);
  EXPECT_EQ(gtree_count(t), 2u);
  gtree_free(&t);
}

TEST(GtreeTest, TwoThreadsOnTwoTrees) {
  // Each thread has its own tree, model and generator, so what the two could disturb is state
  // shared behind the trees or in the print function.
  auto work = [](unsigned seed, std::string* error) {
    gtree* t = gtree_new(nullptr, "gtree_test", CompareValues, nullptr, nullptr, PrintValue);
    std::set<long> model;
    std::mt19937 rng(seed);
    for (int i = 0; i < 20000; i++) {
      long k = static_cast<long>(rng() % 300) + 1;
      if (rng() % 2) {
        gtree_insert(t, Item(k));
        model.insert(k);
      } else {
        gtree_delete(t, Item(k));
        model.erase(k);
      }
    }
    std::vector<long> keys = CheckDump(Dump(t), error);
    if (keys != std::vector<long>(model.begin(), model.end())) *error += " keys differ";
    gtree_free(&t);
  };
  std::string e1, e2;
  std::thread a(work, 1u, &e1), b(work, 2u, &e2);
  // Both threads must finish before e1 and e2 are read, as they write to them directly.
  a.join();
  b.join();
  EXPECT_EQ(e1, "");
  EXPECT_EQ(e2, "");
}

TEST(GtreeDeathTest, FreeingABusyTreeStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        gtree* t = gtree_new(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        t->busy = 1;
        gtree_free(&t);
      },
      "consistency check failed: !t->busy, file .*gtree.cpp, line [0-9]+");
}

}  // namespace
