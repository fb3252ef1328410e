// Family plug-in loader and the binary form of the device configuration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/error.h"
#include "runtime/devcfg.h"
#include "runtime/plugin.h"
#include "runtime/reg.h"
#include "runtime/xml.h"
#include "support/structs/structs.h"
#include "support/structs/type/boolean.h"
#include "support/structs/type/int.h"
#include "testenv.h"

namespace {

namespace fs = std::filesystem;

using testenv::RunShell;

// A file that cannot be opened gives an empty string and no failure. Loads() depends on that,
// because the load log does not exist until a plug-in writes to it.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A shared library shows up in the process's memory map under its full path for as long as it is
// loaded, so this tells whether a plug-in was really unloaded.
bool Mapped(const std::string& name) { return ReadAll("/proc/self/maps").find(name) != std::string::npos; }

// Gives each test an empty binary directory, named by KND_BIN, and a load log that the test
// plug-ins append to when the loader runs their constructor. Both lie under the isolated
// directory, so nothing carries over between tests.
class Plugins : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = env_.dir() + "/bin";
    fs::create_directories(bin_);
    ::setenv("KND_BIN", bin_.c_str(), 1);
    log_ = env_.dir() + "/loads";
    ::setenv("TAMUX_TEST_PLUGIN_LOG", log_.c_str(), 1);
  }
  // The settings belong to the whole process, so they are removed here. Otherwise later tests
  // would look for plug-ins in this test's directory.
  void TearDown() override {
    ::unsetenv("KND_BIN");
    ::unsetenv("TAMUX_TEST_PLUGIN_LOG");
  }
  // Installs a test plug-in under the family's library name.
  void Install(const char* which, const std::string& name) {
    // Overwriting lets a test replace the plain plug-in with the XML one under the same name, so
    // that only the exports change between two reads.
    fs::copy_file(testenv::LibPath(std::string("libtest_plugin_") + which + ".so"), bin_ + "/" + name,
                  fs::copy_options::overwrite_existing);
  }
  // Counts lines, one for each run of a plug-in's constructor. Opening a library that is still
  // mapped does not run the constructor again, so a rising count also shows that the library had
  // been unloaded in between.
  int Loads() const {
    std::string text = ReadAll(log_);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  testenv::Isolated env_;
  std::string bin_, log_;
};

TEST_F(Plugins, LibraryNameForADeviceDirectory) {
  const struct {
    const char* dir;
    const char* name;
  } cases[] = {
      {"TAMUX_1", "TAMUX_ex.so"},         {"/etc/cfg/CURRENT_CONFIG/TAMUX_12", "TAMUX_ex.so"},
      {"C:\\cfg\\TAMUX_1", "TAMUX_ex.so"}, {"zarn12", "zarn_ex.so"},
      {"ZARN7_2", "ZARN_ex.so"},           {"zarnX", "zarnX_ex.so"},
      {"welto3_1", "welto_ex.so"},         {"AB_1", "AB_ex.so"},
      {"LONGFAMILY_1", "LONGF_ex.so"},     {"TAMUX_1/", "TAMUX_ex.so"},
      {"A_B_C", "A_B_ex.so"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Plugin_LibraryName(c.dir), c.name) << c.dir;
    EXPECT_EQ(Plugin_LibraryPath(c.dir), bin_ + "/" + c.name) << c.dir;
  }
  EXPECT_EQ(Plugin_LibraryPath("_1"), "") << "no family name";
  ::setenv("KND_BIN", "relative/bin", 1);
  EXPECT_EQ(Plugin_LibraryPath("TAMUX_1"), "") << "only an absolute binary directory";
}

TEST_F(Plugins, LoadedOnlyFromTheBinaryDirectoryAndGoneAfterwards) {
  // A library of the right name in the current directory or on the search
  // path is never loaded.
  std::string cwdDir = env_.dir() + "/cwd";
  fs::create_directories(cwdDir);
  fs::copy_file(testenv::LibPath("libtest_plugin_xml.so"), cwdDir + "/TAMUX_ex.so");
  // The current directory is shared by the whole process, so it is saved here and restored before
  // the plug-in is installed for the second half.
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(cwdDir.c_str()), 0);
  ::setenv("LD_LIBRARY_PATH", cwdDir.c_str(), 1);
  EXPECT_FALSE(Plugin_Load("TAMUX_1"));
  // A failed handle alone would not rule out a library that was opened and then rejected. An empty
  // log does, since the constructor runs on every real load.
  EXPECT_EQ(Loads(), 0);
  ASSERT_EQ(::chdir(old), 0);
  ::unsetenv("LD_LIBRARY_PATH");

  Install("xml", "TAMUX_ex.so");
  {
    // The handle owns the library. The inner block ends its life before the map is searched again
    // below.
    PluginHandle plugin = Plugin_Load("TAMUX_1");
    ASSERT_TRUE(plugin);
    EXPECT_NE(Plugin_Find<Ex_DoXml_fn>(plugin, "Ex_DoXml"), nullptr);
    // A missing export gives a null pointer and leaves the plug-in usable, so callers have to test
    // each function they look up.
    EXPECT_EQ(Plugin_Find<Ex_Validate_Chan_fn>(plugin, "Ex_Validate_Chan"), nullptr);
    EXPECT_TRUE(Mapped(bin_ + "/TAMUX_ex.so"));
  }
  EXPECT_FALSE(Mapped(bin_ + "/TAMUX_ex.so"));
  EXPECT_EQ(Loads(), 1);
}

