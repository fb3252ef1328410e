// Text configuration files: reader, the three line grammars with their exact
// error texts, per-thread state, visibility filters.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/path.h"
#include "runtime/txtcfg.h"
#include "testenv.h"

namespace {

namespace fs = std::filesystem;

void WriteAll(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Each test gets its own directory through env_. The reader is not a member: it belongs to the
// thread and would outlive the test, so TearDown closes it, which happens before env_ removes the
// files.
class TextFiles : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return env_.dir() + "/" + name; }
  // Opens a one-line file and splits its first data line.
  int OpenLine(const std::string& text, int max) {
    // The stream inside WriteAll is a temporary that closes at the end of its statement, so the
    // bytes are in the file before Txt_Open reads it. Repeated calls open the same path again
    // without closing first, so Txt_Open has to replace the earlier reader.
    WriteAll(Path("f.txt"), text);
    if (Txt_Open(Path("f.txt").c_str()) < 0) return -1;
    return Txt_NextFields(fields_, offsets_, max);
  }
  void TearDown() override { Txt_Close(); }
  testenv::Isolated env_;
  // Sixteen slots leave room above the largest max used with them, which is 9. Txt_NextFields is
  // given room for pointers alone, not for text.
  char* fields_[16] = {};
  int offsets_[16] = {};
};

TEST_F(TextFiles, ReaderLinesCommentsAndLineEnds) {
  WriteAll(Path("empty.txt"), "");
  EXPECT_EQ(Txt_Open(Path("empty.txt").c_str()), 0);
  EXPECT_EQ(Txt_NextLine(), 0);
  // Blank lines and lines whose first visible character is an asterisk are not data, so the count
  // is 0 although the file has four lines.
  WriteAll(Path("comments.txt"), "* one\n   \n  * two\n\n");
  EXPECT_EQ(Txt_Open(Path("comments.txt").c_str()), 0);
  EXPECT_EQ(Txt_NextLine(), 0);

  WriteAll(Path("lf.txt"), "* c\na, b,,c\n,x\n");
  WriteAll(Path("crlf.txt"), "* c\r\na, b,,c\r\n,x\r\n");
  for (const char* name : {"lf.txt", "crlf.txt"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Txt_Open(Path(name).c_str()), 2);
    // Blanks after a comma stay in the field and an empty field keeps its place, so "a, b,,c"
    // gives four fields. The offset counts characters from the start of the line: c stands at 6.
    ASSERT_EQ(Txt_NextFields(fields_, offsets_, 9), 4);
    EXPECT_STREQ(fields_[0], "a");
    EXPECT_STREQ(fields_[1], " b");
    EXPECT_STREQ(fields_[2], "");
    EXPECT_STREQ(fields_[3], "c");
    EXPECT_EQ(offsets_[3], 6);
    // Comment lines count here although Txt_Open leaves them out of its total, so the first data
    // line is number 2.
    EXPECT_EQ(Txt_GetLineNumber(), 2);
    // The line is still whole after the split, without its line end, which lets an error text
    // quote it later.
    EXPECT_STREQ(Txt_GetLine(), "a, b,,c");
    ASSERT_EQ(Txt_NextFields(fields_, offsets_, 1), 1);
    EXPECT_STREQ(fields_[0], "") << "max 1 keeps one field";
    // The 0 at the end also rewinds the reader, so the next call delivers the first data line
    // again. A reading loop therefore has to stop at the first 0.
    EXPECT_EQ(Txt_NextFields(fields_, offsets_, 9), 0);
    EXPECT_EQ(Txt_GetLineNumber(), 0) << "rewound";
    EXPECT_EQ(Txt_NextFields(fields_, offsets_, 9), 4) << "read again from the top";
  }
  // A 700-character line is two lines of 499 and 201 characters.
  WriteAll(Path("long.txt"), std::string(700, 'x') + "\n");
  ASSERT_EQ(Txt_Open(Path("long.txt").c_str()), 2);
  ASSERT_EQ(Txt_NextLine(), 1);
  EXPECT_EQ(std::strlen(Txt_GetLine()), 499u);
  ASSERT_EQ(Txt_NextLine(), 1);
  EXPECT_EQ(std::strlen(Txt_GetLine()), 201u);
  // The line number counts the pieces of an overlong line as well, so the number is 2 for a file
  // with one line end.
  EXPECT_EQ(Txt_GetLineNumber(), 2);

  Txt_Close();
  // Without a reader the answer is -1, which a caller can tell from the 0 at the end of a file.
  EXPECT_EQ(Txt_NextLine(), -1);
  EXPECT_EQ(Txt_GetErrorText(), nullptr);
  EXPECT_EQ(Txt_GetLineNumber(), -1);
  EXPECT_EQ(Txt_Open(Path("missing.txt").c_str()), -1);
  EXPECT_EQ(Txt_NextLine(), -1) << "a failed open leaves no reader";
  EXPECT_EQ(Txt_Open((std::string(300, 'p') + "/x.txt").c_str()), -1);
}

