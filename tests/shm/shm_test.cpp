// Shared channel database: blocks across processes, the open-block registry,
// the table checks and the lookups by name.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/shm.h"
#include "runtime/shm.h"
#include "testenv.h"
#include "tools/server_standin/standin.h"
#include "tools/server_standin/standin_blocks.h"

namespace {

std::string Standin() { return testenv::BinPath("kandor-standin"); }

// The offset counts from the start of the block, header included, so table fields need
// BLOCK_DATA_OFFSET added.
void PutI32(SharedBlock* block, size_t offset, int32_t v) {
  std::memcpy(reinterpret_cast<uint8_t*>(block) + offset, &v, sizeof v);
}

// A parse error is recorded without stopping the test, because ASSERT cannot be used in a function
// that returns a value.
standin::Description Describe(const std::string& text) {
  standin::Description d;
  std::string error;
  EXPECT_TRUE(standin::ParseDescription(text, d, error)) << error;
  return d;
}

TEST(SharedBlocks, BlockMadeHereIsReadByAnotherProcess) {
  testenv::Isolated env;
  SharedBlock* b = Shm_Create("qn_cross", 64);
  ASSERT_NE(b, nullptr);
  auto* data = reinterpret_cast<uint8_t*>(b);
  // The bytes A0 to A7 must show up at byte 128 of the object, where the second peek reads them.
  for (int i = 0; i < 8; ++i) data[BLOCK_DATA_OFFSET + i] = static_cast<uint8_t>(0xA0 + i);
  auto child = standin::Child::Spawn(Standin(), {"kandor-standin", "peek", "qn_cross", "0", "4"});
  ASSERT_TRUE(child);
  int status = -1;
  ASSERT_TRUE(child->Wait(10000, &status));
  EXPECT_EQ(status, 0) << child->Output();
  EXPECT_EQ(child->Output(), "fc4a0000\n");  // magic, little-endian
  auto peek = standin::Child::Spawn(Standin(), {"kandor-standin", "peek", "qn_cross", "128", "8"});
  ASSERT_TRUE(peek->Wait(10000, &status));
  EXPECT_EQ(peek->Output(), "a0a1a2a3a4a5a6a7\n");
  platform::SharedMapping::Unlink("qn_cross");
}

TEST(SharedBlocks, DatabaseMadeByAnotherProcessIsFound) {
  testenv::Isolated env;
  std::string desc = env.dir() + "/db.txt";
  FILE* f = std::fopen(desc.c_str(), "w");
  std::fputs("device type=TAMUX print=\"Unit three\" number=3 dir=DEV3 ai=A3\nmodule code=A3 channels=4\n", f);
  std::fclose(f);
  auto holder = standin::Child::Spawn(Standin(), {"kandor-standin", "hold", desc});
  ASSERT_TRUE(holder);
  // The child prints "end" once its blocks are in place. Looking up the device earlier would race
  // with their creation.
  ASSERT_TRUE(holder->WaitForOutput("end\n", 10000)) << holder->Output();
  DeviceRecord* r = Db_FindDevice("tamux", 3);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->printName, "Unit three");
  // Module codes are two characters and are read by length, so the check does not rely on a
  // terminator.
  EXPECT_EQ(std::string(r->moduleCodes[0], 2), "A3");
  SharedBlock* values = Shm_Open("qn_A3");
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(values->magic, BLOCK_MAGIC);
  // The size field leaves out the 108 header bytes, which the mapped length includes.
  EXPECT_EQ(Shm_MappedLength(values), values->size + 108u);
  // Ending the child's input ends its hold, after which it removes its objects and exits with 0.
  holder->WriteInput("", true);
  int status = -1;
  ASSERT_TRUE(holder->Wait(10000, &status));
  EXPECT_EQ(status, 0);
  // The holder removed its objects.
  EXPECT_FALSE(platform::SharedMapping::Open("qn_device", 0));
}

