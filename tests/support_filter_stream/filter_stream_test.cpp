// Filter streams with the base64 filters, against coreutils base64.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/io/base64.h"
#include "support/io/filter.h"
#include "support/io/stream.h"
#include "support/util/typed_mem.h"

namespace {

// Runs the base64 filters behind FILE streams and on their own, and checks the results against the
// coreutils command and known texts. On the write side, data enters the filter stream, passes the
// filter and goes to the stream underneath; on the read side it is pulled the other way. Files
// live in a directory that SetUp creates for each test and TearDown deletes with its contents. The
// later tests use sinks that run full, options that keep the filter or the lower stream past the
// close, and one filter shared by two threads.
class FilterStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/filter-stream-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl has to be a writable array, and dir_ copies the
    // result before the array goes out of scope.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void WriteAll(const std::string& path, const std::string& data) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a shell command reads it.
    std::ofstream(path, std::ios::binary) << data;
  }
  static std::string Random(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  }
  std::string dir_;
};

TEST_F(FilterStreamTest, EncodedFileDecodesWithCoreutils) {
  const std::string data = Random(1 << 20, 1);
  FILE* file = stream_fopen(Path("enc").c_str(), "wb");
  ASSERT_NE(file, nullptr);
  FILE* f = filter_open_stream(base64_encoder_create(nullptr), 0, file, "w");
  ASSERT_NE(f, nullptr);
  // Pieces of uneven sizes, so groups of three cross the writes.
  for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 7 % 5000 + 1)
    ASSERT_EQ(stream_fwrite(data.data() + at, 1, std::min(step, data.size() - at), f), std::min(step, data.size() - at));
  // The close has to come before the decoding: 1048576 bytes are 349525 groups of three and one
  // byte more, and that last byte is coded with its padding only when the input ends.
  ASSERT_EQ(stream_fclose(f), 0);
  ASSERT_EQ(std::system(("base64 -d " + Path("enc") + " > " + Path("dec")).c_str()), 0);
  EXPECT_TRUE(ReadAll(Path("dec")) == data);
}

TEST_F(FilterStreamTest, CoreutilsFileReadsBackThroughDecoder) {
  // 100002 bytes are 33334 whole groups, so the coded text has no padding; its 133336 digits fill
  // 1754 lines of 76 and one of 32.
  const std::string data = Random(100000 + 2, 2);
  WriteAll(Path("raw"), data);
  ASSERT_EQ(std::system(("base64 " + Path("raw") + " > " + Path("b64")).c_str()), 0);  // lines of 76
  FILE* file = stream_fopen(Path("b64").c_str(), "rb");
  FILE* f = filter_open_stream(base64_decoder_create(nullptr, 0), 0, file, "r");
  ASSERT_NE(f, nullptr);
  std::string got;
  char buf[777];
  size_t n;
  while ((n = stream_fread(buf, 1, sizeof buf, f)) > 0) got.append(buf, n);
  // A read of 0 ends the loop at the end of input and on an error alike; only the error flag tells
  // them apart.
  EXPECT_EQ(stream_ferror(f), 0);
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size();
  EXPECT_EQ(stream_fclose(f), 0);

  // A strict decoder meets the line breaks: the read fails, it never skips
  // them and reports the rest as data.
  file = stream_fopen(Path("b64").c_str(), "rb");
  f = filter_open_stream(base64_decoder_create(nullptr, 1), 0, file, "r");
  got.clear();
  while ((n = stream_fread(buf, 1, sizeof buf, f)) > 0) got.append(buf, n);
  EXPECT_EQ(stream_ferror(f), 1);
  // 76 digits are 19 groups of four, which decode to 19 x 3 = 57 bytes; they are delivered before
  // the error shows.
  EXPECT_EQ(got, data.substr(0, 57));  // the first line's 76 digits
  EXPECT_EQ(stream_fclose(f), 0);
}

// A stream that takes only limit bytes, then fails every write.
struct Sink {
  std::string data;
  size_t limit;
};
// The write that crosses the limit returns a short count, and the next one returns -1. With limit
// 8, a write of 12 bytes stores 8 and returns 8.
int SinkWrite(void* c, const char* b, int n) {
  auto* s = static_cast<Sink*>(c);
  if (s->data.size() >= s->limit) return -1;
  size_t k = std::min<size_t>(static_cast<size_t>(n), s->limit - s->data.size());
  s->data.append(b, k);
  return static_cast<int>(k);
}

