// Callback streams and the stream operations, with counting callbacks.
#include "support/io/stream.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "memstream.h"
#include "python_oracle.h"

namespace {

using memstream::kRead;
using memstream::kSeek;
using memstream::kWrite;
using memstream::Mem;

// Counts the entries of /proc/self/fd, so it needs a Linux style proc file system. The directory
// iterator holds a descriptor of its own while it runs, which adds the same amount to each result,
// so compare two results rather than read one as an absolute number.
int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// The FILE of a callback stream is a C library FILE on its own duplicate of
// the null device, given back when the stream is closed.
TEST(StreamTest, CreationNeedsAReadOrWriteCallback) {
  stream_init();
  const int before = OpenDescriptors();
  errno = 0;
  EXPECT_EQ(stream_funopen(nullptr, nullptr, nullptr, memstream::Seek, memstream::Close), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(OpenDescriptors(), before);
  Mem m;
  FILE* f = memstream::Open(&m, kRead);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(OpenDescriptors(), before + 1);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fileno(f))), "/dev/null");
  EXPECT_EQ(stream_cookie(f), &m);
  CallbackStream* s = stream_lookup(f);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(stream_runtime_file(s), f);
  EXPECT_EQ(stream_fileno(f), -1);
  EXPECT_EQ(stream_fclose(f), 0);
  EXPECT_EQ(m.closes, 1);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(stream_cookie(stdout), nullptr);
  EXPECT_EQ(stream_lookup(nullptr), nullptr);
}

