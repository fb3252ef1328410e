// Formatted input: one table of cases (format, input, result, stored values,
// unread rest), cross-checked against glibc's sscanf where the C library and
// the layer agree (glibc differs on a format ending after %, on %n before end
// of input, on an unterminated scanset, on "infin" and on "0x" for %f; %b
// is left out for the sanitizer's scanf interceptor); every stored value is
// checked for its full width.
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "support/io/stream.h"

namespace {

// Feeds formatted input from memory and compares the result, the stored values and the unread rest
// with what is expected. Check runs one row of kCases either through a stream backed by ReadSource
// or through the C library's sscanf, into slots filled beforehand with a guard byte. Show turns a
// stored value into text and reports its width, and the guard bytes after that width reveal a
// write that went too far. TableOfCases checks the layer first and then, for rows marked
// glibcAgrees, compares sscanf with it. The other tests cover typed calls, a C library file and
// multibyte text.
struct Source {
  std::string data;
  size_t pos = 0;
};

// Hands out at most n bytes and moves pos on. Once the data is used up k is 0, which the stream
// takes as the end of input.
int ReadSource(void* c, char* buf, int n) {
  auto* s = static_cast<Source*>(c);
  size_t k = std::min<size_t>(static_cast<size_t>(n), s->data.size() - s->pos);
  std::memcpy(buf, s->data.data() + s->pos, k);
  s->pos += k;
  return static_cast<int>(k);
}

constexpr size_t kArgSize = 64;
// A slot still full of this byte counts as untouched, so a new row must not expect a value made of
// nothing but 0xAA bytes.
constexpr unsigned char kGuard = 0xAA;

// How an argument is shown: i int, h short, b signed char, l long, q long
// long, z size_t, p pointer, f float, d double, L long double, s text,
// c characters (count given by the expected text), w wide text.
std::string Show(char type, const unsigned char* a, size_t* width, size_t hint) {
  char out[128];
  // The argument only selects the type; its value is overwritten. memcpy reads the raw slot
  // without regard to alignment or aliasing, and the size of the type becomes the width.
  auto get = [&](auto v) {
    std::memcpy(&v, a, sizeof v);
    *width = sizeof v;
    return v;
  };
  switch (type) {
    case 'i': std::snprintf(out, sizeof out, "%d", get(int{})); break;
    case 'h': std::snprintf(out, sizeof out, "%d", get(short{})); break;
    case 'b': std::snprintf(out, sizeof out, "%d", get(static_cast<signed char>(0))); break;
    case 'l': std::snprintf(out, sizeof out, "%ld", get(long{})); break;
    case 'q': std::snprintf(out, sizeof out, "%lld", get(0LL)); break;
    // Printed in hex, so that -1 read by %zd shows all of its 16 digits and a half-written value
    // would stand out.
    case 'z': std::snprintf(out, sizeof out, "%zx", get(size_t{})); break;
    case 'p': std::snprintf(out, sizeof out, "%p", get(static_cast<void*>(nullptr))); break;
    // Nine significant digits tell any two floats apart, as 17 do for double and 21 for an 80-bit
    // long double. 0.1 therefore shows as 0.100000001 here and as 0.10000000000000001 for double.
    case 'f': std::snprintf(out, sizeof out, "%.9g", static_cast<double>(get(0.0f))); break;
    case 'd': std::snprintf(out, sizeof out, "%.17g", get(0.0)); break;
    case 'L': std::snprintf(out, sizeof out, "%.21Lg", get(0.0L)); break;
    case 's':
      *width = std::strlen(reinterpret_cast<const char*>(a)) + 1;
      return reinterpret_cast<const char*>(a);
    // %c stores no terminator, so the length comes from the expected text. Too few stored
    // characters leave guard bytes in the shown text, and too many damage the guard behind it.
    case 'c':
      *width = hint;
      return std::string(reinterpret_cast<const char*>(a), hint);
    case 'w': {
      std::wstring w(reinterpret_cast<const wchar_t*>(a));
      *width = (w.size() + 1) * sizeof(wchar_t);
      std::string narrow;
      // Characters outside ASCII become a question mark, so this form suits only rows with plain
      // ASCII text.
      for (wchar_t ch : w) narrow += ch < 128 ? static_cast<char>(ch) : '?';
      return narrow;
    }
    default: return "?";
  }
  return out;
}

struct Case {
  const char* format;
  std::string input;
  int result;
  // At most four letters, because Check has four slots.
  std::string types;                // one type letter per argument
  std::vector<std::string> stored;  // expected shown values ("" = untouched)
  std::string rest;                 // unread input
  // False keeps the row away from sscanf; the layer is still checked against the table.
  bool glibcAgrees;
};

struct Outcome {
  int result;
  std::vector<std::string> shown;
  std::vector<bool> guardsIntact;
};

Outcome Check(const Case& c, bool glibc, std::string* rest) {
  // All four slots are passed whatever the format needs; a scanf call ignores surplus arguments.
  unsigned char args[4][kArgSize];
  std::memset(args, kGuard, sizeof args);
  Outcome r{};
  if (glibc) {
    r.result = std::sscanf(c.input.c_str(), c.format, args[0], args[1], args[2], args[3]);
  } else {
    Source src{c.input};
    FILE* f = stream_funopen(&src, ReadSource, nullptr, nullptr, nullptr);
    r.result = stream_fscanf(f, c.format, args[0], args[1], args[2], args[3]);
    rest->clear();
    // Reads on to the end to collect what the conversions left or pushed back: %2d on 12345 leaves
    // 345.
    for (int ch; (ch = stream_getc(f)) != EOF;) *rest += static_cast<char>(ch);
    stream_fclose(f);
  }
  for (size_t i = 0; i < c.types.size(); i++) {
    bool untouched = true;
    for (unsigned char b : args[i]) untouched = untouched && b == kGuard;
    size_t width = 0;
    // The bounds check covers a row that lists fewer stored values than types.
    const size_t hint = i < c.stored.size() ? c.stored[i].size() : 0;
    r.shown.push_back(untouched ? "" : Show(c.types[i], args[i], &width, hint));
    bool intact = true;
    // An untouched slot has already been compared in full, so the loop starts at its end.
    // Otherwise it starts behind the value: after %hhd the width is 1 and bytes 1 to 63 must still
    // be guards.
    for (size_t k = untouched ? kArgSize : width; k < kArgSize; k++) intact = intact && args[i][k] == kGuard;
    r.guardsIntact.push_back(intact);
  }
  return r;
}

// Defined before kCases because globals in one source file are initialized in order, and the table
// copies this string.
const std::string k600Digits = std::string(600, '1');

// Integers that do not fit keep their low bits: 300 - 256 = 44 for %hhd, 70000 - 65536 = 4464 for
// %hd. The 600 digits are read up to 512, leaving 88; the value stops at the largest 64-bit
// number, whose low 32 bits are -1. With %i a leading 0 selects octal, so 09 gives 0 and leaves
// the 9. In %[a-c-e] the c ends one range and starts the next, which is why d matches.
const std::vector<Case> kCases = {
    // Ends and failures.
    {"%d%", "12 34", -1, "i", {"12"}, " 34", false},
    {"%d %b", "5 x", 1, "i", {"5"}, "x", false},
    {"%n", "abc", 0, "i", {"0"}, "abc", true},
    {"%n%d", "", 0, "ii", {"0", ""}, "", false},
    {"%d", "", -1, "i", {""}, "", true},
    {"%d", "   ", -1, "i", {""}, "", true},
    {"%d", "x1", 0, "i", {""}, "x1", true},
    {"a%d", "b5", 0, "i", {""}, "b5", true},
    {"%d %d", "1 x", 1, "ii", {"1", ""}, "x", true},
    {"%d-%d", "1-", 1, "ii", {"1", ""}, "", true},
    {"%*d%d", "1 2", 1, "i", {"2"}, "", true},
    {"%d%n", "42abc", 1, "ii", {"42", "2"}, "abc", true},
    {"%%%d", "%5", 1, "i", {"5"}, "", true},
    // Integers.
    {"%i", "0x1A", 1, "i", {"26"}, "", true},
    {"%i", "017", 1, "i", {"15"}, "", true},
    {"%i", "9", 1, "i", {"9"}, "", true},
    {"%i", "-0x10", 1, "i", {"-16"}, "", true},
    {"%i", "09", 1, "i", {"0"}, "9", true},
    {"%x", "0x ", 1, "i", {"0"}, "x ", true},
    {"%x", "ff", 1, "i", {"255"}, "", true},
    {"%X", "0XAbg", 1, "i", {"171"}, "g", true},
    {"%o", "778", 1, "i", {"63"}, "8", true},
    {"%d", "-a", 0, "i", {""}, "-a", true},
    {"%d", "+", 0, "i", {""}, "+", true},
    {"%2d", "12345", 1, "i", {"12"}, "345", true},
    {"%u", "-1", 1, "i", {"-1"}, "", true},
    {"%p", "0x10", 1, "p", {"0x10"}, "", true},
    {"%hhd", "300", 1, "b", {"44"}, "", true},
    {"%hd", "70000", 1, "h", {"4464"}, "", true},
    {"%ld", "-9000000000", 1, "l", {"-9000000000"}, "", true},
    {"%lld", "9000000000", 1, "q", {"9000000000"}, "", true},
    {"%qd", "-9000000000", 1, "q", {"-9000000000"}, "", true},
    {"%jd", "9000000000", 1, "q", {"9000000000"}, "", true},
    {"%zd", "-1", 1, "z", {"ffffffffffffffff"}, "", true},
    {"%td", "-2", 1, "l", {"-2"}, "", true},
    {"%d", "99999999999", 1, "i", {"1215752191"}, "", true},
    {"%lld", "99999999999999999999", 1, "q", {"9223372036854775807"}, "", true},
    {"%d", k600Digits, 1, "i", {"-1"}, std::string(88, '1'), true},
    {"%hhn%lln", "", 0, "bq", {"0", "0"}, "", true},
    // Scansets.
    {"%[a-c-e]", "abcdef", 1, "s", {"abcde"}, "f", true},
    {"%[]x]", "]x]y", 1, "s", {"]x]"}, "y", true},
    {"%[a-]", "-a-b", 1, "s", {"-a-"}, "b", true},
    {"%[c-a]", "c-ab", 1, "s", {"c-a"}, "b", true},
    {"%[b-b]", "bbc", 1, "s", {"bb"}, "c", true},
    {"%[^,],%s", "ab c,de", 2, "ss", {"ab c", "de"}, "", true},
    {"%[a]", "ba", 0, "s", {""}, "ba", true},
    {"%2[a-z]", "abc", 1, "s", {"ab"}, "c", true},
    {"%[ab", "abba]", 1, "s", {"abba"}, "]", false},
    // Texts and characters.
    {"%5s", "abcdefgh", 1, "s", {"abcde"}, "fgh", true},
    {"%s%s", " one\ttwo ", 2, "ss", {"one", "two"}, " ", true},
    {"%c", " x", 1, "c", {" "}, "x", true},
    {"%S", "ab c", 1, "w", {"ab"}, " c", true},
    {"%3c", "ab", 1, "c", {"ab"}, "", true},
    {"%3c", "abcd", 1, "c", {"abc"}, "d", true},
    {"%*3c%c", "abcd", 1, "c", {"d"}, "", true},
    // Floating values.
    {"%f", "1e", 1, "f", {"1"}, "e", true},
    {"%f", "1.5e+2x", 1, "f", {"150"}, "x", true},
    {"%f", "infinity", 1, "f", {"inf"}, "", true},
    {"%f", "-inf!", 1, "f", {"-inf"}, "!", true},
    {"%f", "infin", 1, "f", {"inf"}, "in", false},
    {"%f", "nan(x1)", 1, "f", {"nan"}, "", true},
    {"%f", "nanx", 1, "f", {"nan"}, "x", true},
    {"%f", ".e5", 0, "f", {""}, ".e5", true},
    {"%f", "0x1p3", 1, "f", {"8"}, "", true},
    {"%f", "0x", 1, "f", {"0"}, "x", false},
    {"%lf", "0.1", 1, "d", {"0.10000000000000001"}, "", true},
    {"%Lf", "0.1", 1, "L", {"0.100000000000000000001"}, "", true},
    {"%f", "0.1", 1, "f", {"0.100000001"}, "", true},
    {"%4f", "1.2345", 1, "f", {"1.23000002"}, "45", true},
    {"%f", "- 1", 0, "f", {""}, "- 1", true},
};

TEST(ScanTest, TableOfCases) {
  for (const Case& c : kCases) {
    // Names the row in a failure message; the cut at 40 characters keeps the 600-digit input
    // short.
    SCOPED_TRACE(std::string("format \"") + c.format + "\" input \"" + c.input.substr(0, 40) + "\"");
    std::string rest;
    Outcome r = Check(c, false, &rest);
    EXPECT_EQ(r.result, c.result);
    for (size_t i = 0; i < c.types.size(); i++) {
      EXPECT_EQ(r.shown[i], c.stored[i]) << "argument " << i;
      EXPECT_TRUE(r.guardsIntact[i]) << "argument " << i << " written past its width";
    }
    EXPECT_EQ(rest, c.rest);
    if (c.glibcAgrees) {
      std::string unused;
      // Compared with the layer's own outcome, which was checked against the table just above. The
      // rest is not compared, since sscanf does not report it.
      Outcome g = Check(c, true, &unused);
      EXPECT_EQ(g.result, r.result) << "glibc";
      EXPECT_EQ(g.shown, r.shown) << "glibc";
    }
  }
}

TEST(ScanTest, TypedCallsAndRuntimeFiles) {
  Source src{"  -12 3.5 word 0x7f end"};
  FILE* f = stream_funopen(&src, ReadSource, nullptr, nullptr, nullptr);
  long l = 0;
  double d = 0;
  // Room for the seven characters that %7s allows and the terminator.
  char word[8];
  unsigned x = 0;
  int n = 0;
  EXPECT_EQ(stream_fscanf(f, "%ld %lf %7s %x%n", &l, &d, word, &x, &n), 4);
  EXPECT_EQ(l, -12);
  EXPECT_EQ(d, 3.5);
  EXPECT_STREQ(word, "word");
  EXPECT_EQ(x, 0x7fu);
  // The fields end at 5, 9, 14 and 19 characters, counting the blanks before them. %n stores that
  // position but is not counted in the result, which stays 4.
  EXPECT_EQ(n, 19);
  EXPECT_EQ(stream_fscanf(f, " %7s", word), 1);
  EXPECT_STREQ(word, "end");
  // Only the end of input is left, so the result is -1 rather than 0, which would mean a mismatch.
  EXPECT_EQ(stream_fscanf(f, "%d", &n), -1);
  stream_fclose(f);

  FILE* tmp = std::tmpfile();
  std::fputs("5", tmp);
  // Between writing and reading the same file a reposition is required, and it also brings the 5
  // back into reach.
  std::rewind(tmp);
  n = 0;
  errno = 0;
  EXPECT_EQ(stream_fscanf(tmp, "%d", &n), -1);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(n, 0);
  // The refused call consumed nothing: errno and n are unchanged, and the digit is still the next
  // character.
  EXPECT_EQ(std::fgetc(tmp), '5');
  std::fclose(tmp);
  EXPECT_EQ(stream_fscanf(nullptr, "%d", &n), -1);
}

TEST(ScanTest, WideConversions) {
  const char* old = std::setlocale(LC_CTYPE, nullptr);
  // Copied, because a later setlocale call may overwrite the string that the pointer refers to.
  std::string saved = old != nullptr ? old : "C";
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  // The bytes c3 a9 are one character in UTF-8, so counts of bytes and of wide characters differ
  // in this input.
  Source src{"h\xc3\xa9llo w\xc3\xa9 abc\xc3\xa9z"};
  FILE* f = stream_funopen(&src, ReadSource, nullptr, nullptr, nullptr);
  wchar_t w1[16], w2[16], set[16];
  // Two elements are enough, as %2lc adds no terminator; for that reason they are compared one by
  // one.
  wchar_t c[2];
  // The width of 2 counts wide characters, not bytes: w and the accented e take three bytes of
  // input.
  EXPECT_EQ(stream_fscanf(f, "%ls %2lc %l[a-c]", w1, c, set), 3);
  EXPECT_EQ(std::wstring(w1), L"h\u00e9llo");
  EXPECT_EQ(c[0], L'w');
  EXPECT_EQ(c[1], L'\u00e9');
  EXPECT_EQ(std::wstring(set), L"abc\u00e9");  // no single-byte form: a member
  EXPECT_EQ(stream_fscanf(f, "%ls", w2), 1);
  // The set stopped at z and left it unread, so the next call starts there.
  EXPECT_EQ(std::wstring(w2), L"z");
  stream_fclose(f);

  Source bad{"a\xff"};
  f = stream_funopen(&bad, ReadSource, nullptr, nullptr, nullptr);
  // The byte ff cannot occur in UTF-8. The bad sequence turns the whole call into -1 and sets the
  // error flag, although the a before it was valid.
  EXPECT_EQ(stream_fscanf(f, "%ls", w1), -1);
  EXPECT_EQ(stream_ferror(f), 1);
  stream_fclose(f);
  // c3 opens a two-byte sequence and the input ends there; the cut character is reported as an
  // error, not as a plain end.
  Source cut{"\xc3"};
  f = stream_funopen(&cut, ReadSource, nullptr, nullptr, nullptr);
  EXPECT_EQ(stream_fscanf(f, "%lc", c), -1);
  EXPECT_EQ(stream_ferror(f), 1);
  stream_fclose(f);
  // The locale belongs to the whole process, so without this the tests run afterwards would see
  // the UTF-8 one.
  std::setlocale(LC_CTYPE, saved.c_str());
}

}  // namespace
