// Structure and array codes against golden bytes worked out by python3;
// truncated and corrupted codes fail cleanly and leak nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "python_oracle.h"
#include "support/structs/structs.h"
#include "support/structs/type/array.h"
#include "support/structs/type/data.h"
#include "support/structs/type/float.h"
#include "support/structs/type/int.h"
#include "support/structs/type/string.h"
#include "support/structs/type/struct.h"
#include "support/util/typed_mem.h"

namespace {

// The basic record of these tests. c points to a string the record owns, so every initialised Four
// has to be released again.
struct Four {
  uint32_t a;
  int16_t b;
  char* c;
  double d;
};
// The order of the table is part of the code: each field gets the next bit of the leading mask, a
// = 1, b = 2, c = 4, d = 8. Moving an entry changes the golden bytes. The end marker closes the
// table.
const structs_field kFourFields[] = {
    STRUCTS_FIELD(Four, a, &UInt32Type),
    STRUCTS_FIELD(Four, b, &Int16Type),
    STRUCTS_FIELD(Four, c, &StringType),
    STRUCTS_FIELD(Four, d, &DoubleType),
    STRUCTS_FIELD_END,
};
const structs_type FourType = structs_struct_type(sizeof(Four), kFourFields);
const structs_type ShortsType = structs_array_type(&UInt16Type, "TEMPORARY", "value");
// The length is part of the type, so unlike ShortsType the code carries no element count.
const structs_type Fixed10Type = structs_fixedarray_type(&UInt8Type, 10);

// A nested record: an array of Four, a data field, fixed bytes.
struct Outer {
  structs_vector fours;
  structs_data blob;
  uint8_t fixed[10];
  structs_vector shorts;
};
// Elements are whole Four records, so each present element brings a field mask of its own.
const structs_type FoursType = structs_array_type(&FourType, "encoding_test", "four");
const structs_field kOuterFields[] = {
    STRUCTS_FIELD(Outer, fours, &FoursType),
    STRUCTS_FIELD(Outer, blob, &HexDataType),
    STRUCTS_FIELD(Outer, fixed, &Fixed10Type),
    STRUCTS_FIELD(Outer, shorts, &ShortsType),
    STRUCTS_FIELD_END,
};
const structs_type OuterType = structs_struct_type(sizeof(Outer), kOuterFields);

// Returns the code as hex. "failed" is not valid hex, so an encoding error shows up as a mismatch
// in the caller's comparison. The code buffer is released under the same label it was requested
// with.
std::string Encode(const structs_type* t, const void* data) {
  structs_code code{};
  if (structs_encode_at(t, nullptr, data, "TEMPORARY", &code) != 0) return "failed";
  std::string hex = oracle::Hex(code.data, code.length);
  typed_mem_release("TEMPORARY", code.data);
  return hex;
}

// Sets one value from text by its dotted path. The ASSERT leaves only this helper, so the calling
// test goes on after a failure.
void Set(const structs_type* t, void* data, const char* path, const char* text) {
  // Owned values are released first: reading a text replaces the pointer.
  structs_release_at(t, path, data);
  char err[80];
  ASSERT_EQ(structs_set_text(t, path, text, data, err, sizeof(err)), 0) << path << ": " << err;
}

TEST(EncodingTest, StructuresAndArraysAgainstPython) {
  Four four;
  ASSERT_EQ(structs_init_at(&FourType, nullptr, &four), 0);
  std::vector<std::string> got, exprs;
  got.push_back(Encode(&FourType, &four));
  // Fields that still have their initial value are left out, so a fresh record is just an empty
  // mask.
  exprs.push_back("b'\\x00'");
  Set(&FourType, &four, "c", "hi");
  got.push_back(Encode(&FourType, &four));
  // Only c is set, hence mask 4, followed by the text with its terminating NUL.
  exprs.push_back("b'\\x04' + b'hi\\x00'");
  Set(&FourType, &four, "a", "305419896");
  Set(&FourType, &four, "b", "-2");
  Set(&FourType, &four, "d", "-0.25");
  got.push_back(Encode(&FourType, &four));
  // All four fields are present: 1 + 2 + 4 + 8 = 0x0f. Numbers are big-endian and packed without
  // the padding the C structure has, so b follows a directly.
  exprs.push_back("b'\\x0f' + struct.pack('>Ih', 305419896, -2) + b'hi\\x00' + struct.pack('>d', -0.25)");

  structs_vector shorts{0, nullptr};
  got.push_back(Encode(&ShortsType, &shorts));
  // An empty array is its four-byte count alone, with no bitmap after it.
  exprs.push_back("struct.pack('>I', 0)");
  const uint16_t values[9] = {0, 5, 0, 0, 65535, 0, 0, 0, 7};
  ASSERT_EQ(structs_array_resize(&ShortsType, nullptr, 9, &shorts, 1), 0);
  std::memcpy(shorts.elems, values, sizeof(values));
  got.push_back(Encode(&ShortsType, &shorts));
  // Count, bitmap, then the non-zero elements. Nine elements need (9 + 7) / 8 = 2 bitmap bytes;
  // elements 1, 4 and 8 are set, giving 0x12 and 0x01, followed by 5, 65535 and 7 in two bytes
  // each.
  exprs.push_back(
      "(lambda v: struct.pack('>I', len(v)) + bytes(sum(1 << (i % 8) for i in range(len(v)) if v[i] and i // 8 == k)"
      " for k in range((len(v) + 7) // 8)) + b''.join(struct.pack('>H', x) for x in v if x))"
      "([0, 5, 0, 0, 65535, 0, 0, 0, 7])");

  uint8_t fixed[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
  got.push_back(Encode(&Fixed10Type, fixed));
  // Only element 9 is non-zero, which is bit 1 of the second bitmap byte, so the code is 0, 2 and
  // the value.
  exprs.push_back("bytes([0, 2]) + b'\\x99'");

  // got and exprs are matched by position, so each push to one needs its partner in the other.
  std::vector<std::string> want = oracle::PyHexAll(exprs);
  EXPECT_EQ(got, want);
  structs_release_at(&FourType, nullptr, &four);
  structs_release_at(&ShortsType, nullptr, &shorts);
}

// A valid nested code; then every prefix of it fails with a truncation
// message, leaves the target as it was and leaks nothing (LeakSanitizer).
TEST(EncodingTest, EveryPrefixFailsCleanly) {
  Outer o;
  ASSERT_EQ(structs_init_at(&OuterType, nullptr, &o), 0);
  ASSERT_EQ(structs_array_extend_path(&OuterType, "fours.1", &o), -1);  // two beyond: refused
  ASSERT_EQ(structs_array_extend_path(&OuterType, "fours.0", &o), 0);
  // The same path that was refused above now works, because the array has one element and index 1
  // is the next one.
  ASSERT_EQ(structs_array_extend_path(&OuterType, "fours.1", &o), 0);
  Set(&OuterType, &o, "fours.0.c", "first");
  Set(&OuterType, &o, "fours.1.a", "77");
  Set(&OuterType, &o, "fours.1.d", "1.5");
  Set(&OuterType, &o, "blob", "00ff10");
  Set(&OuterType, &o, "fixed.3", "4");
  ASSERT_EQ(structs_array_resize(&OuterType, "shorts", 2, &o, 1), 0);
  Set(&OuterType, &o, "shorts.1", "513");
  structs_code code{};
  ASSERT_EQ(structs_encode_at(&OuterType, nullptr, &o, "TEMPORARY", &code), 0);
  std::string hex = oracle::Hex(code.data, code.length);
  // The outer mask 0x0f has all four fields. Bitmap 0x03 marks both records: the first has mask 4
  // for c, the second mask 9 for a and d. The data field is a length and its bytes, fixed element
  // 3 gives bitmap 8, 0, and shorts element 1 gives bitmap 2.
  EXPECT_EQ(hex, oracle::PyHex("b'\\x0f'"
                               " + struct.pack('>I', 2) + b'\\x03' + b'\\x04' + b'first\\x00'"
                               " + b'\\x09' + struct.pack('>I', 77) + struct.pack('>d', 1.5)"
                               " + struct.pack('>I', 3) + bytes([0, 255, 16])"
                               " + bytes([8, 0]) + b'\\x04'"
                               " + struct.pack('>I', 2) + b'\\x02' + struct.pack('>H', 513)"));

  Outer back;
  ASSERT_EQ(structs_init_at(&OuterType, nullptr, &back), 0);
  char err[80];
  // A successful decode returns the number of bytes it used, here the whole code.
  ASSERT_EQ(structs_decode_at(&OuterType, nullptr, &code, &back, err, sizeof(err)), static_cast<int>(code.length));
  EXPECT_EQ(structs_items_equal(&OuterType, nullptr, &o, &back), 1);
  EXPECT_EQ(Encode(&OuterType, &back), hex);

  // Which message appears depends on where the cut falls, so the loop accepts any of these and the
  // calls to messageAt pin a few exactly.
  const std::set<std::string> truncation = {"encoded structure is truncated", "encoded array is truncated",
                                            "encoded data is truncated", "encoded string is truncated",
                                            "encoded data is corrupted"};
  for (uint32_t n = 0; n < code.length; n++) {
    // The prefix borrows the bytes of code and only shortens the length, so there is nothing to
    // release for it.
    structs_code prefix{n, code.data};
    // A leftover from the round before could pass for a fresh message; this text is not in the
    // set.
    std::strcpy(err, "stale");
    errno = 0;
    EXPECT_EQ(structs_decode_at(&OuterType, nullptr, &prefix, &back, err, sizeof(err)), -1) << n;
    EXPECT_EQ(errno, EINVAL) << n;
    EXPECT_EQ(truncation.count(err), 1u) << n << ": " << err;
    // back still holds the values decoded earlier, so a decoder that wrote into the target before
    // it failed would change this code.
    EXPECT_EQ(Encode(&OuterType, &back), hex) << n;  // the target is untouched
  }
  // Some prefixes, by where they cut.
  auto messageAt = [&](uint32_t n) {
    structs_code prefix{n, code.data};
    structs_decode_at(&OuterType, nullptr, &prefix, &back, err, sizeof(err));
    return std::string(err);
  };
  EXPECT_EQ(messageAt(0), "encoded structure is truncated");
  // Byte 0 is the outer mask and bytes 1 to 4 the count of fours, so 3 bytes cut the count. At 9
  // the string that starts at byte 7 has only "fi". At 15 one byte of the second record's a is
  // left.
  EXPECT_EQ(messageAt(3), "encoded array is truncated");
  EXPECT_EQ(messageAt(9), "encoded string is truncated");
  EXPECT_EQ(messageAt(15), "encoded data is truncated");
  // Released only now, because every prefix above pointed into it.
  typed_mem_release("TEMPORARY", code.data);
  structs_release_at(&OuterType, nullptr, &o);
  structs_release_at(&OuterType, nullptr, &back);
}

TEST(EncodingTest, HugeCountsFailCleanly) {
  structs_vector v{0, nullptr};
  char err[80];
  // The first code claims 0xffffffff elements with two bytes behind it. The second claims 9, which
  // need two bitmap bytes, and has one. The third stops inside the four-byte count.
  for (std::vector<uint8_t> bytes : {std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                                     std::vector<uint8_t>{0x00, 0x00, 0x00, 0x09, 0xff},
                                     std::vector<uint8_t>{0x00, 0x00, 0x01}}) {
    structs_code code{static_cast<uint32_t>(bytes.size()), bytes.data()};
    EXPECT_EQ(structs_decode_at(&ShortsType, nullptr, &code, &v, err, sizeof(err)), -1);
    EXPECT_STREQ(err, "encoded array is truncated");
    EXPECT_EQ(v.length, 0u);
  }
  // A bitmap that announces elements whose codes are missing.
  uint8_t partial[] = {0, 0, 0, 2, 0x03, 0x00, 0x01};
  structs_code code{sizeof(partial), partial};
  // The count is 2 and both bits are set. The first element is complete as 0x0001, while the
  // second has one byte of two, so the element decoder reports the error and not the array's.
  EXPECT_EQ(structs_decode_at(&ShortsType, nullptr, &code, &v, err, sizeof(err)), -1);
  EXPECT_STREQ(err, "encoded data is truncated");
  uint8_t fixed[10];
  uint8_t shortFixed[] = {0xff};
  code = {sizeof(shortFixed), shortFixed};
  // Ten elements need two bitmap bytes and only one is there.
  EXPECT_EQ(structs_decode_at(&Fixed10Type, nullptr, &code, fixed, err, sizeof(err)), -1);
  EXPECT_STREQ(err, "encoded array is truncated");
}

// A structure whose third field fails to copy: -1, the destination zeroed,
// the first two fields released (LeakSanitizer).
const structs_type RefusingType = {sizeof(char*), "string", CLASS_PRIMITIVE, structs_string_init,
                                   structs_unsupported, structs_string_equal, structs_string_to_text,
                                   structs_string_from_text, structs_encode_text, structs_decode_text,
                                   structs_string_release, {{.text = "TEMPORARY"}, {.num = 0}, {.num = 0}}};
// z comes last so that x and y have been copied by the time the refusing type is reached.
struct Three {
  char* x;
  char* y;
  char* z;
};
const structs_field kThreeFields[] = {
    STRUCTS_FIELD(Three, x, &StringType),
    STRUCTS_FIELD(Three, y, &StringType),
    STRUCTS_FIELD(Three, z, &RefusingType),
    STRUCTS_FIELD_END,
};
const structs_type ThreeType = structs_struct_type(sizeof(Three), kThreeFields);

TEST(EncodingTest, FailedCopyReleasesWhatItMade) {
  Three t;
  ASSERT_EQ(structs_init_at(&ThreeType, nullptr, &t), 0);
  Three copy;
  // Filled with a pattern so that the null pointers checked below must have been written by the
  // failed copy.
  std::memset(&copy, 0x5a, sizeof(copy));
  errno = 0;
  EXPECT_EQ(structs_copy_out(&ThreeType, nullptr, &t, &copy), -1);
  // The error comes from structs_unsupported, which RefusingType has in place of a copy function.
  EXPECT_EQ(errno, ENOSYS);
  EXPECT_EQ(copy.x, nullptr);
  EXPECT_EQ(copy.y, nullptr);
  EXPECT_EQ(copy.z, nullptr);
  // An array of such structures fails the same way.
  static const structs_type ThreesType = structs_array_type(&ThreeType, "TEMPORARY", "three");
  structs_vector v{0, nullptr};
  ASSERT_EQ(structs_array_insert_at(&ThreesType, nullptr, 0, &v), 0);
  // The destination starts with a false length and pointer. A copy must treat it as uninitialised
  // memory, overwrite it and not try to release it.
  structs_vector vcopy{5, &v};
  EXPECT_EQ(structs_copy_out(&ThreesType, nullptr, &v, &vcopy), -1);
  EXPECT_EQ(vcopy.length, 0u);
  EXPECT_EQ(vcopy.elems, nullptr);
  // Only the sources are released; the failed copies were left empty and own nothing.
  structs_release_at(&ThreesType, nullptr, &v);
  structs_release_at(&ThreeType, nullptr, &t);
}

// The usage snapshot descriptor reads a typed_mem_stats_list by path.
TEST(EncodingTest, TypedMemStatsDescriptor) {
  typed_mem_stats entries[2] = {{"alpha", 2, 31}, {"beta", 1, 5}};
  // The list and its names live on the stack and in literals, so it must not be passed to
  // structs_release_at. Only the texts that structs_get_text returns are released.
  typed_mem_stats_list list{2, entries};
  char* t = structs_get_text(&TypedMemStatsType, "1.type", &list, "TEMPORARY");
  EXPECT_STREQ(t, "beta");
  typed_mem_release("TEMPORARY", t);
  t = structs_get_text(&TypedMemStatsType, "0.bytes", &list, "TEMPORARY");
  EXPECT_STREQ(t, "31");
  typed_mem_release("TEMPORARY", t);
  // Two elements give bitmap 3, and each element has mask 7 for its three fields: the name with
  // its NUL, then two four-byte numbers.
  EXPECT_EQ(Encode(&TypedMemStatsType, &list),
            oracle::PyHex("struct.pack('>I', 2) + b'\\x03' + b'\\x07' + b'alpha\\x00' + struct.pack('>II', 2, 31)"
                          " + b'\\x07' + b'beta\\x00' + struct.pack('>II', 1, 5)"));
}

}  // namespace