// The load count shows which answers came from memory. The first TAMUX_1 query loads once and the
// second, in other case, not at all. OTHER_1 makes it 2, NONE_1 has no library to load, and the
// two long directories make it 4.
TEST_F(Plugins, DoesXmlIsRememberedForTheLastDirectory) {
  Install("xml", "TAMUX_ex.so");
  Install("plain", "OTHER_ex.so");
  EXPECT_EQ(Plugin_DoesXml("/cfg/TAMUX_1"), 1);
  EXPECT_EQ(Plugin_DoesXml("/CFG/tamux_1"), 1) << "same directory, other case";
  EXPECT_EQ(Loads(), 1);
  // Only the answer is remembered. The library itself is released once the question is settled.
  EXPECT_FALSE(Mapped(bin_ + "/TAMUX_ex.so"));
  EXPECT_EQ(Plugin_DoesXml("/cfg/OTHER_1"), 0);
  EXPECT_EQ(Plugin_DoesXml("/cfg/NONE_1"), 0);
  EXPECT_EQ(Loads(), 2);
  // The path has 5 + 300 + 8 = 313 characters and the second query differs only in the last one. A
  // remembered copy cut at 259 characters would take both for the same directory and load just
  // once.
  std::string longDir = "/cfg/" + std::string(300, 'x') + "/TAMUX_1";
  EXPECT_EQ(Plugin_DoesXml(longDir.c_str()), 1);
  EXPECT_EQ(Plugin_DoesXml((longDir.substr(0, longDir.size() - 1) + "2").c_str()), 1);
  EXPECT_EQ(Loads(), 4) << "directories past 259 characters are still told apart";
}

// A processor without a plug-in of its own: "DATPROC.TXT" beside the device
// directories chooses the user processor plug-in by kind, unless it runs.
TEST_F(Plugins, ProcessorsFindTheUserPluginThroughDatproc) {
  std::string cfg = env_.dir() + "/cfg";
  // CALCU_1 is the only device directory created. DIG_1 is found below without existing, because
  // the choice rests on its name and on the DATPROC.TXT in the parent directory.
  fs::create_directories(cfg + "/CALCU_1");
  // The letter before the dash picks the library: A-CA leads to pimra_ex.so and D-DG to
  // pimrd_ex.so. A fourth field "run" marks a running processor. The five-character family CALCU
  // matches the start of CALCULAT, while the shorter LO does not match LOG.
  std::ofstream(cfg + "/DATPROC.TXT") << "* processors\nLOG,,D-LG:4,run\nCALCULAT,,A-CA:8\nMATHS,,D-MA:8,run\nDIG,,D-DG:3\n";
  Install("plain", "pimra_ex.so");
  Install("xml", "pimrd_ex.so");
  {
    PluginHandle p = Plugin_Load((cfg + "/CALCU_1").c_str());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->path(), bin_ + "/pimra_ex.so") << "kind 2 (A)";
  }
  {
    PluginHandle p = Plugin_Load((cfg + "/DIG_1").c_str());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->path(), bin_ + "/pimrd_ex.so");
  }
  EXPECT_FALSE(Plugin_Load((cfg + "/MATHS_1").c_str())) << "a running processor gets none";
  EXPECT_FALSE(Plugin_Load((cfg + "/LO_1").c_str())) << "short names match only whole fields";
  EXPECT_FALSE(Plugin_Load((cfg + "/NONE_1").c_str()));
  EXPECT_FALSE(Plugin_Load((env_.dir() + "/elsewhere/CALC_1").c_str())) << "no DATPROC.TXT";
}

// Binary files written by python3 struct, read back to the byte.
class BinaryConfig : public Plugins {
 protected:
  // The base set-up has to run first, because it prepares the binary directory that Install()
  // copies into. The directory name TAMUX_1 makes TAMUX_ex.so the plug-in for every read here.
  void SetUp() override {
    Plugins::SetUp();
    dev_ = env_.dir() + "/CURRENT_CONFIG/TAMUX_1";
    fs::create_directories(dev_);
  }
  // Runs the body with d set to the device directory. Writing the files from another language
  // keeps the expected layout independent of the C++ structures under test.
  void Python(const std::string& body) {
    std::string script = "import struct,os\nd=os.environ['DEV']\n" + body;
    ::setenv("DEV", dev_.c_str(), 1);
    ::setenv("PYSCRIPT", script.c_str(), 1);
    // The script travels in the environment because the shell does not parse the result of a
    // quoted expansion again. The body can therefore hold quotes and parentheses without escaping.
    RunShell("/usr/bin/python3 -c \"$PYSCRIPT\"");
  }
  std::string dev_;
};

