// Process notification mailslot: codes from other processes, holding
// delivery, waiting, sending, and the platform mailslot underneath.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/event.h"
#include "platform/mailslot.h"
#include "platform/process.h"
#include "runtime/proc.h"
#include "runtime/shm.h"
#include "testenv.h"
#include "tools/server_standin/standin.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the callback saw, shared with the test thread.
std::mutex gMu;
std::vector<uint32_t> gCodes;
std::vector<std::thread::id> gThreads;
std::atomic<int> gSlowMs{0};
std::atomic<bool> gSlowBegun{false};

void Record(uint32_t code) {
  if (int ms = gSlowMs.exchange(0)) {
    gSlowBegun = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  std::lock_guard<std::mutex> lock(gMu);
  gCodes.push_back(code);
  gThreads.push_back(std::this_thread::get_id());
}

void Other(uint32_t) {}

std::vector<uint32_t> Codes() {
  std::lock_guard<std::mutex> lock(gMu);
  return gCodes;
}

size_t CodeCount() { return Codes().size(); }

// Each test gets its own run directory and a started mailslot, stopped after.
class Mailslot : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(gMu);
      gCodes.clear();
      gThreads.clear();
    }
    Proc_StartMailslot(Record);
    ASSERT_EQ(Proc_IsStarted(), 1);
  }
  void TearDown() override { Proc_StopMailslot(); }

  // Runs the stand-in's send command against this process; its exit status.
  int SendFromOtherProcess(const std::vector<std::string>& items) {
    std::vector<std::string> argv = {"kandor-standin", "send", std::to_string(platform::ProcessId())};
    argv.insert(argv.end(), items.begin(), items.end());
    auto child = standin::Child::Spawn(testenv::BinPath("kandor-standin"), argv);
    if (!child) return -1;
    int status = -1;
    if (!child->Wait(20000, &status)) return -2;
    return status;
  }

  // With delivery held, another process sends 300; waits of waitMs until it
  // is delivered, which happens on this thread.
  void WaitForACodeFromAnotherProcess(uint32_t waitMs) {
    ASSERT_EQ(Proc_HoldDelivery(1), 0);
    auto child = standin::Child::Spawn(testenv::BinPath("kandor-standin"),
                                       {"kandor-standin", "send", std::to_string(platform::ProcessId()), "300"});
    ASSERT_TRUE(child);
    while (CodeCount() == 0) Proc_Wait(waitMs);
    int status = -1;
    ASSERT_TRUE(child->Wait(20000, &status));
    std::lock_guard<std::mutex> lock(gMu);
    ASSERT_EQ(gCodes, (std::vector<uint32_t>{300}));
    EXPECT_EQ(gThreads[0], std::this_thread::get_id());
  }

  testenv::Isolated env_;
};

TEST_F(Mailslot, CodesFromAnotherProcessArriveInOrder) {
  std::vector<std::string> items;
  std::vector<uint32_t> want;
  for (uint32_t i = 0; i < 20; ++i) {
    items.push_back(std::to_string(1000 + i));
    want.push_back(1000 + i);
  }
  ASSERT_EQ(SendFromOtherProcess(items), 0);
  ASSERT_TRUE(standin::WaitUntil([] { return CodeCount() >= 20; }, 10000));
  EXPECT_EQ(Codes(), want);
  EXPECT_EQ(Proc_LastCode(), 1019u);
  Proc_ClearLastCode();
  EXPECT_EQ(Proc_LastCode(), 0u);
}

TEST_F(Mailslot, FiftyCodesWhileDeliveryIsHeldAreAllDelivered) {
  ASSERT_EQ(Proc_HoldDelivery(1), 0);
  std::vector<std::string> items;
  std::vector<uint32_t> want;
  for (uint32_t i = 1; i <= 50; ++i) {
    items.push_back(std::to_string(i == 25 ? NOTIFY_SCAN : i));
    want.push_back(i == 25 ? NOTIFY_SCAN : i);
  }
  // Every send succeeds although nobody takes the codes: the mailslot keeps
  // draining the socket while delivery is held.
  ASSERT_EQ(SendFromOtherProcess(items), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(CodeCount(), 0u) << "a code was delivered while held";
  ASSERT_EQ(Proc_HoldDelivery(0), 0);
  ASSERT_TRUE(standin::WaitUntil([] { return CodeCount() >= 50; }, 10000));
  EXPECT_EQ(Codes(), want);
}

TEST_F(Mailslot, OnlyFourByteMessagesAreDelivered) {
  ASSERT_EQ(SendFromOtherProcess({"300", "raw:", "raw:01", "raw:010203", "raw:0102030405", "raw:2d010000",
                                  "raw:2e01000000000000", "302"}),
            0);
  ASSERT_TRUE(standin::WaitUntil([] { return CodeCount() >= 3; }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{300, 301, 302}));
}

TEST_F(Mailslot, WaitReturnsOnACodeAndOnItsTimeOut) {
  auto t0 = Clock::now();
  EXPECT_EQ(Proc_Wait(300), 0);
  auto waited = Clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  EXPECT_EQ(CodeCount(), 0u);

  // Hold first, as the command loop does, so the code cannot slip in before the wait.
  ASSERT_EQ(Proc_HoldDelivery(1), 0);
  auto child = standin::Child::Spawn(testenv::BinPath("kandor-standin"),
                                     {"kandor-standin", "send", std::to_string(platform::ProcessId()), "304"});
  ASSERT_TRUE(child);
  t0 = Clock::now();
  EXPECT_EQ(Proc_Wait(20000), 0);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(15000));
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{304}));
  int status;
  EXPECT_TRUE(child->Wait(10000, &status));
}

