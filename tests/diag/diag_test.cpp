// The diagnostics channels against blocks made by the server stand-in. The
// diagnostics run in child processes (fresh module cache, state of their
// own); the test reads the blocks as any other process of the suite would.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/chanrec.h"
#include "runtime/diag.h"
#include "runtime/module.h"
#include "runtime/shm.h"
#include "runtime/writers.h"
#include "testenv.h"
#include "tools/server_standin/standin.h"

namespace {

namespace fs = std::filesystem;

std::string Tag(const ChannelRecord& r) { return Chan_GetTag(&r); }
std::string Desc(const ChannelRecord& r) { return Chan_GetDescription(&r); }
// The bound of 32 lets a state text fill its whole field without a terminator; a shorter one ends
// at its first zero byte.
std::string Text(const char* field) { return std::string(field, strnlen(field, 32)); }

// The ten records of a group as Diag_BuildGroup makes them.
std::vector<ChannelRecord> Build(const char* name, int number, int group) {
  // The vector must hold a full group of DIAG_ROWS records, because Diag_BuildGroup is given a
  // bare pointer and no length.
  std::vector<ChannelRecord> recs(DIAG_ROWS);
  Diag_BuildGroup(name, number, group, recs.data());
  return recs;
}

TEST(DiagBuildGroup, TagsAndDescriptionsFollowTheNumberAndGroup) {
  // A number or group of 0 drops its part of the tag, and a group is padded to three digits. The
  // name can be cut twice: LONGFAMILY12 with number 0 and group 1234 is first cut to LONGFAMI,
  // which the description keeps, and the tag loses one more character because LONGFAM_1234_ST is
  // already 15 long. With 65535 and 6553 the rest of the tag takes 14 characters, so one letter of
  // the name remains.
  struct Case {
    const char* name;
    int number, group;
    const char* st;  // row 1's tag
    const char* te;  // row 10's tag
    const char* rb;  // row 3's description
  } cases[] = {
      {"TAMUX", 3, 0, "TAMUX_3_ST", "TAMUX_3_TE", "TAMUX_3_RECEIVE BYTES"},
      {"TAMUX", 3, 1, "TAMUX_3_001_ST", "TAMUX_3_001_TE", "TAMUX_3_001_RECEIVE BYTES"},
      {"LONGFAMILY12", 3, 0, "LONGFAMIL_3_ST", "LONGFAMIL_3_TE", "LONGFAMIL_3_RECEIVE BYTES"},
      {"LONGFAMILY12", 0, 2, "LONGFAMI_002_ST", "LONGFAMI_002_TE", "LONGFAMI_002_RECEIVE BYTES"},
      {"LONGFAMILY12", 0, 0, "LONGFAMILY12_ST", "LONGFAMILY12_TE", "LONGFAMILY12_RECEIVE BYTES"},
      // Longer than 15: the name gives up characters, the rest stays whole.
      {"TAMUX", 123, 1, "TAMU_123_001_ST", "TAMU_123_001_TE", "TAMUX_123_001_RECEIVE BYTES"},
      {"TAMUX", 65535, 6553, "T_65535_6553_ST", "T_65535_6553_TE", "TAMUX_65535_6553_RECEIVE BYTES"},
      {"LONGFAMILY12", 0, 1234, "LONGFAM_1234_ST", "LONGFAM_1234_TE", "LONGFAMI_1234_RECEIVE BYTES"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.number) + " " + std::to_string(c.group));
    auto recs = Build(c.name, c.number, c.group);
    EXPECT_EQ(Tag(recs[0]), c.st);
    EXPECT_EQ(Tag(recs[9]), c.te);
    EXPECT_EQ(Desc(recs[2]), c.rb);
    std::set<std::string> tags;
    // Shortening must come out of the name and not the row suffix, or two rows of one group could
    // end up with the same tag.
    for (const auto& r : recs) tags.insert(Tag(r));
    EXPECT_EQ(tags.size(), 10u);
  }
  // A description is cut at 32 characters.
  EXPECT_EQ(Desc(Build("TAMUX", 65535, 6553)[5]), "TAMUX_65535_6553_RECEIVE COMM ER");
}