TEST(StreamTest, ModeRefusals) {
  Mem w;
  FILE* f = memstream::Open(&w, kWrite);
  errno = 0;
  // A refused read sets the error indicator, while the refused writes on the read-only stream
  // below leave it clear. Both sides of that difference are pinned here.
  EXPECT_EQ(stream_fgetc(f), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(stream_ferror(f), 1);
  EXPECT_EQ(stream_fflush(f), 0);
  EXPECT_EQ(stream_fclose(f), 0);

  Mem r;
  r.data = "abc";
  f = memstream::Open(&r, kRead);
  for (int op = 0; op < 4; op++) {
    errno = 0;
    // stream_fwrite returns a count of items, 0 when refused, so subtracting 1 maps it to the -1
    // that the other three operations return and one expectation serves all four.
    int result = op == 0   ? stream_fputc('x', f)
                 : op == 1 ? stream_fputs("xy", f)
                 : op == 2 ? static_cast<int>(stream_fwrite("xy", 1, 2, f)) - 1
                           : stream_putw(5, f);
    EXPECT_EQ(result, -1) << op;
    EXPECT_EQ(errno, EBADF) << op;
    EXPECT_EQ(stream_ferror(f), 0) << op;
  }
  errno = 0;
  // A read-only stream refuses a flush with EBADF. A read-write stream that happens to be reading
  // accepts it, as SeekAndTell checks.
  EXPECT_EQ(stream_fflush(f), -1);
  EXPECT_EQ(errno, EBADF);
  // The refused writes and the refused flush must not disturb the input, so the first byte is
  // still there to be read.
  EXPECT_EQ(stream_fgetc(f), 'a');
  EXPECT_EQ(stream_fclose(f), 0);
}

TEST(StreamTest, EndOfFileIsSticky) {
  Mem m;
  m.data = "xy";
  FILE* f = memstream::Open(&m, kRead);
  EXPECT_EQ(stream_getc(f), 'x');
  EXPECT_EQ(stream_getc(f), 'y');
  EXPECT_EQ(stream_getc(f), -1);
  // The count is taken once the end has been seen. The byte appended next would be there for the
  // callback, so an unchanged count proves that the indicator alone answers the second read.
  const int calls = m.readCalls;
  m.data += "z";
  EXPECT_EQ(stream_getc(f), -1);
  EXPECT_EQ(stream_feof(f), 1);
  EXPECT_EQ(m.readCalls, calls);
  stream_clearerr(f);
  // With the indicator cleared the callback is asked again, and it continues at position 2, where
  // the new byte lies.
  EXPECT_EQ(stream_getc(f), 'z');
  stream_fclose(f);
}

// (buffer mode, bytes written at once, write callbacks while writing, after
// the flush).
struct BufferCase {
  int mode;
  // Handed over in a single stream_fwrite call, so the expected sizes depend on the mode and the
  // buffer alone.
  std::string text;
  // Sizes of the write callbacks made before the flush; empty when everything still fits in the
  // buffer.
  std::vector<int> duringWrite;
  // The whole list after the flush, not just what the flush added, because Mem::writes is not
  // cleared in between.
  std::vector<int> atFlush;
};

TEST(StreamTest, BufferingCases) {
  std::string lines = "ab\ncd";
  // With the 512-byte buffer, 1200 bytes go out as 512 + 512 and leave 176 for the flush.
  // Unbuffered, 1300 bytes go out at once as 512 + 512 + 276. Line buffering sends "ab\n", 3
  // bytes, and holds "cd" back for the flush.
  const std::vector<BufferCase> cases{
      {_IOFBF, std::string(1200, 'f'), {512, 512}, {512, 512, 176}},
      {_IONBF, std::string(1300, 'u'), {512, 512, 276}, {512, 512, 276}},
      {_IOLBF, lines, {3}, {3, 2}},
      {_IOFBF, std::string(300, 's'), {}, {300}},
  };
  for (const BufferCase& c : cases) {
    Mem m;
    FILE* f = memstream::Open(&m, kWrite);
    // Full buffering is not requested, so those cases also check that it is the mode a new stream
    // starts in.
    if (c.mode != _IOFBF) {
      ASSERT_EQ(stream_setvbuf(f, nullptr, c.mode, 0), 0);
    }
    ASSERT_EQ(stream_fwrite(c.text.data(), 1, c.text.size(), f), c.text.size());
    EXPECT_EQ(m.writes, c.duringWrite) << c.mode << " " << c.text.size();
    ASSERT_EQ(stream_fflush(f), 0);
    EXPECT_EQ(m.writes, c.atFlush) << c.mode << " " << c.text.size();
    EXPECT_EQ(m.data, c.text);
    stream_fclose(f);
  }
  // Unbuffered bytes of the putc family reach the callback one by one.
  Mem m;
  FILE* f = memstream::Open(&m, kWrite);
  stream_setbuf(f, nullptr);
  stream_putc('a', f);
  stream_fputc('b', f);
  EXPECT_EQ(m.writes, (std::vector<int>{1, 1}));
  stream_fclose(f);
}

TEST(StreamTest, ShortWritesDeliverEveryByteInOrder) {
  std::mt19937 rng(7);
  std::string text(5000, '\0');
  // Bytes of any value may occur, NUL and newline included, so a write path that treated the data
  // as text would show up in the comparison.
  for (char& ch : text) ch = static_cast<char>(rng());
  Mem m;
  // Taking 7 bytes a call, the callback needs at least 74 calls for 512 bytes (73 * 7 = 511), so
  // the stream has to carry on from where each short write stopped.
  m.maxWrite = 7;
  FILE* f = memstream::Open(&m, kWrite);
  ASSERT_EQ(stream_fwrite(text.data(), 1, 1300, f), 1300u);
  // 1300 is 2 * 512 + 276, so this second write begins with a partly filled buffer and must keep
  // the order across that join.
  ASSERT_EQ(stream_fwrite(text.data() + 1300, 1, 3700, f), 3700u);
  ASSERT_EQ(stream_fclose(f), 0);
  EXPECT_EQ(m.data, text);
  for (int w : m.writes) EXPECT_LE(w, 512);
}

TEST(StreamTest, FailingWritesAndReads) {
  Mem m;
  m.writeResult = 0;
  FILE* f = memstream::Open(&m, kWrite);
  ASSERT_EQ(stream_fputs("hello", f), 0);  // buffered
  EXPECT_EQ(stream_fflush(f), -1);
  EXPECT_EQ(stream_ferror(f), 1);
  const size_t calls = m.writes.size();
  // The callback works again from here on. Bytes still held after the failed flush would therefore
  // show as one more entry in m.writes.
  m.writeResult = 1;
  EXPECT_EQ(stream_fflush(f), 0);
  EXPECT_EQ(m.writes.size(), calls);  // the buffered bytes were dropped
  EXPECT_EQ(stream_fclose(f), 0);

  // A write callback that reports more than it was given is an error.
  Mem big;
  // The lambda captures nothing, which is what lets it convert to a plain function pointer. The
  // close callback is null, so a stream can do without one.
  f = stream_funopen(&big, nullptr, [](void*, const char*, int n) { return n + 1; }, nullptr, nullptr);
  stream_fputs("abc", f);
  errno = 0;
  EXPECT_EQ(stream_fflush(f), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(stream_ferror(f), 1);
  stream_fclose(f);

  // So is a read callback that does.
  Mem r;
  r.data = "abcdef";
  // The callback still copies no more than it was asked for and only its return value is one too
  // high, so it is the reported count that the stream must reject.
  r.overrun = true;
  f = memstream::Open(&r, kRead);
  errno = 0;
  EXPECT_EQ(stream_fgetc(f), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(stream_ferror(f), 1);
  stream_fclose(f);

  // A failing close callback: -1, and the stream is gone all the same.
  Mem c;
  c.closeResult = -1;
  f = memstream::Open(&c, kWrite);
  stream_fputs("data", f);
  EXPECT_EQ(stream_fclose(f), -1);
  EXPECT_EQ(c.closes, 1);
  // The buffered bytes were delivered even though the close as a whole reports failure.
  EXPECT_EQ(c.data, "data");
  EXPECT_EQ(stream_lookup(f), nullptr);
}

// A runtime FILE never reaches the callbacks: the layer's operations go to
// the C library. The C library's own calls on a callback stream's FILE see
// the null device: end of file, output discarded, no callback called.
TEST(StreamTest, RuntimeFilesAndDirectUse) {
  FILE* tmp = std::tmpfile();
  ASSERT_EQ(stream_fputs("one\ntwo\n", tmp), 0);
  EXPECT_EQ(stream_fpurge(tmp), 0);  // a runtime FILE is flushed instead
  stream_rewind(tmp);
  char line[16];
  EXPECT_STREQ(stream_fgets(line, sizeof line, tmp), "one\n");
  size_t len = 99;
  errno = 0;
  EXPECT_EQ(stream_fgetln(tmp, &len), nullptr);
  EXPECT_EQ(errno, EDOM);
  EXPECT_EQ(len, 99u);
  EXPECT_EQ(stream_ftrylockfile(tmp), 0);
  int i = 0;
  EXPECT_EQ(stream_fscanf(tmp, "%d", &i), -1);
  EXPECT_STREQ(stream_fgets(line, sizeof line, tmp), "two\n");  // nothing was read
  EXPECT_EQ(stream_fcloseall(), 0);
  stream_fclose(tmp);

  Mem m;
  m.data = "source";
  FILE* f = memstream::Open(&m, kRead | kWrite);
  std::fputs("direct", f);
  std::fflush(f);
  EXPECT_EQ(std::fgetc(f), EOF);
  EXPECT_TRUE(m.writes.empty());
  EXPECT_EQ(m.readCalls, 0);
  EXPECT_EQ(stream_fgetc(f), 's');  // the layer still serves the stream
  EXPECT_EQ(stream_fclose(f), 0);
  EXPECT_EQ(m.data, "source");
}

TEST(StreamTest, LinesAndPurge) {
  Mem m;
  // The middle line is longer than the 512-byte buffer, so stream_fgetln must piece it together
  // from more than one fill.
  m.data = "first\n" + std::string(700, 'L') + "\nlast";
  FILE* f = memstream::Open(&m, kRead);
  char buf[8] = "xxxxxxx";
  // A size of 0 leaves no room even for the terminator and gives null; a size of 1 gives an empty
  // string. Neither needs input, hence the read count of 0 below.
  EXPECT_EQ(stream_fgets(buf, 0, f), nullptr);
  EXPECT_EQ(stream_fgets(buf, 1, f), buf);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(m.readCalls, 0);
  size_t len = 0;
  char* p = stream_fgetln(f, &len);
  ASSERT_NE(p, nullptr);
  // The line is taken by pointer and length, newline included, and the test does not count on a
  // terminating NUL.
  EXPECT_EQ(std::string(p, len), "first\n");
  p = stream_fgetln(f, &len);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, len), std::string(700, 'L') + "\n");
  p = stream_fgetln(f, &len);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, len), "last");
  // A non-zero start makes the 0 stored at end of file visible.
  len = 5;
  EXPECT_EQ(stream_fgetln(f, &len), nullptr);
  EXPECT_EQ(len, 0u);
  // At end of file stream_fgets returns null and must leave the caller's buffer as it was.
  std::strcpy(buf, "keep");
  EXPECT_EQ(stream_fgets(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "keep");
  stream_fclose(f);

  Mem w;
  f = memstream::Open(&w, kWrite);
  stream_fputs("dropped", f);
  EXPECT_EQ(stream_fpurge(f), 0);
  stream_fputs("kept", f);
  EXPECT_EQ(stream_fclose(f), 0);
  EXPECT_EQ(w.data, "kept");
}

