// Path resolution and the path operations over one test record.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "record.h"
#include "support/structs/type/generic.h"
#include "support/structs/type/id.h"
#include "support/util/typed_mem.h"

namespace {

using namespace rec;

// A record in its default state with two list items, fixed = {7, 8, 9} and
// the union holding num = 42.
class PathTest : public ::testing::Test {
 protected:
  // The two insertions come before the texts because setting a text needs an element that already
  // exists: a path such as list.0.a does not resolve in an empty array. Index 0 in an empty list
  // and index 1 in a list of one both equal the count, so each insertion appends.
  void SetUp() override {
    ASSERT_EQ(structs_init_at(&RecType, nullptr, &r_), 0);
    ASSERT_EQ(structs_array_insert_at(&RecType, "list", 0, &r_), 0);
    ASSERT_EQ(structs_array_insert_at(&RecType, "list", 1, &r_), 0);
    Set("ab", "1");
    Set("abc", "2");
    Set("list.0.a", "10");
    Set("list.0.b", "11");
    Set("list.1.a", "12");
    Set("list.1.b", "13");
    Set("fixed.0", "7");
    Set("fixed.1", "8");
    Set("fixed.2", "9");
    Set("choice.num", "42");
    Set("flag", "on");
    Set("f", "0.1");
  }
  void TearDown() override { structs_release_at(&RecType, nullptr, &r_); }

  // A failed ASSERT here only returns from this helper, not from the calling test, so the message
  // carries the path to show which of several calls went wrong.
  void Set(const char* path, const char* text) {
    char err[80];
    ASSERT_EQ(structs_set_text(&RecType, path, text, &r_, err, sizeof(err)), 0) << path << ": " << err;
  }
  // Failures come back as a text that includes errno, so that one comparison in a test checks both
  // that the read failed and why. The text is copied before its block is released, under the same
  // label it was requested with.
  std::string Get(const char* path, const Rec* r = nullptr) {
    char* t = structs_get_text(&RecType, path, r != nullptr ? r : &r_, "TEMPORARY");
    if (t == nullptr) return "(null) errno " + std::to_string(errno);
    std::string s = t;
    typed_mem_release("TEMPORARY", t);
    return s;
  }
  // The pointer is only good until the array's length changes, since a resize can replace the
  // block or set elems to NULL. Fetch it again after such a call.
  Item* Items() { return static_cast<Item*>(r_.list.elems); }

