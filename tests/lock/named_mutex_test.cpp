// Named mutexes across threads and real processes.
#include <gtest/gtest.h>

#include <thread>

#include "lock/test_blocks.h"
#include "platform/error.h"
#include "platform/named_mutex.h"

namespace {

using platform::NamedMutex;

// Drives NamedMutex by name from one thread, from a second thread and against a separate peer
// process that is killed while it holds the mutex. Each case builds a World first, so its names
// carry a prefix of their own and the objects left over are unlinked when the case ends, after the
// later locals are gone.
TEST(NamedMutex, CreateOpenUnlink) {
  testblocks::World world;
  EXPECT_EQ(NamedMutex::Open("Global\\nothing.mut"), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::ERR_FILE_NOT_FOUND);
  auto created = NamedMutex::Create("Global\\qn_a.mut");
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(NamedMutex::ObjectName("Global\\qn_a.mut"), "/" + world.prefix() + "Global.qn_a.mut");
  auto again = NamedMutex::Create("Global\\qn_a.mut");  // an existing one is opened
  ASSERT_NE(again, nullptr);
  auto opened = NamedMutex::Open("Global\\qn_a.mut");
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->Lock(), NamedMutex::Take::Taken);
  EXPECT_TRUE(opened->Unlock());
  // Unlinking removes the name although three handles are still open, so the next Open finds
  // nothing and a second Unlink has nothing to remove.
  EXPECT_EQ(NamedMutex::Unlink("Global\\qn_a.mut"), 0);
  EXPECT_EQ(NamedMutex::Open("Global\\qn_a.mut"), nullptr);
  EXPECT_EQ(NamedMutex::Unlink("Global\\qn_a.mut"), -1);
}

TEST(NamedMutex, RecursiveForTheHolderAndReleaseNeedsOwnership) {
  testblocks::World world;
  auto m = NamedMutex::Create("m1");
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->Unlock());
  EXPECT_EQ(platform::GetLastError(), platform::ERR_NOT_OWNER);
  EXPECT_EQ(m->Lock(), NamedMutex::Take::Taken);
  EXPECT_EQ(m->Lock(), NamedMutex::Take::Taken);
  EXPECT_EQ(m->Depth(), 2);
  // Starts as true so that only a refused Unlock in the thread can make it false.
  bool otherUnlocked = true;
  std::thread other([&] { otherUnlocked = m->Unlock(); });
  other.join();
  EXPECT_FALSE(otherUnlocked);  // another thread cannot release it
  EXPECT_TRUE(m->Unlock());
  EXPECT_TRUE(m->HeldByThisThread());
  EXPECT_TRUE(m->Unlock());
  EXPECT_FALSE(m->HeldByThisThread());
  EXPECT_FALSE(m->Unlock());
}

TEST(NamedMutex, KilledHolderIsRecoveredAsAbandoned) {
  testblocks::World world;
  auto m = NamedMutex::Create("Global\\qn_k.mut");
  ASSERT_NE(m, nullptr);
  testblocks::Peer peer({"hold-mutex", "Global\\qn_k.mut"});
  // The peer prints "held" only after its Lock succeeded; killing it before this line arrives
  // could leave the mutex free, and Lock would then give Taken.
  ASSERT_EQ(peer.ReadLine(), "held");
  peer.Kill();
  EXPECT_EQ(m->Lock(), NamedMutex::Take::Abandoned);
  EXPECT_EQ(m->Depth(), 1);
  EXPECT_TRUE(m->Unlock());
  EXPECT_EQ(m->Lock(), NamedMutex::Take::Taken);  // consistent again
  EXPECT_TRUE(m->Unlock());
}

}  // namespace