TEST_F(BinaryConfig, FullFilesReadToTheByte) {
  // "config" is one AutoEnable byte followed by the 704-byte block. "saveconfig" is 6 bytes
  // without padding: SaveOutputs, SaveByTag and a little-endian 32-bit rate. "extra" has 14 bytes,
  // a 4-byte header and then 0 to 9.
  Python(
      "open(d+'/config','wb').write(bytes([1])+bytes((i*7)%256 for i in range(704)))\n"
      "open(d+'/saveconfig','wb').write(struct.pack('<BBi',1,0,60000))\n"
      "open(d+'/extra','wb').write(b'HDR!'+bytes(range(10)))\n");
  // 0xEE in the blocks, 9 in the flags and -5 in the rate are values the files do not supply, so a
  // place the reader skipped stands out.
  std::vector<uint8_t> config(704, 0xEE), extra(16, 0xEE);
  uint8_t autoEnable = 9, saveOutputs = 9, saveByTag = 9;
  int32_t saveRate = -5;
  ASSERT_EQ(Cfg_ReadDeviceConfigFull(dev_.c_str(), config.data(), 704, extra.data(), 16, "extra", &autoEnable,
                                     &saveOutputs, &saveByTag, &saveRate),
            0);
  for (int i = 0; i < 704; i++) ASSERT_EQ(config[i], (i * 7) % 256) << i;
  EXPECT_EQ(autoEnable, 1);
  EXPECT_EQ(saveOutputs, 1);
  EXPECT_EQ(saveByTag, 0);
  EXPECT_EQ(saveRate, 60000);
  // No plug-in: the extra block is read from offset 0 and the rest stays zero.
  for (int i = 0; i < 16; i++) EXPECT_EQ(extra[i], i < 4 ? "HDR!"[i] : i < 14 ? i - 4 : 0) << i;

  // With the plug-in, from the offset it gives.
  Install("xml", "TAMUX_ex.so");
  // The plug-in's offset of 4 skips "HDR!", which leaves 10 bytes for the 16-byte block. The
  // buffer still holds 6 to 9 at positions 10 to 13 from the first read, so the zeros expected
  // there show that the block is cleared before it is filled.
  ASSERT_EQ(Cfg_ReadConfigDir(dev_.c_str(), nullptr, 0, extra.data(), 16, "extra"), 0);
  for (int i = 0; i < 16; i++) EXPECT_EQ(extra[i], i < 10 ? i : 0) << i;
}

TEST_F(BinaryConfig, FailuresCarryTheirErrorNumberAndLeaveOutputsAlone) {
  // Each case asks only for the outputs its want flags name. The 5-byte "saveconfig" is one byte
  // short of a full record. That case has no "config" at all and still reports end of file, so a
  // file whose outputs are not wanted does not have to exist.
  struct Case {
    const char* name;
    const char* files;  // python3 body
    bool wantAuto, wantSave, wantConfig;
    uint32_t err;
  } cases[] = {
      {"missing config", "", true, false, false, 2},
      {"empty config", "open(d+'/config','wb').write(b'')", true, false, false, CFG_ERR_END_OF_FILE},
      {"missing saveconfig", "open(d+'/config','wb').write(bytes(705))", false, true, false, 2},
      {"saveconfig of 5 bytes", "open(d+'/saveconfig','wb').write(bytes(5))", false, true, false,
       CFG_ERR_END_OF_FILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty directory keeps a file of the previous case from turning a
    // missing-file case into another error.
    fs::remove_all(dev_);
    fs::create_directories(dev_);
    Python(c.files);
    std::vector<uint8_t> config(704, 0xEE);
    uint8_t autoEnable = 9, saveOutputs = 9, saveByTag = 9;
    int32_t saveRate = -5;
    // Cleared so that a number left by the previous case cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(Cfg_ReadDeviceConfigFull(dev_.c_str(), c.wantConfig ? config.data() : nullptr, 704, nullptr, 0,
                                       nullptr, c.wantAuto ? &autoEnable : nullptr,
                                       c.wantSave ? &saveOutputs : nullptr, &saveByTag, &saveRate),
              -1);
    // The error number is reported both as the platform's last error and in errno, and callers may
    // read either, so the two have to agree.
    EXPECT_EQ(platform::GetLastError(), c.err);
    EXPECT_EQ(static_cast<uint32_t>(errno), c.err);
    EXPECT_EQ(config, std::vector<uint8_t>(704, 0xEE));
    EXPECT_EQ(autoEnable, 9);
    EXPECT_EQ(saveOutputs, 9);
    EXPECT_EQ(saveRate, -5);
  }
}