TEST_F(Mailslot, WaitReturnsForAnAddedHandle) {
  platform::Event other(false);
  ASSERT_EQ(Proc_AddHandle(other.handle()), 0);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    other.Set();
  });
  auto t0 = Clock::now();
  Proc_Wait(20000);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(15000));
  setter.join();
  EXPECT_EQ(Proc_RemoveHandle(other.handle()), 0);
  EXPECT_EQ(Proc_RemoveHandle(other.handle()), -1);
  // The table holds 10 handles: the notify event and 9 more.
  std::vector<std::unique_ptr<platform::Event>> events;
  for (int i = 0; i < 9; ++i) {
    events.push_back(std::make_unique<platform::Event>(false));
    EXPECT_EQ(Proc_AddHandle(events.back()->handle()), 0) << i;
  }
  platform::Event extra(false);
  EXPECT_EQ(Proc_AddHandle(extra.handle()), -1);
  for (auto& e : events) EXPECT_EQ(Proc_RemoveHandle(e->handle()), 0);
}

// The waiting thread reads the socket itself: a code that arrives while it
// waits, or that arrived while delivery was held before the wait, is handed
// to the callback on that thread. Once it stops waiting, the drain thread
// takes the socket back: a thread that waited once and then stays busy still
// gets a burst of far more codes than the kernel queue holds, in order, and
// every write gets through (a writer that waited out its bound would fail).
TEST_F(Mailslot, TheWaiterReceivesCodesItselfAndTheDrainerTakesOverWhenItIsBusy) {
  ASSERT_NO_FATAL_FAILURE(WaitForACodeFromAnotherProcess(20000));
  std::vector<std::string> items;
  for (uint32_t i = 1; i <= 1000; ++i) items.push_back(std::to_string(i));
  ASSERT_EQ(SendFromOtherProcess(items), 0);
  ASSERT_TRUE(standin::WaitUntil([] { return CodeCount() >= 1001; }, 10000)) << CodeCount();
  std::vector<uint32_t> codes = Codes();
  for (uint32_t i = 1; i <= 1000; ++i) ASSERT_EQ(codes[i], i);
  std::lock_guard<std::mutex> lock(gMu);
  EXPECT_NE(gThreads.back(), std::this_thread::get_id());
}

// A wait without limit waits in the receive itself: it ends for a code from
// another process, taken on the waiting thread, and for a code that another
// thread of this process delivers (sent to the own process identifier, which
// waits at the closed gate until the wait opens it).
TEST_F(Mailslot, AnUntimedWaitEndsForACodeAndForADeliveryOnAnotherThread) {
  ASSERT_NO_FATAL_FAILURE(WaitForACodeFromAnotherProcess(0));
  ASSERT_EQ(Proc_HoldDelivery(1), 0);
  std::thread sender([] { EXPECT_EQ(Proc_Send(platform::ProcessId(), 305), 0); });
  while (CodeCount() < 2) Proc_Wait(0);
  sender.join();
  std::lock_guard<std::mutex> lock(gMu);
  ASSERT_EQ(gCodes, (std::vector<uint32_t>{300, 305}));
  EXPECT_NE(gThreads[1], std::this_thread::get_id());
}