TEST(DiagBuildGroup, RowsCarryTheTablesTypesUnitsAndStateTexts) {
  auto recs = Build("TAMUX", 1, 0);
  const char* units[] = {"", "", "BYTES", "PACKETS", "TIMEOUTS", "ERRORS", "ERRORS", "BYTES", "PACKETS", "ERRORS"};
  for (int r = 0; r < DIAG_ROWS; ++r) {
    SCOPED_TRACE(r + 1);
    // Rows 1 and 2 are the switches, status and reset; rows 3 to 10 are the counters, and the
    // empty entries in units stand for the two switches.
    EXPECT_EQ(recs[r].Type, r < 2 ? TYPE_DO : TYPE_AO);
    EXPECT_EQ(recs[r].flags, 1u);  // enabled, nothing else
    if (r >= 2) {
      EXPECT_EQ(std::string(Chan_GetUnits(&recs[r])), units[r]);
      EXPECT_EQ(recs[r].analog.HighAlarmLimit, 0.0f);
    }
  }
  EXPECT_EQ(Text(recs[0].digital.HighStateText), "ENABLED");
  EXPECT_EQ(Text(recs[0].digital.LowStateText), "DISABLED");
  EXPECT_EQ(Text(recs[1].digital.HighStateText), "RESET");
  EXPECT_EQ(Text(recs[1].digital.LowStateText), "NORESET");
  // Every record is cleared first.
  std::vector<ChannelRecord> dirty(DIAG_ROWS);
  // Starting from a non-zero pattern shows up any byte that the build leaves unwritten, padding
  // and unused fields included, since the comparison covers the records byte by byte.
  std::memset(dirty.data(), 0xA5, sizeof(ChannelRecord) * DIAG_ROWS);
  Diag_BuildGroup("TAMUX", 1, 0, dirty.data());
  EXPECT_EQ(std::memcmp(dirty.data(), recs.data(), sizeof(ChannelRecord) * DIAG_ROWS), 0);
}

// D1 a diagnostics module of 25 channels whose channels 21 to 25 hold records
// and values of their own.
const char* const kDescription = R"(errors 1
device type=tamux print="Diag unit" number=1 dir=DEV1 diag=D1
device type=TAMUX print="Other unit" number=123 dir=DEV2 diag=D3
module code=D1 channels=25
module code=D3 channels=30
channel module=D1 index=20 type=do tag=KEEP21 state=1
channel module=D1 index=22 type=ao tag=KEEP23
)";

class Diag : public ::testing::Test {
 protected:
  void SetUp() override { Make(kDescription); }

  // Drops the old database before creating the next, so that two never exist together. A test may
  // call it again with a description of its own.
  void Make(const std::string& text) {
    db_.reset();
    standin::Description d;
    std::string error;
    ASSERT_TRUE(standin::ParseDescription(text, d, error)) << error;
    db_ = standin::Database::Create(d, error);
    ASSERT_TRUE(db_) << error;
  }

  // Runs fn in a child with the device record and the diagnostics code.
  int Run(uint16_t number, const char* code, const std::function<int(DeviceRecord*)>& fn) {
    // The body reports through its return value, which arrives as the child's exit code. 90 means
    // the device was not found, so bodies use other numbers for their own failures. Diag_Init has
    // already run when fn starts.
    return testenv::InChild([=] {
      DeviceRecord* device = Db_FindDevice("TAMUX", number);
      if (device == nullptr) return 90;
      Diag_Init(device, code);
      return fn(device);
    });
  }

