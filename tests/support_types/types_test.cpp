// Primitive descriptor types: one table of texts with their results, stored
// bytes, texts back and codes, the codes checked against python3's struct,
// binascii and base64; decode failures; seeded round trips; the C locale.
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "python_oracle.h"
#include "support/structs/structs.h"
#include "support/structs/type/boolean.h"
#include "support/structs/type/data.h"
#include "support/structs/type/float.h"
#include "support/structs/type/id.h"
#include "support/structs/type/int.h"
#include "support/structs/type/string.h"
#include "support/util/typed_mem.h"
#include "testenv.h"

namespace {

// The third member decides whether case is ignored: "green" is accepted for Green, while "RED" is
// refused for red. The first entry is the default, so a refused text leaves 01 in a freshly
// initialised value. A NULL name ends the table.
const structs_id_entry kColours[] = {{"red", 1, 0}, {"Green", 2, 1}, {"Blue", 200, 0}, {nullptr, 0, 0}};
const structs_type ColourType = structs_id_type(1, kColours);
// A negative value in a 4-byte enumeration, to check that the sign survives storing and encoding.
const structs_id_entry kSigns[] = {{"zero", 0, 0}, {"minus", -1, 0}, {nullptr, 0, 0}};
const structs_type SignType = structs_id_type(4, kSigns);
// 60000 is above the signed 16-bit maximum of 32767, so it reads back correctly only if the two
// stored bytes are taken as unsigned.
const structs_id_entry kWide[] = {{"big", 60000, 0}, {nullptr, 0, 0}};
const structs_type WideType = structs_id_type(2, kWide);
// Fixed data has no length in its code: two bytes are stored and two are encoded, whereas the
// variable data types put a 4-byte count in front.
const structs_type Fixed2Type = structs_fixeddata_type(2);
const structs_type Name8Type = structs_fixedstring_type(8);
// The first 64 characters are the digits of the encoding in order, and the last one is the
// padding. One byte 01 therefore becomes "AQ..", and the characters + and / are refused.
const char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.";
const structs_type UrlDataType = structs_data_type(kUrlAlphabet, "structs_data");

// Integer texts with something left over after the number fail with this text, while texts that
// hold no number at all have a message of their own.
const std::string kInvalid = std::strerror(EINVAL);

// Every failure is made with this error number set beforehand; kKept in a
// case means that the failure leaves it as it was.
constexpr int kErrnoBefore = ENOTTY;
// Negative, so it cannot be mistaken for a real error number.
constexpr int kKept = -1;

// A row describes one text set on a freshly initialised value. Successful rows fill back and py;
// failing rows leave both NULL and use bytes to show what the value holds afterwards.
struct Row {
  const structs_type* type;
  const char* text;
  int result;
  int err;              // errno after a failure, or kKept
  std::string message;  // errbuf afterwards
  // Written in memory order, least significant byte first, whereas the codes put the most
  // significant byte first: the 16-bit value 10 is stored as 0a00 and encoded as 000a.
  const char* bytes;    // stored bytes as hex; NULL for values holding pointers
  const char* back;     // toText after success
  const char* py;       // python expression of the code after success
};

// The table is built on the first call, made from a running test, so kInvalid is already
// initialised when the rows copy it.
const std::vector<Row>& Rows() {
  // Some rows need a second look. For ShortType, 40000 is accepted as a bit pattern and reads back
  // as 40000 - 65536 = -25536. "012" is octal and gives 10. UInt64Type stops at the signed
  // maximum, 9223372036854775807. Fixed2Type writes as it reads, so the refused text "abc" leaves
  // ab0c, while the variable data types stay all zero when they fail.
  static const std::vector<Row> rows = {
      // Booleans: every word of every pair, any case, blanks around.
      {&BoolIntOffOnType, " yes ", 0, 0, "", "01000000", "On", "struct.pack('>i', 1)"},
      {&BoolIntOffOnType, "ENABLED", 0, 0, "", "01000000", "On", "struct.pack('>i', 1)"},
      {&BoolIntOffOnType, "0", 0, 0, "", "00000000", "Off", "struct.pack('>i', 0)"},
      {&BoolIntOffOnType, "false", 0, 0, "", "00000000", "Off", "struct.pack('>i', 0)"},
      {&BoolIntOffOnType, "", -1, EINVAL, "invalid Boolean value", "00000000", nullptr, nullptr},
      {&BoolIntOffOnType, "maybe", -1, EINVAL, "invalid Boolean value", "00000000", nullptr, nullptr},
      {&BoolCharType, "On", 0, 0, "", "01", "True", "struct.pack('>?', True)"},
      {&BoolChar01Type, "No", 0, 0, "", "00", "0", "struct.pack('>B', 0)"},
      {&BoolInt01Type, "Yes", 0, 0, "", "01000000", "1", "struct.pack('>i', 1)"},
      {&BoolCharOffOnType, "disabled", 0, 0, "", "00", "Off", "struct.pack('>B', 0)"},
      {&BoolIntType, "\ttrue\n", 0, 0, "", "01000000", "True", "struct.pack('>i', 1)"},
      // Integers: both forms of a bit pattern, automatic base, ranges.
      {&UInt8Type, "255", 0, 0, "", "ff", "255", "struct.pack('>B', 255)"},
      {&UInt8Type, "0xff", 0, 0, "", "ff", "255", "struct.pack('>B', 255)"},
      {&UInt8Type, "256", -1, EINVAL, "integer value is out of range", "00", nullptr, nullptr},
      {&UInt8Type, "-1", -1, EINVAL, "integer value is out of range", "00", nullptr, nullptr},
      {&Int8Type, "255", 0, 0, "", "ff", "-1", "struct.pack('>b', -1)"},
      {&HexInt8Type, "10", 0, 0, "", "0a", "0x0a", "struct.pack('>B', 10)"},
      {&HexInt8Type, "-128", 0, 0, "", "80", "0x80", "struct.pack('>b', -128)"},
      {&CharType, "-128", 0, 0, "", "80", "-128", "struct.pack('>b', -128)"},
      {&UCharType, "200", 0, 0, "", "c8", "200", "struct.pack('>B', 200)"},
      {&HexCharType, "0x7", 0, 0, "", "07", "0x07", "struct.pack('>B', 7)"},
      {&UInt16Type, "5 V", -1, EINVAL, kInvalid, "0000", nullptr, nullptr},
      {&UInt16Type, "012", 0, 0, "", "0a00", "10", "struct.pack('>H', 10)"},
      {&UInt16Type, " 65535 ", 0, 0, "", "ffff", "65535", "struct.pack('>H', 65535)"},
      {&UInt16Type, "65536", -1, EINVAL, "integer value is out of range", "0000", nullptr, nullptr},
      {&Int16Type, "-32768", 0, 0, "", "0080", "-32768", "struct.pack('>h', -32768)"},
      {&Int16Type, "1.5", -1, EINVAL, kInvalid, "0000", nullptr, nullptr},
      {&ShortType, "40000", 0, 0, "", "409c", "-25536", "struct.pack('>H', 40000)"},
      {&UShortType, "-0", 0, 0, "", "0000", "0", "struct.pack('>H', 0)"},
      {&HexShortType, "0xBEEF", 0, 0, "", "efbe", "0xbeef", "struct.pack('>H', 0xbeef)"},
      {&UInt32Type, "4294967295", 0, 0, "", "ffffffff", "4294967295", "struct.pack('>I', 4294967295)"},
      {&UInt32Type, "4294967296", -1, EINVAL, "integer value is out of range", "00000000", nullptr, nullptr},
      {&UInt32Type, "abc", -1, EINVAL, "invalid integer value", "00000000", nullptr, nullptr},
      {&UInt32Type, "", -1, EINVAL, "invalid integer value", "00000000", nullptr, nullptr},
      {&UInt32Type, "0x", -1, EINVAL, kInvalid, "00000000", nullptr, nullptr},
      {&UInt32Type, "017777777777", 0, 0, "", "ffffff7f", "2147483647", "struct.pack('>I', 0o17777777777)"},
      {&Int32Type, "-2147483648", 0, 0, "", "00000080", "-2147483648", "struct.pack('>i', -2147483648)"},
      {&Int32Type, "-2147483649", -1, EINVAL, "integer value is out of range", "00000000", nullptr, nullptr},
      {&HexInt32Type, "3735928559", 0, 0, "", "efbeadde", "0xdeadbeef", "struct.pack('>I', 0xdeadbeef)"},
      {&IntType, "-1", 0, 0, "", "ffffffff", "-1", "struct.pack('>i', -1)"},
      {&UIntType, "-1", -1, EINVAL, "integer value is out of range", "00000000", nullptr, nullptr},
      {&HexIntType, "-1", 0, 0, "", "ffffffff", "0xffffffff", "struct.pack('>i', -1)"},
      // long keeps the 4-byte size of the design platform.
      {&LongType, "-5", 0, 0, "", "fbffffff", "-5", "struct.pack('>i', -5)"},
      {&ULongType, "4294967295", 0, 0, "", "ffffffff", "4294967295", "struct.pack('>I', 4294967295)"},
      {&HexLongType, "255", 0, 0, "", "ff000000", "0xff", "struct.pack('>I', 255)"},
      {&Int64Type, "-9223372036854775808", 0, 0, "", "0000000000000080", "-9223372036854775808",
       "struct.pack('>q', -9223372036854775808)"},
      {&Int64Type, "9223372036854775808", -1, EINVAL, "integer value is out of range", "0000000000000000", nullptr,
       nullptr},
      {&Int64Type, "99999999999999999999", -1, EINVAL, "integer value is out of range", "0000000000000000", nullptr,
       nullptr},
      {&UInt64Type, "9223372036854775807", 0, 0, "", "ffffffffffffff7f", "9223372036854775807",
       "struct.pack('>Q', 9223372036854775807)"},
      {&UInt64Type, "18446744073709551615", -1, EINVAL, "integer value is out of range", "0000000000000000", nullptr,
       nullptr},
      {&HexInt64Type, "-1", 0, 0, "", "ffffffffffffffff", "0xffffffffffffffff", "struct.pack('>q', -1)"},
      {&HexInt64Type, "0", 0, 0, "", "0000000000000000", "0x0", "struct.pack('>q', 0)"},
      // Floats.
      {&FloatType, "0.1", 0, 0, "", "cdcccc3d", "0.1000000014901161", "struct.pack('>f', 0.1)"},
      {&FloatType, "1e39", -1, EINVAL, "floating point value overflow", "00000000", nullptr, nullptr},
      {&FloatType, "1e-39", -1, EINVAL, "floating point value underflow", "00000000", nullptr, nullptr},
      {&FloatType, "inf", -1, EINVAL, "floating point value overflow", "00000000", nullptr, nullptr},
      {&FloatType, "-0", 0, 0, "", "00000000", "0", "struct.pack('>f', 0.0)"},
      {&FloatType, "1.5abc", -1, EINVAL, "invalid floating point value", "00000000", nullptr, nullptr},
      {&FloatType, "", -1, EINVAL, "invalid floating point value", "00000000", nullptr, nullptr},
      {&FloatType, "0,5", -1, EINVAL, "invalid floating point value", "00000000", nullptr, nullptr},
      {&FloatType, "3.4028234663852886e38", 0, 0, "", "ffff7f7f", "3.402823466385289e+38",
       "struct.pack('>f', 3.4028234663852886e38)"},
      {&FloatType, " -2.5 ", 0, 0, "", "000020c0", "-2.5", "struct.pack('>f', -2.5)"},
      {&DoubleType, "1e39", 0, 0, "", nullptr, "9.999999999999999e+38", "struct.pack('>d', 1e39)"},
      {&DoubleType, "1e-39", 0, 0, "", nullptr, "9.999999999999999e-40", "struct.pack('>d', 1e-39)"},
      {&DoubleType, "1e999", -1, EINVAL, "floating point value overflow", "0000000000000000", nullptr, nullptr},
      {&DoubleType, "-1e999", -1, EINVAL, "floating point value overflow", "0000000000000000", nullptr, nullptr},
      {&DoubleType, "1e-999", -1, EINVAL, "floating point value underflow", "0000000000000000", nullptr, nullptr},
      {&DoubleType, "4.9e-324", 0, 0, "", "0100000000000000", "4.940656458412465e-324",
       "struct.pack('>d', 5e-324)"},
      {&DoubleType, "0x1p3", 0, 0, "", "0000000000002040", "8", "struct.pack('>d', 8.0)"},
      {&DoubleType, "0.1", 0, 0, "", "9a9999999999b93f", "0.1", "struct.pack('>d', 0.1)"},
      // Enumerations.
      {&ColourType, "red", 0, 0, "", "01", "red", "struct.pack('>B', 1)"},
      {&ColourType, "RED", -1, EINVAL, "invalid value \"RED\"", "01", nullptr, nullptr},
      {&ColourType, "green", 0, 0, "", "02", "Green", "struct.pack('>B', 2)"},
      {&ColourType, "Blue", 0, 0, "", "c8", "Blue", "struct.pack('>B', 200)"},
      {&ColourType, " red", -1, EINVAL, "invalid value \" red\"", "01", nullptr, nullptr},
      {&SignType, "minus", 0, 0, "", "ffffffff", "minus", "struct.pack('>i', -1)"},
      {&WideType, "big", 0, 0, "", "60ea", "big", "struct.pack('>H', 60000)"},
      // Texts.
      {&StringType, "hello", 0, 0, "", nullptr, "hello", "b'hello\\x00'"},
      {&StringType, "", 0, 0, "", nullptr, "", "b'\\x00'"},
      {&NullableStringType, "", 0, 0, "", "0000000000000000", "", "b'\\x00'"},
      {&NullableStringType, "x y", 0, 0, "", nullptr, "x y", "b'x y\\x00'"},
      {&TypedMemLabelType, "abcdefghijklmnopqrstuvw", 0, 0, "", nullptr, "abcdefghijklmnopqrstuvw",
       "b'abcdefghijklmnopqrstuvw\\x00'"},
      {&TypedMemLabelType, "abcdefghijklmnopqrstuvwx", -1, kKept, "string is too long for bounded length buffer",
       "000000000000000000000000000000000000000000000000", nullptr, nullptr},
      {&Name8Type, "abc", 0, 0, "", "6162630000000000", "abc", "b'abc\\x00'"},
      // Binary data.
      {&HexDataType, "ab cd", 0, 0, "", nullptr, "abcd", "struct.pack('>I', 2) + binascii.unhexlify('abcd')"},
      {&HexDataType, "AB\tCD\n", 0, 0, "", nullptr, "abcd", "struct.pack('>I', 2) + binascii.unhexlify('abcd')"},
      {&HexDataType, "a b", -1, kKept, "non-hex character seen", "00000000000000000000000000000000", nullptr, nullptr},
      {&HexDataType, "abc", -1, kKept, "odd length hex sequence", "00000000000000000000000000000000", nullptr,
       nullptr},
      {&HexDataType, "", 0, 0, "", "00000000000000000000000000000000", "", "struct.pack('>I', 0)"},
      {&Fixed2Type, " aB Cd ", 0, 0, "", "abcd", "abcd", "binascii.unhexlify('abcd')"},
      {&Fixed2Type, "abc", -1, EINVAL, "hex string is too short", "ab0c", nullptr, nullptr},
      {&Fixed2Type, "abcdef", -1, EINVAL, "hex string is too long", "abcd", nullptr, nullptr},
      {&Fixed2Type, "zz00", -1, EINVAL, "non-hex character seen", "0000", nullptr, nullptr},
      {&Base64DataType, "AQID", 0, 0, "", nullptr, "AQID", "struct.pack('>I', 3) + base64.b64decode('AQID')"},
      {&Base64DataType, "AQ==", 0, 0, "", nullptr, "AQ==", "struct.pack('>I', 1) + base64.b64decode('AQ==')"},
      {&Base64DataType, "AQ ID", -1, EINVAL, "invalid encoded binary data", "00000000000000000000000000000000",
       nullptr, nullptr},
      {&Base64DataType, "A", 0, 0, "", nullptr, "AA==", "struct.pack('>I', 1) + b'\\x00'"},
      {&Base64DataType, "", 0, 0, "", "00000000000000000000000000000000", "", "struct.pack('>I', 0)"},
      {&UrlDataType, "-_-_", 0, 0, "", nullptr, "-_-_",
       "struct.pack('>I', 3) + base64.urlsafe_b64decode('-_-_')"},
      {&UrlDataType, "AQ..", 0, 0, "", nullptr, "AQ..", "struct.pack('>I', 1) + b'\\x01'"},
      {&UrlDataType, "AQ+/", -1, EINVAL, "invalid encoded binary data", "00000000000000000000000000000000", nullptr,
       nullptr},
  };
  return rows;
}

// A NULL path means the item itself. A refused conversion becomes "(null)", so the tests can
// compare strings without checking a pointer first.
std::string Text(const structs_type* t, const void* data) {
  char* s = structs_get_text(t, nullptr, data, "TEMPORARY");
  if (s == nullptr) return "(null)";
  std::string r = s;
  typed_mem_release("TEMPORARY", s);
  return r;
}

TEST(PrimitiveTypesTest, TableOfTexts) {
  std::vector<std::string> exprs;
  // Failing rows contribute b'' so that expected keeps one entry per row and can be read with the
  // same index.
  for (const Row& row : Rows()) exprs.push_back(row.py != nullptr ? row.py : "b''");
  const std::vector<std::string> expected = oracle::PyHexAll(exprs);
  size_t rowIndex = 0;
  for (const Row& row : Rows()) {
    // The index moves before any check, so it stays in step with the rows whatever the row's
    // result is.
    const std::string& pyCode = expected[rowIndex++];
    SCOPED_TRACE(std::string(row.type->name) + " \"" + row.text + "\"");
    // The buffer serves every type in the table: 32 bytes exceed the largest of them, the 24-byte
    // label, and the alignment suits pointers and 8-byte numbers.
    alignas(8) uint8_t value[32];
    // Init gives the value known contents, without which the bytes expected after a failure would
    // be undefined.
    ASSERT_EQ(structs_init_at(row.type, nullptr, value), 0);
    // Reading a text replaces an owned pointer without releasing it.
    structs_release_at(row.type, nullptr, value);
    // Successful rows expect an empty message, so set_text has to clear the buffer even when
    // nothing goes wrong.
    char err[64] = "stale";
    // Set immediately before the call, because the init and release above could change it.
    errno = kErrnoBefore;
    int r = structs_set_text(row.type, nullptr, row.text, value, err, sizeof(err));
    EXPECT_EQ(r, row.result);
    EXPECT_EQ(err, row.message);
    if (r == -1) {
      // Some failures report only a message and leave errno alone; those rows must still find the
      // earlier value.
      EXPECT_EQ(errno, row.err == kKept ? kErrnoBefore : row.err);
    }
    // Rows whose value holds a pointer have no fixed bytes to compare, so they are checked through
    // text and code alone.
    if (row.bytes != nullptr) {
      EXPECT_EQ(oracle::Hex(value, row.type->size), row.bytes);
    }
    if (r == 0) {
      EXPECT_EQ(Text(row.type, value), row.back);
      structs_code code{};
      ASSERT_EQ(structs_encode_at(row.type, nullptr, value, "TEMPORARY", &code), 0);
      // The code is compared with bytes computed outside this library, so an error shared by the
      // encoder and the decoder cannot go unnoticed.
      EXPECT_EQ(oracle::Hex(code.data, code.length), pyCode);
      alignas(8) uint8_t decoded[32];
      ASSERT_EQ(structs_init_at(row.type, nullptr, decoded), 0);
      // A successful decode returns the number of bytes it consumed, which here must be the whole
      // code.
      EXPECT_EQ(structs_decode_at(row.type, nullptr, &code, decoded, err, sizeof(err)), static_cast<int>(code.length));
      // Equality is asked of the type rather than of memcmp, since two equal texts or data items
      // lie in different blocks.
      EXPECT_EQ(structs_items_equal(row.type, nullptr, value, decoded), 1);
      structs_release_at(row.type, nullptr, decoded);
      typed_mem_release("TEMPORARY", code.data);
    }
    structs_release_at(row.type, nullptr, value);
  }
}

// Stored values the texts cannot produce, and what reading a text does to a
// value that already holds one.
TEST(PrimitiveTypesTest, StoredValuesAndInPlaceWrites) {
  // Setting a text only ever stores 0 or 1, but other code may store any number; each value except
  // zero reads as true.
  int32_t on = 5;
  EXPECT_EQ(Text(&BoolIntOffOnType, &on), "On");
  // 9 is not in kColours. Reading it gives a fixed text instead of failing.
  uint8_t colour = 9;
  EXPECT_EQ(Text(&ColourType, &colour), "INVALID");
  char* s = nullptr;
  ASSERT_EQ(structs_init_at(&StringType, nullptr, &s), 0);
  ASSERT_NE(s, nullptr);  // never NULL, an allocated empty text
  EXPECT_EQ(*s, '\0');
  structs_release_at(&StringType, nullptr, &s);
  // Release also clears the pointer, so the variable does not keep the address of a freed block.
  EXPECT_EQ(s, nullptr);
  char* n = nullptr;
  ASSERT_EQ(structs_init_at(&NullableStringType, nullptr, &n), 0);
  EXPECT_EQ(n, nullptr);
  EXPECT_EQ(Text(&NullableStringType, &n), "");
  char* empty = typed_mem_dup_string("structs_type_string", "");
  // NULL and an allocated empty text are two forms of the same value for this type, so they must
  // compare as equal.
  EXPECT_EQ(structs_items_equal(&NullableStringType, nullptr, &n, &empty), 1);
  EXPECT_EQ(structs_items_equal(&StringType, nullptr, &empty, &empty), 1);
  typed_mem_release("structs_type_string", empty);
  // A fixed string keeps the bytes after its new NUL; a place without a NUL
  // is read within its size.
  char place[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  EXPECT_EQ(Text(&Name8Type, place), "abcdefgh");
  ASSERT_EQ(structs_set_text(&Name8Type, nullptr, "xy", place, nullptr, 0), 0);
  // "xy" and its NUL replace the first three bytes, 78 79 00, and the old d to h, 64 to 68, remain
  // behind them.
  EXPECT_EQ(oracle::Hex(place, 8), "787900646566" "6768");
  // Floats are compared as numbers, not as bytes: the two zeros differ in their sign bit yet are
  // equal, and a NaN is not equal even to itself.
  float a = 0.0f, b = -0.0f, nan = std::nanf("");
  EXPECT_EQ(structs_items_equal(&FloatType, nullptr, &a, &b), 1);
  EXPECT_EQ(structs_items_equal(&FloatType, nullptr, &nan, &nan), 0);
  // Refused operations.
  EXPECT_EQ(Text(&ArrayLengthType, &on), "5");
  // The first argument selects the integer's size class, and 8 is not one that the conversions
  // know. Both directions must refuse with EDOM rather than fall back on the type's size of 4.
  static const structs_type BadClass = {4, "int", CLASS_PRIMITIVE, nullptr, nullptr, nullptr, structs_int_to_text,
                                        structs_int_from_text, nullptr, nullptr, nullptr,
                                        {{.num = 8}, {.num = 0}, {.num = 0}}};
  errno = 0;
  EXPECT_EQ(structs_get_text(&BadClass, nullptr, &on, "TEMPORARY"), nullptr);
  EXPECT_EQ(errno, EDOM);
  EXPECT_EQ(structs_set_text(&BadClass, nullptr, "1", &on, nullptr, 0), -1);
  EXPECT_EQ(errno, EDOM);
}

TEST(PrimitiveTypesTest, DecodeFailures) {
  struct Case {
    const structs_type* type;
    std::vector<uint8_t> code;
    int err;
    // NULL marks a row that must succeed, and an empty message one whose buffer must hold the
    // error number's own text.
    const char* message;
  };
  // The reversing decoder refuses a width of 17 bytes. Its row supplies all 17, so the failure is
  // ERANGE and not a truncated code.
  static const structs_type Wide17 = {17, "fixeddata", CLASS_PRIMITIVE, structs_init_zero, structs_copy_bytes,
                                      structs_equal_bytes, nullptr, nullptr, structs_encode_reversed,
                                      structs_decode_reversed, structs_release_nothing, {}};
  // The data rows test the 4-byte count against what follows it. A count of 3 with two bytes is
  // refused, and so is ffffffff with one byte, where adding the 4 header bytes in 32 bits would
  // wrap to 3 and look short enough. Name8Type gets eight characters and a NUL, one byte more than
  // it can hold.
  const Case cases[] = {
      {&UInt32Type, {1, 2, 3}, EINVAL, "encoded data is truncated"},
      {&UInt32Type, {}, EINVAL, "encoded data is truncated"},
      {&Fixed2Type, {1}, EINVAL, "encoded data is truncated"},
      {&Wide17, std::vector<uint8_t>(17, 0), ERANGE, ""},
      {&StringType, {'a', 'b'}, EINVAL, "encoded string is truncated"},
      {&StringType, {}, EINVAL, "encoded string is truncated"},
      {&TypedMemLabelType, {'a', 0}, 0, nullptr},
      {&Name8Type, {'t', 'o', 'o', ' ', 'l', 'o', 'n', 'g', 0}, kKept, "string is too long for bounded length buffer"},
      {&HexDataType, {0, 0, 0, 3, 1, 2}, EINVAL, "encoded data is corrupted"},  // says n + 1
      {&HexDataType, {0, 0, 0}, EINVAL, "encoded data is corrupted"},
      {&HexDataType, {0xff, 0xff, 0xff, 0xff, 1}, EINVAL, "encoded data is corrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type->name) + " " + oracle::Hex(c.code.data(), c.code.size()));
    // The value starts as zeros and not through init, so nothing is owned before the decode and
    // the failing rows need no release.
    alignas(8) uint8_t value[32] = {};
    structs_code code{static_cast<uint32_t>(c.code.size()), const_cast<uint8_t*>(c.code.data())};
    char err[64] = "stale";
    errno = kErrnoBefore;
    int r = structs_decode_at(c.type, nullptr, &code, value, err, sizeof(err));
    // The successful row owns whatever the decode allocated and releases it before going on.
    if (c.message == nullptr) {
      EXPECT_EQ(r, static_cast<int>(c.code.size()));
      structs_release_at(c.type, nullptr, value);
      continue;
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, c.err == kKept ? kErrnoBefore : c.err);
    // A failure without a message of its own leaves the error number's text.
    EXPECT_EQ(std::string(err), *c.message ? c.message : std::strerror(c.err));
  }
}

// Random values of every class survive text and code.
TEST(PrimitiveTypesTest, SeededRoundTrips) {
  // The seed is fixed so that a failing value comes up again on the next run.
  std::mt19937_64 rng(151219);
  // These types must give back identical bytes. FloatType belongs here because 16 digits are more
  // than enough for a 4-byte float; DoubleType does not, as 16 digits cannot tell all doubles
  // apart, and it has its own loop below.
  const structs_type* exact[] = {&CharType,  &UCharType,  &HexCharType,  &ShortType,  &UShortType,  &HexShortType,
                                 &IntType,   &UIntType,   &HexIntType,   &LongType,   &ULongType,   &HexLongType,
                                 &Int8Type,  &UInt8Type,  &HexInt8Type,  &Int16Type,  &UInt16Type,  &HexInt16Type,
                                 &Int32Type, &UInt32Type, &HexInt32Type, &Int64Type,  &UInt64Type,  &HexInt64Type,
                                 &FloatType, &BoolCharType, &BoolIntOffOnType, &ColourType, &Fixed2Type, &SignType};
  for (const structs_type* t : exact) {
    for (int i = 0; i < 300; i++) {
      alignas(8) uint8_t value[16] = {};
      uint64_t bits = rng();
      // The arguments mean something else for types that are not integers, so the text function
      // and the class are part of the condition.
      if (t->args[0].num == STRUCTS_INT_CLASS_INT64 && t->typeClass == CLASS_PRIMITIVE &&
          t->toText == structs_int_to_text && t->args[1].num != STRUCTS_INT_SIGNED) {
        bits >>= 1;  // unsigned and hex texts of 64 bits read back only up to the signed maximum
      }
      // Any bit pattern is a valid integer or fixed data value. The branches that follow replace
      // it for types where this is not so.
      std::memcpy(value, &bits, t->size);
      if (t == &FloatType) {
        // Random bits could form a NaN or an infinity, which cannot be read back. The mantissa
        // runs from 1 to 1000000, which a float holds exactly, and the exponent from -100 to 99,
        // so the result stays in the normal range. It is never zero, whose negative form would
        // lose its sign in the text.
        float f = std::ldexp(static_cast<float>(bits % 1000000) + 1.0f, static_cast<int>(bits >> 40) % 200 - 100);
        if (bits & 1) f = -f;
        std::memcpy(value, &f, 4);
      } else if (t->fromText == structs_boolean_from_text) {
        // Only 0 and 1 survive the trip, as any other true value would come back as 1. The rest of
        // the item is cleared first because the 4-byte type reads all of it.
        std::memset(value, 0, t->size);
        value[0] = bits & 1;
      } else if (t == &ColourType) {
        // The remainder picks one of the three named entries and never the terminator. A value
        // outside the table would read as INVALID, which cannot be set again.
        value[0] = kColours[bits % 3].value;
      } else if (t == &SignType) {
        int32_t v = kSigns[bits % 2].value;
        std::memcpy(value, &v, 4);
      }
      std::string text = Text(t, value);
      alignas(8) uint8_t back[16] = {};
      char err[64];
      ASSERT_EQ(structs_set_text(t, nullptr, text.c_str(), back, err, sizeof(err)), 0) << t->name << " " << text << err;
      ASSERT_EQ(std::memcmp(value, back, t->size), 0) << t->name << " " << text;
      structs_code code{};
      ASSERT_EQ(structs_encode_at(t, nullptr, value, "TEMPORARY", &code), 0);
      // The buffer still holds the right answer from the text, so without clearing it a decode
      // that wrote nothing would pass.
      std::memset(back, 0, sizeof(back));
      // For these types the code is exactly as long as the stored value.
      ASSERT_EQ(structs_decode_at(t, nullptr, &code, back, err, sizeof(err)), static_cast<int>(t->size));
      ASSERT_EQ(std::memcmp(value, back, t->size), 0) << t->name;
      typed_mem_release("TEMPORARY", code.data);
    }
  }
  // Doubles: 16 significant digits, so the text is stable and within 1e-15.
  std::uniform_real_distribution<double> mant(-1, 1);
  for (int i = 0; i < 1000; i++) {
    // The mantissa lies between -1 and 1 and the exponent between -1000 and 999, so the magnitude
    // cannot exceed 2^999 and the text never overflows on the way back.
    double d = std::ldexp(mant(rng), static_cast<int>(rng() % 2000) - 1000);
    std::string text = Text(&DoubleType, &d);
    double back = 0;
    ASSERT_EQ(structs_set_text(&DoubleType, nullptr, text.c_str(), &back, nullptr, 0), 0) << text;
    // Rounding to 16 significant digits moves a value by at most 5e-16 of its size, which leaves
    // room for the rounding of the conversion back to binary.
    EXPECT_LE(std::fabs(back - d), std::fabs(d) * 1e-15) << text;
    // Printing the value read back must give the same text, so repeated saving and loading does
    // not drift.
    EXPECT_EQ(Text(&DoubleType, &back), text);
  }
  // Texts and data.
  for (int i = 0; i < 200; i++) {
    std::string s;
    // Between 0 and 39 characters from the space to the tilde, 32 to 32 + 94 = 126. Length 0
    // brings in the empty text, which the two string types store differently.
    for (size_t n = rng() % 40; n > 0; n--) s += static_cast<char>(' ' + rng() % 95);
    for (const structs_type* t : {&StringType, &NullableStringType}) {
      char* v = nullptr;
      ASSERT_EQ(structs_set_text(t, nullptr, s.c_str(), &v, nullptr, 0), 0);
      EXPECT_EQ(Text(t, &v), s);
      structs_release_at(t, nullptr, &v);
    }
    std::vector<uint8_t> bytes(rng() % 50);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    for (const structs_type* t : {&HexDataType, &Base64DataType, &UrlDataType}) {
      // This item borrows the vector's memory and must not be released through the type. An empty
      // one uses NULL, the form that an empty text also produces.
      structs_data v{static_cast<uint32_t>(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
      std::string text = Text(t, &v);
      structs_data back{};
      char err[64];
      ASSERT_EQ(structs_set_text(t, nullptr, text.c_str(), &back, err, sizeof(err)), 0) << text << err;
      EXPECT_EQ(structs_items_equal(t, nullptr, &v, &back), 1) << text;
      structs_data copy{};
      // The copy gets a block of its own, which is why back and copy are both released below.
      ASSERT_EQ(structs_copy_out(t, nullptr, &back, &copy), 0);
      EXPECT_EQ(structs_items_equal(t, nullptr, &copy, &back), 1);
      structs_release_at(t, nullptr, &back);
      structs_release_at(t, nullptr, &copy);
    }
  }
}

// The host program may set a locale with a decimal comma; numbers stay in
// the C form.
TEST(PrimitiveTypesTest, NumbersIgnoreTheProcessLocale) {
  testenv::Isolated env;
  // The locale is compiled into the test's own directory, so the result does not depend on which
  // locales the machine has installed.
  std::string cmd = "localedef -i de_DE -f UTF-8 " + env.dir() + "/de_DE.UTF-8 >/dev/null 2>&1";
  // Without the tool or its source files the locale cannot be made, and the test is skipped rather
  // than failed.
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "localedef cannot make de_DE.UTF-8 (package locales)";
  ::setenv("LOCPATH", env.dir().c_str(), 1);
  // From here on the C library's own number functions use the comma, for the whole process and not
  // just for this test.
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%.1f", 0.5);
  ASSERT_STREQ(buf, "0,5");  // the locale is in force
  double d = 0;
  ASSERT_EQ(structs_set_text(&DoubleType, nullptr, "0.1", &d, nullptr, 0), 0);
  EXPECT_EQ(d, 0.1);
  EXPECT_EQ(Text(&DoubleType, &d), "0.1");
  float f = 0;
  ASSERT_EQ(structs_set_text(&FloatType, nullptr, "0.1", &f, nullptr, 0), 0);
  EXPECT_EQ(f, 0.1f);
  // The comma must be refused even while the locale uses it; accepting it would make the same text
  // mean different things in different processes.
  EXPECT_EQ(structs_set_text(&DoubleType, nullptr, "0,1", &d, nullptr, 0), -1);
  int32_t on = 0;
  // Matching words without regard to case must also work under this locale.
  EXPECT_EQ(structs_set_text(&BoolIntOffOnType, nullptr, "ON", &on, nullptr, 0), 0);
  // The locale belongs to the process, so it is put back for the tests that run after this one.
  std::setlocale(LC_ALL, "C");
  ::unsetenv("LOCPATH");
}

}  // namespace
