// Typed memory, untracked and tracked. Tracking can only start before the
// process's first allocation, so each case runs in a fresh process of its own
// (a re-executed child, the "threadsafe" death-test style).
#include "support/util/typed_mem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>

namespace {

// Runs body in a fresh process; the body returns "" or what went wrong.
void InFreshProcess(const std::function<std::string()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string error = body();
        if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
        std::fflush(stderr);
        _exit(error.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

std::string Report() {
  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  typed_mem_report(f);
  std::fclose(f);
  std::string s(text, len);
  std::free(text);
  return s;
}

#define FAIL_UNLESS(cond) \
  if (!(cond)) return std::string("failed: ") + #cond

TEST(TypedMemTest, UntrackedCalls) {
  InFreshProcess([] {
    typed_mem_release("x", nullptr);  // leaves the memory-used flag alone
    char buf[24];
    errno = 0;
    FAIL_UNLESS(typed_mem_label_of(buf, buf) == nullptr && errno == ENXIO);
    typed_mem_stats_list list{};
    errno = 0;
    FAIL_UNLESS(typed_mem_collect_stats(&list) == -1 && errno == ENXIO);
    FAIL_UNLESS(Report() == "Typed memory is not enabled.\n");
    // Still switchable: nothing was allocated or released yet.
    FAIL_UNLESS(typed_mem_start_tracking() == 0);
    FAIL_UNLESS(typed_mem_start_tracking() == 0);
    return std::string();
  });
  InFreshProcess([] {
    void* p = typed_mem_resize("a", nullptr, 10);
    // A resize to 0 keeps a block: resize_or_release cannot free it twice.
    p = typed_mem_resize_or_release("a", p, 0);
    FAIL_UNLESS(p != nullptr);
    typed_mem_release("other label", p);  // untracked: simply freed
    errno = 0;
    FAIL_UNLESS(typed_mem_start_tracking() == -1 && errno == EBUSY);
    errno = 0;
    FAIL_UNLESS(typed_mem_alloc_zeroed("a", 0x10000, 0x10000) == nullptr && errno == ENOMEM);
    char* s = nullptr;
    FAIL_UNLESS(typed_mem_print_new("a", &s, "%d-%s", 42, "x") == 4 && std::strcmp(s, "42-x") == 0);
    typed_mem_release("a", s);
    char* d = typed_mem_dup_string("a", "copy");
    FAIL_UNLESS(std::strcmp(d, "copy") == 0);
    typed_mem_release("a", d);
    return std::string();
  });
}

TEST(TypedMemTest, TrackedCountsAndReport) {
  InFreshProcess([] {
    FAIL_UNLESS(typed_mem_start_tracking() == 0);
    FAIL_UNLESS(Report() ==
                "   Type                              Count      Total\n"
                "   ----                              -----      -----\n"
                "                                     -----      -----\n"
                "   Totals                                0          0\n");
    void* a1 = typed_mem_resize("alpha", nullptr, 10);
    void* a2 = typed_mem_alloc_zeroed("alpha", 3, 7);
    void* t1 = typed_mem_resize("TEMPORARY", nullptr, 100);
    // Labels that agree in their first 23 characters count as one.
    void* l1 = typed_mem_resize("label_of_twenty_three_cX", nullptr, 1);
    void* l2 = typed_mem_resize("label_of_twenty_three_cY", nullptr, 2);
    char* s = nullptr;
    FAIL_UNLESS(typed_mem_print_new("beta", &s, "%05d", 7) == 5 && std::strcmp(s, "00007") == 0);
    char* d = typed_mem_dup_string("beta", "hello");
    FAIL_UNLESS(static_cast<unsigned char*>(a2)[20] == 0);
    char buf[24];
    FAIL_UNLESS(typed_mem_label_of(l2, buf) == buf && std::string(buf) == "label_of_twenty_three_c");
    errno = 0;
    FAIL_UNLESS(typed_mem_label_of(buf, buf) == nullptr && errno == ENOENT);
    std::string expect =
        "   Type                              Count      Total\n"
        "   ----                              -----      -----\n"
        "   TEMPORARY                             1        100\n"
        "   alpha                                 2         31\n"
        "   beta                                  2         12\n"
        "   label_of_twenty_three_c               2          3\n"
        "                                     -----      -----\n"
        "   Totals                                7        146\n";
    FAIL_UNLESS(Report() == expect);

    // A moving resize keeps the count and changes the bytes by the difference.
    void* moved = typed_mem_resize("alpha", a1, 100000);
    FAIL_UNLESS(moved != nullptr);
    typed_mem_stats_list list{};
    FAIL_UNLESS(typed_mem_collect_stats(&list) == 0);
    // The snapshot's own block is among the labels it lists.
    FAIL_UNLESS(list.length == 5);
    FAIL_UNLESS(std::string(list.elems[1].type) == "alpha" && list.elems[1].allocs == 2 &&
                list.elems[1].bytes == 100021);
    FAIL_UNLESS(std::string(list.elems[4].type) == "typed_mem_stats" && list.elems[4].allocs == 1 &&
                list.elems[4].bytes == 5 * 32);
    typed_mem_release("typed_mem_stats", list.elems);

    // The last block of a label takes the label with it.
    typed_mem_release("TEMPORARY", t1);
    typed_mem_release("label_of_twenty_three_cZ", l1);
    typed_mem_release("label_of_twenty_three_c", l2);
    // A resize to 0 keeps a tracked block of 0 user bytes.
    void* zero = typed_mem_resize_or_release("beta", d, 0);
    FAIL_UNLESS(zero != nullptr);
    expect =
        "   Type                              Count      Total\n"
        "   ----                              -----      -----\n"
        "   alpha                                 2     100021\n"
        "   beta                                  2          6\n"
        "                                     -----      -----\n"
        "   Totals                                4     100027\n";
    FAIL_UNLESS(Report() == expect);
    typed_mem_release("alpha", moved);
    typed_mem_release("alpha", a2);
    typed_mem_release("beta", s);
    typed_mem_release("beta", zero);
    FAIL_UNLESS(typed_mem_collect_stats(&list) == 0 && list.length == 1);
    typed_mem_release("typed_mem_stats", list.elems);
    // errno survives a release.
    errno = EDOM;
    void* p = typed_mem_resize("gamma", nullptr, 1);
    errno = EDOM;
    typed_mem_release("gamma", p);
    FAIL_UNLESS(errno == EDOM);
    return std::string();
  });
}

// Faults found by tracking stop the process with their line and the check.
void TrackedFault(void (*fault)(), const char* message) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        typed_mem_start_tracking();
        fault();
      },
      message);
}