  const ChannelRecord* Records(const char* code) {
    return reinterpret_cast<const ChannelRecord*>(db_->ChannelRecords(code));
  }
  // Channels count from 1 and the arrays from 0: channel 21 is entry 20. Value follows the same
  // rule.
  uint32_t Status(const char* code, int channel) { return db_->Status(code)[channel - 1]; }
  float Value(const char* code, int channel) { return db_->Values(code)[channel - 1]; }
  // Bit 0 of the status word is the on state; the other bits are masked off.
  bool On(const char* code, int channel) { return (Status(code, channel) & 1u) != 0; }

  // The whole mapping of each of a module's blocks.
  std::vector<std::vector<uint8_t>> Snapshot(const std::string& code) {
    // Copies the bytes in the order values, configuration, event, so callers find the status words
    // in entry 0 and the channel records in entry 1. The copy is needed because the blocks
    // themselves change under the child.
    std::vector<std::vector<uint8_t>> all;
    for (const char* suffix : {"", "_conf", "_event"}) {
      SharedBlock* b = db_->Block("qn_" + code + suffix);
      auto* p = reinterpret_cast<uint8_t*>(b);
      all.emplace_back(p, p + Shm_MappedLength(b));
    }
    return all;
  }

  // Declared before db_, so it is set up first and torn down last: the database is released while
  // its isolated environment still exists.
  testenv::Isolated env_;
  std::unique_ptr<standin::Database> db_;
};

TEST_F(Diag, InitBuildsTwoGroupsAndLeavesTheRestAlone) {
  db_->Device(1)->running = 1;
  // Entry 22 is channel 23, the KEEP23 record, which lies beyond the two groups of ten that fit
  // into 25 channels.
  db_->Values("D1")[22] = 4.5f;
  auto before = Snapshot("D1");
  ASSERT_EQ(Run(1, "D1", [](DeviceRecord*) { return 0; }), 0);

  const ChannelRecord* recs = Records("D1");
  EXPECT_EQ(Tag(recs[0]), "TAMUX_1_ST");
  EXPECT_EQ(Tag(recs[10]), "TAMUX_1_001_ST");
  EXPECT_EQ(Tag(recs[19]), "TAMUX_1_001_TE");
  // The type name is upper-cased on a copy only.
  EXPECT_EQ(std::string(db_->Device(1)->typeName), "tamux");
  // Building the groups must also stamp the configuration time, or it would still be zero here.
  EXPECT_NE(db_->Header("D1")->configTime.seconds, 0);
  // Group 0's status shows the running byte; group 1's is off.
  EXPECT_TRUE(On("D1", 1));
  EXPECT_FALSE(On("D1", 11));
  EXPECT_FALSE(On("D1", 2));
  for (int c : {3, 10, 13, 20}) EXPECT_EQ(Value("D1", c), 0.0f) << c;

  // Channels 21 to 25: records, status words and values as they were.
  auto after = Snapshot("D1");
  // Channels 1 to 20 are rewritten, so the snapshots can't be compared whole. The range covers
  // records 20 to 24, which are channels 21 to 25.
  const size_t conf20 = BLOCK_DATA_OFFSET + 20 * sizeof(ChannelRecord);
  const size_t conf25 = BLOCK_DATA_OFFSET + 25 * sizeof(ChannelRecord);  // the waiter tables follow
  EXPECT_TRUE(std::equal(before[1].begin() + conf20, before[1].begin() + conf25, after[1].begin() + conf20));
  for (int c = 21; c <= 25; ++c) {
    EXPECT_EQ(Status("D1", c), reinterpret_cast<const uint32_t*>(before[0].data() + MODULE_STATUS_OFFSET)[c - 1]);
    float v;
    // The values follow the 25 status words, four bytes each. For channel 23 that is 4 * (25 + 22)
    // = 188 bytes past the start of the status words.
    std::memcpy(&v, before[0].data() + MODULE_STATUS_OFFSET + 4 * (25 + c - 1), 4);
    EXPECT_EQ(Value("D1", c), v);
  }
  EXPECT_EQ(Tag(recs[20]), "KEEP21");
  EXPECT_TRUE(On("D1", 21));
  EXPECT_EQ(Value("D1", 23), 4.5f);
}

