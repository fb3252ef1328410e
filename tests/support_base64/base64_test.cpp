// Base64 filters: RFC 4648 vectors, seeded inputs fed in random pieces against
// python3's encoding, a custom alphabet, strict decoding, the filter rules.
#include "support/io/base64.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "python_oracle.h"
#include "support/util/typed_mem.h"

namespace {

// Whole-buffer conversion through a new filter; "FAILED errno" on failure.
std::string Convert(Filter* f, const std::string& in, bool final = true) {
  uint8_t* out = nullptr;
  int n = filter_convert_buffer(f, in.data(), static_cast<uint32_t>(in.size()), final, &out, "TEMPORARY");
  filter_release(&f);
  if (n < 0) return "FAILED " + std::to_string(errno);
  EXPECT_EQ(out[n], '\0');
  std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  typed_mem_release("TEMPORARY", out);
  return s;
}

TEST(Base64Test, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, coded] : vectors) {
    EXPECT_EQ(Convert(base64_encoder_create(nullptr), plain), coded);
    EXPECT_EQ(Convert(base64_decoder_create(nullptr, 1), coded), plain);
    EXPECT_EQ(Convert(base64_decoder_create(nullptr, 0), coded), plain);
  }
}

// Writes in random pieces while draining the output in random pieces.
std::string Pieces(Filter* f, const std::string& in, std::mt19937& rng) {
  std::string out;
  char buf[64];
  size_t done = 0;
  while (done < in.size()) {
    int piece = static_cast<int>(std::min<size_t>(in.size() - done, rng() % 9));
    int taken = filter_feed(f, in.data() + done, piece);
    EXPECT_EQ(taken, piece);
    done += static_cast<size_t>(taken);
    int got = filter_take_output(f, buf, static_cast<int>(rng() % sizeof(buf)));
    out.append(buf, static_cast<size_t>(got));
  }
  EXPECT_EQ(filter_finish_input(f), 0);
  for (int got; (got = filter_take_output(f, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(got));
  filter_release(&f);
  EXPECT_EQ(f, nullptr);
  return out;
}

TEST(Base64Test, SeededPiecesAgreeWithPython) {
  std::mt19937 rng(4648);
  const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.";
  std::vector<std::string> inputs, exprs;
  for (int i = 0; i < 60; i++) {
    std::string in(rng() % 200, '\0');
    for (char& c : in) c = static_cast<char>(rng());
    inputs.push_back(in);
    std::string hex = oracle::Hex(in.data(), in.size());
    exprs.push_back("base64.b64encode(binascii.unhexlify('" + hex + "'))");
    exprs.push_back("base64.urlsafe_b64encode(binascii.unhexlify('" + hex + "')).replace(b'=', b'.')");
  }
  std::vector<std::string> want = oracle::PyHexAll(exprs);
  for (size_t i = 0; i < inputs.size(); i++) {
    const std::string& in = inputs[i];
    std::string standard = Pieces(base64_encoder_create(nullptr), in, rng);
    EXPECT_EQ(oracle::Hex(standard.data(), standard.size()), want[2 * i]);
    std::string url = Pieces(base64_encoder_create(kUrl), in, rng);
    EXPECT_EQ(oracle::Hex(url.data(), url.size()), want[2 * i + 1]);
    EXPECT_EQ(Pieces(base64_decoder_create(nullptr, 1), standard, rng), in);
    EXPECT_EQ(Pieces(base64_decoder_create(kUrl, 1), url, rng), in);
    EXPECT_EQ(Convert(base64_decoder_create(kUrl, 1), url), in);
  }
}

TEST(Base64Test, StrictDecodingStopsAtTheBadByte) {
  // Lenient: line breaks and other bytes outside the alphabet are skipped.
  EXPECT_EQ(Convert(base64_decoder_create(nullptr, 0), "Zm9v\r\nYmFy*"), "foobar");
  // Strict: the write takes the bytes before the bad one and fails on it.
  Filter* f = base64_decoder_create(nullptr, 1);
  errno = 0;
  EXPECT_EQ(filter_feed(f, "Zm9v\nYmFy", 9), 4);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(filter_feed(f, "\nYmFy", 5), -1);
  EXPECT_EQ(errno, EINVAL);
  filter_release(&f);
  // The whole-buffer conversion reports it; the bad input is never skipped.
  EXPECT_EQ(Convert(base64_decoder_create(nullptr, 1), "Zm9v\nYmFy"), "FAILED " + std::to_string(EINVAL));
  EXPECT_EQ(Convert(base64_decoder_create(nullptr, 1), "*"), "FAILED " + std::to_string(EINVAL));
  // A lone trailing digit gives one byte from its six bits.
  EXPECT_EQ(Convert(base64_decoder_create(nullptr, 1), "Zm9vZ"), std::string("foo") + "d");
}

TEST(Base64Test, AlphabetsAndFilterRules) {
  std::string a64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (const std::string& bad : {a64, a64 + "==", a64.substr(0, 63) + "A="}) {
    errno = 0;
    EXPECT_EQ(base64_check_alphabet(bad.c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(base64_encoder_create(bad.c_str()), nullptr);
    EXPECT_EQ(base64_decoder_create(bad.c_str(), 0), nullptr);
  }
  EXPECT_EQ(base64_check_alphabet((a64 + "=").c_str()), 0);
  // Writing after the end fails with EPIPE; reading drains the rest.
  Filter* f = base64_encoder_create(nullptr);
  EXPECT_EQ(filter_feed(f, "fo", 2), 2);
  EXPECT_EQ(filter_finish_input(f), 0);
  errno = 0;
  EXPECT_EQ(filter_feed(f, "o", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  char buf[8];
  EXPECT_EQ(filter_take_output(f, buf, 2), 2);
  EXPECT_EQ(filter_take_output(f, buf + 2, 8), 2);
  EXPECT_EQ(std::string(buf, 4), "Zm8=");
  EXPECT_EQ(filter_size_estimate(f, 3, 1), 4);
  EXPECT_EQ(filter_size_estimate(f, 4, 0), 3);
  filter_release(&f);
  filter_release(&f);  // NULL: nothing
  // Without final only what the filter released so far.
  EXPECT_EQ(Convert(base64_encoder_create(nullptr), "foob", false), "Zm9v");
}

// One thread writes while another drains the output.
TEST(Base64Test, WriterAndReaderThreads) {
  std::string in(100000, '\0');
  std::mt19937 rng(7);
  for (char& c : in) c = static_cast<char>(rng());
  std::string want = Convert(base64_encoder_create(nullptr), in);
  Filter* f = base64_encoder_create(nullptr);
  std::atomic<bool> done{false};
  std::string out;
  std::thread reader([&] {
    char buf[512];
    for (;;) {
      bool last = done.load();
      int got = filter_take_output(f, buf, sizeof(buf));
      out.append(buf, static_cast<size_t>(got));
      if (got == 0 && last) break;
    }
  });
  for (size_t i = 0; i < in.size(); i += 1000) ASSERT_EQ(filter_feed(f, in.data() + i, 1000), 1000);
  ASSERT_EQ(filter_finish_input(f), 0);
  done = true;
  reader.join();
  filter_release(&f);
  EXPECT_EQ(out, want);
}

}  // namespace