  // RecType does not list ptr among its fields, so a test that resolves through ptr assigns it
  // first.
  Rec r_;
};

// Every row starts from the same address and checks two results of one call: the returned type,
// and the address that data was moved to. Malformed indices such as +1 or 1a count as unknown
// names and give ENOENT, while well-formed numbers outside the array give EDOM. Leading zeros are
// accepted, so list.01 is element 1.
TEST_F(PathTest, ResolutionTable) {
  struct Case {
    const char* path;
    const structs_type* type;  // NULL: fails
    // Compared only in rows whose type is NULL.
    int err;
    void* item;
  };
  // The target lives on the stack. TearDown releases through RecType, which has no ptr field, so
  // this object is never released by the record.
  Item target{5, 6};
  r_.ptr = &target;
  // The rows hold addresses inside the current element block, so the array must keep its length
  // while the table is in use.
  const Case cases[] = {
      {nullptr, &RecWithPtrType, 0, &r_},
      {"", &RecWithPtrType, 0, &r_},
      {"ab", &UInt32Type, 0, &r_.ab},
      {"ab.c", nullptr, ENOENT, nullptr},  // a component past a primitive
      {"list.0.a", &UInt32Type, 0, &Items()[0].a},
      {"list.01", &ItemType, 0, &Items()[1]},
      {"list.1.b", &UInt8Type, 0, &Items()[1].b},
      {"list.2", nullptr, EDOM, nullptr},  // equal to the length
      {"list.+1", nullptr, ENOENT, nullptr},
      {"list. 1", nullptr, ENOENT, nullptr},
      {"list.1a", nullptr, ENOENT, nullptr},
      {"list.4294967296", nullptr, EDOM, nullptr},  // never wraps to element 0
      {"list.99999999999999999999999", nullptr, EDOM, nullptr},
      {"list.", &ItemListType, 0, &r_.list},  // an empty rest names the item itself
      {"list.length", &ArrayLengthType, 0, &r_.list},
      {"list.length.x", nullptr, ENOENT, nullptr},
      {"list.0.a.x", nullptr, ENOENT, nullptr},
      {"ptr.a", &UInt32Type, 0, &target.a},
      {"ptr", &ItemPtrType, 0, &r_.ptr},
      {"nothere", nullptr, ENOENT, nullptr},
  };
  for (const Case& c : cases) {
    // The call moves data on success, so each row needs a fresh start at the record.
    void* data = &r_;
    errno = 0;
    const structs_type* t = structs_resolve_path(&RecWithPtrType, c.path, &data, 0);
    SCOPED_TRACE(c.path != nullptr ? c.path : "NULL");
    EXPECT_EQ(t, c.type);
    if (c.type != nullptr) {
      EXPECT_EQ(data, c.item);
    } else {
      EXPECT_EQ(errno, c.err);
      EXPECT_EQ(data, &r_);  // untouched on failure
    }
  }
  // A NULL pointer item is not found, never followed.
  r_.ptr = nullptr;
  void* data = &r_;
  errno = 0;
  EXPECT_EQ(structs_resolve_path(&RecWithPtrType, "ptr.a", &data, 0), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(PathTest, PrefixNamedFieldsFixedArraysAndUnions) {
  // "ab" and "abc": each name selects its own field; "ab.c" is not "abc".
  EXPECT_EQ(Get("ab"), "1");
  EXPECT_EQ(Get("abc"), "2");
  EXPECT_EQ(Get("ab.c"), "(null) errno " + std::to_string(ENOENT));
  EXPECT_EQ(Get("fixed.2"), "9");
  // Three elements give the valid indices 0 to 2. An index equal to the count is already out of
  // range, for fixed and variable arrays alike.
  EXPECT_EQ(Get("fixed.3"), "(null) errno " + std::to_string(EDOM));
  // The record stores no count for this array: Rec has just the three bytes, and the 3 comes from
  // the type.
  EXPECT_EQ(Get("fixed.length"), "3");
  EXPECT_EQ(Get("list.length"), "2");
  EXPECT_EQ(Get("choice.num"), "42");
  EXPECT_EQ(Get("choice.field_name"), "num");
  // Any accepted spelling is stored as a number, so the text read back is the type's own spelling,
  // not the "on" that was set.
  EXPECT_EQ(Get("flag"), "On");
  // The float nearest to 0.1 is slightly larger, and printing it with 16 significant digits makes
  // the difference visible.
  EXPECT_EQ(Get("f"), "0.1000000014901161");
  // Without union switching another member is not there.
  EXPECT_EQ(Get("choice.inner.x"), "(null) errno " + std::to_string(ENOENT));
}

TEST_F(PathTest, SetTextMessages) {
  // The initial content shows whether a call really wrote its message.
  char err[100] = "junk";
  EXPECT_EQ(structs_set_text(&RecType, "list.length", "5", &r_, err, sizeof(err)), -1);
  EXPECT_STREQ(err, "parsing from ASCII is not supported by this structs type");
  // The digit 5 is read, but the text after it is not allowed. This case reports the error
  // number's text, unlike a text with no number at all, which gets "invalid integer value" below.
  EXPECT_EQ(structs_set_text(&RecType, "abc", "5 V", &r_, err, sizeof(err)), -1);
  EXPECT_STREQ(err, std::strerror(EINVAL));
  EXPECT_EQ(structs_set_text(&RecType, "nothere", "5", &r_, err, sizeof(err)), -1);
  EXPECT_STREQ(err, std::strerror(ENOENT));
  // 70000 is above the 16-bit maximum of 65535. With a NULL buffer the stated size of 50 must not
  // lead to a write.
  EXPECT_EQ(structs_set_text(&RecType, "abc", "70000", &r_, nullptr, 50), -1);  // messages discarded
  // A size of 6 leaves room for five characters and the NUL, so "invalid integer value" becomes
  // "inval".
  EXPECT_EQ(structs_set_text(&RecType, "abc", "bad", &r_, err, 6), -1);
  EXPECT_STREQ(err, "inval");  // cut to the buffer
  EXPECT_EQ(structs_set_text(&RecType, "abc", nullptr, &r_, err, sizeof(err)), -1);  // NULL is ""
  EXPECT_STREQ(err, "invalid integer value");
  // None of the failed calls above changed the stored number.
  EXPECT_EQ(Get("abc"), "2");
}

// The pseudo-fields are views: only a variable array's count may be
// initialised (to zero), and nothing sets a count to another value or
// writes a fixed array's constant count.
TEST_F(PathTest, PseudoFieldsAreReadOnly) {
  uint32_t count = 0;
  EXPECT_EQ(structs_copy_out(&RecType, "list.length", &r_, &count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(structs_copy_out(&RecType, "fixed.length", &r_, &count), 0);
  EXPECT_EQ(count, 3u);
  uint32_t five = 5;
  // list.length is left out of this loop because its init and reset succeed, as the next test
  // shows. It joins the second loop, where all three pseudo-fields refuse.
  for (const char* path : {"fixed.length", "choice.field_name"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(structs_init_at(&RecType, path, &r_), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(structs_reset_at(&RecType, path, &r_), -1);
    EXPECT_EQ(errno, ENOSYS);
  }
  for (const char* path : {"list.length", "fixed.length", "choice.field_name"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(structs_copy_in(&RecType, &five, path, &r_), -1);
    EXPECT_EQ(errno, ENOSYS);
    structs_code code{};
    // Four bytes, most significant first, are a well-formed count of 1, so the refusal comes from
    // the type and not from a malformed code.
    uint8_t one[4] = {0, 0, 0, 1};
    code = {4, one};
    char err[80];
    EXPECT_EQ(structs_decode_at(&RecType, path, &code, &r_, err, sizeof(err)), -1);
    EXPECT_STREQ(err, "binary decoding is not supported by this structs type");
  }
  EXPECT_EQ(Get("list.length"), "2");
  EXPECT_EQ(Get("fixed.length"), "3");
  EXPECT_EQ(Get("choice.field_name"), "num");
  structs_code code{};
  ASSERT_EQ(structs_encode_at(&RecType, "list.length", &r_, "TEMPORARY", &code), 0);
  // Encoding works although decoding is refused. The count 2 becomes the bytes 0, 0, 0, 2, which
  // is why the last byte is checked.
  EXPECT_EQ(code.length, 4u);
  EXPECT_EQ(code.data[3], 2);
  typed_mem_release("TEMPORARY", code.data);
}

// init and reset of a variable array's "length" set the count to zero; the
// element block stays the vector's, is reused by the next insertion and
// freed with the record.
TEST_F(PathTest, VariableArrayCountInitialisesToZero) {
  // The address is remembered to prove that zeroing the count neither frees nor replaces the
  // block.
  void* elems = r_.list.elems;
  ASSERT_NE(elems, nullptr);
  EXPECT_EQ(structs_init_at(&RecType, "list.length", &r_), 0);
  EXPECT_EQ(r_.list.length, 0u);
  EXPECT_EQ(r_.list.elems, elems);
  EXPECT_EQ(Get("list.length"), "0");
  EXPECT_EQ(Get("fixed.length"), "3");
  ASSERT_EQ(structs_array_insert_at(&RecType, "list", 0, &r_), 0);
  Set("list.0.a", "5");
  EXPECT_EQ(Get("list.length"), "1");
  EXPECT_EQ(structs_reset_at(&RecType, "list.length", &r_), 0);
  EXPECT_EQ(Get("list.length"), "0");
  // The count operation and the pseudo-field must agree, as both report the vector's own length.
  EXPECT_EQ(structs_array_count(&RecType, "list", &r_), 0);
}

TEST_F(PathTest, UnionSwitchingAndRollBack) {
  char err[80];
  // A failing rest of the path leaves the union as it was.
  EXPECT_EQ(structs_set_text(&RecType, "choice.inner.nothere", "1", &r_, err, sizeof(err)), -1);
  // The path already names another member when its last component fails, so the checks that follow
  // prove that num and its value survived the attempted switch.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Get("choice.field_name"), "num");
  EXPECT_EQ(Get("choice.num"), "42");
  // Switching releases num and creates inner with its defaults.
  ASSERT_EQ(structs_set_text(&RecType, "choice.inner.x", "300", &r_, err, sizeof(err)), 0);
  EXPECT_EQ(Get("choice.field_name"), "inner");
  EXPECT_EQ(Get("choice.inner.x"), "300");
  // Only x was given a text. The name is empty because the new member was initialised before x was
  // set.
  EXPECT_EQ(Get("choice.inner.name"), "");
  EXPECT_EQ(Get("choice.num"), "(null) errno " + std::to_string(ENOENT));
  // A union with no member: nothing there, no field name, no leaves.
  structs_union_value empty{nullptr, nullptr};
  void* data = &empty;
  errno = 0;
  EXPECT_EQ(structs_resolve_path(&ChoiceType, "num", &data, 0), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(structs_resolve_path(&ChoiceType, "field_name", &data, 0), nullptr);
  char** names = nullptr;
  // With no leaves, names is NULL and there is no block to release.
  EXPECT_EQ(structs_list_leaves(&ChoiceType, &empty, &names, "TEMPORARY"), 0);
  EXPECT_EQ(names, nullptr);
  // Setting a text through a union without a member selects the member and creates its value, so
  // no separate init is needed.
  ASSERT_EQ(structs_set_text(&ChoiceType, "num", "3", &empty, err, sizeof(err)), 0);
  EXPECT_STREQ(empty.field_name, "num");
  // This union is outside the fixture's record, so the test must release the member it now owns.
  structs_release_at(&ChoiceType, nullptr, &empty);
}

TEST_F(PathTest, LeavesAndRoundTripReproduceTheRecord) {
  char** names = nullptr;
  // The caller owns both the array and each name in it, all under the label passed here.
  int n = structs_list_leaves(&RecType, &r_, &names, "TEMPORARY");
  std::vector<std::string> listed(names, names + n);
  // Leaves come in field order, with array elements expanded by index. The pseudo-fields length
  // and field_name are not leaves, and a union lists only its current member.
  EXPECT_EQ(listed, (std::vector<std::string>{"ab", "abc", "list.0.a", "list.0.b", "list.1.a", "list.1.b", "fixed.0",
                                              "fixed.1", "fixed.2", "choice.num", "flag", "f"}));
  // A fresh record, set leaf by leaf from the texts (arrays extended on the way).
  Rec copy;
  ASSERT_EQ(structs_init_at(&RecType, nullptr, &copy), 0);
  for (int i = 0; i < n; i++) {
    char err[80];
    std::string text = Get(names[i]);
    // The copy starts with an empty list. list.0.a appends element 0, list.0.b finds it in place,
    // and list.1.a appends element 1. Paths without a variable array succeed and change nothing.
    ASSERT_EQ(structs_array_extend_path(&RecType, names[i], &copy), 0) << names[i];
    ASSERT_EQ(structs_set_text(&RecType, names[i], text.c_str(), &copy, err, sizeof(err)), 0) << names[i] << err;
  }
  EXPECT_EQ(structs_items_equal(&RecType, nullptr, &r_, &copy), 1);
  // Comparing the bytes of each leaf is stricter than comparing texts, which could hide a
  // difference lost in printing.
  for (int i = 0; i < n; i++) {
    void* a = &r_;
    void* b = &copy;
    const structs_type* t = structs_resolve_path(&RecType, names[i], &a, 0);
    ASSERT_EQ(structs_resolve_path(&RecType, names[i], &b, 0), t);
    EXPECT_EQ(std::memcmp(a, b, t->size), 0) << names[i];
  }
  // The range runs up to list, so it also covers the padding after abc, which init must therefore
  // fill alike in both records. The list and the union are left out of these block comparisons
  // because their pointers differ between the records.
  EXPECT_EQ(std::memcmp(&r_, &copy, offsetof(Rec, list)), 0);
  EXPECT_EQ(std::memcmp(&r_.fixed, &copy.fixed, sizeof(r_.fixed)), 0);
  EXPECT_EQ(std::memcmp(&r_.flag, &copy.flag, offsetof(Rec, ptr) - offsetof(Rec, flag)), 0);
  // The names go before the array, because the array holds the only pointers to them.
  for (int i = n - 1; i >= 0; i--) typed_mem_release("TEMPORARY", names[i]);
  typed_mem_release("TEMPORARY", names);
  structs_release_at(&RecType, nullptr, &copy);
  // An empty array contributes nothing.
  ASSERT_EQ(structs_array_clear(&RecType, "list", &r_), 0);
  n = structs_list_leaves(&RecType, &r_, &names, "TEMPORARY");
  listed.assign(names, names + n);
  EXPECT_EQ(listed, (std::vector<std::string>{"ab", "abc", "fixed.0", "fixed.1", "fixed.2", "choice.num", "flag", "f"}));
  for (int i = n - 1; i >= 0; i--) typed_mem_release("TEMPORARY", names[i]);
  typed_mem_release("TEMPORARY", names);
}

TEST_F(PathTest, CopyResetAndEquality) {
  Rec other;
  // One field without a copy operation makes the copy of the whole record fail, while single items
  // such as list.1 can still be copied.
  ASSERT_EQ(structs_copy_out(&RecType, nullptr, &r_, &other), -1);  // the union has no copy
  Item item;
  ASSERT_EQ(structs_copy_out(&RecType, "list.1", &r_, &item), 0);
  EXPECT_EQ(item.a, 12u);
  item.a = 99;
  ASSERT_EQ(structs_copy_in(&RecType, &item, "list.0", &r_), 0);
  EXPECT_EQ(Get("list.0.a"), "99");
  EXPECT_EQ(structs_items_equal(&RecType, "list.0.b", &r_, &r_), 1);
  // A path that does not resolve gives -1, which callers must keep apart from 0 for unequal items.
  EXPECT_EQ(structs_items_equal(&RecType, "list.9", &r_, &r_), -1);
  ASSERT_EQ(structs_reset_at(&RecType, "list.0", &r_), 0);
  EXPECT_EQ(Get("list.0.a"), "0");
  ASSERT_EQ(structs_reset_at(&RecType, "fixed", &r_), 0);
  EXPECT_EQ(Get("fixed.1"), "0");
  // Release must leave errno alone, so that cleanup after a failure does not hide its cause.
  errno = EDOM;
  EXPECT_EQ(structs_release_at(&RecType, "ab", &r_), 0);
  EXPECT_EQ(errno, EDOM);
}

TEST_F(PathTest, ArrayLengthOperations) {
  EXPECT_EQ(structs_array_count(&RecType, "list", &r_), 2);
  EXPECT_EQ(structs_array_count(&RecType, "ab", &r_), -1);
  EXPECT_EQ(errno, EINVAL);
  // With two elements, 2 is the last index accepted for insertion, as it appends; 3 would leave a
  // gap.
  EXPECT_EQ(structs_array_insert_at(&RecType, "list", 3, &r_), -1);
  EXPECT_EQ(errno, EDOM);
  // The values of a go from 10, 12 to 10, 0, 12: the new element has its defaults and the old
  // element 1 moves up.
  ASSERT_EQ(structs_array_insert_at(&RecType, "list", 1, &r_), 0);  // before element 1
  EXPECT_EQ(Get("list.1.a"), "0");
  EXPECT_EQ(Get("list.2.a"), "12");
  // Removal needs an existing element, so here the count itself, now 3, is refused although
  // insertion would accept it.
  EXPECT_EQ(structs_array_remove_at(&RecType, "list", 3, &r_), -1);
  EXPECT_EQ(errno, EDOM);
  ASSERT_EQ(structs_array_remove_at(&RecType, "list", 0, &r_), 0);
  EXPECT_EQ(Get("list.0.a"), "0");
  EXPECT_EQ(Get("list.1.a"), "12");
  // extend_path: an index equal to the count appends; two beyond fails.
  ASSERT_EQ(structs_array_extend_path(&RecType, "list.2.a", &r_), 0);
  EXPECT_EQ(structs_array_count(&RecType, "list", &r_), 3);
  ASSERT_EQ(structs_array_extend_path(&RecType, "list.1.b", &r_), 0);
  EXPECT_EQ(structs_array_count(&RecType, "list", &r_), 3);
  EXPECT_EQ(structs_array_extend_path(&RecType, "list.4.a", &r_), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(structs_array_extend_path(&RecType, "list.x", &r_), -1);
  // The index is 2^32 + 3. Cut to 32 bits it would be 3, equal to the count, and would wrongly
  // append.
  EXPECT_EQ(structs_array_extend_path(&RecType, "list.4294967299", &r_), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(structs_array_extend_path(&RecType, "fixed.1", &r_), 0);
  EXPECT_EQ(structs_array_extend_path(&RecType, "ab", &r_), 0);
  EXPECT_EQ(structs_array_count(&RecType, "list", &r_), 3);
  ASSERT_EQ(structs_array_resize(&RecType, "list", 1, &r_, 0), 0);
  ASSERT_EQ(structs_array_resize(&RecType, "list", 0, &r_, 0), 0);
  // Unlike init of list.length, a resize to zero gives up the element block as well.
  EXPECT_EQ(r_.list.elems, nullptr);
  ASSERT_EQ(structs_array_clear(&RecType, "list", &r_), 0);
  EXPECT_EQ(structs_array_count(&RecType, "list", &r_), 0);
}

// Grown elements: defaults with initNew, zero bytes without.
TEST(ArrayResizeTest, GrowWithAndWithoutInit) {
  // The first entry supplies the default. Its value is 7 rather than 0, so initialised elements
  // can be told from zeroed ones.
  static const structs_id_entry kColours[] = {{"blue", 7, 0}, {"red", 1, 0}, {nullptr, 0, 0}};
  static const structs_type ColourType = structs_id_type(4, kColours);
  static const structs_type ColoursType = structs_array_type(&ColourType, "TEMPORARY", "colour");
  structs_vector v{0, nullptr};
  ASSERT_EQ(structs_array_resize(&ColoursType, nullptr, 2, &v, 1), 0);
  ASSERT_EQ(structs_array_resize(&ColoursType, nullptr, 4, &v, 0), 0);
  // The elements are read only after the second resize, since growing may move the block.
  const auto* e = static_cast<const int32_t*>(v.elems);
  EXPECT_EQ(e[0], 7);
  EXPECT_EQ(e[1], 7);
  EXPECT_EQ(e[2], 0);
  EXPECT_EQ(e[3], 0);
  structs_release_at(&ColoursType, nullptr, &v);
}

// Consistency checks stop the process with the expression, file and line.
TEST(StructsDeathTest, ConsistencyChecks) {
  // The child process runs the test binary again from the start instead of continuing from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Class 9 lies outside the known range. The check must fire before any of the NULL operations is
  // used.
  static const structs_type BadClass = {4, "bad", 9, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, {}};
  uint32_t x = 0;
  EXPECT_DEATH(
      {
        void* data = &x;
        structs_resolve_path(&BadClass, "a", &data, 0);
      },
      "consistency check failed: type->typeClass >= CLASS_PRIMITIVE && type->typeClass <= CLASS_UNION, file "
      ".*structs.cpp, line [0-9]+");
  // No member of ChoiceType is called "gone", so the current member cannot be found in the field
  // table.
  structs_union_value stray{"gone", nullptr};
  EXPECT_DEATH(
      {
        void* data = &stray;
        structs_resolve_path(&ChoiceType, "num", &data, 0);
      },
      "consistency check failed: .*union member missing from its field table.*structs.cpp");
  // The field claims 2 bytes while its type stores 4; init of the structure compares the two sizes
  // before touching the data.
  static const structs_field kWrongSize[] = {{"a", &UInt32Type, 2, 0}, STRUCTS_FIELD_END};
  static const structs_type WrongSizeType = structs_struct_type(4, kWrongSize);
  EXPECT_DEATH(structs_init_at(&WrongSizeType, nullptr, &x),
               "consistency check failed: fields\\[i\\].size == fields\\[i\\].type->size, file .*struct.cpp");
}

}  // namespace