// Thirty channels make three groups. TAMUX_123_ST fits as it is, but TAMUX_123_002_TE would be 16
// characters, so the name loses its X.
TEST_F(Diag, ThirtyChannelsOfDeviceNumber123HaveThirtyDistinctTags) {
  ASSERT_EQ(Run(123, "D3", [](DeviceRecord*) { return 0; }), 0);
  std::set<std::string> tags;
  for (int c = 0; c < 30; ++c) {
    std::string tag = Tag(Records("D3")[c]);
    EXPECT_LE(tag.size(), 15u) << tag;
    tags.insert(tag);
  }
  EXPECT_EQ(tags.size(), 30u);
  EXPECT_EQ(Tag(Records("D3")[0]), "TAMUX_123_ST");
  EXPECT_EQ(Tag(Records("D3")[29]), "TAMU_123_002_TE");
}

TEST_F(Diag, CountsTotalInGroupZeroAndOutOfRangeIsIgnored) {
  ASSERT_EQ(Run(1, "D1",
                [](DeviceRecord*) {
                  // Group 1's counts go to its own row and to the same row of group 0: 5 bytes
                  // show up in channel 13 and in channel 3.
                  Diag_AddReceiveBytes(1, 5);
                  Diag_AddTransmitErrors(0, 2);
                  // The arguments are group, amount and row: 3 is added to row 4, which is channel
                  // 14, and to the total in channel 4.
                  Diag_AddCount(1, 3, 4);
                  // Ignored: no such group or row.
                  Diag_AddCount(2, 100, 3);
                  Diag_AddCount(-1, 100, 3);
                  Diag_AddCount(0, 100, 0);
                  Diag_AddCount(0, 100, 11);
                  return 0;
                }),
            0);
  EXPECT_EQ(Value("D1", 13), 5.0f);
  EXPECT_EQ(Value("D1", 14), 3.0f);
  EXPECT_EQ(Value("D1", 3), 5.0f);
  EXPECT_EQ(Value("D1", 4), 3.0f);
  EXPECT_EQ(Value("D1", 10), 2.0f);
  // Totals run one way: the 2 errors added to group 0 in channel 10 do not appear in group 1.
  EXPECT_EQ(Value("D1", 20), 0.0f);
  EXPECT_TRUE(On("D1", 1));
  EXPECT_TRUE(On("D1", 11));
  // Row 3 of a group 2 would be channel 23, so this catches a group number that is not checked
  // against the groups that fit.
  EXPECT_EQ(Value("D1", 23), 0.0f);  // beyond the groups
}

TEST_F(Diag, CloseSwitchesEveryStatusOffAndLaterCallsDoNothing) {
  ASSERT_EQ(Run(1, "D1",
                [this](DeviceRecord*) {
                  Diag_AddReceiveBytes(1, 5);
                  Diag_AddReceiveBytes(0, 1);
                  // Both groups must be on before the close, or finding them off afterwards would
                  // prove nothing.
                  if (!On("D1", 1) || !On("D1", 11)) return 1;
                  Diag_Close();
                  Diag_AddReceiveBytes(1, 5);
                  Diag_Publish();
                  Diag_Close();
                  return 0;
                }),
            0);
  EXPECT_FALSE(On("D1", 1));
  EXPECT_FALSE(On("D1", 11));
  // Close leaves the values standing, and the 5 bytes added after it are not counted, which would
  // have made 10.
  EXPECT_EQ(Value("D1", 13), 5.0f);
}

