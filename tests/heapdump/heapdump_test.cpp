// Heap dump: the listing of a fake walk source, and of a real process's heap
// compared with what python3 reads from the same malloc_info snapshot.
#include "runtime/heapdump.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/debugout.h"
#include "python_oracle.h"
#include "testenv.h"

// Checks the text that Heap_DumpWalk and Heap_Dump send to the debugger output, by binding the
// debugger socket and reading its datagrams on a background thread. One Receiver, shared by the
// tests, holds the run directory and that listener, so a test clears the collected lines before it
// produces its own. The in-process tests go through Listing, which sends an END marker after the
// dump and returns what came before it. The real-heap test spawns heapdump_helper, waits for two
// end-of-heap lines, and compares the first listing with python3's reading of the snapshot.
extern char** environ;

namespace {

// Collects every datagram of the debugger output on a thread of its own.
class DebuggerListener {
 public:
  DebuggerListener() {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, platform::DebuggerSocketPath().c_str(), sizeof addr.sun_path - 1);
    // The result is kept rather than asserted here; tests check bound() first, since without the
    // socket no line would ever arrive.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Started in the constructor body, when lock_ and lines_, though declared after thread_, have
    // already been constructed.
    thread_ = std::thread([this] {
      std::vector<char> buf(65536);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit bounds how long the destructor waits for the loop to notice stop_.
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) continue;
        std::lock_guard<std::mutex> g(lock_);
        lines_.emplace_back(buf.data(), static_cast<size_t>(n));
      }
    });
  }
  ~DebuggerListener() {
    stop_ = true;
    // Joined before the close, so the thread never polls a descriptor that is closed or reused.
    thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  // Waits until the last line received matches the pattern or count lines
  // have come (generous deadline), then returns them all.
  std::vector<std::string> WaitFor(size_t count, const std::string& lastPattern = "") {
    // The two anchors consume no characters, so the default pattern can match only an empty line
    // and in practice leaves the count to decide.
    const std::regex last(lastPattern.empty() ? "$^" : lastPattern);
    // 6000 rounds of 10 ms give about a minute. The lock is dropped before each sleep so that the
    // receiving thread can append.
    for (int i = 0; i < 6000; i++) {
      {
        std::lock_guard<std::mutex> g(lock_);
        if (lines_.size() >= count || (!lines_.empty() && std::regex_match(lines_.back(), last))) return lines_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // At the deadline the caller gets whatever has come and must judge for itself whether it is
    // complete.
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(lock_);
    lines_.clear();
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// Hands out the given items in order, then returns false. The end reason is written only with that
// false.
class FakeWalk : public platform::HeapWalkSource {
 public:
  FakeWalk(std::vector<platform::HeapItem> items, platform::HeapWalkEnd end) : items_(std::move(items)), end_(end) {}
  bool Next(platform::HeapItem* item, platform::HeapWalkEnd* end) override {
    if (next_ < items_.size()) {
      *item = items_[next_++];
      return true;
    }
    *end = end_;
    return false;
  }

 private:
  std::vector<platform::HeapItem> items_;
  platform::HeapWalkEnd end_;
  size_t next_ = 0;
};

// One run directory and one listener for the whole program: the process's
// debugger output keeps its socket once opened.
struct Receiver {
  // Declared before the listener, so the run directory is set up before the socket is bound and
  // outlives it.
  testenv::Isolated env;
  DebuggerListener listener;
};
Receiver& TheReceiver() {
  static Receiver r;
  return r;
}

// The lines of one listing, up to the marker sent after it.
std::vector<std::string> Listing(const std::function<void()>& list) {
  DebuggerListener& listener = TheReceiver().listener;
  listener.Clear();
  list();
  // Sent after the listing on the same ordered socket, so its arrival shows that the listing's own
  // lines are in.
  platform::DebuggerOutput("END");
  // SIZE_MAX rules out a return by count, leaving the marker or the deadline. The whole line must
  // match, so a longer line containing END does not end the wait.
  std::vector<std::string> lines = listener.WaitFor(SIZE_MAX, "END");
  if (!lines.empty() && lines.back() == "END") lines.pop_back();
  else lines.push_back("no marker");
  return lines;
}

// Adjacent blocks of 0x20 bytes from 0x1000, free at indexes 0, 3, 6 and so on. For n = 10000 that
// is 3334 free and 6666 used, the number the closing line must show.
std::vector<platform::HeapItem> Items(size_t n) {
  std::vector<platform::HeapItem> v;
  for (size_t i = 0; i < n; i++) v.push_back({0x1000 + i * 0x20, 0x20, i % 3 != 0});
  return v;
}

struct FakeCase {
  std::vector<platform::HeapItem> items;
  platform::HeapWalkEnd end;
  size_t lines;           // lines listed, closing line included
  std::string closing;    // "" = no closing line
};

TEST(HeapDumpTest, FakeSourceTable) {
  using E = platform::HeapWalkEnd;
  // The sizes test both sides of the four-digit padding: 0x18 is listed as 0018, while 0xABCDE
  // keeps its five digits.
  const std::vector<platform::HeapItem> three{{0x10, 0x18, true}, {0x28, 0xABCDE, false}, {0x100000, 0x8, true}};
  // The last two rows pin the limit of 10000 block lines: 10000 items still get their closing
  // line, 10001 items give 10000 lines and none.
  const std::vector<FakeCase> cases{
      {{}, E::EmptyHeap, 1, "OK - empty heap\n"},
      {three, E::EndOfHeap, 4, "OK - end of heap 2 Used\n"},
      {three, E::BadBegin, 4, "ERROR - bad start of heap\n"},
      {three, E::BadNode, 4, "ERROR - bad node in heap\n"},
      {three, E::BadPointer, 4, "ERROR - bad pointer to heap\n"},
      {three, E::Other, 3, ""},
      {Items(10000), E::EndOfHeap, 10001, "OK - end of heap 6666 Used\n"},
      {Items(10001), E::EndOfHeap, 10000, ""},
  };
  for (const FakeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.items.size()) + " items, end " + std::to_string(static_cast<int>(c.end)));
    ASSERT_TRUE(TheReceiver().listener.bound());
    FakeWalk walk(c.items, c.end);
    std::vector<std::string> lines = Listing([&] { Heap_DumpWalk(walk); });
    // Fatal, because the indexing below needs the lines to exist. For rows without a closing text,
    // this count is what shows that none was sent.
    ASSERT_EQ(lines.size(), c.lines);
    if (!c.closing.empty()) {
      EXPECT_EQ(lines.back(), c.closing);
    }
    if (c.items.size() == 3) {  // the line format
      EXPECT_EQ(lines[0], "  USED block at 0x10 of size 0018\n");
      EXPECT_EQ(lines[1], "  FREE block at 0x28 of size ABCDE\n");
      EXPECT_EQ(lines[2], "  USED block at 0x100000 of size 0008\n");
    }
  }
}

// Plain text, a heap element cut off midway and a document without heaps each give a single
// closing line and no blocks.
TEST(HeapDumpTest, MallocInfoTextsThatAreNoHeap) {
  std::vector<std::string> lines = Listing([] {
    for (const char* xml : {"garbage", "<malloc version=\"1\"><heap nr=\"0\"", "<malloc version=\"1\">\n</malloc>\n"})
      Heap_DumpWalk(*platform::HeapWalkFromMallocInfo(xml, 0x5000));
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"ERROR - bad start of heap\n", "ERROR - bad node in heap\n",
                                             "OK - empty heap\n"}));
}

// The listing's kind and size per line: "FREE 0020".
std::vector<std::string> KindsAndSizes(const std::vector<std::string>& lines) {
  // The address may be (nil), as glibc prints a null pointer. It is matched but dropped from the
  // result.
  static const std::regex line("  (USED|FREE) block at (0x[0-9a-f]+|\\(nil\\)) of size ([0-9A-F]{4,})\n");
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    std::smatch m;
    // A line of another form is kept with a prefix, so it fails the comparison and appears in the
    // message.
    out.push_back(std::regex_match(l, m, line) ? m[1].str() + " " + m[3].str() : "unexpected: " + l);
  }
  return out;
}