TEST(SharedBlocks, NameLengthAndMissingBlocks) {
  testenv::Isolated env;
  // The name field runs from offset 76 to 108, which is 32 bytes: 31 characters and the terminator
  // fit, 32 characters do not.
  std::string n31(31, 'b'), n32(32, 'b');
  SharedBlock* b = Shm_Create(n31.c_str(), 10);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::string(b->name), n31);
  EXPECT_EQ(b->size, 10u);
  EXPECT_EQ(b->nameOffset, 76u);
  EXPECT_EQ(b->dataOffset, 108u);
  EXPECT_EQ(Shm_Open(n31.c_str()), b);

  errno = 5;
  EXPECT_EQ(Shm_Open(n32.c_str()), nullptr);
  EXPECT_EQ(errno, 0);
  errno = 5;
  EXPECT_EQ(Shm_Create(n32.c_str(), 10), nullptr);
  EXPECT_EQ(errno, 0);
  EXPECT_FALSE(platform::SharedMapping::Open(n32, 0));

  errno = 5;
  EXPECT_EQ(Shm_Open("qn_missing"), nullptr);
  EXPECT_EQ(errno, 0);
  EXPECT_FALSE(platform::SharedMapping::Open("qn_missing", 0)) << "the open created an object";

  // Creating a block that exists is a failure with that code.
  EXPECT_EQ(Shm_Create(n31.c_str(), 10), nullptr);
  // A refused name leaves errno at 0, while a duplicate reports 183, so a caller can tell the two
  // failures apart.
  EXPECT_EQ(errno, 183);
  platform::SharedMapping::Unlink(n31);
}

// Each object breaks one rule. The first has a consistent size, 92 + 108 = 200, so only its magic
// is wrong, while the last claims 4000 bytes in an object of 200.
TEST(SharedBlocks, DamagedOrShortObjectsAreRefused) {
  testenv::Isolated env;
  struct Case {
    const char* name;
    size_t objectSize;
    uint16_t magic;
    uint32_t size;
  } cases[] = {
      {"qn_badmagic", 200, 0x1234, 92},
      {"qn_short", 50, BLOCK_MAGIC, 0},        // shorter than a header
      {"qn_oversize", 200, BLOCK_MAGIC, 4000},  // header claims more than there is
  };
  for (const Case& c : cases) {
    auto m = platform::SharedMapping::Create(c.name, c.objectSize);
    ASSERT_TRUE(m) << c.name;
    // The 50-byte object cannot hold a header, so writing one would run past its mapping. The
    // magic and size in its row go unused.
    if (c.objectSize >= sizeof(BlockHeader)) {
      auto* h = static_cast<BlockHeader*>(m->data());
      h->magic = c.magic;
      h->size = c.size;
    }
    errno = 5;
    EXPECT_EQ(Shm_Open(c.name), nullptr) << c.name;
    EXPECT_EQ(errno, 0) << c.name;
    platform::SharedMapping::Unlink(c.name);
  }
}

TEST(SharedBlocks, RegistryGrowsByTwentyAndKeepsEveryBlock) {
  testenv::Isolated env;
  // The registry belongs to the process and may still hold blocks from earlier tests, so the
  // counts are compared with this starting value.
  size_t before = Shm_RegistryCount();
  std::vector<SharedBlock*> blocks;
  // 21 blocks are one more than a growth step of 20, so the registry has to grow at least once
  // whatever it held before.
  for (int i = 0; i < 21; ++i) {
    std::string name = "qn_grow" + std::to_string(i);
    blocks.push_back(Shm_Create(name.c_str(), 8));
    ASSERT_NE(blocks.back(), nullptr);
  }
  EXPECT_EQ(Shm_RegistryCount(), before + 21);
  EXPECT_EQ(Shm_RegistryCapacity() % 20, 0u);
  EXPECT_GE(Shm_RegistryCapacity(), before + 21);
  for (int i = 0; i < 21; ++i) {
    std::string name = "qn_grow" + std::to_string(i);
    EXPECT_EQ(Shm_RegistryFind(name.c_str()), blocks[i]);
    // Callers keep these pointers, so growth must not move a block, and opening a registered name
    // must not map it again.
    EXPECT_EQ(Shm_Open(name.c_str()), blocks[i]);  // opened once, same address
    platform::SharedMapping::Unlink(name);
  }
  // Unlinking removes the name from the system but not the registry entry, and the repeated opens
  // added none.
  EXPECT_EQ(Shm_RegistryCount(), before + 21);
}

