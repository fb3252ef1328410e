// The buffer engine of callback streams, one table of cases: what the caller
// sees from a few operations, and every callback call they cause, in order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/io/stream.h"

namespace {

// A source over memory that records each callback call as "read(n)",
// "write(n)", "seek(offset,whence)" or "close".
struct Source {
  std::string data;
  // The callbacks move this position, and a whole buffer is fetched at once, so it usually runs
  // ahead of what the caller has read: after one stream_getc on k2000 it is 512, not 1.
  int64_t pos = 0;
  std::vector<std::string> calls;
  int64_t readFailsAt = -1;  // a read at this position or beyond fails
  bool seekFails = false;    // with seekErrno as its reason (0: none)
  int seekErrno = 0;
  bool writeFails = false;
};

int Read(void* c, char* buf, int n) {
  auto* s = static_cast<Source*>(c);
  s->calls.push_back("read(" + std::to_string(n) + ")");
  // This test comes before the clamp below, so a read that starts short of the limit still
  // succeeds with fewer bytes. With "abcdef" and a limit of 3, the first read returns "abc" and
  // the next one, now at 3, returns -1.
  if (s->readFailsAt >= 0 && s->pos >= s->readFailsAt) return -1;
  int64_t end = static_cast<int64_t>(s->data.size());
  if (s->readFailsAt >= 0 && s->readFailsAt < end) end = s->readFailsAt;
  // The position may lie far past the end, for example 3000000000 in an empty source. The lower
  // bound of 0 turns that into end of file instead of a negative count.
  const int64_t k = std::max<int64_t>(0, std::min<int64_t>(n, end - s->pos));
  if (k > 0) std::memcpy(buf, s->data.data() + s->pos, static_cast<size_t>(k));
  s->pos += k;
  return static_cast<int>(k);
}

int Write(void* c, const char* buf, int n) {
  auto* s = static_cast<Source*>(c);
  s->calls.push_back("write(" + std::to_string(n) + ")");
  if (s->writeFails) return -1;
  // The data must reach the end of the write before replace runs, because replace throws when its
  // start lies past the end of the string. A gap left by an earlier seek is filled with dots, so
  // it would show in a comparison.
  if (static_cast<int64_t>(s->data.size()) < s->pos + n) s->data.resize(static_cast<size_t>(s->pos + n), '.');
  s->data.replace(static_cast<size_t>(s->pos), static_cast<size_t>(n), buf, static_cast<size_t>(n));
  s->pos += n;
  return n;
}

int64_t Seek(void* c, int64_t offset, int whence) {
  auto* s = static_cast<Source*>(c);
  // The call is recorded before the failure check, so refused seeks appear in the expected call
  // lists too.
  s->calls.push_back("seek(" + std::to_string(offset) + "," + std::to_string(whence) + ")");
  if (s->seekFails) {
    // With no reason set, errno stays as it was, so an EINVAL that a case sees afterwards was put
    // there by the stream and not by this callback.
    if (s->seekErrno != 0) errno = s->seekErrno;
    return -1;
  }
  const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->pos : static_cast<int64_t>(s->data.size());
  s->pos = base + offset;
  return s->pos;
}

// Recording the close lets the tests check that it comes last and happens once.
int Close(void* c) {
  static_cast<Source*>(c)->calls.push_back("close");
  return 0;
}

// Bits for the callbacks a case supplies. A bit left out passes a null callback, which is how a
// case gets a read-only, write-only or unseekable stream.
enum { kR = 1, kW = 2, kS = 4 };

// A result with the error number after it, as "-1 e7".
std::string Err(long r) {
  // errno is copied before any string is built, since the allocations below could change it. The
  // call under test has already run, as it is the argument.
  const int e = errno;
  return std::to_string(r) + " e" + std::to_string(e);
}

// Pieces joined by blanks, each evaluated after the one before it.
class Seen {
 public:
  // Chained calls depend on the C++17 rule that the left operand of << is evaluated before the
  // right one. In Seen() << Err(...) << Flags(f), the flags are therefore read after the operation
  // has been made.
  template <class T>
  Seen& operator<<(const T& piece) {
    if (out_.tellp() > 0) out_ << ' ';
    out_ << piece;
    return *this;
  }
  // The implicit conversion lets an act return the whole chain as its string. Characters have to
  // be cast to char first, because stream_getc returns an int and would be printed as a number; a
  // few cases use that to show -1.
  operator std::string() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// Gives "eof/err" with a dash for each flag that is clear, so "-/err" means the error flag alone.
std::string Flags(FILE* f) {
  return std::string(stream_feof(f) ? "eof" : "-") + "/" + (stream_ferror(f) ? "err" : "-");
}

std::string Joined(const std::vector<std::string>& calls) {
  std::string out;
  for (const std::string& c : calls) out += (out.empty() ? "" : " ") + c;
  return out;
}

// One rule with its setup and expected outcome. Both functions are plain pointers, so the lambdas
// in the table capture nothing and reach all their state through the stream and the source.
struct Case {
  const char* rule;
  int kinds;
  std::string data;
  // Runs before the stream is opened. It is called for every case, so it must not be null; NoPrep
  // fills the place.
  void (*prepare)(Source&);
  std::string (*act)(FILE* f, Source& src);
  std::string sees;   // what act returns
  std::string calls;  // the callback calls, close excluded
};

// Each byte tells its offset modulo 26, so one character read shows where the stream stands:
// offset 11 is 'l', 512 is 's' and 1997 is 'v'. The length exceeds one 512-byte read, so a refill
// can be told from buffered input.
const std::string k2000 = [] {
  std::string s;
  for (int i = 0; i < 2000; i++) s += static_cast<char>('a' + i % 26);
  return s;
}();

void NoPrep(Source&) {}

// The numbers after "e" in the expected strings are Linux errno values: 5 EIO, 6 ENXIO, 7 E2BIG, 9
// EBADF, 22 EINVAL and 29 ESPIPE. Each call list is in order and has to match exactly, so an
// additional position query also fails a case.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      // Seeks: every one reaches the callback with the caller's offset and
      // whence, empties the buffer and reads nothing.
      {"seek from the start goes to the callback as given", kR | kS, k2000, NoPrep,
       [](FILE* f, Source&) -> std::string { return Err(stream_fseek(f, 1000, SEEK_SET)); }, "0 e0", "seek(1000,0)"},
      {"buffered input is never reused after a seek", kR | kS, k2000, NoPrep,
       [](FILE* f, Source& src) -> std::string {
         std::string r(1, static_cast<char>(stream_getc(f)));
         // Offset 1 is already in the buffer as 'b'. Only a new read after the seek can return
         // 'Q'.
         src.data[1] = 'Q';  // the source changes behind the buffer
         stream_fseek(f, 1, SEEK_SET);
         return r + static_cast<char>(stream_getc(f));
       },
       "aQ", "read(512) seek(1,0) read(512)"},
      {"seek from the current position becomes a seek from the start", kR | kS, k2000, NoPrep,
       [](FILE* f, Source&) -> std::string {
         stream_getc(f);
         // The source stands at 512 with 511 bytes unread, so the caller is at 1. The target is 1
         // + 10 = 11, passed on as a seek from the start, and byte 11 is 'l'.
         const int r = stream_fseek(f, 10, SEEK_CUR);
         return Seen() << Err(r) << static_cast<char>(stream_getc(f));
       },
       "0 e0 l", "read(512) seek(0,1) seek(11,0) read(512)"},
      {"seek from the end passes the offset unchanged", kR | kS, k2000, NoPrep,
       [](FILE* f, Source&) -> std::string {
         const int r = stream_fseek(f, -3, SEEK_END);
         return Seen() << Err(r) << static_cast<char>(stream_getc(f));
       },
       "0 e0 v", "seek(-3,2) read(512)"},
      {"a seek in write mode writes the buffer out first", kW | kS, "", NoPrep,
       [](FILE* f, Source&) -> std::string {
         stream_fputs("xyz", f);
         // Without the write first, the three buffered bytes would later land at offset 1 instead
         // of 0.
         return Err(stream_fseek(f, 1, SEEK_SET));
       },
       "0 e0", "write(3) seek(1,0)"},
      {"an offset beyond 32 bits reaches the callback whole; fseeko does not test the result", kR | kS, "", NoPrep,
       [](FILE* f, Source&) -> std::string { return Seen() << Err(stream_fseeko(f, 3000000000L, SEEK_SET)) << Flags(f); }, "0 e0 -/-",
       "seek(3000000000,0)"},
      {"fseek to a position beyond 2147483647 fails with E2BIG and the error flag", kR | kS, "", NoPrep,
       [](FILE* f, Source&) -> std::string { return Seen() << Err(stream_fseek(f, 3000000000L, SEEK_SET)) << Flags(f); }, "-1 e7 -/err",
       "seek(3000000000,0)"},
      {"a seek from the current position past 2147483647 is refused before it is made", kR | kS, "", NoPrep,
       [](FILE* f, Source&) -> std::string {
         stream_fseek(f, 2147483000L, SEEK_SET);
         errno = 0;
         // 2147483000 + 1000 is 2147484000, which is 353 above the limit. Only the position query
         // seek(0,1) is made, and the source does not move.
         return Err(stream_fseek(f, 1000, SEEK_CUR));
       },
       "-1 e7", "seek(2147483000,0) seek(0,1)"},
      {"a negative target from the start or the current position is EINVAL", kR | kS, k2000, NoPrep,
       [](FILE* f, Source&) -> std::string {
         errno = 0;
         // The result is kept before errno is reset, so that the second 22 cannot be left over
         // from the first. A negative offset from the start is refused with no callback call; from
         // the current position the stream has to ask where it is, hence the single seek(0,1).
         const std::string a = Err(stream_fseek(f, -1, SEEK_SET));
         errno = 0;
         return Seen() << a << Err(stream_fseek(f, -1, SEEK_CUR));
       },
       "-1 e22 -1 e22", "seek(0,1)"},
      {"without a seek callback seek and tell are ESPIPE", kR, k2000, NoPrep,
       [](FILE* f, Source&) -> std::string {
         errno = 0;
         return Seen() << Err(stream_fseek(f, 0, SEEK_SET)) << Err(stream_ftell(f));
       },
       "-1 e29 -1 e29", ""},
      {"whence 3 is EINVAL", kR | kS, k2000, NoPrep, [](FILE* f, Source&) -> std::string { return Err(stream_fseek(f, 0, 3)); }, "-1 e22", ""},
      {"a failing seek callback without a reason: EINVAL, error flag, buffered input dropped", kR | kS, k2000,
       [](Source& s) { s.seekFails = true; },
       [](FILE* f, Source&) -> std::string {
         stream_getc(f);
         errno = 0;
         // The failed seek leaves the source at 512 but has emptied the buffer, so the next byte
         // comes from a second read and is 's'. Had the buffer survived, it would be 'b'.
         return Seen() << Err(stream_fseek(f, 5, SEEK_SET)) << Flags(f) << static_cast<char>(stream_getc(f));
       },
       "-1 e22 -/err s", "read(512) seek(5,0) read(512)"},
      {"a failing position query keeps the buffered input, and sets the error flag", kR | kS, k2000,
       [](Source& s) { s.seekFails = true; },
       [](FILE* f, Source&) -> std::string {
         stream_getc(f);
         errno = 0;
         // Here the next byte is 'b' and no second read is made, in contrast to the failed seek in
         // the case before.
         return Seen() << Err(stream_ftell(f)) << Flags(f) << static_cast<char>(stream_getc(f));
       },
       "-1 e22 -/err b", "read(512) seek(0,1)"},
      {"a failing seek callback with a reason keeps its error number", kR | kS, k2000,
       [](Source& s) {
         s.seekFails = true;
         s.seekErrno = ENXIO;
       },
       [](FILE* f, Source&) -> std::string {
         errno = 0;
         // When the callback gives its own reason, the error flag stays clear; it is set only for
         // the failure without a reason.
         return Seen() << Err(stream_fseek(f, 5, SEEK_SET)) << Flags(f);
       },
       "-1 e6 -/-", "seek(5,0)"},
      {"a successful seek keeps the error number", kR | kS, k2000, NoPrep,
       [](FILE* f, Source&) -> std::string {
         // An arbitrary value that must come through unchanged, which shows that success does not
         // reset errno to 0 either.
         errno = 1234;
         stream_fseek(f, 5, SEEK_SET);
         return std::to_string(errno);
       },
       "1234", "seek(5,0)"},
      {"a position beyond 32 bits given to fsetpos is refused whole", kR | kS, k2000, NoPrep,
       [](FILE* f, Source&) -> std::string {
         // Cut to 32 bits this would be 5, a valid position, and a seek(5,0) would appear. The
         // empty call list shows that the full value is tested first.
         const int64_t p = (int64_t{1} << 32) + 5;
         errno = 0;
         return Err(stream_fsetpos(f, &p));
       },
       "-1 e7", ""},
      // Positions.
      {"ftell counts the unread bytes of the buffer back", kR | kS, k2000, NoPrep,
       [](FILE* f, Source&) -> std::string {
         stream_getc(f);
         stream_getc(f);
         // The source is at 512 and 510 bytes are unread: 512 - 510 = 2.
         return Err(stream_ftell(f));
       },
       "2 e0", "read(512) seek(0,1)"},
      {"ftell counts the buffered output in", kW | kS, "", NoPrep,
       [](FILE* f, Source&) -> std::string {
         stream_fputs("abcd", f);
         // The source is still at 0 and four bytes wait in the buffer, so the answer is 4. The
         // query does not write them out, as no write is recorded.
         return Err(stream_ftell(f));
       },
       "4 e0", "seek(0,1)"},
      {"ftell of a position beyond 2147483647 is E2BIG", kR | kS, "", NoPrep,
       [](FILE* f, Source&) -> std::string {
         stream_fseeko(f, 3000000000L, SEEK_SET);
         errno = 0;
         return Err(stream_ftell(f));
       },
       "-1 e7", "seek(3000000000,0) seek(0,1)"},
      {"ftell after a push-back at the very start is ESPIPE", kR | kS, k2000, NoPrep,
       [](FILE* f, Source&) -> std::string {
         stream_ungetc('q', f);
         errno = 0;
         // The position would be 0 - 1, which does not exist. The failed query leaves the
         // pushed-back byte in place: 'q' comes first, then 'a' from the first real read.
         return Seen() << Err(stream_ftell(f)) << static_cast<char>(stream_getc(f)) << static_cast<char>(stream_getc(f));
       },
       "-1 e29 q a", "seek(0,1) read(512)"},
      {"ftell while pushed-back bytes are pending counts them back", kR | kS, k2000, NoPrep,
       [](FILE* f, Source&) -> std::string {
         stream_getc(f);
         stream_getc(f);
         stream_ungetc('z', f);
         // Two bytes read and one pushed back: 512 - 510 - 1 = 1. The pushed-back byte counts even
         // though it differs from the one read there.
         return Err(stream_ftell(f));
       },
       "1 e0", "read(512) seek(0,1)"},
      {"more unread bytes than the callback's position is EIO and the error flag", kR | kS, k2000, NoPrep,
       [](FILE* f, Source& src) -> std::string {
         stream_getc(f);
         // With 511 bytes unread, the position would come out as 100 - 511 = -411.
         src.pos = 100;  // the source moved behind the stream's back
         errno = 0;
         return Seen() << Err(stream_ftell(f)) << Flags(f);
       },
       "-1 e5 -/err", "read(512) seek(0,1)"},
      // Lines.
      {"fgets returns what was copied before a read error", kR, "abcdef", [](Source& s) { s.readFailsAt = 3; },
       [](FILE* f, Source&) -> std::string {
         char buf[16] = "untouched";
         const char* r = stream_fgets(buf, sizeof buf, f);
         return Seen() << (r == buf ? buf : "NULL") << Flags(f);
       },
       "abc -/err", "read(512) read(512)"},
      {"fgets stops after the newline, and at n - 1 bytes", kR, "ab\ncdefgh", NoPrep,
       [](FILE* f, Source&) -> std::string {
         char a[16], b[4];
         std::string r = stream_fgets(a, sizeof a, f);
         r += "|";
         // A size of 4 leaves room for three bytes and the terminator, so "cde" is returned. Both
         // lines come out of the same read.
         r += stream_fgets(b, sizeof b, f);
         return r;
       },
       "ab\n|cde", "read(512)"},
      {"fgets at the end with nothing read gives NULL and leaves buf untouched", kR, "", NoPrep,
       [](FILE* f, Source&) -> std::string {
         char buf[16] = "untouched";
         const char* r = stream_fgets(buf, sizeof buf, f);
         return Seen() << (r == nullptr ? "NULL" : "buf") << buf << Flags(f);
       },
       "NULL untouched eof/-", "read(512)"},
      // Formatted output.
      {"formatted output ends at its first NUL", kW, "", NoPrep,
       [](FILE* f, Source& src) -> std::string {
         // The format yields 'a', a NUL and 'b', but only the one byte before the NUL is written
         // and counted.
         const int r = stream_fprintf(f, "a%cb", 0);
         stream_fflush(f);
         return Seen() << r << src.data;
       },
       "1 a", "write(1)"},
      {"a failed formatted write returns 0, not -1", kW, "", [](Source& s) { s.writeFails = true; },
       [](FILE* f, Source&) -> std::string {
         // Unbuffered, so the write fails inside stream_fprintf itself and not at a later flush.
         stream_setvbuf(f, nullptr, _IONBF, 0);
         return Seen() << stream_fprintf(f, "%d", 12345) << Flags(f);
       },
       "0 -/err", "write(5)"},
      {"formatted output to a read-only stream returns 0", kR, "", NoPrep,
       [](FILE* f, Source&) -> std::string { return std::to_string(stream_fprintf(f, "%d", 5)); }, "0", ""},
      // Buffering.
      {"a caller's 100-byte buffer: 150 bytes give one callback call of 100, 50 stay buffered", kW, "", NoPrep,
       [](FILE* f, Source& src) -> std::string {
         // Static because the stream keeps using this buffer after the act has returned, until the
         // test closes it.
         static char mine[100];
         stream_setvbuf(f, mine, _IOFBF, sizeof mine);
         const std::string text(150, 'w');
         const size_t n = stream_fwrite(text.data(), 1, text.size(), f);
         // Counted before the flush, to show that the first 100 bytes went out in one call while
         // the other 50 were still held.
         const std::string during = std::to_string(src.calls.size());
         stream_fflush(f);
         return Seen() << n << during << src.data.size();
       },
       "150 1 150", "write(100) write(50)"},
      {"an empty buffer hands whole buffers straight to the callback", kW, "", NoPrep,
       [](FILE* f, Source&) -> std::string {
         const std::string text(1200, 'f');
         // 1200 is 512 + 512 + 176. The last 176 bytes are still buffered when the calls are
         // compared, so they do not appear.
         return std::to_string(stream_fwrite(text.data(), 1, text.size(), f));
       },
       "1200", "write(512) write(512)"},
      {"a line-buffered stream writes through each newline", kW, "", NoPrep,
       [](FILE* f, Source&) -> std::string {
         stream_setlinebuf(f);
         stream_fputs("ab\ncd\nef", f);
         // The "ef" left over from the string joins 'g' and the newline, which makes the last
         // write four bytes long.
         stream_putc('g', f);
         stream_putc('\n', f);
         return std::string();
       },
       "", "write(3) write(3) write(4)"},
      {"the C library's own calls on the FILE reach no callback", kR | kW | kS, k2000, NoPrep,
       [](FILE* f, Source&) -> std::string {
         std::fputs("direct", f);
         std::fflush(f);
         std::fseek(f, 0, SEEK_SET);
         return std::to_string(std::fgetc(f));
       },
       "-1", ""},
      // Modes.
      {"reading a write-only stream: EBADF and the error flag", kW, "", NoPrep,
       [](FILE* f, Source&) -> std::string {
         errno = 0;
         return Seen() << Err(stream_getc(f)) << Flags(f);
       },
       "-1 e9 -/err", ""},
      {"writing a read-only stream: EBADF, no flag", kR, "", NoPrep,
       [](FILE* f, Source&) -> std::string {
         errno = 0;
         // Unlike a read from a write-only stream, this refusal leaves the error flag clear.
         return Seen() << Err(stream_fputc('x', f)) << Flags(f);
       },
       "-1 e9 -/-", ""},
      {"a switch from reading to writing without a seek drops the buffered input", kR | kW, "abcdef", NoPrep,
       [](FILE* f, Source& src) -> std::string {
         stream_getc(f);
         // The first read took all six bytes, so the source stands at 6. Dropping the buffer does
         // not move it back, and 'Z' is appended instead of replacing 'b'.
         stream_fputc('Z', f);
         stream_fflush(f);
         return src.data;
       },
       "abcdefZ", "read(512) write(1)"},
      {"a switch from writing to reading writes the output first", kR | kW, "ab", NoPrep,
       [](FILE* f, Source& src) -> std::string {
         stream_fputs("xy", f);
         // Writing "xy" over "ab" leaves the source at its end, so the read that follows finds
         // nothing and gives -1.
         return Seen() << stream_getc(f) << src.data;
       },
       "-1 xy", "write(2) read(512)"},
      {"flushing a read-write stream in read mode keeps its input", kR | kW | kS, "abc", NoPrep,
       [](FILE* f, Source&) -> std::string {
         stream_getc(f);
         const int r = stream_fflush(f);
         return Seen() << r << static_cast<char>(stream_getc(f));
       },
       "0 b", "read(512)"},
      {"end of file is sticky until cleared", kR, "x", NoPrep,
       [](FILE* f, Source& src) -> std::string {
         stream_getc(f);
         stream_getc(f);
         src.data += "y";
         // The new byte is already in the source, but this call returns -1 without asking for it.
         // Only the read after stream_clearerr finds 'y', which makes three reads in all.
         const int a = stream_getc(f);
         stream_clearerr(f);
         return Seen() << a << static_cast<char>(stream_getc(f));
       },
       "-1 y", "read(512) read(512) read(512)"},
  };
  return cases;
}

