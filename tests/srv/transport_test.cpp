// The request transport against the stand-in's request server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"
#include "runtime/xml.h"
#include "srv_support.h"

namespace {

using srvtest::Ask;

class SrvTransport : public srvtest::ServerTest {};

// The script of kDescription decides the answers: two processors, one device and two loggers match
// the 2, 1 and 2 expected here.
TEST_F(SrvTransport, LocalNamesShareOneConnection) {
  Start();
  std::string host = platform::ComputerName();
  EXPECT_EQ(Ask(".", "QP,"), 2);
  EXPECT_EQ(Ask(host.c_str(), "QE,"), 1);
  EXPECT_EQ(Ask("LOCALHOST", "QL"), 2);
  EXPECT_EQ(Ask("", "QP,"), 2);
  // "1.4" is the fourth request on connection 1, so all four spellings of the local machine went
  // over it. Waiting for this line first also lets the server's output catch up before Count reads
  // it, as Count itself doesn't wait.
  ASSERT_TRUE(Saw("request 1.4 (4 bytes): QP,\\x00\n"));
  EXPECT_EQ(Count("connection "), 1) << Output();
}

TEST_F(SrvTransport, Replies) {
  std::string log = OpenDebugLog();
  // Each "CV" request uses up the next line of this script, so line n answers entry n of the cases
  // below; the "QP," requests in between use none. The two lists must keep the same length and
  // order.
  Start(
      "CV reply 0\n"
      "CV reply 12,x\n"
      "CV empty\n"
      "CV reply -1,5,no\n"
      "CV reply -1,1465,T\n"
      "CV close\n"
      "CV oversize\n"
      "CV fill 64\n"
      "CV silent\n"
      "CV reply -1\n"
      "CV reply -1,0,x\n"
      "CV reply -1,x\n"
      "CV reply nothing\n"
      "CV reply 99999999999\n"
      "CV reply -99999999999,1\n"
      "CV reply -1,99999999999,x\n"
      "CV reply 0abc\n");
  // A failure reply carries the server's error number, 0 when it gave none;
  // a reply without a leading number, or one no int holds, is invalid data.
  const struct {
    int result;
    uint32_t error;
  } cases[] = {{0, 0},   {12, 0},  {-1, 8001}, {-1, 5},  {-1, 1465}, {-1, 109}, {-1, 234}, {-1, 234},
               {-1, 1460}, {-1, 0}, {-1, 0},    {-1, 0},  {-1, 13},   {-1, 13},  {-1, 13},  {-1, 13},
               {0, 0}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i++);
    std::string reply;
    // A stale error is planted so that the cases expecting 0 prove that the call resets it, on
    // success and on a failure reply without a usable number alike.
    platform::SetLastError(77);  // and errno
    // The size of 64 matters to "fill 64": that reply takes the whole buffer and leaves no room
    // for a terminator, hence error 234.
    EXPECT_EQ(Ask(".", "CV,a", &reply, 64), c.result);
    EXPECT_EQ(platform::GetLastError(), c.error);
    if (c.result == -1) {
      EXPECT_EQ(errno, static_cast<int>(c.error));
    }
    if (c.error == 1465) {
      EXPECT_STREQ(xml_GetErrorText(), " - T");
    }
    // The request after each fault is answered.
    EXPECT_EQ(Ask(".", "QP,"), 2);
  }
  // A closed connection, an oversized reply and a silent server each cost
  // the connection; the next request opened a new one.
  EXPECT_TRUE(Saw("connection 4 open"));
  // "fill 64" fails with the same 234 as "oversize" but keeps its connection: one connection at
  // the start plus three replacements ends at 4.
  EXPECT_EQ(Count("connection 5"), 0) << Output();
  std::string text = FileText(log);
  EXPECT_NE(text.find("<<. No Result to CV\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("<<. Error 109 to CV\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("<<. Error 1460 to CV\r\n"), std::string::npos) << text;
}

TEST_F(SrvTransport, ReplyFillingTheBufferWithoutTerminator) {
  Start("CV fill 16\n");
  char buf[16];
  size_t n = sizeof buf;
  EXPECT_EQ(Srv_TransactText(".", "CV,a", buf, &n), -1);
  EXPECT_EQ(platform::GetLastError(), platform::ERR_MORE_DATA);
  EXPECT_EQ(Ask(".", "QP,"), 2);
}

TEST_F(SrvTransport, NoServerAndUrlServer) {
  // These requests must come before Start, while no pipe exists: the local name then fails as not
  // found, another machine's name as a bad network path.
  EXPECT_EQ(Ask(".", "QP,"), -1);
  EXPECT_EQ(platform::GetLastError(), platform::ERR_FILE_NOT_FOUND);
  EXPECT_EQ(errno, 2);
  EXPECT_EQ(Ask("otherbox", "QP,"), -1);
  EXPECT_EQ(platform::GetLastError(), platform::ERR_BAD_NETPATH);
  Start();
  EXPECT_EQ(Ask("http://otherbox/kandor", "QP,"), -1);
  EXPECT_EQ(platform::GetLastError(), platform::ERR_BAD_NETPATH);
  EXPECT_EQ(Srv_TestConnection("http://otherbox/kandor"), 0);
  EXPECT_EQ(Srv_TestConnection("."), 1);
  ASSERT_TRUE(Saw("connection 1 open"));
  // Srv_TestConnection opens the connection without sending a request, and the URL request never
  // reached the local server.
  EXPECT_EQ(Count("request "), 0);
}

TEST_F(SrvTransport, ShortRequestIsRefused) {
  Start();
  char buf[16];
  size_t n = sizeof buf;
  EXPECT_EQ(Srv_Transact(".", "Q", 1, buf, &n), -1);
  EXPECT_EQ(platform::GetLastError(), platform::ERR_INVALID_PARAMETER);
  EXPECT_EQ(Count("request "), 0);
}

TEST_F(SrvTransport, ThreadsGetTheirOwnReplies) {
  Start();
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong, &failed]() {
      for (int i = 0; i < 200; ++i) {
        // Thread and round number make each payload unique, and the padding varies its length, so
        // a reply handed to the wrong thread or cut short can't match. The longest payload, such
        // as "7-194" with 49 + 12 letters, has 66 characters and fits the 256-byte buffer.
        std::string payload = std::to_string(t) + "-" + std::to_string(i) + std::string(t * 7 + i % 13, 'p');
        std::string reply;
        if (Ask(".", "CV," + payload, &reply, 256) != 0)
          failed++;
        else if (reply != "0," + payload)
          wrong++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(Count("connection "), 1);
}

class SrvTransport9x : public srvtest::ServerTest {
 protected:
  SrvTransport9x() { ::setenv("KANDOR_PLATFORM_FAMILY", "1", 1); }
  ~SrvTransport9x() override { ::unsetenv("KANDOR_PLATFORM_FAMILY"); }

  // One exchange on the "." connection; the bytes received, or -1.
  long Exchange(const std::string& request, std::vector<char>& reply) {
    // Srv_Connect returns the connection with its lock held, so the unlock below must run whether
    // or not the exchange succeeds.
    ServerConnection* e = Srv_Connect(".");
    if (e == nullptr) return -1;
    size_t n = reply.size();
    int ok = Srv_ExchangeOnConnection(e, request.c_str(), request.size() + 1, reply.data(), &n);
    e->lock.unlock();
    return ok ? static_cast<long>(n) : -1;
  }
};

TEST_F(SrvTransport9x, ChunkedReplies) {
  Start("CV size 0\nCV size 4089\nCV size 4090\nCV size 8182\nCV size 65536\nCV stall 10000\nCV size 65537\n", true);
  // Larger than the 65537 bytes of the last script line, so that its failure comes from the limit
  // on a reply and not from a full buffer.
  std::vector<char> reply(70000);
  const struct {
    long size;
    int acks;
  } cases[] = {{0, 1}, {4089, 1}, {4090, 2}, {8182, 2}, {65536, 17}};
  // The sizes sit on chunk edges. The first chunk carries 4089 bytes, so 4090 needs a second, and
  // 8182 still fits in two with 4093 more. At 4093 each, 65536 leaves 61447 for 16 further chunks,
  // 17 acknowledgements in all. An empty reply still takes one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(Exchange("CV,a", reply), c.size);
    if (c.size >= 2) {
      EXPECT_EQ(std::string(reply.data(), 2), "0,");
      EXPECT_EQ(std::count(reply.begin() + 2, reply.begin() + c.size, 'y'), c.size - 2);
    }
    EXPECT_TRUE(Saw("reply 9x (" + std::to_string(c.size) + " bytes, " + std::to_string(c.acks) + " acknowledgements)"))
        << Output();
  }
  // A transfer stopped after its first chunk fails within the time-out.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Exchange("CV,a", reply), -1);
  EXPECT_EQ(platform::GetLastError(), platform::ERR_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(Saw("reply 9x stalled after 4089 of 10000 bytes"));
  // More than the 65536 bytes a reply may have.
  EXPECT_EQ(Exchange("CV,a", reply), -1);
  EXPECT_EQ(platform::GetLastError(), platform::ERR_MORE_DATA);
  EXPECT_TRUE(Saw("reply 9x failed after 4089 bytes"));
  // The request text went with this process's and thread's identifiers.
  std::string ids = std::to_string(platform::ProcessId()) + " " + std::to_string(platform::ThreadId());
  EXPECT_TRUE(Saw("request 9x " + ids + " (5 bytes): CV,a\\x00"));
  // And plain requests work through Srv_Transact.
  EXPECT_EQ(Ask(".", "QP,"), 2);
}

}  // namespace