// Lines of 0 to 5000 characters read with stream_fgetln equal python's
// splitlines(keepends=True) of the same text.
TEST(StreamTest, LineReadingMatchesPython) {
  std::mt19937 rng(3);
  std::string text;
  // The lengths sit around multiples of the 512-byte buffer: 511 characters and a newline fill it
  // exactly, 512 push the newline into the next fill. Only letters and newlines are used because
  // python's splitlines on bytes also breaks at a carriage return.
  for (int n : {0, 1, 0, 80, 511, 512, 513, 1023, 1024, 2500, 5000, 0, 7}) {
    for (int i = 0; i < n; i++) text += static_cast<char>('a' + rng() % 26);
    text += '\n';
  }
  text += std::string(600, 'z');  // a last line without its newline
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("lines" + std::to_string(getpid()));
  {
    FILE* out = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
  }
  // Python prints the length of each line as four big-endian bytes, so the comparison covers where
  // lines end and how many there are, not their text.
  const std::string expected = oracle::PyHex("b''.join(len(l).to_bytes(4, 'big') for l in open(" +
                                             oracle::ShellQuote(path.string()).replace(0, 1, "'") +
                                             ", 'rb').read().splitlines(keepends=True))");
  std::filesystem::remove(path);
  Mem m;
  m.data = text;
  FILE* f = memstream::Open(&m, kRead);
  std::string got;
  size_t len;
  while (char* p = stream_fgetln(f, &len)) {
    // Same layout as to_bytes(4, 'big'): the line of 80 letters has length 81 with its newline and
    // becomes 0, 0, 0, 0x51.
    const uint8_t be[4] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                           static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    got += oracle::Hex(be, 4);
    (void)p;
  }
  EXPECT_EQ(got, expected);
  stream_fclose(f);
}