TEST_F(TextFiles, ErrorTextMarksTheFieldAndCountsPhysicalLines) {
  WriteAll(Path("DATPROC.TXT"), "* processors\n* second comment\nLOG,ABCDEFGHIJKLMNOPQRSTUVWXY,A-XY:16,run\n");
  ASSERT_EQ(Txt_Open(Path("DATPROC.TXT").c_str()), 1);
  int n = Txt_NextFields(fields_, offsets_, 5);
  ProcessorInfo info{};
  EXPECT_EQ(Txt_ParseProcessorLine("DATPROC.TXT", fields_, offsets_, n, &info, &info), TXT_REJECTED);
  EXPECT_EQ(std::string(Txt_GetErrorText()),
            "Can't Parse " + Path("DATPROC.TXT") +
                "\nLine 3 : **** processor print name too long ****\n"
                "LOG,>ABCDEFGHIJKLMNOPQRSTUVWXY<,A-XY:16,run\nError : 1\n");
}

// The fields from name to kind are compared for accepted lines alone, so rejected rows leave them
// null or zero. A result of 0 stands for TXT_REJECTED, which the loop translates.
struct ProcessorCase {
  const char* line;
  int result;
  const char* message;  // expected in the error text
  const char* name;
  const char* printName;
  const char* code;
  int count;
  int run;
  int kind;
};