// A writer streams codes while the main thread alternates between waiting
// (it reads the socket) and work of a few milliseconds, around the time the
// drain thread takes the socket back: none is lost or reordered.
TEST_F(Mailslot, CodesKeepTheirOrderWhileTheWaiterComesAndGoes) {
  constexpr uint32_t kCodes = 5000;
  std::vector<std::string> items;
  for (uint32_t i = 1; i <= kCodes; ++i) items.push_back(std::to_string(i));
  std::vector<std::string> argv = {"kandor-standin", "send", std::to_string(platform::ProcessId())};
  argv.insert(argv.end(), items.begin(), items.end());
  auto child = standin::Child::Spawn(testenv::BinPath("kandor-standin"), argv);
  ASSERT_TRUE(child);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (int round = 0; CodeCount() < kCodes && Clock::now() < deadline; ++round) {
    Proc_Wait(50);
    std::this_thread::sleep_for(std::chrono::microseconds(1000 * (round % 9)));  // the work between waits
  }
  int status = -1;
  ASSERT_TRUE(child->Wait(20000, &status));
  EXPECT_EQ(status, 0);
  std::vector<uint32_t> codes = Codes();
  ASSERT_EQ(codes.size(), kCodes);
  for (uint32_t i = 0; i < kCodes; ++i) ASSERT_EQ(codes[i], i + 1);
}

TEST_F(Mailslot, SendToOwnProcessCallsTheCallbackAtOnce) {
  EXPECT_EQ(Proc_Send(platform::ProcessId(), 305), 0);
  std::lock_guard<std::mutex> lock(gMu);
  ASSERT_EQ(gCodes, (std::vector<uint32_t>{305}));
  EXPECT_EQ(gThreads[0], std::this_thread::get_id());
}

TEST_F(Mailslot, HoldWaitsForARunningCallback) {
  gSlowBegun = false;
  gSlowMs = 300;
  ASSERT_EQ(SendFromOtherProcess({"1"}), 0);
  ASSERT_TRUE(standin::WaitUntil([] { return gSlowBegun.load(); }, 10000));
  ASSERT_EQ(Proc_HoldDelivery(1), 0);
  // The hold returned, so the callback has ended and no other may start.
  EXPECT_EQ(CodeCount(), 1u);
  ASSERT_EQ(SendFromOtherProcess({"2"}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(CodeCount(), 1u);
  ASSERT_EQ(Proc_HoldDelivery(0), 0);
  ASSERT_TRUE(standin::WaitUntil([] { return CodeCount() >= 2; }, 10000));
}

TEST_F(Mailslot, SecondStartSwapsTheCallback) {
  EXPECT_EQ(Proc_StartMailslot(Other), Record);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(Proc_StartMailslot(Record), Other);
}

TEST_F(Mailslot, StopWhileHeldEndsTheReaderAndDeliversNothing) {
  ASSERT_EQ(Proc_HoldDelivery(1), 0);
  ASSERT_EQ(SendFromOtherProcess({"300", "301"}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto t0 = Clock::now();
  Proc_StopMailslot();
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(5000));
  EXPECT_EQ(Proc_IsStarted(), 0);
  EXPECT_EQ(CodeCount(), 0u);
  // Gone: a sender now fails, and delivery does nothing.
  EXPECT_NE(SendFromOtherProcess({"300"}), 0);
  EXPECT_EQ(Proc_HoldDelivery(1), -1);
  Proc_Deliver(7);
  EXPECT_EQ(CodeCount(), 0u);
  // A start after a stop makes everything anew.
  Proc_StartMailslot(Record);
  ASSERT_EQ(SendFromOtherProcess({"9"}), 0);
  ASSERT_TRUE(standin::WaitUntil([] { return CodeCount() >= 1; }, 10000));
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{9}));
}

TEST(MailslotNames, BothPlatformForms) {
  EXPECT_STREQ(Proc_MailslotNameFor(1234, 2), "qn_1234.slt");
  EXPECT_STREQ(Proc_MailslotNameFor(0x1A2B, 1), "process\\1A2B");
  EXPECT_STREQ(Proc_MailslotNameFor(4000000000u, 2), "qn_4000000000.slt");
  EXPECT_STREQ(Proc_MailslotPath("xalarms"), "\\\\.\\mailslot\\xalarms");
  testenv::Isolated env;
  EXPECT_EQ(platform::MailslotSocketPath(Proc_MailslotPath("process\\1A2B")), env.dir() + "/run/mailslot/process.1A2B");
}

TEST(MailslotNotStarted, SendFailsAndWaitSleeps) {
  testenv::Isolated env;
  EXPECT_EQ(Proc_HoldDelivery(1), -1);
  auto t0 = Clock::now();
  EXPECT_EQ(Proc_Wait(100), 0);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(90));
  // No receiver of that process id.
  errno = 0;
  EXPECT_EQ(Proc_Send(platform::ProcessId() + 1000000, 300), -1);
  EXPECT_EQ(errno, 2);
  EXPECT_EQ(Proc_OpenMailslot("xalarms"), nullptr);
  EXPECT_EQ(errno, 2);
}