TEST(DeviceTable, CountsThatDoNotFitAreRefused) {
  testenv::Isolated env;
  std::string error;
  auto db = standin::Database::Create(Describe("device type=TAMUX number=1\ndevice type=TAMUX number=2\n"), error);
  ASSERT_TRUE(db) << error;
  SharedBlock* table = db->Block("qn_device");
  // The table holds two records, so 3 is the smallest count that does not fit. 0x7FFFFFFF records
  // of 788 bytes exceed 32 bits, so a size computed in that width would wrap.
  for (int32_t bad : {3, -1, 0x7FFFFFFF}) {
    PutI32(table, BLOCK_DATA_OFFSET, bad);
    errno = 0;
    EXPECT_EQ(Shm_OpenDevices(), -1) << bad;
    EXPECT_EQ(errno, 67) << bad;
    EXPECT_EQ(Shm_DeviceRecords(), nullptr);
    // The record itself is intact, but a table that was refused must not be searched.
    EXPECT_EQ(Db_FindDevice("TAMUX", 1), nullptr);
  }
  // A user length beyond the block is damage as well.
  int32_t userLength;
  std::memcpy(&userLength, reinterpret_cast<uint8_t*>(table) + BLOCK_USER_LENGTH_OFFSET, 4);
  // The valid count goes back first, so that the user length is the only damage left for the next
  // open to find.
  PutI32(table, BLOCK_DATA_OFFSET, 2);
  PutI32(table, BLOCK_USER_LENGTH_OFFSET, 1 << 20);
  EXPECT_EQ(Shm_OpenDevices(), -1);
  PutI32(table, BLOCK_USER_LENGTH_OFFSET, userLength);
  // Nothing was cached by the failures: the repaired table opens.
  ASSERT_EQ(Shm_OpenDevices(), 0);
  EXPECT_EQ(Shm_DeviceCount(), 2);
  EXPECT_NE(Db_FindDevice("TAMUX", 2), nullptr);
}

TEST(DeviceTable, DiagnosticsCodesOnlyWithRoomForThem) {
  testenv::Isolated env;
  std::string error;
  auto db = standin::Database::Create(
      Describe("device type=TAMUX number=1 diag=D1\ndevice type=TAMUX number=2\nmodule code=D1 channels=10\n"), error);
  ASSERT_TRUE(db) << error;
  ASSERT_EQ(Shm_OpenDevices(), 0);
  ASSERT_NE(Shm_DeviceDiagCodes(), nullptr);
  EXPECT_EQ(std::string(Shm_DeviceDiagCodes()[0], 2), "D1");
  // The second device has no diag entry, so its slot exists but holds an empty code.
  EXPECT_EQ(Shm_DeviceDiagCodes()[1][0], '\0');
}

TEST(DeviceTable, NoDiagnosticsCodesWithoutRoom) {
  testenv::Isolated env;
  std::string error;
  auto plain = standin::Database::Create(Describe("device type=TAMUX number=1\n"), error);
  ASSERT_TRUE(plain) << error;
  ASSERT_EQ(Shm_OpenDevices(), 0);
  // userLength 792 = 4 + 788: no room for a code after the record.
  EXPECT_EQ(Shm_DeviceDiagCodes(), nullptr);
}