// A "config" shorter than 1 + size bytes (one of an older, shorter block)
// fills the block as far as it reaches and leaves the rest of it as the
// caller had it; the outputs come in the order AutoEnable, save settings,
// block, so a read that fails on the save settings has written AutoEnable and
// left the block alone.
TEST_F(BinaryConfig, ShortConfigFillsWhatItHoldsAndOutputsComeInOrder) {
  struct Case {
    const char* name;
    int configSize;  // bytes of "config": AutoEnable 1, then the block
    bool wantAuto;
    // An empty "config" is an error only when AutoEnable is wanted, since that needs its one byte.
    // For the block alone it is just the shortest possible file, and the read succeeds without
    // changing the block.
    int result;
  } cases[] = {
      {"100 bytes", 100, true, 0},         {"705 bytes", 705, true, 0}, {"800 bytes", 800, true, 0},
      {"1 byte", 1, true, 0},              {"empty, block only", 0, false, 0},
      {"empty, with AutoEnable", 0, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The Python condition covers the whole sum, so size 0 writes an empty file and not a lone
    // AutoEnable byte. Size 1 gives range(0), which is AutoEnable with no block bytes.
    Python("open(d+'/config','wb').write(bytes([1])+bytes((i*7+1)%256 for i in range(" + std::to_string(c.configSize) +
           "-1)) if " + std::to_string(c.configSize) + " else b'')\n"
           "open(d+'/saveconfig','wb').write(struct.pack('<BBi',1,1,250))\n");
    std::vector<uint8_t> config(704, 0xEE);
    uint8_t autoEnable = 9, saveOutputs = 9, saveByTag = 9;
    int32_t saveRate = -5;
    errno = 0;
    EXPECT_EQ(Cfg_ReadDeviceConfigFull(dev_.c_str(), config.data(), 704, nullptr, 0, nullptr,
                                       c.wantAuto ? &autoEnable : nullptr, &saveOutputs, &saveByTag, &saveRate),
              c.result);
    if (c.result != 0) {
      EXPECT_EQ(errno, static_cast<int>(CFG_ERR_END_OF_FILE));
      EXPECT_EQ(saveOutputs, 9) << "nothing after the failed step";
      continue;
    }
    // The first byte belongs to AutoEnable: a 100-byte file holds 99 block bytes, an 800-byte file
    // is cut to 704, and an empty one gives 0 instead of -1.
    const int held = std::max(0, std::min(c.configSize - 1, 704));
    for (int i = 0; i < 704; i++) {
      ASSERT_EQ(config[static_cast<size_t>(i)], i < held ? (i * 7 + 1) % 256 : 0xEE) << "byte " << i;
    }
    EXPECT_EQ(autoEnable, c.wantAuto ? 1 : 9);
    EXPECT_EQ(saveOutputs, 1);
    EXPECT_EQ(saveByTag, 1);
    EXPECT_EQ(saveRate, 250);
  }
  // The save settings fail after AutoEnable was stored; the block is not read.
  Python("open(d+'/config','wb').write(bytes([1])+bytes(99))\n");
  fs::remove(dev_ + "/saveconfig");
  std::vector<uint8_t> config(704, 0xEE);
  uint8_t autoEnable = 9, saveOutputs = 9, saveByTag = 9;
  int32_t saveRate = -5;
  EXPECT_EQ(Cfg_ReadDeviceConfigFull(dev_.c_str(), config.data(), 704, nullptr, 0, nullptr, &autoEnable,
                                     &saveOutputs, &saveByTag, &saveRate),
            -1);
  EXPECT_EQ(errno, 2);
  EXPECT_EQ(autoEnable, 1);
  EXPECT_EQ(saveOutputs, 9);
  EXPECT_EQ(config, std::vector<uint8_t>(704, 0xEE));
}

TEST_F(BinaryConfig, MissingExtraFileClearsTheBlockAndNegativeSaveRateTurnsSavingOff) {
  Python(
      "open(d+'/config','wb').write(bytes(705))\n"
      "open(d+'/saveconfig','wb').write(struct.pack('<BBi',1,1,-1000))\n");
  std::vector<uint8_t> extra(8, 0xEE);
  uint8_t saveOutputs = 9, saveByTag = 9;
  int32_t saveRate = 7;
  ASSERT_EQ(Cfg_ReadDeviceConfigFull(dev_.c_str(), nullptr, 0, extra.data(), 8, "nothere", nullptr, &saveOutputs,
                                     &saveByTag, &saveRate),
            0);
  // Unlike "config" and "saveconfig", the extra file is optional. When it is absent the read still
  // succeeds, and the block is zeroed instead of keeping the caller's bytes.
  EXPECT_EQ(extra, std::vector<uint8_t>(8, 0));
  // The file holds 1 for SaveOutputs, but its rate of -1000 overrides that: saving is turned off
  // and the rate becomes 0. SaveByTag keeps its stored value.
  EXPECT_EQ(saveOutputs, 0);
  EXPECT_EQ(saveByTag, 1);
  EXPECT_EQ(saveRate, 0);
  // The extra name has to be a plain file name. One with a separator, or "..", could lead out of
  // the device directory, so it is refused with -1, whereas a plain name that does not exist is no
  // error.
  for (const char* bad : {"../config", "a/b", ".."}) {
    EXPECT_EQ(Cfg_ReadConfigDir(dev_.c_str(), nullptr, 0, extra.data(), 8, bad), -1) << bad;
  }
}

// Binary files are read whenever XML is not chosen; the choice needs a
// plug-in with Ex_DoXml, a directory outside CURRENT_CONFIG, ReadXML on and
// a config.xml.
TEST_F(BinaryConfig, BinaryIsReadUnlessEveryConditionForXmlHolds) {
  // This config.xml has no Config element, so reading it as XML would fail and readAuto would give
  // -1. A result of 1 can therefore only come from the binary file.
  Python("open(d+'/config','wb').write(bytes([1])+bytes(704))\nopen(d+'/config.xml','w').write('<Configs/>')\n");
  std::string outside = env_.dir() + "/other/TAMUX_1";
  fs::create_directories(outside);
  fs::copy(dev_ + "/config", outside + "/config");
  fs::copy(dev_ + "/config.xml", outside + "/config.xml");
  // Asks for AutoEnable alone. Every other output is null, so the missing "saveconfig" does not
  // matter.
  auto readAuto = [](const std::string& dir) {
    uint8_t a = 9;
    int rc = Cfg_ReadDeviceConfigFull(dir.c_str(), nullptr, 0, nullptr, 0, nullptr, &a, nullptr, nullptr, nullptr);
    return rc == 0 ? a : -1;
  };
  EXPECT_EQ(readAuto(outside), 1) << "no plug-in";
  Install("plain", "TAMUX_ex.so");
  EXPECT_EQ(readAuto(outside), 1) << "plug-in without Ex_DoXml";
  Install("xml", "TAMUX_ex.so");
  EXPECT_EQ(readAuto(dev_), 1) << "below CURRENT_CONFIG";
  HKEY key = nullptr;
  ASSERT_EQ(Reg_CreateKey(HKEY_LOCAL_MACHINE, SERVER_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  // The size of a REG_SZ value counts the terminating null, hence 4 for "off" and 3 for "on".
  ASSERT_EQ(Reg_SetValue(key, "ReadXML", 0, REG_SZ, reinterpret_cast<const BYTE*>("off"), 4), 0);
  EXPECT_EQ(readAuto(outside), 1) << "ReadXML off";
  // The file goes before the switch is turned on, so in the last check the missing config.xml is
  // the only condition that does not hold.
  fs::remove(outside + "/config.xml");
  ASSERT_EQ(Reg_SetValue(key, "ReadXML", 0, REG_SZ, reinterpret_cast<const BYTE*>("on"), 3), 0);
  EXPECT_EQ(readAuto(outside), 1) << "no config.xml";
  Reg_CloseKey(key);
}

TEST(RegistrySwitches, ReadXmlWriteXmlAndExcelCompatibleXsd) {
  testenv::Isolated env;
  HKEY key = nullptr;
  ASSERT_EQ(Reg_CreateKey(HKEY_LOCAL_MACHINE, SERVER_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  EXPECT_EQ(Cfg_ReadXmlEnabled("/cfg/TAMUX_1"), 0) << "default of this edition";
  EXPECT_EQ(Cfg_WriteXmlMode("/cfg/TAMUX_1"), 0);
  EXPECT_EQ(Cfg_ExcelCompatibleXsd("/cfg/TAMUX_1"), 1);
  // Both switches ignore case, and text they do not know counts as 0: "yes" does not turn reading
  // on, and "other" selects the same write mode as "BIN".
  const struct {
    const char* read;
    int readWant;
    const char* write;
    int writeWant;
  } cases[] = {{"ON", 1, "XML", 2}, {"on", 1, "both", 1}, {"Off", 0, "BIN", 0}, {"yes", 0, "other", 0}};
  for (const auto& c : cases) {
    Reg_SetValue(key, "ReadXML", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.read),
                 static_cast<DWORD>(std::strlen(c.read) + 1));
    Reg_SetValue(key, "WriteXML", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.write),
                 static_cast<DWORD>(std::strlen(c.write) + 1));
    EXPECT_EQ(Cfg_ReadXmlEnabled("/cfg/TAMUX_1"), c.readWant) << c.read;
    EXPECT_EQ(Cfg_WriteXmlMode("/cfg/TAMUX_1"), c.writeWant) << c.write;
    EXPECT_EQ(Cfg_ReadXmlEnabled("\\\\elsewhere-host\\cfg\\TAMUX_1"), 0) << "another computer: the default";
  }
  DWORD v = 0;
  Reg_SetValue(key, "ExcelCompatibleXSD", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  EXPECT_EQ(Cfg_ExcelCompatibleXsd("/cfg/TAMUX_1"), 0);
  Reg_CloseKey(key);
  // The answer is 0 only for a null path or one whose last component, after a separator, is
  // exactly CURRENT_CONFIG in any case. A device directory below it, the bare name without a
  // separator, and a longer name that merely ends the same way all give 1.
  const struct {
    const char* dir;
    int want;
  } outside[] = {{"/x/CURRENT_CONFIG", 0}, {"C:\\x\\current_config", 0}, {"/x/CURRENT_CONFIG/TAMUX_1", 1},
                 {"CURRENT_CONFIG", 1},    {"/x/MY_CURRENT_CONFIG", 1},  {nullptr, 0}};
  for (const auto& c : outside) EXPECT_EQ(Cfg_IsOutsideCurrentConfig(c.dir), c.want) << (c.dir ? c.dir : "(null)");
}

}  // namespace

namespace {

// "config.xml" read through the test plug-in's types.
class XmlConfig : public Plugins {
 protected:
  void SetUp() override {
    Plugins::SetUp();
    dev_ = env_.dir() + "/cfg/TAMUX_1";
    fs::create_directories(dev_);
    events_ = env_.dir() + "/events.log";
    ::setenv("KANDOR_EVENTLOG_FILE", events_.c_str(), 1);
    // Binary files with other contents, so that results show what was read.
    std::ofstream(dev_ + "/config", std::ios::binary) << std::string(705, '\0');
    std::ofstream(dev_ + "/saveconfig", std::ios::binary) << std::string(6, '\0');
    SetReadXml("ON");
  }
  // The mode is removed here as well as in the test that sets it, because TearDown still runs when
  // a test is left early.
  void TearDown() override {
    ::unsetenv("KANDOR_EVENTLOG_FILE");
    ::unsetenv("TAMUX_TEST_PLUGIN_MODE");
    Plugins::TearDown();
  }
  // Null deletes the value, so the built-in default applies. The ASSERT returns from this helper
  // only, and the calling test goes on after a failure.
  void SetReadXml(const char* value) {
    HKEY key = nullptr;
    ASSERT_EQ(Reg_CreateKey(HKEY_LOCAL_MACHINE, SERVER_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
    if (value) {
      Reg_SetValue(key, "ReadXML", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                   static_cast<DWORD>(std::strlen(value) + 1));
    } else {
      Reg_DeleteValue(key, "ReadXML");
    }
    Reg_CloseKey(key);
  }
  void WriteXml(const std::string& config) {
    std::ofstream(dev_ + "/config.xml") << "<?xml version=\"1.0\"?>\n<Configs xmlns=\"urn:kandor\">\n<Config>\n"
                                        << config << "</Config>\n</Configs>\n";
  }
  // ScanInterval appears twice on purpose. The device type and the extra type both have a field of
  // that name, and only the order in the document tells which element belongs to which.
  static std::string Full() {
    return "<AutoEnable>On</AutoEnable><SaveOutputs>yes</SaveOutputs><SaveByTag>Off</SaveByTag>"
           "<SaveRate>5000</SaveRate><ScanInterval>2500</ScanInterval><Address>7</Address>"
           "<Enabled>On</Enabled><ScanInterval>9</ScanInterval><Mode>3</Mode>\n";
  }
  std::string dev_, events_;
};

// One read with every output requested, each preset to a value the test files do not contain. A
// fresh object is needed for each read whose failure must be shown to leave the outputs alone.
struct Outputs {
  std::vector<uint8_t> config = std::vector<uint8_t>(704, 0xEE);
  std::vector<uint8_t> extra = std::vector<uint8_t>(8, 0xEE);
  uint8_t autoEnable = 9, saveOutputs = 9, saveByTag = 9;
  int32_t saveRate = -5;
  int Read(const std::string& dir) {
    return Cfg_ReadDeviceConfigFull(dir.c_str(), config.data(), 704, extra.data(), 8, "extra", &autoEnable,
                                    &saveOutputs, &saveByTag, &saveRate);
  }
};

// Copies the bytes because the buffer is a plain byte vector, and reading it through a uint32_t
// pointer would break the aliasing rules.
uint32_t Word(const std::vector<uint8_t>& b, size_t at) {
  uint32_t w;
  std::memcpy(&w, b.data() + at, 4);
  return w;
}

TEST_F(XmlConfig, FieldsOfEveryBlockInDocumentOrder) {
  Install("xml", "TAMUX_ex.so");
  WriteXml(Full());
  Outputs out;
  ASSERT_EQ(out.Read(dev_), 0) << xml_GetErrorText();
  EXPECT_EQ(out.autoEnable, 1);
  EXPECT_EQ(out.saveOutputs, 1);
  EXPECT_EQ(out.saveByTag, 0);
  EXPECT_EQ(out.saveRate, 5000);
  // The plug-in's block has ScanInterval at offset 0, Address at 4, three bytes of padding and
  // Enabled at 8, 12 bytes in all. Byte 12 is thus the first one the type does not describe.
  EXPECT_EQ(Word(out.config, 0), 2500u) << "the first ScanInterval element";
  EXPECT_EQ(out.config[4], 7);
  EXPECT_EQ(Word(out.config, 8), 1u);
  EXPECT_EQ(out.config[12], 0) << "the rest of the block is the cleared work copy";
  EXPECT_EQ(Word(out.extra, 0), 9u) << "the second ScanInterval element";
  EXPECT_EQ(Word(out.extra, 4), 3u);
}

// Which form is read: XML only with a plug-in exporting Ex_DoXml, a
// directory outside CURRENT_CONFIG, ReadXML on and a config.xml.
TEST_F(XmlConfig, ChoiceBetweenBinaryAndXml) {
  // Here the device directory is CURRENT_CONFIG itself. Its name loses "_CONFIG" and is cut to
  // five characters, so its plug-in has to be installed as CURRE_ex.so.
  std::string inside = env_.dir() + "/cfg/CURRENT_CONFIG";
  fs::create_directories(inside);
  for (const char* f : {"config", "saveconfig"}) fs::copy(dev_ + "/" + f, inside + "/" + f);
  struct Case {
    const char* plugin;  // nullptr: none
    bool current;
    const char* readXml;  // nullptr: no value
    bool file;
    bool xml;
  } cases[] = {
      {nullptr, false, "ON", true, false}, {"plain", false, "ON", true, false}, {"xml", false, "ON", true, true},
      {"xml", true, "ON", true, false},    {"xml", false, "OFF", true, false},  {"xml", false, nullptr, true, false},
      {"xml", false, "on", true, true},    {"xml", false, "yes", true, false},  {"xml", false, "ON", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.plugin ? c.plugin : "none") + (c.current ? " current" : "") + " ReadXML=" +
                 (c.readXml ? c.readXml : "-") + (c.file ? " file" : ""));
    // Both names are cleared first, so a case without a plug-in does not find the one from the
    // case before. Removing a file that does not exist is not an error.
    fs::remove(bin_ + "/TAMUX_ex.so");
    fs::remove(bin_ + "/CURRE_ex.so");
    if (c.plugin) {
      Install(c.plugin, "TAMUX_ex.so");
      Install(c.plugin, "CURRE_ex.so");
    }
    SetReadXml(c.readXml);
    std::string dir = c.current ? inside : dev_;
    fs::remove(dir + "/config.xml");
    if (c.file) {
      std::ofstream(dir + "/config.xml") << "<Configs><Config>" << Full() << "</Config></Configs>";
    }
    Outputs out;
    ASSERT_EQ(out.Read(dir), 0) << xml_GetErrorText();
    // The binary files hold only zeros, while the XML has AutoEnable on and a rate of 5000, so
    // these two values tell which form was read.
    EXPECT_EQ(out.autoEnable, c.xml ? 1 : 0);
    EXPECT_EQ(out.saveRate, c.xml ? 5000 : 0);
  }
}

// A "config.xml" beyond the size bound (a sparse 200 GB file) and one that
// is not UTF-8 fail as XML, with the size or the place in the text, and
// nothing reaches the outputs.
TEST_F(XmlConfig, HugeOrBrokenFileFailsAsXml) {
  Install("xml", "TAMUX_ex.so");
  std::ofstream(dev_ + "/config.xml") << "<Configs><Config>";
  // The shift gives 200 * 1073741824 = 214748364800, the number expected in the message. The LL is
  // needed because the result does not fit in 32 bits. Extending the file this way writes no data.
  ASSERT_EQ(::truncate((dev_ + "/config.xml").c_str(), 200LL << 30), 0);
  Outputs out;
  errno = 0;
  EXPECT_EQ(out.Read(dev_), -1);
  EXPECT_EQ(errno, 1465);
  EXPECT_NE(std::string(xml_GetErrorText()).find("The file is too large: 214748364800 bytes"), std::string::npos)
      << xml_GetErrorText();
  EXPECT_EQ(out.autoEnable, 9);
  EXPECT_EQ(out.config, std::vector<uint8_t>(704, 0xEE));
  // The scanner's own read, from the device's directory.
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dev_.c_str()), 0);
  // This call takes no directory and reads from the current one, which is why the test changes
  // into the device directory first.
  EXPECT_EQ(Cfg_ReadConfig(out.config.data(), 704), -1);
  EXPECT_EQ(errno, 1465);
  ASSERT_EQ(::chdir(old), 0);

  // The byte E9 opens a three-byte UTF-8 sequence, but "<" follows it. The text before it is 12 +
  // 2 + 13 + 13 + 2 = 42 characters long, which puts the byte at column 43.
  WriteXml("<AutoEnable>On</AutoEnable><SaveOutputs>On\xE9</SaveOutputs>");
  EXPECT_EQ(out.Read(dev_), -1);
  EXPECT_EQ(errno, 1465);
  EXPECT_NE(std::string(xml_GetErrorText()).find("Invalid UTF-8 byte sequence (line 4, column 43)"), std::string::npos)
      << xml_GetErrorText();
  EXPECT_EQ(out.autoEnable, 9);
}

// The extra file-name and file-offset exports are looked up and never called.
TEST_F(XmlConfig, ExtraFileExportsAreNeverCalled) {
  Install("xml", "TAMUX_ex.so");
  WriteXml(Full());
  Outputs out;
  ASSERT_EQ(out.Read(dev_), 0) << xml_GetErrorText();
  fs::remove(dev_ + "/config.xml");
  ASSERT_EQ(out.Read(dev_), 0) << "binary";
  // The log also holds a "load" line for each load, so the check looks for the word "called",
  // which the plug-in writes only from the exports in question.
  EXPECT_EQ(ReadAll(log_).find("called"), std::string::npos) << ReadAll(log_);
}

TEST_F(XmlConfig, FailuresNameTheFirstBadFieldAndLeaveTheOutputsAlone) {
  Install("xml", "TAMUX_ex.so");
  // The expected wording comes from the structs library itself, by giving the same kind of bad
  // text to the field types. The test then checks which field is named without fixing the
  // library's messages.
  char uintMessage[256] = "";
  char boolMessage[256] = "";
  {
    int32_t b = 0;
    structs_set_text(&BoolIntOffOnType, nullptr, "maybe", &b, boolMessage, sizeof boolMessage);
  }
  {
    uint32_t v = 0;
    structs_set_text(&UInt32Type, nullptr, "abc", &v, uintMessage, sizeof uintMessage);
  }
  // Fields are checked in a fixed order and the first bad one is reported. With only SaveOutputs
  // present, AutoEnable is named although SaveByTag and SaveRate are missing too. "Required" comes
  // from the plug-in's own validation, and the oversize mode declares a 4096-byte type for the
  // 704-byte block.
  struct Case {
    std::string xml;
    std::string message;
    const char* mode = nullptr;
  } cases[] = {
      {"<AutoEnable>On</AutoEnable><SaveOutputs>On</SaveOutputs><SaveRate>1</SaveRate>",
       "<SaveByTag> tag not found"},
      {"<AutoEnable>On</AutoEnable><SaveOutputs>On</SaveOutputs><SaveByTag>On</SaveByTag><SaveRate>abc</SaveRate>",
       std::string("<SaveRate> ") + uintMessage},
      {"<SaveOutputs>On</SaveOutputs>", "<AutoEnable> tag not found"},
      {"<AutoEnable>maybe</AutoEnable>", std::string("<AutoEnable> ") + boolMessage},
      {"<AutoEnable>On</AutoEnable><SaveOutputs>On</SaveOutputs><SaveByTag>On</SaveByTag><SaveRate>1</SaveRate>"
       "<Address>7</Address>",
       "<ScanInterval> Required"},
      {Full(), "device configuration type larger than its block", "oversize"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    if (c.mode) ::setenv("TAMUX_TEST_PLUGIN_MODE", c.mode, 1);
    WriteXml(c.xml);
    // Removes the events of the previous case, so the text found below was logged by this read.
    fs::remove(events_);
    Outputs out;
    errno = 0;
    EXPECT_EQ(out.Read(dev_), -1);
    EXPECT_EQ(errno, 1465);
    EXPECT_EQ(platform::GetLastError(), 1465u);
    // The message starts with the last component of the device directory, followed directly by the
    // fixed text, with no space in between.
    EXPECT_EQ(std::string(xml_GetErrorText()), "TAMUX_1Dev/Proc Config - " + c.message);
    EXPECT_NE(ReadAll(events_).find("error event 102 user"), std::string::npos);
    EXPECT_NE(ReadAll(events_).find("TAMUX_1Dev/Proc Config - " + c.message), std::string::npos);
    // The XML form is all or nothing: even AutoEnable, which was parsed correctly in several
    // cases, is not handed over. The binary form differs, as it may have stored AutoEnable before
    // a later step fails.
    EXPECT_EQ(out.config, std::vector<uint8_t>(704, 0xEE));
    EXPECT_EQ(out.extra, std::vector<uint8_t>(8, 0xEE));
    EXPECT_EQ(out.autoEnable, 9);
    EXPECT_EQ(out.saveOutputs, 9);
    EXPECT_EQ(out.saveRate, -5);
    ::unsetenv("TAMUX_TEST_PLUGIN_MODE");
  }
  // A document without its Config element, and one that does not parse.
  std::ofstream(dev_ + "/config.xml") << "<Configs><Other/></Configs>";
  Outputs out;
  EXPECT_EQ(out.Read(dev_), -1);
  EXPECT_EQ(std::string(xml_GetErrorText()), "TAMUX_1Dev/Proc Config - <Config> tag not found");
  std::ofstream(dev_ + "/config.xml") << "<Configs><Config>";
  EXPECT_EQ(out.Read(dev_), -1);
  // Only the start of the message is compared, because the rest carries the parser's own
  // description.
  EXPECT_NE(std::string(xml_GetErrorText()).find("Xml Load Failed ("), std::string::npos);
}

}  // namespace