// Names are folded to upper case while the channel code keeps its case, and a missing print name
// is replaced by the processor name. For most names the type letter decides the kind, A giving 2
// and D giving 3, but pimra with D is still 2 and modbus accepts B with kind 6. For alarm the
// third field is a queue length from 2 to 1000, or 256 when left out.
TEST_F(TextFiles, ProcessorLines) {
  const ProcessorCase cases[] = {
      {"log,logger,A-XY:16,run", 1, nullptr, "LOG", "LOGGER", "XY", 16, 1, 2},
      {"calc,,a-xy:62500", 1, nullptr, "CALC", "CALC", "xy", 62500, 0, 2},
      {"calc,,D-X:5,RUN", 1, nullptr, "CALC", "CALC", "X", 5, 1, 3},
      {"calc,,XY:5", 0, "invalid channel prefix", nullptr, nullptr, nullptr, 0, 0, 0},
      {"calc,,A-XY:62501", 0, "invalid number of channels", nullptr, nullptr, nullptr, 0, 0, 0},
      {"calc,,A-XY:0", 0, "invalid number of channels", nullptr, nullptr, nullptr, 0, 0, 0},
      {"calc,,A-XY", 0, "invalid number of channels", nullptr, nullptr, nullptr, 0, 0, 0},
      {"calc,,A-XY:65536", 0, "invalid number of channels", nullptr, nullptr, nullptr, 0, 0, 0},
      // The count is taken as an unsigned 16-bit value: 65537 is 1, 128036
      // is 62500, -65535 is 1.
      {"calc,,A-XY:65537", 1, nullptr, "CALC", "CALC", "XY", 1, 0, 2},
      {"calc,,A-XY:128036", 1, nullptr, "CALC", "CALC", "XY", 62500, 0, 2},
      {"calc,,A-XY:128037", 0, "invalid number of channels", nullptr, nullptr, nullptr, 0, 0, 0},
      {"calc,,A-XY:-65535", 1, nullptr, "CALC", "CALC", "XY", 1, 0, 2},
      {"calc,,A-XY:99999999999", 0, "invalid number of channels", nullptr, nullptr, nullptr, 0, 0, 0},
      {"calc,,A-X1:5", 0, "invalid channel prefix", nullptr, nullptr, nullptr, 0, 0, 0},
      {"calc,,B-XY:5", 0, "channel type must be A or D", nullptr, nullptr, nullptr, 0, 0, 0},
      {"modbus,,B-XY:5", 1, nullptr, "MODBUS", "MODBUS", "XY", 5, 0, 6},
      {"pimra,,D-XY:5", 1, nullptr, "PIMRA", "PIMRA", "XY", 5, 0, 2},
      {",x", 0, "no processor name specified", nullptr, nullptr, nullptr, 0, 0, 0},
      {"ABCDEFGHI", 0, "processor name too long", nullptr, nullptr, nullptr, 0, 0, 0},
      {"alarm,,,run", 1, nullptr, "ALARM", "ALARM", "", 256, 1, 0},
      {"alarm,,2,run", 1, nullptr, "ALARM", "ALARM", "", 2, 1, 0},
      {"alarm,,1000,run", 1, nullptr, "ALARM", "ALARM", "", 1000, 1, 0},
      {"alarm,,1,run", 0, "invalid number of alarm queue entries", nullptr, nullptr, nullptr, 0, 0, 0},
      {"alarm,,1001,run", 0, "invalid number of alarm queue entries", nullptr, nullptr, nullptr, 0, 0, 0},
      {"alarm,,A-XY:5", 1, nullptr, "ALARM", "ALARM", "", 0, 0, 0},
  };
  for (const ProcessorCase& c : cases) {
    SCOPED_TRACE(c.line);
    int n = OpenLine(std::string(c.line) + "\n", 5);
    // A zeroed record for each line keeps values of an earlier case from passing the comparisons.
    // Giving the same address as record and as list leaves no earlier record to clash with.
    ProcessorInfo info{};
    int rc = Txt_ParseProcessorLine("DATPROC.TXT", fields_, offsets_, n, &info, &info);
    EXPECT_EQ(rc, c.result == 1 ? 1 : TXT_REJECTED);
    if (rc == 1) {
      EXPECT_STREQ(info.name, c.name);
      EXPECT_STREQ(info.printName, c.printName);
      // A two-letter code need not be followed by a zero byte, so the length is bounded at 2,
      // while a one-letter code such as X ends at its zero.
      EXPECT_EQ(std::string(info.moduleCode, strnlen(info.moduleCode, 2)), c.code);
      EXPECT_EQ(info.channelCount, c.count);
      EXPECT_EQ(info.run, c.run);
      EXPECT_EQ(info.kind, c.kind);
    } else {
      EXPECT_NE(std::string(Txt_GetErrorText()).find(std::string("**** ") + c.message + " ****"), std::string::npos)
          << Txt_GetErrorText();
    }
  }
  // Duplicates against the earlier records of the list.
  WriteAll(Path("dup.txt"), "log,logger\nlog2,LOGGER\nLOG\n");
  // Duplicates are judged after folding: logger and LOGGER clash as print names, log and LOG as
  // names. A rejected line does not use up its slot, so the third line is parsed into list[1]
  // again.
  ASSERT_EQ(Txt_Open(Path("dup.txt").c_str()), 3);
  ProcessorInfo list[3] = {};
  int n = Txt_NextFields(fields_, offsets_, 5);
  EXPECT_EQ(Txt_ParseProcessorLine("", fields_, offsets_, n, &list[0], list), 1);
  n = Txt_NextFields(fields_, offsets_, 5);
  EXPECT_EQ(Txt_ParseProcessorLine("", fields_, offsets_, n, &list[1], list), TXT_REJECTED);
  EXPECT_NE(std::string(Txt_GetErrorText()).find("duplicate processor print name ****\nlog2,>LOGGER<"),
            std::string::npos);
  n = Txt_NextFields(fields_, offsets_, 5);
  EXPECT_EQ(Txt_ParseProcessorLine("", fields_, offsets_, n, &list[1], list), TXT_REJECTED);
  EXPECT_NE(std::string(Txt_GetErrorText()).find("duplicate processor name ****\n>LOG<"), std::string::npos);
}