// A fork whose end the test waits for later.
pid_t Start(const std::function<int()>& fn) {
  // Flushing first keeps the child from inheriting buffered output and from printing it a second
  // time. The child leaves through _exit, so it runs none of the parent's exit handlers.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  return pid;
}
int Join(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives 100 plus the signal number, for example 111 for signal 11, so
  // it can't pass for a success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// The reset is taken before the status: the publish that zeroes a group
// shows its status DISABLED at once, and it stays so until a count turns it
// on again. Taken the other way round (status first, then the reset), that
// publish would show ENABLED over zeroed counters, and in a process whose
// publishes all come with a count DISABLED would never be shown at all.
TEST_F(Diag, ResetSwitchedByAnotherProcessZeroesItsGroup) {
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t owner = Start([&] {
    DeviceRecord* device = Db_FindDevice("TAMUX", 1);
    if (device == nullptr) return 90;
    Diag_Init(device, "D1");
    Diag_AddReceiveBytes(1, 5);
    Diag_AddTransmitErrors(0, 2);
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) return 91;
    Diag_Publish();
    if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) return 92;
    Diag_AddReceiveBytes(1, 1);
    return 0;
  });
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(Value("D1", 13), 5.0f);
  ASSERT_TRUE(On("D1", 11));
  // Another process switches group 1's reset on through the writer.
  ASSERT_EQ(testenv::InChild([] {
              const uint32_t on = 1;
              return Db_WriteStates("D1", 12, 12, &on) == 0 ? 0 : 1;
            }),
            0);
  ASSERT_TRUE(On("D1", 12));
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  EXPECT_FALSE(On("D1", 12));
  EXPECT_FALSE(On("D1", 11));  // DISABLED until a count is added again
  EXPECT_EQ(Value("D1", 13), 0.0f);
  // Group 0 keeps its totals.
  EXPECT_TRUE(On("D1", 1));
  EXPECT_EQ(Value("D1", 3), 5.0f);
  EXPECT_EQ(Value("D1", 10), 2.0f);

  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ASSERT_EQ(Join(owner), 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  EXPECT_TRUE(On("D1", 11));
  EXPECT_EQ(Value("D1", 13), 1.0f);
}

TEST_F(Diag, CountsAddedWhileClosingAndStartingAgain) {
  ASSERT_EQ(Run(1, "D1",
                [](DeviceRecord* device) {
                  std::atomic<bool> stop{false};
                  std::vector<std::thread> adders;
                  // The threads add to group 0 row 3, group 1 row 4 and group 0 row 5, so both
                  // groups are hit while the main thread closes and restarts.
                  for (int t = 0; t < 3; ++t)
                    adders.emplace_back([&stop, t] {
                      while (!stop) Diag_AddCount(t % 2, 1, 3 + t);
                    });
                  for (int i = 0; i < 20; ++i) {
                    Diag_Close();
                    Diag_Init(device, "D1");
                  }
                  stop = true;
                  // The threads refer to the local stop flag and must be joined before it goes out
                  // of scope. Once they are done, the last close decides the statuses.
                  for (auto& a : adders) a.join();
                  Diag_Close();
                  return 0;
                }),
            0);
  EXPECT_FALSE(On("D1", 1));
  EXPECT_FALSE(On("D1", 11));
}