TEST(HeapDumpTest, RealHeapMatchesMallocInfo) {
  DebuggerListener& listener = TheReceiver().listener;
  ASSERT_TRUE(listener.bound());
  // Closing lines left by earlier tests would otherwise be counted below.
  listener.Clear();
  const std::string snapshot = TheReceiver().env.dir() + "/malloc_info.xml";
  const std::string helper = testenv::BinPath("heapdump_helper");
  char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>(snapshot.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Two listings, each closed by its end-of-heap line.
  std::vector<std::string> lines;
  // The helper's exit does not mean that the listener thread has read all its lines yet, so they
  // are polled for.
  for (int i = 0; i < 6000; i++) {
    lines = listener.Lines();
    int closings = 0;
    // rfind with position 0 tests for a prefix.
    for (const std::string& l : lines) closings += l.rfind("OK - end of heap ", 0) == 0;
    if (closings == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto firstEnd = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("OK - end", 0) == 0; });
  ASSERT_NE(firstEnd, lines.end());
  std::vector<std::string> first(lines.begin(), firstEnd);
  std::vector<std::string> second(firstEnd + 1, lines.end());
  ASSERT_FALSE(second.empty());
  ASSERT_EQ(second.back().rfind("OK - end of heap ", 0), 0u);
  second.pop_back();
  EXPECT_FALSE(second.empty());
  // Only the form is checked here: the second listing is a later walk of the heap, which may
  // differ from the snapshot.
  for (const std::string& ks : KindsAndSizes(second)) EXPECT_EQ(ks.rfind("unexpected", 0), std::string::npos) << ks;

  // python3 reads the same snapshot: a free line per size class with blocks,
  // an in-use line per arena, one for the mapped blocks.
  const std::string script =
      "import re, sys\n"
      "x = open(sys.argv[1]).read(); out = []\n"
      "for h in re.finditer(r'<heap nr=\"\\d+\">(.*?)</heap>', x, re.S):\n"
      "    body = h.group(1); free = 0\n"
      "    for m in re.finditer(r'<(size|unsorted) from=\"\\d+\" to=\"\\d+\" total=\"(\\d+)\" count=\"(\\d+)\"/>', body):\n"
      "        t, c = int(m.group(2)), int(m.group(3))\n"
      "        if c > 0 and t > 0: out.append('FREE %04X' % t); free += t\n"
      "    cur = int(re.search(r'<system type=\"current\" size=\"(\\d+)\"/>', body).group(1))\n"
      "    if cur > free: out.append('USED %04X' % (cur - free))\n"
      "tail = x[x.rfind('</heap>'):]\n"
      "m = re.search(r'<total type=\"mmap\" count=\"(\\d+)\" size=\"(\\d+)\"/>', tail)\n"
      "if m and int(m.group(1)) > 0 and int(m.group(2)) > 0: out.append('USED %04X' % int(m.group(2)))\n"
      "print('\\n'.join(out))\n";
  // The script takes an arena's in-use size as its current system size less its free totals: 4096
  // with 1024 free gives USED 0C00.
  FILE* py = popen(("python3 -c " + oracle::ShellQuote(script) + " " + snapshot).c_str(), "r");
  ASSERT_NE(py, nullptr);
  std::vector<std::string> expected;
  char buf[256];
  while (std::fgets(buf, sizeof buf, py)) {
    std::string l(buf);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    if (!l.empty()) expected.push_back(l);
  }
  // A nonzero status means the script failed, for example on an arena without a current size.
  ASSERT_EQ(pclose(py), 0);
  EXPECT_EQ(KindsAndSizes(first), expected);
  int frees = 0;
  for (const std::string& e : expected) frees += e.rfind("FREE", 0) == 0;
  // Guards against a trivial match: the helper's freed blocks must show up in more than one free
  // line.
  EXPECT_GT(frees, 1);
  int used = 0;
  for (const std::string& e : expected) used += e.rfind("USED", 0) == 0;
  // The closing line counts USED lines, not single allocations, so it must equal python3's count
  // of them.
  EXPECT_EQ(*firstEnd, "OK - end of heap " + std::to_string(used) + " Used\n");
}

}  // namespace
