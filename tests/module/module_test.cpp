// Data module layouts, the module index and the per-process module cache.
//
// The cache is made once per process, so each case builds its tables and runs
// in a child process of its own (a fork), with the test's isolated objects.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lock/test_blocks.h"
#include "runtime/lock.h"
#include "runtime/module.h"
#include "runtime/shm.h"

namespace {

// Checks how two-character module codes lead to an index, a values block and the owner, name and
// modes of a module. Most cases lay out shared blocks with MakeTables and MakeValues inside
// InChild, then compare the Db_ lookups with what was written; the tables are built before the
// first lookup there. World stays in the parent, so its destructor removes the blocks that the
// child leaves behind. The two layout cases need no lookup by code and run in the test process
// itself.
struct Processor {
  const char* name;
  const char* code;
  int8_t evalMode;
  uint8_t extFlag;
  int32_t pid;
};
// The five data module codes go into the device record itself, while diag is written to a separate
// list behind all records. An empty code still takes up its place in the numbering.
struct Device {
  const char* codes[5];
  const char* diag;
  int32_t pid;
  const char* printName;
};

// Writes exactly two bytes and no terminator, since the codes in the tables are packed side by
// side. An empty code becomes two zero bytes, and code[1] is read only when code[0] is not the end
// of the string.
void CopyCode(char* dst, const char* code) {
  dst[0] = code[0];
  dst[1] = code[0] != '\0' ? code[1] : '\0';
}

// The server's part: the processor and device tables, as Lock_Create makes blocks.
void MakeTables(const std::vector<Processor>& procs, const std::vector<Device>& devs, bool diagCodes = true) {
  // An empty list creates no block at all, which differs from a table with a count of 0. The
  // ASSERTs below leave only this function, so the caller's body goes on after a failure.
  if (!procs.empty()) {
    // A 4-byte count comes first, then 60 bytes for each processor: three processors take 4 + 180
    // = 184 bytes.
    SharedBlock* b = Lock_Create("qn_datproc", static_cast<int32_t>(4 + 60 * procs.size()));
    ASSERT_NE(b, nullptr);
    uint8_t* data = reinterpret_cast<uint8_t*>(b) + BLOCK_DATA_OFFSET;
    int32_t count = static_cast<int32_t>(procs.size());
    std::memcpy(data, &count, 4);
    auto* recs = reinterpret_cast<ProcessorRecord*>(data + 4);
    for (size_t i = 0; i < procs.size(); ++i) {
      // strncpy fills a short name up to 8 bytes with zeros, but a name of 8 characters or more
      // would be stored without a terminator.
      std::strncpy(recs[i].name, procs[i].name, 8);
      std::snprintf(recs[i].printName, sizeof recs[i].printName, "Print %s", procs[i].name);
      CopyCode(recs[i].moduleCode, procs[i].code);
      recs[i].evalMode = procs[i].evalMode;
      recs[i].extFlag = procs[i].extFlag;
      recs[i].ownerPid = procs[i].pid;
    }
  }
  if (!devs.empty()) {
    const size_t n = devs.size();
    // The diagnostics codes add 2 bytes per device after the last record. Two devices take 4 +
    // 1576 + 4 = 1584 bytes with them and 1580 without.
    SharedBlock* b = Lock_Create("qn_device", static_cast<int32_t>(4 + 788 * n + (diagCodes ? 2 * n : 0)));
    ASSERT_NE(b, nullptr);
    uint8_t* data = reinterpret_cast<uint8_t*>(b) + BLOCK_DATA_OFFSET;
    int32_t count = static_cast<int32_t>(n);
    std::memcpy(data, &count, 4);
    auto* recs = reinterpret_cast<DeviceRecord*>(data + 4);
    for (size_t i = 0; i < n; ++i) {
      std::strcpy(recs[i].typeName, "TAMUX");
      std::strncpy(recs[i].printName, devs[i].printName, 24);
      recs[i].number = static_cast<uint16_t>(i + 1);
      for (int k = 0; k < 5; ++k) CopyCode(recs[i].moduleCodes[k], devs[i].codes[k]);
      recs[i].ownerPid = devs[i].pid;
      // With two devices the codes lie at data offsets 1580 and 1582, directly behind the records.
      // The count n must therefore be the same one that the block was sized with.
      if (diagCodes) CopyCode(reinterpret_cast<char*>(data + 4 + 788 * n + 2 * i), devs[i].diag);
    }
  }
}

// A module's values block ("qn_" + code) with n channels.
SharedBlock* MakeValues(const std::string& code, uint16_t n, int32_t extra = 0) {
  // Room for a 20-byte header, 8 bytes per channel and whatever extra the case asks for; 4
  // channels need 52 bytes. The name is built from the code as given, so callers pass it in upper
  // case.
  SharedBlock* b = Lock_Create(("qn_" + code).c_str(), 20 + 8 * n + extra);
  if (b == nullptr) return nullptr;
  auto* h = reinterpret_cast<ModuleHeader*>(reinterpret_cast<uint8_t*>(b) + MODULE_HEADER_OFFSET);
  CopyCode(h->moduleCode, code.c_str());
  h->valueBytes = 8;
  h->channelCount = n;
  return b;
}

// Runs the case in a forked child; its failures show in the child's output.
void InChild(const std::function<void()>& body) {
  // EXPECT_EXIT runs the body in the child and compares its exit status. A failed EXPECT or ASSERT
  // there does not reach the parent by itself, so HasFailure turns it into status 1. _Exit runs no
  // destructors or exit handlers, hence the explicit flush before it.
  EXPECT_EXIT(
      {
        body();
        std::fflush(stdout);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The evalMode values differ on purpose: 2 and -1 show the added 1 (giving 3 and 0), while 5 would
// give 6 if the MODBUS name were not treated specially.
const std::vector<Processor> kThree = {
    {"ALARM", "P1", 2, 0, 111}, {"MODBUS", "P2", 5, 1, 112}, {"DERIVED", "P3", -1, 0, 113}};
const std::vector<Device> kTwo = {
    {{"A0", "A1", "", "A3", "A4"}, "D0", 221, "First device"},
    {{"B0", "B1", "B2", "B3", ""}, "D1", 222, "Second device"}};

// Processors take indexes 0 to 2, then each device takes six: its five data modules and its
// diagnostics module. A3 is 3 + 3 = 6, D0 is 3 + 5 = 8, and D1 on the second device is 3 + 6 + 5 =
// 14.
TEST(ModuleIndex, ProcessorsFirstThenSixPerDevice) {
  testblocks::World world;
  InChild([&] {
    MakeTables(kThree, kTwo);
    for (const char* c : {"P1", "P2", "P3", "A0", "A3", "B0", "B3", "D0", "D1"}) ASSERT_NE(MakeValues(c, 4), nullptr) << c;
    struct Case {
      const char* code;
      int index;
    } cases[] = {{"P1", 0}, {"P3", 2}, {"A0", 3}, {"A3", 6}, {"D0", 8}, {"B0", 9},
                 {"B3", 12}, {"b3", 12}, {"D1", 14}, {"", -1}, {"B1", -1} /* no values block */};
    for (const Case& k : cases) EXPECT_EQ(Db_ModuleIndex(k.code), k.index) << k.code;
    // A lower-case code opens the upper-case block name.
    EXPECT_EQ(Db_GetDataBlock("b3"), Shm_RegistryFind("qn_B3"));
    EXPECT_EQ(Db_GetDataBlock("d1"), Db_GetDataBlock("D1"));
  });
}

TEST(ModuleIndex, ProcessorWinsAndDiagnosticsNeedTheTable) {
  testblocks::World world;
  InChild([&] {
    // P2 is also the first code of this device, which would be index 3 after the three processors;
    // the expected 1 shows that the processor table takes precedence.
    std::vector<Device> devs = {{{"P2", "", "", "", ""}, "DX", 5, "Dev"}};
    MakeTables(kThree, devs, /*diagCodes=*/false);
    ASSERT_NE(MakeValues("P2", 2), nullptr);
    ASSERT_NE(MakeValues("DX", 2), nullptr);
    EXPECT_EQ(Db_ModuleIndex("P2"), 1);  // named by a processor and a device
    EXPECT_EQ(Db_GetModuleOwner("P2"), 112);
    EXPECT_EQ(Db_ModuleIndex("DX"), -1);  // the device table carries no diagnostics codes
    EXPECT_NE(Db_GetDataBlock("DX"), nullptr);
  });
}

TEST(ModuleLookups, OwnerNameEvalModeAndExtFlag) {
  testblocks::World world;
  InChild([&] {
    MakeTables(kThree, kTwo);
    for (const char* c : {"P1", "P2", "P3", "A1", "D0", "ZZ"}) ASSERT_NE(MakeValues(c, 4), nullptr);
    struct Case {
      const char* code;
      int32_t owner;
      const char* name;
      int evalMode, extFlag;
    } cases[] = {
        {"P1", 111, "Print ALARM", 3, 0},    // evalMode + 1
        {"P2", 112, "Print MODBUS", 1, 1},   // "modb...": 1 whatever its evalMode
        {"P3", 113, "Print DERIVED", 0, 0},
        {"A1", 221, "First device", 0, 0},   // a device's data module
        {"D0", 221, "First device", 1, 0},   // its diagnostics module
        {"ZZ", 0, "", 1, 0},                 // values block, no index
    };
    for (const Case& k : cases) {
      EXPECT_EQ(Db_GetModuleOwner(k.code), k.owner) << k.code;
      ASSERT_NE(Db_GetModuleName(k.code), nullptr) << k.code;
      EXPECT_STREQ(Db_GetModuleName(k.code), k.name) << k.code;
      EXPECT_EQ(Db_GetEvalMode(k.code), k.evalMode) << k.code;
      EXPECT_EQ(Db_GetExtFlag(k.code), k.extFlag) << k.code;
    }
    // No values block at all.
    EXPECT_EQ(Db_GetDataBlock("B0"), nullptr);
    // Without a values block the number lookups give -1 and the pointer lookups null. A block
    // without an index, such as ZZ above, gives owner 0 and an empty name instead, so callers can
    // tell the two apart.
    EXPECT_EQ(Db_GetModuleOwner("B0"), -1);
    EXPECT_EQ(Db_GetModuleName("B0"), nullptr);
    EXPECT_EQ(Db_GetEvalMode("B0"), -1);
    EXPECT_EQ(Db_GetExtFlag("B0"), -1);
    EXPECT_EQ(Db_GetModuleHeader("B0"), nullptr);
    EXPECT_EQ(Db_GetModuleStatus(nullptr), nullptr);
  });
}

TEST(ModuleCache, BlocksAreCachedAndFailedOpensAreNot) {
  testblocks::World world;
  InChild([&] {
    MakeTables(kThree, kTwo);
    SharedBlock* values = MakeValues("A0", 3);
    ASSERT_NE(values, nullptr);
    uint8_t* base = reinterpret_cast<uint8_t*>(values);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(Db_GetModuleHeader("A0")), base + 128);
    EXPECT_EQ(Db_GetModuleHeader("a0")->channelCount, 3);
    // The status area follows the 20-byte module header: 128 + 20 = 148.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(Db_GetModuleStatus("A0")), base + 148);
    // The configuration block does not exist yet: none, and tried again later.
    EXPECT_EQ(Db_GetConfBlock("A0"), nullptr);
    EXPECT_EQ(Db_GetChannelRecords("A0"), nullptr);
    SharedBlock* conf = Lock_Create("qn_A0_conf", 3 * CHANNEL_RECORD_SIZE);
    SharedBlock* event = Lock_Create("qn_A0_event", 8);
    ASSERT_TRUE(conf && event);
    EXPECT_EQ(Db_GetConfBlock("a0"), conf);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(Db_GetChannelRecords("A0")), reinterpret_cast<uint8_t*>(conf) + 128);
    EXPECT_EQ(Db_GetEventBlock("A0"), event);
    EXPECT_EQ(Db_GetEventBlock("A0"), event);
  });
}

TEST(ModuleCache, NoTablesMeansNoIndex) {
  testblocks::World world;
  InChild([&] {
    ASSERT_NE(MakeValues("Q1", 2), nullptr);
    EXPECT_EQ(Db_ModuleIndex("Q1"), -1);
    EXPECT_NE(Db_GetDataBlock("Q1"), nullptr);  // still found by name
    // The block exists but no table names an owner, so this is 0 and not -1.
    EXPECT_EQ(Db_GetModuleOwner("Q1"), 0);
    EXPECT_EQ(Db_GetEvalMode("Q1"), 1);
    EXPECT_EQ(Db_MoveProcessorLast("ALARM"), 0);
  });
}

TEST(ModuleCache, MoveProcessorLastKeepsEachCodesBlocks) {
  testblocks::World world;
  InChild([&] {
    MakeTables(kThree, kTwo);
    SharedBlock* blocks[3] = {MakeValues("P1", 1), MakeValues("P2", 1), MakeValues("P3", 1)};
    SharedBlock* conf1 = Lock_Create("qn_P1_conf", 216);
    ASSERT_TRUE(blocks[0] && blocks[1] && blocks[2] && conf1);
    // These lookups before the move let the cache see the old order, so that blocks left under
    // their old index would show up in the checks after it.
    for (const char* c : {"P1", "P2", "P3"}) ASSERT_GE(Db_ModuleIndex(c), 0);
    EXPECT_EQ(Db_GetConfBlock("P1"), conf1);
    // The name matches in any case. The order P1, P2, P3 becomes P2, P3, P1, so the two later
    // processors each move down by one.
    EXPECT_EQ(Db_MoveProcessorLast("alarm"), 0);
    EXPECT_EQ(Db_ModuleIndex("P1"), 2);
    EXPECT_EQ(Db_ModuleIndex("P2"), 0);
    EXPECT_EQ(Db_ModuleIndex("P3"), 1);
    EXPECT_EQ(Db_GetDataBlock("P1"), blocks[0]);
    EXPECT_EQ(Db_GetDataBlock("P2"), blocks[1]);
    EXPECT_EQ(Db_GetDataBlock("P3"), blocks[2]);
    EXPECT_EQ(Db_GetConfBlock("P1"), conf1);
    EXPECT_EQ(Db_GetModuleOwner("P1"), 111);
    EXPECT_STREQ(Shm_ProcessorRecords()[2].name, "ALARM");
    // An unknown name returns 0 as well, so the result does not tell whether anything moved.
    EXPECT_EQ(Db_MoveProcessorLast("NOSUCH"), 0);  // changes nothing
    EXPECT_EQ(Db_ModuleIndex("P1"), 2);
  });
}

// With 5 channels the extended records need 1320 bytes on top of the 60 for header and values. One
// byte less and the area is reported as absent, not as shortened.
TEST(ModuleLayout, ExtendedRecordsNeedTheirRoom) {
  testblocks::World world;
  const uint16_t n = 5;
  const int32_t full = 264 * n;  // (8 + 264) * n + 20 in all
  SharedBlock* with = MakeValues("E1", n, full);
  SharedBlock* without = MakeValues("E2", n, full - 1);
  ASSERT_TRUE(with && without);
  EXPECT_EQ(Lock_Header(with)->userLength, (8 + 264) * n + 20);
  EXPECT_EQ(Db_GetExtRecordArea(with), reinterpret_cast<uint8_t*>(with) + 148 + 8 * n);
  EXPECT_EQ(Db_GetExtRecordArea(without), nullptr);
  // A header that claims more channels than the block holds has none.
  reinterpret_cast<ModuleHeader*>(reinterpret_cast<uint8_t*>(with) + 128)->channelCount = 60000;
  // 60000 channels would need 272 * 60000 + 20 bytes, far beyond the 1380 in the block, so the
  // count in the header is checked against the block's own length.
  EXPECT_EQ(Db_GetExtRecordArea(with), nullptr);
  EXPECT_EQ(Db_GetExtRecordArea(nullptr), nullptr);
}

TEST(ModuleLayout, StatusBitsAndKindNames) {
  // Marking a status bad clears the three alarm bits and keeps the analog and warning bits.
  EXPECT_EQ(Status_MarkBad(STATUS_ALARM | STATUS_ALARM_LATCH | STATUS_ALARM_DUE | STATUS_ANALOG | STATUS_WARNING),
            STATUS_BAD | STATUS_ANALOG | STATUS_WARNING);
  EXPECT_EQ(Status_MarkBad(0x1100u), 0x1100u | STATUS_BAD);  // bits this program does not own are kept
  EXPECT_TRUE(Status_IsBad(Status_MarkBad(0)));
  EXPECT_FALSE(Status_IsBad(STATUS_ALARM));
  // Indexed by the kind's number, so the order must follow the KIND_ constants; the last two kinds
  // share the name "dc".
  const char* names[] = {"ai", "di", "ao", "do", "ci", "dc", "dc"};
  for (int k = KIND_AI; k <= KIND_DC_ANALOG; ++k) EXPECT_STREQ(Db_KindName(k), names[k]);
  EXPECT_STREQ(Db_KindName(7), "");
  EXPECT_STREQ(Db_KindName(-1), "");
}

}  // namespace