TEST(StreamTest, PushBack) {
  Mem m;
  m.data = "abc";
  FILE* f = memstream::Open(&m, kRead | kSeek);
  EXPECT_EQ(stream_ungetc(-1, f), -1);
  EXPECT_EQ(stream_getc(f), 'a');
  CallbackStream* s = stream_lookup(f);
  EXPECT_EQ(stream_ungetc('a', f), 'a');
  EXPECT_EQ(s->ungetBuf, nullptr);  // the byte just read: stepped back over
  EXPECT_EQ(stream_getc(f), 'a');
  for (int i = 0; i < 600; i++) {
    ASSERT_EQ(stream_ungetc(i & 0xff, f), i & 0xff);
    // Three in the record's reserve, then a 512-byte block that doubles.
    ASSERT_EQ(s->ungetBuf == s->ungetReserve, i < 3);
    ASSERT_EQ(s->ungetSize, i < 3 ? 3 : i < 512 ? 512 : 1024);
  }
  for (int i = 599; i >= 0; i--) ASSERT_EQ(stream_getc(f), i & 0xff);
  EXPECT_EQ(stream_getc(f), 'b');
  stream_fclose(f);

  // Pushed back at the very start: the position would be below 0, which
  // is -1 with ESPIPE.
  Mem start;
  start.data = "xyz";
  f = memstream::Open(&start, kRead | kSeek);
  EXPECT_EQ(stream_ungetc('q', f), 'q');
  errno = 0;
  EXPECT_EQ(stream_ftell(f), -1);
  EXPECT_EQ(errno, ESPIPE);
  EXPECT_EQ(stream_getc(f), 'q');
  EXPECT_EQ(stream_getc(f), 'x');
  stream_fclose(f);

  // A write-only stream takes no push-back.
  Mem w;
  f = memstream::Open(&w, kWrite);
  EXPECT_EQ(stream_ungetc('a', f), -1);
  stream_fclose(f);
}