TEST(PlatformMailslot, DrainsMoreThanTheKernelQueueAndDropsLongMessages) {
  testenv::Isolated env;
  auto slot = platform::Mailslot::Create("drain.slt", 4);
  ASSERT_TRUE(slot);
  auto writer = platform::MailslotWriter::Open("drain.slt");
  ASSERT_TRUE(writer);
  // Far more than the kernel keeps; nobody reads meanwhile.
  for (uint32_t i = 0; i < 200; ++i) {
    bool sent = standin::WaitUntil([&] { return writer->Write(&i, 4) == 4; }, 5000);
    ASSERT_TRUE(sent) << i;
  }
  uint8_t longer[5] = {};
  // The kernel queue may still be full until the reader drains it.
  EXPECT_TRUE(standin::WaitUntil([&] { return writer->Write(longer, 5) == 5; }, 5000));
  std::vector<uint8_t> msg;
  for (uint32_t i = 0; i < 200; ++i) {
    ASSERT_TRUE(slot->Read(msg, 5000)) << i;
    uint32_t v;
    std::memcpy(&v, msg.data(), 4);
    EXPECT_EQ(v, i);
  }
  EXPECT_FALSE(slot->Read(msg, 50));
  EXPECT_EQ(slot->dropped(), 1u);
  // A second receiver of a live name is refused; after close the name is free.
  EXPECT_FALSE(platform::Mailslot::Create("drain.slt", 4));
  slot->Close();
  EXPECT_EQ(writer->Write(longer, 4), -1);
  EXPECT_TRUE(platform::Mailslot::Create("drain.slt", 4));
}

}  // namespace

TEST(PlatformMailslot, WriterReachesAReceiverThatRestarted) {
  testenv::Isolated env;
  auto slot = platform::Mailslot::Create("restart.slt", 4);
  ASSERT_TRUE(slot);
  auto writer = platform::MailslotWriter::Open("restart.slt");
  ASSERT_TRUE(writer);
  uint32_t v = 1;
  EXPECT_EQ(writer->Write(&v, 4), 4);
  slot->Close();
  slot.reset();
  EXPECT_EQ(writer->Write(&v, 4), -1);  // nobody receives now
  slot = platform::Mailslot::Create("restart.slt", 4);
  ASSERT_TRUE(slot);
  v = 2;
  EXPECT_EQ(writer->Write(&v, 4), 4);
  std::vector<uint8_t> msg;
  ASSERT_TRUE(slot->Read(msg, 5000));
  std::memcpy(&v, msg.data(), 4);
  EXPECT_EQ(v, 2u);
}

// Proc_Send keeps one writer per receiver: codes go out on it, a receiver
// that went away fails the send, and one that came back on the same name is
// reached again.
TEST(ProcSend, ReachesAReceiverThroughGoingAndComingBack) {
  testenv::Isolated env;
  const uint32_t pid = platform::ProcessId() + 1000001;
  const std::string path = Proc_MailslotPath(Proc_MailslotNameFor(pid, Reg_GetPlatformId()));
  auto receive = [](platform::Mailslot& rx) {
    std::vector<uint8_t> m;
    if (!rx.Read(m, 5000) || m.size() != 4) return 0u;
    uint32_t code;
    std::memcpy(&code, m.data(), 4);
    return code;
  };
  auto rx = platform::Mailslot::Create(path, 4);
  ASSERT_TRUE(rx);
  for (uint32_t code : {300u, 305u}) {
    ASSERT_EQ(Proc_Send(pid, code), 0);
    EXPECT_EQ(receive(*rx), code);
  }
  rx.reset();
  EXPECT_EQ(Proc_Send(pid, 302), -1);
  rx = platform::Mailslot::Create(path, 4);
  ASSERT_TRUE(rx);
  ASSERT_EQ(Proc_Send(pid, 303), 0);
  EXPECT_EQ(receive(*rx), 303u);
}

// The process id is asked of the system once; a forked child has its own.
TEST(ProcessId, AForkedChildHasItsOwn) {
  const uint32_t parent = platform::ProcessId();
  EXPECT_EQ(parent, static_cast<uint32_t>(::getpid()));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    uint32_t own = platform::ProcessId();
    uint32_t real = static_cast<uint32_t>(::getpid());
    uint32_t both[2] = {own, real};
    ssize_t n = ::write(fds[1], both, sizeof both);
    ::_exit(n == sizeof both ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  uint32_t both[2] = {};
  ASSERT_EQ(::read(fds[0], both, sizeof both), static_cast<ssize_t>(sizeof both));
  int status = -1;
  ::waitpid(child, &status, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(both[0], both[1]);
  EXPECT_EQ(both[0], static_cast<uint32_t>(child));
  EXPECT_EQ(platform::ProcessId(), parent);
}