// What makes the diagnostics refuse: each leaves every block as it was.
TEST_F(Diag, UnfitModulesLeaveEveryBlockUnchanged) {
  // A group needs ten channels and ten records, so nine of either leave no room for one. The other
  // cases change the header after the blocks were made, so that it no longer agrees with them.
  struct Case {
    const char* module;
    std::function<void(standin::Database&)> spoil;
  } cases[] = {
      {"module code=D1 channels=25", [](standin::Database& db) { db.Header("D1")->valueBytes = 4; }},
      {"module code=D1 channels=9", [](standin::Database&) {}},
      {"module code=D1 channels=25 records=9", [](standin::Database&) {}},
      // The header counts more channels than the values block holds.
      {"module code=D1 channels=9", [](standin::Database& db) { db.Header("D1")->channelCount = 40; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    // A database of its own: this process keeps the blocks it opened by name.
    ::setenv("KANDOR_SHM_PREFIX", (env_.prefix() + "u" + std::to_string(++n) + ".").c_str(), 1);
    Make(std::string("errors 1\ndevice type=TAMUX print=\"Diag unit\" number=1 dir=DEV1 diag=D1\n") + c.module +
         "\n");
    c.spoil(*db_);
    // With the running byte set, a start that was wrongly accepted would switch channel 1 on and
    // show up in the comparison.
    db_->Device(1)->running = 1;
    auto before = Snapshot("D1");
    // The calls after the refused start are part of the test: adding, publishing and closing must
    // not write either.
    ASSERT_EQ(Run(1, "D1",
                  [](DeviceRecord*) {
                    Diag_AddReceiveBytes(0, 5);
                    Diag_Publish();
                    Diag_Close();
                    return 0;
                  }),
              0);
    EXPECT_TRUE(before == Snapshot("D1"));
  }
}

TEST_F(Diag, TypeNameIsReadWithinItsNineBytes) {
  DeviceRecord* device = db_->Device(1);
  std::memcpy(device->typeName, "tamuxwxyz", 9);  // no terminator: printName follows
  ASSERT_EQ(testenv::InChild([] {
              // Run looks the device up as TAMUX, which no longer matches the changed type name,
              // so the child takes the first record directly.
              if (Shm_OpenDevices() != 0) return 90;
              DeviceRecord* d = &Shm_DeviceRecords()[0];
              Diag_Init(d, "D1");
              return 0;
            }),
            0);
  // Nine letters and _1_ST make 14 characters, so nothing is cut here, and a read past the field
  // would bring in letters of printName.
  EXPECT_EQ(Tag(Records("D1")[0]), "TAMUXWXYZ_1_ST");
  EXPECT_EQ(Desc(Records("D1")[2]), "TAMUXWXYZ_1_RECEIVE BYTES");
  EXPECT_EQ(std::memcmp(device->typeName, "tamuxwxyz", 9), 0);
  EXPECT_EQ(std::string(device->printName), "Diag unit");
}

TEST_F(Diag, PortTextOfThePlugInJoinsGroupZerosStatusTexts) {
  const std::string bin = env_.dir() + "/bin";
  fs::create_directories(bin);
  // The library is found by the lower-case type name followed by _ex.so, in the directory that
  // KND_BIN names.
  fs::copy_file(testenv::LibPath("libtest_plugin_xml.so"), bin + "/tamux_ex.so");
  ::setenv("KND_BIN", bin.c_str(), 1);
  struct Case {
    const char* port;
    const char* high;
    const char* low;
  } cases[] = {
      {"COM1", "ENABLED COM1", "DISABLED COM1"},
      {"PORT-NAME-OF-TWENTY-SIX-CH", "ENABLED PORT-NAME-OF-TWENTY", "DISABLED PORT-NAME-OF-TWENTY"},
  };
  for (const Case& c : cases) {
    ::setenv("TAMUX_TEST_PLUGIN_PORT", c.port, 1);
    // Each run is a new child, which inherits the port variable set just before and loads the
    // plug-in afresh.
    ASSERT_EQ(Run(1, "D1", [](DeviceRecord*) { return 0; }), 0);
    const ChannelRecord* recs = Records("D1");
    // The port is cut to 19 characters before it is joined: PORT-NAME-OF-TWENTY follows both
    // words, although the results are 27 and 28 characters long.
    EXPECT_EQ(Text(recs[0].digital.HighStateText), c.high);
    EXPECT_EQ(Text(recs[0].digital.LowStateText), c.low);
    EXPECT_EQ(Text(recs[1].digital.HighStateText), "RESET");
    EXPECT_EQ(Text(recs[10].digital.HighStateText), "ENABLED");
  }
  // Without the library the texts are plain.
  fs::remove(bin + "/tamux_ex.so");
  // The block still holds the long port text of the last case, so a plain ENABLED also shows that
  // a new start rewrites the text.
  ASSERT_EQ(Run(1, "D1", [](DeviceRecord*) { return 0; }), 0);
  EXPECT_EQ(Text(Records("D1")[0].digital.HighStateText), "ENABLED");
  ::unsetenv("KND_BIN");
  ::unsetenv("TAMUX_TEST_PLUGIN_PORT");
}

}  // namespace