TEST(StreamTest, SeekAndTell) {
  Mem m;
  m.data = "0123456789";
  // Opened without a seek callback, so both positioning calls give ESPIPE.
  FILE* f = memstream::Open(&m, kRead);
  errno = 0;
  EXPECT_EQ(stream_fseek(f, 0, SEEK_SET), -1);
  EXPECT_EQ(errno, ESPIPE);
  errno = 0;
  EXPECT_EQ(stream_ftell(f), -1);
  EXPECT_EQ(errno, ESPIPE);
  stream_fclose(f);

  f = memstream::Open(&m, kRead | kWrite | kSeek);
  errno = 0;
  // 3 is none of SEEK_SET, SEEK_CUR and SEEK_END.
  EXPECT_EQ(stream_fseek(f, 0, 3), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  // memstream::Seek returns -1 for a negative target but does not touch errno, so the EINVAL is
  // set on the stream's side.
  EXPECT_EQ(stream_fseek(f, -1, SEEK_SET), -1);
  EXPECT_EQ(errno, EINVAL);
  // An arbitrary value, to show that a successful seek leaves errno alone.
  errno = 1234;
  EXPECT_EQ(stream_fseek(f, 4, SEEK_SET), 0);
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(stream_getc(f), '4');
  // Flushing a read-write stream in read mode keeps its buffered input and
  // leaves the callback side where it is.
  const size_t calls = m.pos;
  EXPECT_EQ(stream_fflush(f), 0);
  // Despite its name, calls holds the callback side's position, not a number of calls.
  EXPECT_EQ(m.pos, calls);
  EXPECT_EQ(stream_ftell(f), 5);
  // A relative seek counts from what the caller has read, not from how far the callback has read
  // ahead: 5 + 2 = 7.
  EXPECT_EQ(stream_fseeko(f, 2, SEEK_CUR), 0);
  EXPECT_EQ(stream_getc(f), '7');
  int64_t pos = 0;
  EXPECT_EQ(stream_fgetpos(f, &pos), 0);
  EXPECT_EQ(pos, 8);
  pos = 1;
  EXPECT_EQ(stream_fsetpos(f, &pos), 0);
  EXPECT_EQ(stream_getc(f), '1');
  // A write in write mode reaches the callback at the next seek.
  EXPECT_EQ(stream_fseek(f, 0, SEEK_END), 0);
  stream_fputs("AB", f);
  // The position includes the two bytes just written after the ten that were there.
  EXPECT_EQ(stream_ftell(f), 12);
  // Going from writing to reading needs a positioning call in between, and this one also delivers
  // "AB".
  stream_rewind(f);
  EXPECT_EQ(m.data, "0123456789AB");
  EXPECT_EQ(stream_getc(f), '0');
  // Read past the end, then rewind clears the end of file.
  while (stream_getc(f) != -1) {
  }
  EXPECT_EQ(stream_feof(f), 1);
  stream_rewind(f);
  EXPECT_EQ(stream_feof(f), 0);
  EXPECT_EQ(stream_fclose(f), 0);
}

TEST(StreamTest, SetvbufAndItems) {
  Mem m;
  FILE* f = memstream::Open(&m, kWrite);
  EXPECT_EQ(stream_setvbuf(f, nullptr, 12345, 0), -1);
  EXPECT_EQ(stream_setvbuf(f, nullptr, _IOFBF, -1), -1);
  // A null buffer of size 0 selects the default: 512 bytes that the stream owns, as the two checks
  // below read from the record.
  EXPECT_EQ(stream_setvbuf(f, nullptr, _IOFBF, 0), 0);
  CallbackStream* s = stream_lookup(f);
  EXPECT_EQ(s->bufSize, 512);
  EXPECT_TRUE(s->flags & STREAM_OWNBUF);
  char mine[256];
  // The buffer now belongs to the test, so it has to outlive the stream's use of it, and the
  // ownership flag must be off.
  EXPECT_EQ(stream_setbuffer(f, mine, sizeof mine), 0);
  EXPECT_FALSE(s->flags & STREAM_OWNBUF);
  EXPECT_EQ(stream_fwrite("x", 0, 5, f), 0u);
  EXPECT_TRUE(m.writes.empty());
  // 300 bytes through a 256-byte buffer give one callback of 256 and leave 44 waiting until
  // stream_setlinebuf writes them out.
  EXPECT_EQ(stream_fwrite(std::string(300, 'q').data(), 1, 300, f), 300u);
  EXPECT_EQ(m.writes, (std::vector<int>{256}));
  EXPECT_EQ(stream_setlinebuf(f), 0);
  EXPECT_TRUE(s->flags & STREAM_LINEBUF);
  EXPECT_EQ(m.data.size(), 300u);  // setting the buffer wrote out the rest
  errno = 0;
  // The product of size and count does not fit in size_t. It must be refused before the one-byte
  // source is read; the read side below does the same.
  EXPECT_EQ(stream_fwrite("x", SIZE_MAX / 2, 3, f), 0u);
  EXPECT_EQ(errno, EOVERFLOW);
  stream_fclose(f);

  Mem r;
  r.data = "123456789";
  f = memstream::Open(&r, kRead);
  int items[10];
  // Nine bytes make two items of four. The ninth byte is used up as well, though it is not
  // counted.
  EXPECT_EQ(stream_fread(items, 4, 10, f), 2u);
  EXPECT_EQ(stream_getc(f), -1);  // the partial item was consumed
  EXPECT_EQ(stream_getw(f), -1);
  errno = 0;
  EXPECT_EQ(stream_fread(items, SIZE_MAX / 2, 3, f), 0u);
  EXPECT_EQ(errno, EOVERFLOW);
  stream_fclose(f);

  Mem w;
  f = memstream::Open(&w, kRead | kWrite | kSeek);
  stream_putw(0x01020304, f);
  stream_rewind(f);
  EXPECT_EQ(stream_getw(f), 0x01020304);
  stream_fclose(f);
}

// The caller's FILE stays the same object: the callback stream is closed
// (output written, close callback run once) and the FILE then reads and
// writes the reopened file as an ordinary stream.
TEST(StreamTest, FreopenTurnsTheFileIntoAnOrdinaryStream) {
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("freopen" + std::to_string(getpid()));
  {
    FILE* out = std::fopen(path.c_str(), "w");
    std::fputs("file text\n", out);
    std::fclose(out);
  }
  Mem m;
  FILE* f = memstream::Open(&m, kWrite);
  stream_fputs("pending", f);
  ASSERT_EQ(stream_freopen(path.c_str(), "r+", f), f);
  EXPECT_EQ(m.closes, 1);
  EXPECT_EQ(m.data, "pending");
  EXPECT_EQ(stream_lookup(f), nullptr);
  char buf[32];
  EXPECT_STREQ(stream_fgets(buf, sizeof buf, f), "file text\n");
  EXPECT_EQ(stream_fputs("more\n", f), 0);
  EXPECT_EQ(stream_fclose(f), 0);
  EXPECT_EQ(m.closes, 1);
  {
    FILE* in = std::fopen(path.c_str(), "r");
    char all[64] = {};
    std::fread(all, 1, sizeof all - 1, in);
    std::fclose(in);
    EXPECT_STREQ(all, "file text\nmore\n");
  }
  std::filesystem::remove(path);

  // Without a path the C library reopens the FILE's own file, the null
  // device, in the new mode.
  Mem n;
  n.data = "unread";
  f = memstream::Open(&n, kRead);
  ASSERT_EQ(stream_freopen(nullptr, "r", f), f);
  EXPECT_EQ(n.closes, 1);
  EXPECT_EQ(stream_fgetc(f), EOF);
  EXPECT_EQ(n.readCalls, 0);
  EXPECT_EQ(stream_fclose(f), 0);
}

// The layer keeps no list of open streams: one left open when the process
// exits is not flushed, and its callbacks, whose cookies may be gone by
// then, are not called.
TEST(StreamTest, OpenStreamsAreNotFlushedAtExit) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    static int out = fds[1];
    FILE* f = stream_funopen(nullptr, nullptr,
                             [](void*, const char* b, int n) { return static_cast<int>(write(out, b, static_cast<size_t>(n))); },
                             nullptr, nullptr);
    stream_fputs("at exit", f);
    std::exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, "");
}