// Device numbers run from 1 to 99. The channel count wraps at 16 bits as for processors: 65536
// becomes 0 and is rejected, 65537 becomes 1 and passes.
TEST_F(TextFiles, DeviceAndLoggerLines) {
  struct Case {
    const char* line;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"tamux,1,Hall A,AI:16", nullptr},
      {"tamux,99,X,AI:16", nullptr},
      {"tamux,0,X,AI:16", "invalid device number"},
      {"tamux,100,X,AI:16", "invalid device number"},
      {"tamux,,X,AI:16", "no device number specified"},
      {",1,X,AI:16", "no device name specified"},
      {"toolongname,1,X,AI:16", "device name too long"},
      {"tamux,1,,AI:16", "no print name specified"},
      {"tamux,1,ABCDEFGHIJKLMNOPQRSTUVWXY,AI:16", "print name too long"},
      {"tamux,1,X", "no channel range(s) defined"},
      {"tamux,1,X,A1:16", "invalid channel prefix"},
      {"tamux,1,X,AI:65536", "invalid number of channels"},
      {"tamux,1,X,AI:65537", nullptr},  // an unsigned 16-bit 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    int n = OpenLine(std::string(c.line) + "\n", 9);
    DeviceInfo info{};
    int rc = Txt_ParseDeviceLine("DEVCAP.TXT", fields_, offsets_, n, &info, &info);
    if (c.message == nullptr) {
      EXPECT_EQ(rc, 1) << Txt_GetErrorText();
    } else {
      EXPECT_EQ(rc, TXT_REJECTED);
      EXPECT_NE(std::string(Txt_GetErrorText()).find(std::string("**** ") + c.message + " ****"), std::string::npos)
          << Txt_GetErrorText();
    }
  }
  int n = OpenLine("Tamux,0042,Hall A,AI:16,,D:2,XYZ:3\n", 9);
  DeviceInfo info{};
  ASSERT_EQ(Txt_ParseDeviceLine("", fields_, offsets_, n, &info, &info), 1);
  // "0042" is cut to "004", which is 4, and the same number goes into the directory name. The type
  // name keeps its case, while the directory and print names are folded to upper case.
  EXPECT_EQ(info.number, 4) << "first three characters only";
  EXPECT_STREQ(info.typeName, "Tamux");
  EXPECT_STREQ(info.dirName, "TAMUX_4");
  EXPECT_STREQ(info.printName, "HALL A");
  EXPECT_EQ(std::string(info.ranges[0].moduleCode, 2), "AI");
  EXPECT_EQ(info.ranges[0].channelCount, 16);
  EXPECT_EQ(info.ranges[1].moduleCode[0], 0) << "empty field keeps its place";
  EXPECT_EQ(std::string(info.ranges[2].moduleCode, 1), "D");
  EXPECT_EQ(info.ranges[2].moduleCode[1], 0);
  // A longer prefix is cut to two letters, not rejected.
  EXPECT_EQ(std::string(info.ranges[3].moduleCode, 2), "XY");

  WriteAll(Path("dev.txt"), "tamux,1,A,AI:1\nTAMUX,1,B,AI:1\ntamux,1,C,AI:1\ntamux,2,a,AI:1\n");
  ASSERT_EQ(Txt_Open(Path("dev.txt").c_str()), 4);
  DeviceInfo list[4] = {};
  n = Txt_NextFields(fields_, offsets_, 9);
  EXPECT_EQ(Txt_ParseDeviceLine("", fields_, offsets_, n, &list[0], list), 1);
  n = Txt_NextFields(fields_, offsets_, 9);
  EXPECT_EQ(Txt_ParseDeviceLine("", fields_, offsets_, n, &list[1], list), 1) << "case differs: no duplicate";
  // Type names are compared with their case, yet the directory name is folded, so two accepted
  // devices can share one directory, here TAMUX_1.
  EXPECT_STREQ(list[0].dirName, list[1].dirName);
  n = Txt_NextFields(fields_, offsets_, 9);
  EXPECT_EQ(Txt_ParseDeviceLine("", fields_, offsets_, n, &list[2], list), TXT_REJECTED);
  // The marks enclose two fields at once, because the clash lies in name and number together.
  EXPECT_NE(std::string(Txt_GetErrorText()).find("duplicate device name and number ****\n>tamux,1<,C"),
            std::string::npos);
  n = Txt_NextFields(fields_, offsets_, 9);
  EXPECT_EQ(Txt_ParseDeviceLine("", fields_, offsets_, n, &list[2], list), TXT_REJECTED);
  EXPECT_NE(std::string(Txt_GetErrorText()).find("duplicate print name ****\ntamux,2,>a<"), std::string::npos);

  // Eight letters and the terminating zero fit, which is why the nine-letter type below is
  // rejected. Unlike a processor name, a logger type is folded to lower case.
  char type[9];
  n = OpenLine("Trend,x\n", 2);
  EXPECT_EQ(Txt_ParseLoggerLine("", fields_, offsets_, n, type), 1);
  EXPECT_STREQ(type, "trend");
  n = OpenLine("ABCDEFGHI,x\n", 2);
  EXPECT_EQ(Txt_ParseLoggerLine("", fields_, offsets_, n, type), TXT_REJECTED);
  EXPECT_NE(std::string(Txt_GetErrorText()).find("\n>ABCDEFGHI<,x"), std::string::npos);
}

