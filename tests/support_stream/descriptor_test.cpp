// Descriptor streams: files with large descriptors and offsets, and sockets
// with a python3 peer in another process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <type_traits>

#include "python_oracle.h"
#include "support/io/stream.h"

namespace {

FILE* DescriptorStream(int fd) {
  CallbackStream* s = stream_create(nullptr, stream_fd_read, stream_fd_write, stream_fd_seek, stream_fd_close);
  if (s == nullptr) return nullptr;
  s->cookie = s;
  s->fd = fd;
  return stream_runtime_file(s);
}

TEST(DescriptorStreamTest, LargeDescriptorAndOffsetPast4GiB) {
  // The record keeps a whole int, so no descriptor is cut to 16 bits. The
  // stream is made on a descriptor above 32767 where the limit allows
  // (raising it needs privilege), else on the highest one there is.
  static_assert(std::is_same_v<decltype(CallbackStream::fd), int>);
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur <= 40000) {
    rlimit raised{std::max<rlim_t>(lim.rlim_max, 40001), std::max<rlim_t>(lim.rlim_max, 40001)};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  const int kHigh = lim.rlim_cur > 40000 ? 40000 : static_cast<int>(lim.rlim_cur) - 1;
  if (kHigh <= 32767) std::fprintf(stderr, "note: descriptor limit %d, the stream uses %d\n", static_cast<int>(lim.rlim_cur), kHigh);
  std::string path = (std::filesystem::temp_directory_path() / ("sparse" + std::to_string(getpid()))).string();
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, kHigh), kHigh);
  close(fd);
  FILE* f = DescriptorStream(kHigh);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(stream_fileno(f), kHigh);
  // Positions of the stream are 32-bit, but the whole 64-bit offset reaches
  // the descriptor: a seek past 4 GiB moves it and then fails the position
  // test (E2BIG, error flag); without the test it succeeds.
  const long far = 5L << 30;
  EXPECT_EQ(stream_fputs("head", f), 0);
  errno = 0;
  EXPECT_EQ(stream_fseek(f, far, SEEK_SET), -1);
  EXPECT_EQ(errno, E2BIG);
  EXPECT_EQ(stream_ferror(f), 1);
  EXPECT_EQ(lseek(kHigh, 0, SEEK_CUR), far);
  stream_clearerr(f);
  EXPECT_EQ(stream_fseeko(f, far, SEEK_SET), 0);
  EXPECT_EQ(stream_fputs("Z", f), 0);
  errno = 0;
  EXPECT_EQ(stream_ftell(f), -1);
  EXPECT_EQ(errno, E2BIG);
  EXPECT_EQ(stream_fflush(f), 0);
  EXPECT_EQ(stream_truncate_descriptor(kHigh, 6L << 30), 0);
  EXPECT_EQ(lseek(kHigh, 0, SEEK_CUR), far + 1);  // truncating does not move the position
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 6L << 30);
  EXPECT_EQ(stream_fseeko(f, far, SEEK_SET), 0);
  EXPECT_EQ(stream_getc(f), 'Z');
  EXPECT_EQ(stream_getc(f), 0);  // the hole reads as zeros
  stream_rewind(f);
  char buf[8];
  EXPECT_STREQ(stream_fgets(buf, 5, f), "head");
  EXPECT_EQ(stream_fclose(f), 0);
  EXPECT_EQ(fcntl(kHigh, F_GETFD), -1);  // the close callback closed it
  std::filesystem::remove(path);
}

// A python3 peer on a TCP connection: echoes what it gets up to "END\n",
// waits for one byte and then resets the connection.
TEST(DescriptorStreamTest, SocketPeerRoundTripResetAndClosedPeer) {
  const std::string script =
      "import socket, struct, sys\n"
      "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)\n"
      "print(s.getsockname()[1], flush=True)\n"
      "c, _ = s.accept(); data = b''\n"
      "while not data.endswith(b'END\\n'):\n"
      "    d = c.recv(65536)\n"
      "    if not d: break\n"
      "    data += d\n"
      "c.sendall(data); c.recv(1)\n"
      "c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0)); c.close()\n";
  FILE* peer = popen(("python3 -c " + oracle::ShellQuote(script)).c_str(), "r");
  ASSERT_NE(peer, nullptr);
  int port = 0;
  ASSERT_EQ(std::fscanf(peer, "%d", &port), 1);
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  FILE* f = DescriptorStream(sock);
  ASSERT_NE(f, nullptr);

  std::mt19937 rng(11);
  std::string text;
  for (int i = 0; i < 20000; i++) text += static_cast<char>('a' + rng() % 26);
  text += "END\n";
  ASSERT_EQ(stream_fwrite(text.data(), 1, text.size(), f), text.size());
  ASSERT_EQ(stream_fflush(f), 0);
  std::string back(text.size(), '\0');
  ASSERT_EQ(stream_fread(back.data(), 1, back.size(), f), back.size());
  EXPECT_EQ(back, text);

  // The reset reads as end of file.
  ASSERT_EQ(stream_fseek(f, 0, SEEK_CUR), -1);  // sockets do not seek
  stream_clearerr(f);
  ASSERT_EQ(stream_setvbuf(f, nullptr, _IONBF, 0), 0);
  ASSERT_EQ(stream_fputc('k', f), 'k');
  EXPECT_EQ(stream_getc(f), -1);
  EXPECT_EQ(stream_feof(f), 1);
  EXPECT_EQ(stream_ferror(f), 0);
  pclose(peer);

  // Writing to the peer that has gone: -1 with EPIPE, and no SIGPIPE.
  int result = 0;
  for (int i = 0; i < 100 && result != -1; i++) {
    errno = 0;
    result = stream_fputs("more", f);
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(stream_ferror(f), 1);
  EXPECT_EQ(stream_fclose(f), 0);
}

}  // namespace