TEST(StreamTest, FormattedOutputIsWritten) {
  for (size_t n : {0ul, 211ul, 212ul, 300ul, 999ul, 5000ul, 15000ul, 20000ul}) {
    Mem m;
    FILE* f = memstream::Open(&m, kWrite);
    std::string text(n, 'p');
    EXPECT_EQ(stream_fprintf(f, "%s", text.c_str()), static_cast<int>(n));
    stream_fclose(f);
    EXPECT_EQ(m.data, text) << n;
  }
  // Every attempt formats from its own copy of the arguments.
  Mem m;
  FILE* f = memstream::Open(&m, kWrite);
  std::string word(3000, 'w');
  EXPECT_EQ(stream_fprintf(f, "%s-%d", word.c_str(), 42), 3003);
  // A formatted NUL ends the output.
  EXPECT_EQ(stream_fprintf(f, "a%cb", 0), 1);
  stream_fclose(f);
  EXPECT_EQ(m.data, word + "-42" + "a");

  // A failed write is 0, with the stream's error flag set.
  Mem bad;
  bad.writeResult = -1;
  f = memstream::Open(&bad, kWrite);
  stream_setvbuf(f, nullptr, _IONBF, 0);
  EXPECT_EQ(stream_fprintf(f, "%d", 5), 0);
  EXPECT_EQ(stream_ferror(f), 1);
  stream_fclose(f);
  Mem ro;
  f = memstream::Open(&ro, kRead);
  EXPECT_EQ(stream_fprintf(f, "%d", 5), 0);
  stream_fclose(f);
}

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// the arguments from the third on against the format. The wrapper is needed because
// stream_vasprintf takes a va_list.
int Vas(char** out, const char* format, ...) __attribute__((format(printf, 2, 3)));
int Vas(char** out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = stream_vasprintf(out, format, args);
  va_end(args);
  return r;
}