TEST(StreamEngineTest, TableOfRules) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.rule);
    // A new source for each case. The stream holds its address as the cookie, so the stream has to
    // be closed before the source goes out of scope at the end of the round.
    Source src;
    src.data = c.data;
    c.prepare(src);
    FILE* f = stream_funopen(&src, (c.kinds & kR) ? Read : nullptr, (c.kinds & kW) ? Write : nullptr,
                             (c.kinds & kS) ? Seek : nullptr, Close);
    ASSERT_NE(f, nullptr);
    // Cleared after opening the stream, so that an "e0" in a result means the act itself left
    // errno alone.
    errno = 0;
    EXPECT_EQ(c.act(f, src), c.sees);
    // Compared before the close, which may still write out buffered bytes and which records a call
    // of its own.
    EXPECT_EQ(Joined(src.calls), c.calls);
    // Lets output still pending go out normally at the close.
    src.writeFails = false;
    stream_fclose(f);
    EXPECT_EQ(src.calls.back(), "close");
  }
}

// freopen on a callback stream: the same FILE, the close callback once, then
// an ordinary stream on the file, for reading and for writing.
TEST(StreamEngineTest, FreopenKeepsTheCallersFile) {
  // The process id keeps test processes that run at the same time from sharing the file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("engine-freopen" + std::to_string(getpid()));
  for (const char* mode : {"w+", "a+"}) {
    SCOPED_TRACE(mode);
    {
      // Written anew in each round, because the mode before has changed the content.
      FILE* out = std::fopen(path.c_str(), "w");
      std::fputs("old\n", out);
      std::fclose(out);
    }
    Source src;
    FILE* f = stream_funopen(&src, Read, Write, Seek, Close);
    // Left in the buffer on purpose: the reopening must write these three bytes to the old source
    // before it closes it.
    stream_fputs("out", f);
    ASSERT_EQ(stream_freopen(path.c_str(), mode, f), f);
    EXPECT_EQ(Joined(src.calls), "write(3) close");
    // The FILE is no longer registered as a callback stream, yet the stream functions below have
    // to keep working on it as an ordinary file.
    EXPECT_EQ(stream_lookup(f), nullptr);
    EXPECT_EQ(stream_cookie(f), nullptr);
    EXPECT_EQ(stream_fputs("new\n", f), 0);
    stream_rewind(f);
    char line[16];
    ASSERT_NE(stream_fgets(line, sizeof line, f), nullptr);
    // "w+" empties the file, so the first line is the new one. "a+" keeps the old line and adds
    // the new one after it.
    EXPECT_STREQ(line, mode[0] == 'w' ? "new\n" : "old\n");
    EXPECT_EQ(stream_fclose(f), 0);
    // Unchanged since the reopening: neither the later input and output nor the final close
    // reached the old callbacks.
    EXPECT_EQ(Joined(src.calls), "write(3) close");
  }
  std::filesystem::remove(path);
}

}  // namespace