TEST_F(FilterStreamTest, FailuresAreReported) {
  errno = 0;
  Filter* enc = base64_encoder_create(nullptr);
  EXPECT_EQ(filter_open_stream(enc, 0, stdout, "a"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // A refused open does not take over the filter, so the caller still has to release it.
  filter_release(&enc);

  // The last output cannot be written: the close returns -1.
  Sink sink{"", 8};
  FILE* under = stream_funopen(&sink, nullptr, SinkWrite, nullptr, nullptr);
  FILE* f = filter_open_stream(base64_encoder_create(nullptr), 0, under, "w");
  // The write succeeds because the seven bytes are still on their way through the buffers; the
  // sink's failure can only surface in the close.
  ASSERT_EQ(stream_fwrite("abcdefg", 1, 7, f), 7u);
  EXPECT_EQ(stream_fclose(f), -1);
  // The full text would be YWJjZGVmZw==, 12 digits. The limit of 8 lets the first two groups
  // through and cuts off the padded one.
  EXPECT_EQ(sink.data, "YWJjZGVm");

  // Output cut short while writing: the write fails, never a silent success.
  Sink small{"", 100};
  under = stream_funopen(&small, nullptr, SinkWrite, nullptr, nullptr);
  // Both streams are unbuffered so that the 4000 digits made from 3000 bytes reach the sink during
  // the write. With buffers, the failure could stay hidden until the close.
  stream_setvbuf(under, nullptr, _IONBF, 0);
  f = filter_open_stream(base64_encoder_create(nullptr), FILTER_STREAM_KEEP_STREAM, under, "w");
  stream_setvbuf(f, nullptr, _IONBF, 0);
  const std::string data = Random(3000, 3);
  EXPECT_LT(stream_fwrite(data.data(), 1, data.size(), f), data.size());
  EXPECT_EQ(stream_ferror(f), 1);
  stream_fclose(f);
  EXPECT_EQ(small.data.size(), 100u);
  stream_fclose(under);  // kept open by the option

  // The filter kept by the option outlives its stream.
  Filter* dec = base64_decoder_create(nullptr, 0);
  Sink out{"", 1000};
  under = stream_funopen(&out, nullptr, SinkWrite, nullptr, nullptr);
  f = filter_open_stream(dec, FILTER_STREAM_KEEP_FILTER, under, "w");
  stream_fputs("aGVsbG8=", f);
  EXPECT_EQ(stream_fclose(f), 0);
  EXPECT_EQ(out.data, "hello");
  errno = 0;
  // Keeping the filter saves the object, not its input side: the close has finished the input, so
  // it can only be drained or released.
  EXPECT_EQ(filter_feed(dec, "aaaa", 4), -1);  // ended by the close
  EXPECT_EQ(errno, EPIPE);
  filter_release(&dec);
}

// One thread feeds 10 MiB into an encoder while another drains it.
TEST_F(FilterStreamTest, ConcurrentWriterAndReader) {
  const std::string data = Random(10 << 20, 4);
  Filter* enc = base64_encoder_create(nullptr);
  std::atomic<bool> done{false};
  std::string encoded;
  std::thread reader([&] {
    std::vector<char> buf(4096);
    for (;;) {
      // The flag is read before the output is taken. Read afterwards, it could turn true just
      // after an empty take, and the reader would leave with the last digits still in the filter.
      const bool finished = done.load();
      int n = filter_take_output(enc, buf.data(), static_cast<int>(buf.size()));
      ASSERT_GE(n, 0);
      encoded.append(buf.data(), static_cast<size_t>(n));
      if (n == 0 && finished) break;
      if (n == 0) std::this_thread::yield();
    }
  });
  for (size_t at = 0; at < data.size();) {
    int n = filter_feed(enc, data.data() + at, static_cast<int>(std::min<size_t>(65536, data.size() - at)));
    ASSERT_GT(n, 0);
    at += static_cast<size_t>(n);
  }
  ASSERT_EQ(filter_finish_input(enc), 0);
  // Set only after the input is finished, so a reader that sees it and then takes nothing has
  // received the padding too.
  done = true;
  // The join comes before the release and the size check, since the reader uses both enc and
  // encoded without a lock.
  reader.join();
  filter_release(&enc);
  // Each started group gives four digits: 10485760 bytes make 3495254 groups and 13981016 digits.
  ASSERT_EQ(encoded.size(), (data.size() + 2) / 3 * 4);
  Filter* dec = base64_decoder_create(nullptr, 1);
  uint8_t* back = nullptr;
  int len = filter_convert_buffer(dec, encoded.data(), static_cast<uint32_t>(encoded.size()), 1, &back, "test");
  ASSERT_EQ(len, static_cast<int>(data.size()));
  EXPECT_TRUE(std::memcmp(back, data.data(), data.size()) == 0);
  typed_mem_release("test", back);
  filter_release(&dec);
}

}  // namespace