TEST(Lookups, FindDevice) {
  testenv::Isolated env;
  std::string error;
  auto db = standin::Database::Create(Describe("device type=OTHER number=3\n"
                                               "device type=TaMuX_B number=3 print=first\n"
                                               "device type=TAMUX number=3 print=second\n"
                                               "device type=tamux number=4\n"
                                               "device type=TAM number=5\n"),
                                      error);
  ASSERT_TRUE(db) << error;
  // Families compare by their first five letters, ignoring case, so "tamux_x" finds "TaMuX_B"
  // while "TA" does not find "TAM". The first match wins, which is why number 3 gives record 1 and
  // not 2. Only the low 16 bits of the number count: 65539 is 3, and 65536 is 0, which no record
  // has.
  struct Case {
    const char* family;
    uint32_t number;
    int index;  // record position, -1 none
  } cases[] = {
      {"tamux", 3, 1},     {"TAMUX", 65539, 1},  {"tamux_x", 3, 1}, {"TAMUXSCANNER", 4, 3},
      {"tamux", 4, 3},     {"TAM", 5, 4},        {"tam", 5, 4},     {"tam", 3, -1},
      {"TA", 5, -1},       {"tamuy", 3, -1},     {"tamux", 65536, -1}, {"other", 3, 0},
  };
  // The table has to be open before the loop, because the expected pointers are computed from
  // Shm_DeviceRecords.
  ASSERT_EQ(Shm_OpenDevices(), 0);
  for (const Case& c : cases) {
    DeviceRecord* r = Db_FindDevice(c.family, c.number);
    if (c.index < 0) {
      EXPECT_EQ(r, nullptr) << c.family << " " << c.number;
    } else {
      EXPECT_EQ(r, Shm_DeviceRecords() + c.index) << c.family << " " << c.number;
    }
  }
}

TEST(Lookups, FindProcessorAndLogger) {
  testenv::Isolated env;
  std::string error;
  auto db = standin::Database::Create(Describe("processor name=ALARMX\n"
                                               "processor name=ALARM\n"
                                               "processor name=DERIVED\n"
                                               "logger type=hist name=First\n"
                                               "logger type=resub name=Second\n"),
                                      error);
  ASSERT_TRUE(db) << error;
  ASSERT_EQ(Shm_OpenProcessors(), 0);
  ProcessorRecord* p = Shm_ProcessorRecords();
  // ALARMX comes first and shares the five letters, yet the exact match at position 1 is
  // preferred.
  EXPECT_EQ(Db_FindProcessor("alarm"), p + 1);        // exact name first
  EXPECT_EQ(Db_FindProcessor("derivedXYZ"), p + 2);   // cut to 8, then 5 letters
  EXPECT_EQ(Db_FindProcessor("ALARMZ"), p + 0);       // second pass: first 5 letters
  EXPECT_EQ(Db_FindProcessor("SYSER"), nullptr);
  // Loggers are matched by name, not type, and reported by position counted from 1, which leaves 0
  // to mean not found.
  EXPECT_EQ(Db_FindLogger("second"), 2);
  EXPECT_EQ(Db_FindLogger("FIRST"), 1);
  errno = 9;
  EXPECT_EQ(Db_FindLogger("third"), 0);
  EXPECT_EQ(errno, 0);
}

TEST(Lookups, FindProcessorSecondPass) {
  testenv::Isolated env;
  std::string error;
  auto db2 = standin::Database::Create(Describe("processor name=ALARM2\n"), error);
  ASSERT_TRUE(db2) << error;
  ASSERT_EQ(Shm_OpenProcessors(), 0);
  EXPECT_EQ(Db_FindProcessor("alarm"), Shm_ProcessorRecords());  // second pass finds ALARM2
}

TEST(Lookups, CaseChangesStopAtCountAndNul) {
  char text[] = "abCd-ef";
  // With a count of 3 the d at index 3 stays lower case. The count of 100 below is longer than the
  // text, so the terminator has to end the loop.
  EXPECT_STREQ(Db_UpperCase(text, 3), "ABCd-ef");
  EXPECT_STREQ(Db_LowerCase(text, 100), "abcd-ef");
  char shortText[8] = "ab";
  EXPECT_STREQ(Db_UpperCase(shortText, 8), "AB");
}

TEST(Security, AttributesAndPlatform) {
  const SecurityAttributes* a = Reg_GetSecurityAttributes();
  ASSERT_NE(a, nullptr);
  // Both calls return the same object, so callers share it and must not free it.
  EXPECT_EQ(a, Reg_GetSecurityAttributes());
  EXPECT_EQ(a->fileMode, 0660u);
  // Directories carry the execute bits as well, without which owner and group could not enter
  // them.
  EXPECT_EQ(a->dirMode, 0770u);
  EXPECT_FALSE(a->inheritable);
  EXPECT_EQ(Reg_GetPlatformId(), 2);
}

}  // namespace