TEST_F(TextFiles, EachThreadSeesOnlyItsOwnReader) {
  for (int t = 0; t < 2; t++) {
    for (int i = 0; i < 5; i++) {
      std::string text;
      // File i has i + 1 lines, each tagged with its thread and file number, so a line or a count
      // taken from another reader shows up as a mismatch.
      for (int l = 0; l <= i; l++) text += "t" + std::to_string(t) + "_" + std::to_string(i) + ",x\n";
      WriteAll(Path("f" + std::to_string(t) + "_" + std::to_string(i)), text);
    }
  }
  // The workers count mismatches in an atomic and the main thread checks the sum after both joins.
  std::atomic<int> errors{0};
  auto worker = [&](int t) {
    for (int round = 0; round < 100; round++) {
      for (int i = 0; i < 5; i++) {
        std::string path = Path("f" + std::to_string(t) + "_" + std::to_string(i));
        if (Txt_Open(path.c_str()) != i + 1) errors++;
        char* f[4];
        int lines = 0;
        // Offsets are optional and may be null when no parser needs them. The loop ends at the
        // first 0, before the rewound reader would start over.
        while (Txt_NextFields(f, nullptr, 4) > 0) {
          if (std::string(f[0]) != "t" + std::to_string(t) + "_" + std::to_string(i)) errors++;
          lines++;
        }
        if (lines != i + 1 || std::string(Txt_GetFileName()) != path) errors++;
        Txt_Close();
      }
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  EXPECT_EQ(errors.load(), 0);
}

TEST_F(TextFiles, VisibilityOfDevices) {
  std::string root = Path("CURRENT_CONFIG");
  fs::create_directories(root + "/TAMUX_1");
  fs::create_directories(root + "/TAMUX_2");
  WriteAll(root + "/TAMUX_1/config", "x");
  ::mkfifo((root + "/TAMUX_3").c_str(), 0600);  // a FIFO where a directory would be
  ::setenv("KND_CURRENT_CONFIG", root.c_str(), 1);
  auto device = [](const char* dir, const char* print) {
    DeviceInfo d{};
    std::strcpy(d.dirName, dir);
    std::strcpy(d.printName, print);
    return d;
  };
  std::vector<DeviceInfo> list = {device("TAMUX_1", "HALL A"), device("TAMUX_2", "HALL B"),
                                  device("TAMUX_4", "HALL C"), device("TAMUX_3", "HALL D")};
  // The filter writes the visible devices behind the input records, here from index 4 on, and
  // returns their number. The list therefore needs room for twice the count.
  list.resize(8);
  ::unsetenv("KND_DEVICES");
  // A device is hidden when its directory exists but holds no configuration file, as for TAMUX_2.
  // With no such directory there is nothing to deny, so the device stays in the list.
  ASSERT_EQ(Srv_FilterDevices(".", 4, list.data(), GENERIC_READ), 3) << "HALL B has no configuration file";
  EXPECT_STREQ(list[4].printName, "HALL A");
  EXPECT_STREQ(list[5].printName, "HALL C") << "no configuration directory: shown";
  EXPECT_STREQ(list[6].printName, "HALL D") << "no directory where the file would be: shown";
  ::setenv("KND_DEVICES", "hall c;Hall A", 1);
  // Entries are separated by semicolons and compared without regard to case. The list narrows the
  // earlier result, and HALL D drops out because it is not named.
  EXPECT_EQ(Srv_FilterDevices(".", 4, list.data(), GENERIC_READ), 2);
  ::setenv("KND_DEVICES", "", 1);
  EXPECT_EQ(Srv_FilterDevices(".", 4, list.data(), GENERIC_READ), 0);
  ::unsetenv("KND_DEVICES");
  ::unsetenv("KND_CURRENT_CONFIG");
  EXPECT_EQ(Srv_NameListed("", "X"), 0);
  EXPECT_EQ(Srv_PathAccessible((root + "/TAMUX_1/config").c_str(), 5), 0);
  // A FIFO in the configuration directory is tested without opening it.
  ::mkfifo((root + "/TAMUX_2/config").c_str(), 0600);
  // Opening a FIFO for reading normally blocks until a writer appears, so a check that opened this
  // one would hang the test.
  EXPECT_EQ(Srv_PathAccessible((root + "/TAMUX_2/config").c_str(), GENERIC_READ), 1);
}

TEST_F(TextFiles, CompanionsOnlyFromTheBinaryDirectory) {
  std::string bin = Path("bin");
  fs::create_directories(bin);
  WriteAll(bin + "/zarn_ab.so", "");
  WriteAll(bin + "/calc", "");
  ::chmod((bin + "/calc").c_str(), 0755);
  ::setenv("KND_BIN", bin.c_str(), 1);
  // The name is adapted before the lookup: zarn12 together with abc finds zarn_ab.so.
  const char* lib = Srv_FindCompanionLibrary(".", "zarn12", "abc");
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(std::string(lib), bin + "/zarn_ab.so");
  EXPECT_EQ(Srv_FindCompanionLibrary(".", "../zarn_ab", nullptr), nullptr);
  EXPECT_EQ(Srv_FindCompanionLibrary(".", "nothing", nullptr), nullptr);
  const char* prog = Srv_FindCompanionProgram(".", "calc", nullptr);
  ASSERT_NE(prog, nullptr);
  // The program path comes back inside double quotes, unlike the library path, so it cannot be
  // handed to a file function as it stands.
  EXPECT_EQ(std::string(prog), "\"" + bin + "/calc\"");
  EXPECT_NE(Srv_FindCompanionProgram(".", "sh", nullptr), nullptr) << "programs also along PATH";
  ::unsetenv("KND_BIN");
  EXPECT_STREQ(Srv_LoggerFileName("trend", 3), "LOGGERS/trend_3");
}

}  // namespace

#include <strings.h>

#include "tools/server_standin/standin.h"

namespace {

// The stand-in writes the text files from the description it builds the
// shared tables from: both describe the same system.
TEST_F(TextFiles, StandinFilesParseIntoTheRecordsOfItsTables) {
  std::string error;
  standin::Description d;
  ASSERT_TRUE(standin::ParseDescription(
      "device type=TAMUX print=\"Hall A unit\" number=1 dir=DEV1 ai=AI ao=BO\n"
      "device type=tamux print=\"Hall B unit\" number=2 dir=DEV2 ai=AJ\n"
      "processor name=ALARM print=\"Alarm processor\" module=AL enabled=1\n"
      "processor name=CALC print=\"Calculations\" module=CA enabled=0\n"
      "logger type=hist name=LOG1\nlogger type=hist name=LOG2\nlogger type=trend name=LOG3\n"
      "module code=AI channels=20\nmodule code=BO channels=4\nmodule code=AJ channels=62500\n"
      "module code=AL channels=8\nmodule code=CA channels=16\n",
      d, error))
      << error;
  // Tables and files are both built from d, so a difference found below comes from the writing or
  // the parsing, not from the input.
  auto db = standin::Database::Create(d, error);
  ASSERT_TRUE(db) << error;
  std::string root = Path("CURRENT_CONFIG");
  ASSERT_TRUE(standin::MakeConfigDirs(d, root));

  ASSERT_EQ(Txt_Open((root + "/DEVCAP.TXT").c_str()), 2);
  std::vector<DeviceInfo> devices(2);
  for (int i = 0; i < 2; i++) {
    int n = Txt_NextFields(fields_, offsets_, 9);
    ASSERT_EQ(Txt_ParseDeviceLine("DEVCAP.TXT", fields_, offsets_, n, &devices[i], devices.data()), 1)
        << Txt_GetErrorText();
    // Device records are numbered from 1, while the parsed list starts at 0.
    const DeviceRecord* rec = db->Device(static_cast<uint16_t>(i + 1));
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(devices[i].typeName, rec->typeName);
    EXPECT_EQ(devices[i].number, rec->number);
    // The parser folds print names to upper case, so the comparison with the table has to ignore
    // case.
    EXPECT_EQ(::strcasecmp(devices[i].printName, rec->printName), 0);
    int r = 0;
    for (const auto& code : rec->moduleCodes) {
      // Unused code slots in the record have no counterpart in the text line. The separate index r
      // advances for filled slots alone and so stays in step with the parsed ranges.
      if (code[0] == '\0') continue;
      std::string c(code, 2);
      EXPECT_EQ(std::string(devices[i].ranges[r].moduleCode, 2), c);
      EXPECT_EQ(devices[i].ranges[r].channelCount, db->Header(c)->channelCount);
      r++;
    }
  }
  ASSERT_EQ(Txt_Open((root + "/DATPROC.TXT").c_str()), 2);
  std::vector<ProcessorInfo> processors(2);
  for (int i = 0; i < 2; i++) {
    int n = Txt_NextFields(fields_, offsets_, 5);
    ASSERT_EQ(Txt_ParseProcessorLine("DATPROC.TXT", fields_, offsets_, n, &processors[i], processors.data()), 1)
        << Txt_GetErrorText();
    // The lookup goes by the parsed name, so it also shows that the folded name is the key the
    // table knows.
    const ProcessorRecord* rec = db->Processor(processors[i].name);
    ASSERT_NE(rec, nullptr) << processors[i].name;
    EXPECT_EQ(::strcasecmp(processors[i].printName, rec->printName), 0);
    EXPECT_EQ(processors[i].run, rec->enabled);
  }
  EXPECT_EQ(std::string(processors[1].moduleCode, 2), "CA");
  EXPECT_EQ(processors[1].channelCount, 16);
  // An ALARM line carries a queue length and no channel range, so the 8 channels described for AL
  // do not appear here and the default of 256 does.
  EXPECT_EQ(processors[0].channelCount, 256) << "the alarm queue";
  // Three loggers give two lines, because the file lists each type once and two of the loggers are
  // of type hist.
  ASSERT_EQ(Txt_Open((root + "/LOGCAP.TXT").c_str()), 2);
  char type[9];
  int n = Txt_NextFields(fields_, offsets_, 2);
  ASSERT_EQ(Txt_ParseLoggerLine("LOGCAP.TXT", fields_, offsets_, n, type), 1);
  EXPECT_STREQ(type, "hist");
}

}  // namespace