TEST(TypedMemDeathTest, FaultsStopTheProcess) {
  TrackedFault(
      [] {
        void* p = typed_mem_resize("right", nullptr, 8);
        typed_mem_release("wrong", p);
      },
      "FREE\\(\\) with wrong type: ptr=0x[0-9a-f]+ \"wrong\" != \"right\"\n"
      "consistency check failed: .*typed_mem.cpp, line [0-9]+");
  TrackedFault(
      [] {
        auto* p = static_cast<char*>(typed_mem_resize("guarded", nullptr, 8));
        p[-1] = 'x';
        typed_mem_release("guarded", p);
      },
      "FREE\\(\\): head guard violated ptr=0x[0-9a-f]+ type=\"guarded\"");
  TrackedFault(
      [] {
        auto* p = static_cast<char*>(typed_mem_resize("guarded", nullptr, 8));
        p[8] = 'x';
        typed_mem_resize("guarded", p, 16);
      },
      "REALLOC\\(\\): tail guard violated ptr=0x[0-9a-f]+ type=\"guarded\"");
  TrackedFault(
      [] {
        static char notOurs[32];
        typed_mem_release("x", notOurs + 8);
      },
      "FREE\\(\\) of unallocated block: ptr=0x[0-9a-f]+ type=\"x\"");
}

}  // namespace
