// The debug log's counters, named and switched on with knd-reg, raise their
// channels in shared memory through the counter writer: a counting process
// adds to what the channel holds, and another process's counts add up too.
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>

#include "runtime/debug.h"
#include "testenv.h"
#include "tools/server_standin/standin.h"

namespace {

int KndReg(const std::string& args) {
  std::string command = "'" + testenv::BinPath("knd-reg") + "' " + args + " >/dev/null";
  return std::system(command.c_str());
}

// A process that opens the debug log under `name` and counts.
int CountingProcess(const char* name, unsigned rx, unsigned tx) {
  return testenv::InChild([=] {
    Debug_Open(name);
    Debug_AddRxCount(rx);
    Debug_AddTxCount(tx);
    Debug_AddRxTimeoutCount(1);  // a pair without a tag counts nowhere
    Debug_Close();
    return 0;
  });
}

TEST(DebugCounters, RaiseTheirChannelsThroughTheCounterWriter) {
  testenv::Isolated env;
  standin::Description d;
  std::string error;
  ASSERT_TRUE(standin::ParseDescription("processor name=DIAGS print=Diagnostics module=CT eval=0\n"
                                        "module code=CT channels=4\n"
                                        "channel module=CT index=0 type=ao tag=RX\n"
                                        "channel module=CT index=1 type=ao tag=TX\n",
                                        d, error))
      << error;
  auto db = standin::Database::Create(d, error);
  ASSERT_TRUE(db) << error;
  const std::string key = "'HKLM\\SOFTWARE\\Corvane\\Kandor'";
  ASSERT_EQ(KndReg("add " + key + " /v CNT1_DebugRxCount /d ct1"), 0);
  ASSERT_EQ(KndReg("add " + key + " /v CNT1_DebugTxCount /d CT2"), 0);

  // Off: the tags are not read, nothing counts.
  ASSERT_EQ(CountingProcess("CNT1", 7, 3), 0);
  EXPECT_EQ(db->Values("CT")[0], 0.0f);

  ASSERT_EQ(KndReg("add " + key + " /v CNT1_Debug /d ON"), 0);
  ASSERT_EQ(CountingProcess("CNT1", 7, 3), 0);
  EXPECT_EQ(db->Values("CT")[0], 7.0f);
  EXPECT_EQ(db->Values("CT")[1], 3.0f);
  ASSERT_EQ(CountingProcess("CNT1", 5, 0), 0);
  EXPECT_EQ(db->Values("CT")[0], 12.0f);
  EXPECT_EQ(db->Values("CT")[1], 3.0f);
  EXPECT_EQ(db->Values("CT")[2], 0.0f);
}

}  // namespace