TEST(StreamTest, Vasprintf) {
  for (size_t n : {0ul, 999ul, 1000ul, 14999ul, 15000ul, 100000ul}) {
    char* out = nullptr;
    std::string text(n, 'v');
    // The result is allocated for the caller, who releases it with free. Length 0 still has to
    // give an empty string rather than null.
    ASSERT_EQ(Vas(&out, "%s", text.c_str()), static_cast<int>(n));
    EXPECT_EQ(std::string(out), text);
    std::free(out);
  }
  char* out = nullptr;
  std::string word(1500, 'w');
  EXPECT_EQ(Vas(&out, "%s-%d", word.c_str(), 7), 1502);
  EXPECT_EQ(std::string(out), word + "-7");
  std::free(out);
}

TEST(StreamTest, ManyThreadsCreateAndClose) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; t++) {
    // The Mem of each round belongs to one thread, so the threads share only the layer's own
    // bookkeeping. Failures are counted in an atomic and checked after the joins.
    threads.emplace_back([&failures] {
      for (int i = 0; i < 1000; i++) {
        Mem m;
        FILE* f = memstream::Open(&m, kWrite);
        // The order matters: the single byte stays in the buffer until stream_fclose, so m.data
        // can be compared only after it.
        if (f == nullptr || stream_lookup(f) == nullptr || stream_fputs("x", f) != 0 || stream_fclose(f) != 0 ||
            m.data != "x")
          failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// Threads printing to one stream interleave whole texts, never parts of one.
TEST(StreamTest, ThreadsPrintWholeTexts) {
  Mem m;
  FILE* f = memstream::Open(&m, kWrite);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([f, t] {
      const std::string pad(300, static_cast<char>('a' + t));  // longer than the local buffer
      for (int i = 0; i < 500; i++) stream_fprintf(f, "%d:%d:%s\n", t, i, pad.c_str());
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(stream_fclose(f), 0);
  std::vector<int> next(4, 0);
  size_t at = 0;
  int lines = 0;
  while (at < m.data.size()) {
    const size_t end = m.data.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = m.data.substr(at, end - at);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d:%d:", &t, &i), 2) << line.substr(0, 20);
    ASSERT_TRUE(t >= 0 && t < 4);
    EXPECT_EQ(i, next[static_cast<size_t>(t)]++);
    EXPECT_EQ(line.substr(line.size() - 300), std::string(300, static_cast<char>('a' + t)));
    at = end + 1;
    lines++;
  }
  EXPECT_EQ(lines, 2000);
}

TEST(StreamTest, LockIsRecursive) {
  Mem m;
  FILE* f = memstream::Open(&m, kWrite);
  stream_flockfile(f);
  stream_flockfile(f);
  // A third hold by the same thread, which is why three unlocks follow. The write below shows that
  // the owner can use the stream meanwhile.
  EXPECT_EQ(stream_ftrylockfile(f), 0);
  stream_fputs("in", f);
  // This has to run in another thread, since the owner's own attempt would succeed.
  std::thread other([f] { EXPECT_EQ(stream_ftrylockfile(f), -1); });
  other.join();
  stream_funlockfile(f);
  stream_funlockfile(f);
  stream_funlockfile(f);
  // A fresh thread gets the lock only if all three holds were given back.
  std::thread again([f] {
    EXPECT_EQ(stream_ftrylockfile(f), 0);
    stream_funlockfile(f);
  });
  again.join();
  stream_fclose(f);
}

}  // namespace
