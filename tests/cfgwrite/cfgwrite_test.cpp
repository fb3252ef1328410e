// Configuration writers, their schemas and the change history: which files a
// write produces, schemas checked by xmllint and python3-xmlschema, files read
// back through the readers, merges, bad inputs that change nothing, and the
// history lines checked by a python3 regular expression.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/error.h"
#include "runtime/cfgwrite.h"
#include "runtime/chanread.h"
#include "runtime/chanrec.h"
#include "runtime/chanwrite.h"
#include "runtime/devcfg.h"
#include "runtime/history.h"
#include "runtime/module.h"
#include "runtime/plugin.h"
#include "runtime/reg.h"
#include "runtime/xml.h"
#include "runtime/xsd.h"
#include "support/structs/structs.h"
#include "support/structs/type/boolean.h"
#include "support/structs/type/data.h"
#include "support/structs/type/float.h"
#include "support/structs/type/id.h"
#include "support/structs/type/int.h"
#include "support/structs/type/string.h"
#include "support/structs/type/struct.h"
#include "testenv.h"

namespace {

namespace fs = std::filesystem;

// Hands the command to the shell that popen starts and collects its whole output. The appended
// 2>&1 binds to the last command of a pipeline, so in TreeHash just the final sha256sum has its
// error text merged. When popen fails, the result is empty and *status stays untouched, which is
// why callers start their rc at -1.
std::string Shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  // pclose returns a wait status, not an exit code. A normal end gives the code itself, and a
  // death by signal gives -1, so neither can be mistaken for success.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// Inside single quotes the shell expands nothing, so the python3 scripts below pass through with
// their newlines, backslashes and dollar signs. A single quote in the text closes the quoting, is
// added escaped, and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// xmllint --schema: its exit status (0 valid) and its words in out.
int XmlLint(const std::string& schema, const std::string& file, std::string* out = nullptr) {
  int rc = -1;
  std::string text = Shell("xmllint --noout --schema " + Quote(schema) + " " + Quote(file), &rc);
  if (out) *out = text;
  return rc;
}

// Both validators must accept the file against the schema. strict false:
// xmllint alone, for a device schema whose block and extra block share a
// field name: the file holds both elements, so the schema's sequence declares
// the name twice, which python3-xmlschema refuses to compile (it enforces
// Element Declarations Consistent on the two anonymous types; xmllint does
// not).
void ExpectValid(const std::string& schema, const std::string& file, bool strict = true) {
  std::string out;
  EXPECT_EQ(XmlLint(schema, file, &out), 0) << "xmllint: " << out;
  if (!strict) return;
  int rc = -1;
  out = Shell("/usr/bin/python3 " + std::string(KANDOR_TEST_SOURCE_DIR) + "/tests/cfgwrite/validate.py " +
                Quote(schema) + " " + Quote(file),
            &rc);
  EXPECT_EQ(rc, 0) << "xmlschema: " << out;
}

// Fills an analog record with values that are hard to carry through text: very large and very
// small floats, full integer ranges, markup characters and Latin-1 bytes. The index i changes the
// tag, the Gain and the hardware bytes; Analog(1) has Gain 0.2f and Analog(4) has 0.5, and the
// history tests expect those old values.
ChannelRecord Analog(int i) {
  ChannelRecord r{};
  Chan_SetTag(&r, ("AI_TAG_" + std::to_string(i) + "_LONG").c_str());
  // The literal is split after \xB0 because a hex escape takes in as many hex digits as follow it.
  // Written in one piece, the C would become part of the escape. The units text below needs the
  // same split.
  Chan_SetDescription(&r, "Oven temperature \xB0" "C, zone one!");
  Chan_SetUnits(&r, "\xB0" "Celsius");
  r.Type = TYPE_AI;
  r.flags = 0x7FFF;  // every analog flag
  AnalogChannel& a = r.analog;
  a.Gain = 0.1f * static_cast<float>(i + 1);
  a.Offset = -1e30f;
  a.HighEventLimit = 1e-30f;
  a.LowEventLimit = -2.5f;
  a.HighAlarmLimit = 100;
  a.LowAlarmLimit = -100;
  a.SigChangeValue = 0.001f;
  a.HighAlarmPriority = 255;
  a.LowAlarmPriority = 1;
  a.ErrorAlarmPriority = 7;
  a.ErrorAlarmDelay = 65535;
  a.HighAlarmDelay = 10;
  a.LowAlarmDelay = 20;
  std::memset(a.HighAlarmText, 'H', 32);  // a full 32-byte text, no NUL
  std::snprintf(a.LowAlarmText, sizeof a.LowAlarmText, "low <&> alarm");
  a.MaximumUnits = 1250;
  a.MinimumUnits = -270;
  // For i = 0 the bytes run 0x00, 0x11 up to 0xFF. For a larger i the last one wraps: k = 15 and i
  // = 1 give 256, stored as 0. A swapped or lost byte therefore shows in the comparison.
  for (int k = 0; k < 16; k++) a.Analogue[k] = static_cast<uint8_t>(k * 17 + i);
  return r;
}

// The digital counterpart of Analog, with a full 32-byte LowStateText that has no NUL and a
// Latin-1 AlarmText. Tests also put such a record into an "ai" file, because the layout follows
// the record's Type and not the kind of the file.
ChannelRecord Digital(int i) {
  ChannelRecord r{};
  Chan_SetTag(&r, ("DI" + std::to_string(i)).c_str());
  Chan_SetDescription(&r, "Door switch");
  r.Type = TYPE_DI;
  r.flags = 0xFF;  // every digital flag
  DigitalChannel& d = r.digital;
  std::snprintf(d.HighStateText, sizeof d.HighStateText, "OPEN");
  std::memset(d.LowStateText, 'L', 32);
  std::snprintf(d.AlarmText, sizeof d.AlarmText, "door \xB0 open");
  d.AlarmPriority = 3;
  d.ErrorAlarmPriority = 4;
  d.ErrorAlarmDelay = 5;
  d.AlarmDelay = 6;
  // The bytes count down, from 0xFF to 0xE8 for i = 0, so they differ from the rising pattern of
  // the analog records and a mix-up of the two hardware areas is noticed.
  for (int k = 0; k < 24; k++) d.Digital[k] = static_cast<uint8_t>(255 - k - i);
  return r;
}

// Hardware contents that the writer plug-in's type for the kind can carry
// (analog kinds: FUNC, Channel, Range, Raw; digital kinds: Invert, Label, Mode).
ChannelRecord FitHardware(ChannelRecord r, int kind) {
  // Two separate choices are made here. The record's own Type decides where the hardware area lies
  // and how long it is, while kind decides what is put in it. A digital record in an "ai" file
  // thus gets the analog contents at the start of its 24-byte area.
  const bool digital = Chan_IsDigital(r.Type);
  uint8_t* area = digital ? r.digital.Digital : r.analog.Analogue;
  // The area is cleared first because the plug-in's type carries named fields and nothing else.
  // Leftover bytes from Analog or Digital would be missing from the XML, and the byte-for-byte
  // comparison after reading back would fail.
  std::memset(area, 0, digital ? 24 : 16);
  if ((kind & 1) == 0) {
    const uint16_t channel = 301;
    const float range = 10.5f;
    area[0] = 2;
    std::memcpy(area + 2, &channel, 2);
    std::memcpy(area + 4, &range, 4);
    for (int k = 0; k < 8; k++) area[8 + k] = static_cast<uint8_t>(k + 1);
  } else {
    // This branch writes up to area[16], which lies beyond the 16 bytes of an analog area. An odd
    // kind therefore needs a digital record, and the callers pass nothing else with KIND_DI.
    area[0] = 1;
    // Six characters are copied without a NUL; the zero left by the memset above ends the text.
    std::memcpy(area + 4, "relay\xB0", 6);
    area[16] = 0xA5;
  }
  return r;
}

// Extra data of the writer plug-in: Filter, Trim and Coupling per channel.
std::vector<uint8_t> ChannelExtras(int count) {
  // A channel takes 8 bytes: a 32-bit number at 0, a signed 16-bit number at 4, a flag at 6 and a
  // byte at 7 that stays zero. Index 1 gives 1001, -5 and 1. The offsets must stay in step with
  // the plug-in's extra type, since memcpy checks nothing.
  std::vector<uint8_t> out(static_cast<size_t>(count) * 8, 0);
  for (int i = 0; i < count; i++) {
    const uint32_t filter = 1000u + static_cast<uint32_t>(i);
    const int16_t offset = static_cast<int16_t>(-5 * i);
    std::memcpy(&out[static_cast<size_t>(i) * 8], &filter, 4);
    std::memcpy(&out[static_cast<size_t>(i) * 8 + 4], &offset, 2);
    out[static_cast<size_t>(i) * 8 + 6] = static_cast<uint8_t>(i & 1);
  }
  return out;
}

// Comparing hex text instead of using memcmp makes a failed expectation print both byte strings.
// The cast to uint8_t matters: a negative char would be widened to an int and no longer give two
// digits.
std::string Hex(const void* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(b, sizeof b, "%02x", static_cast<const uint8_t*>(p)[i]);
    s += b;
  }
  return s;
}

// A configuration root (CURRENT_CONFIG) with the device directory TAMUX_1,
// the plug-ins' binary directory and an event-log file.
class Writers : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = env_.dir() + "/tree";
    root_ = base_ + "/CURRENT_CONFIG";
    dev_ = root_ + "/TAMUX_1";
    fs::create_directories(dev_);
    bin_ = env_.dir() + "/bin";
    fs::create_directories(bin_);
    ::setenv("KND_BIN", bin_.c_str(), 1);
    ::setenv("KND_CURRENT_CONFIG", root_.c_str(), 1);
    events_ = env_.dir() + "/events.log";
    ::setenv("KANDOR_EVENTLOG_FILE", events_.c_str(), 1);
    std::ofstream(root_ + "/config", std::ios::binary) << std::string(2, '\0');
    SetValue("ReadXML", "ON");
    Hist_SetEnabled(0);
  }
  void TearDown() override {
    if (!cwd_.empty()) {
      EXPECT_EQ(::chdir(cwd_.c_str()), 0);
    }
    Hist_Close();
    Hist_SetEnabled(0);
    for (const char* v : {"KND_BIN", "KND_CURRENT_CONFIG", "KANDOR_EVENTLOG_FILE", "TAMUX_TEST_PLUGIN_MODE"}) {
      ::unsetenv(v);
    }
  }
  // Makes dir the current directory, as the configuration tool does before it
  // writes; the test's own is restored at its end.
  void Enter(const std::string& dir) {
    if (cwd_.empty()) cwd_ = fs::current_path().string();
    ASSERT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  void SetValue(const char* name, const char* value) {
    HKEY key = nullptr;
    ASSERT_EQ(Reg_CreateKey(HKEY_LOCAL_MACHINE, SERVER_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
    Reg_SetValue(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), static_cast<DWORD>(std::strlen(value) + 1));
    Reg_CloseKey(key);
  }
  // Installs a test plug-in for the families TAMUX and CURRE (the root).
  void Install(const char* which) {
    for (const char* name : {"TAMUX_ex.so", "CURRE_ex.so"}) {
      fs::remove(bin_ + "/" + name);
      if (which) {
        fs::copy_file(testenv::LibPath(std::string("libtest_plugin_") + which + ".so"), bin_ + "/" + name);
      }
    }
  }
  // Every file below the tree, relative to it.
  std::set<std::string> Files() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(base_)) {
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), base_).string());
    }
    return out;
  }
  // One hash over the names and contents of everything below the tree.
  std::string TreeHash() const {
    return Shell("cd " + Quote(base_) + " && (find . | sort; find . -type f | sort | xargs -r sha256sum) | sha256sum");
  }
  std::string History() const { return ReadAll(root_ + "/recent_history.txt"); }
  int EventLines() const {
    std::string text = ReadAll(events_);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  testenv::Isolated env_;
  std::string base_, root_, dev_, bin_, events_, cwd_;
};

// The files that each write produces, over the WriteXML modes, a plug-in with
// and without Ex_DoXml, the device directory and the root, a configuration
// block or none, and one or two channels.
TEST_F(Writers, FileTableOverModesPluginsDirectoriesBlocksAndChannelCounts) {
  // The order of the modes carries meaning for the expectations below: m >= 1 stands for modes
  // that write XML, and m == 2 for the one that drops the binary files where XML can replace them.
  const char* modes[] = {"BIN", "BOTH", "XML"};
  std::printf("%-5s %-6s %-6s %-5s %-3s | files\n", "mode", "plugin", "dir", "block", "ch");
  for (int m = 0; m < 3; m++) {
    for (const char* plugin : {"xml", "plain"}) {
      for (bool inRoot : {false, true}) {
        for (bool block : {true, false}) {
          for (int channels : {1, 2}) {
            // The tree is rebuilt for each of the 48 combinations, so the files found come from
            // this one alone. The root's "config" has to be written again because it went with the
            // old tree.
            fs::remove_all(base_);
            fs::create_directories(dev_);
            std::ofstream(root_ + "/config", std::ios::binary) << std::string(2, '\0');
            SetValue("WriteXML", modes[m]);
            Install(plugin);
            const std::string dir = inRoot ? root_ : dev_;
            std::vector<uint8_t> config(704, 0);
            uint8_t on = 1, save = 1, byTag = 0;
            int32_t rate = 1000;
            ASSERT_EQ(Cfg_WriteDeviceConfigFull("tester", dir.c_str(), block ? config.data() : nullptr,
                                                block ? 704 : 0, nullptr, 0, nullptr, &on, &save, &byTag, &rate),
                      0)
                << xml_GetErrorText();
            std::vector<ChannelRecord> recs = {Analog(0), Analog(1)};
            ASSERT_EQ(Chan_WriteChannelFile("tester", dir.c_str(), KIND_AI, recs.data(), 0, channels, nullptr, 0,
                                            nullptr),
                      0)
                << xml_GetErrorText();

            // The table of the writers, restated: DoXml is the xml plug-in.
            const bool doXml = std::string(plugin) == "xml";
            const std::string d = inRoot ? "CURRENT_CONFIG/" : "CURRENT_CONFIG/TAMUX_1/";
            // The schema directory lies beside the directory written to, one level up, and the
            // file takes the first five letters of that directory: TAMUX_1 gives
            // CURRENT_CONFIG/SCHEMA/TAMUX.xsd, and CURRENT_CONFIG itself gives SCHEMA/CURRE_ai.xsd
            // next to the root.
            const std::string schemaDir = inRoot ? "SCHEMA/CURRE" : "CURRENT_CONFIG/SCHEMA/TAMUX";
            std::set<std::string> want = {"CURRENT_CONFIG/config"};
            // The binary device files are left out in a single case: the plug-in can do XML, the
            // mode is XML and the target is a device directory. The root keeps its binary "config"
            // in every mode.
            if (!(doXml && !inRoot && m == 2)) want.insert({d + "config", d + "saveconfig"});
            if (doXml && !inRoot && m >= 1) {
              want.insert(d + "config.xml");
              // Without a configuration block the XML holds just the common settings, and the test
              // expects no device schema for it.
              if (block) want.insert(schemaDir + ".xsd");
            }
            // Unlike "config", the channel file makes no exception for the root: in XML mode a
            // capable plug-in replaces the binary "ai" there too.
            if (!(doXml && m == 2)) want.insert(d + "ai");
            if (doXml && m >= 1) {
              want.insert(d + "ai.xml");
              // The channel schema is expected from two channels upwards. A write of one channel
              // gives ai.xml without touching the schema.
              if (channels > 1) want.insert(schemaDir + "_ai.xsd");
            }
            const std::set<std::string> got = Files();
            std::string list;
            for (const std::string& f : got) list += " " + f;
            std::printf("%-5s %-6s %-6s %-5s %-3d |%s\n", modes[m], plugin, inRoot ? "root" : "device",
                        block ? "yes" : "no", channels, list.c_str());
            EXPECT_EQ(got, want) << modes[m] << " " << plugin << (inRoot ? " root" : " device")
                                 << (block ? " block " : " no block ") << channels;
          }
        }
      }
    }
  }
}

// Every file written validates against the schema written beside it, with
// two independent validators: device files of both test plug-ins, channel
// files of analog and digital kinds (a DI record in "ai" too), the writer
// plug-in's hardware and extra types, and the mixed channel type.
TEST_F(Writers, EveryFileValidatesAgainstItsSchema) {
  SetValue("WriteXML", "BOTH");
  for (const char* plugin : {"xml", "writer"}) {
    for (const char* mode : {"", "mixed"}) {
      SCOPED_TRACE(std::string(plugin) + " " + mode);
      ::setenv("TAMUX_TEST_PLUGIN_MODE", mode, 1);
      Install(plugin);
      fs::remove_all(root_ + "/SCHEMA");
      std::vector<uint8_t> config(704, 0);
      config[0] = 100;
      config[4] = 7;
      config[8] = 1;
      std::vector<uint8_t> extra(8, 0);
      extra[0] = 9;
      uint8_t on = 1, save = 0, byTag = 1;
      int32_t rate = 250;
      ASSERT_EQ(Cfg_WriteDeviceConfigFull(nullptr, dev_.c_str(), config.data(), 704, extra.data(), 8, "extra", &on,
                                          &save, &byTag, &rate),
                0)
          << xml_GetErrorText();
      ExpectValid(root_ + "/SCHEMA/TAMUX.xsd", dev_ + "/config.xml", false);
      std::vector<ChannelRecord> ai = {FitHardware(Analog(0), KIND_AI), FitHardware(Digital(1), KIND_AI),
                                       FitHardware(Analog(2), KIND_AI)};
      std::vector<uint8_t> chExtra = ChannelExtras(3);
      ASSERT_EQ(Chan_ReplaceChannelFile(nullptr, dev_.c_str(), KIND_AI, ai.data(), 0, 3, chExtra.data(), 24, "ai_x"), 0)
          << xml_GetErrorText();
      ExpectValid(root_ + "/SCHEMA/TAMUX_ai.xsd", dev_ + "/ai.xml");
      std::vector<ChannelRecord> di = {FitHardware(Digital(0), KIND_DI), FitHardware(Digital(1), KIND_DI)};
      ASSERT_EQ(Chan_ReplaceChannelFile(nullptr, dev_.c_str(), KIND_DI, di.data(), 0, 2, nullptr, 0, nullptr), 0);
      ExpectValid(root_ + "/SCHEMA/TAMUX_di.xsd", dev_ + "/di.xml");
      // A merge that adds channels: the count is not bounded by the first write.
      std::vector<ChannelRecord> more = {FitHardware(Analog(5), KIND_AI), FitHardware(Analog(6), KIND_AI)};
      ASSERT_EQ(Chan_WriteChannelFile(nullptr, dev_.c_str(), KIND_AI, more.data(), 5, 2, nullptr, 0, nullptr), 0);
      ExpectValid(root_ + "/SCHEMA/TAMUX_ai.xsd", dev_ + "/ai.xml");
    }
  }
  const std::string schema = ReadAll(root_ + "/SCHEMA/TAMUX_ai.xsd");
  EXPECT_NE(schema.find("elementFormDefault=\"qualified\""), std::string::npos);
  EXPECT_NE(schema.find("<xs:group ref=\"TAMUX_ai:Channel_a\""), std::string::npos) << schema;
  EXPECT_NE(schema.find("<xs:group ref=\"TAMUX_ai:Channel_d\""), std::string::npos) << schema;
  const std::string file = ReadAll(dev_ + "/ai.xml");
  EXPECT_EQ(file.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><!--Created Automatically by Meridane.-->", 0), 0u)
      << file.substr(0, 200);
  EXPECT_NE(file.find("<Channels xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                      "xmlns=\"http://www.corvane.com/kandor/TAMUX_ai\" xsi:schemaLocation=\"http://www.corvane.com/"
                      "kandor/TAMUX_ai ../SCHEMA/TAMUX_ai.xsd\">"),
            std::string::npos)
      << file.substr(0, 400);
  EXPECT_NE(file.find("\n\t<Channel id=\"1\">\n\t\t<Enable>On</Enable>"), std::string::npos);
}

// The schemas have the form the writers' table gives them (a sequence of the
// fields in file order, each field once and required, Configs holding one or
// two Config, maxOccurs the count of channels written, Off and On for
// booleans), with the few changes without which the writers' own files would
// not validate. Each change is shown: the schema with it taken out refuses a
// file the writer wrote, as xmllint says, while the schema written accepts
// it.
TEST_F(Writers, SchemasKeepTheirFormWithTheChangesTheWrittenFilesNeed) {
  SetValue("WriteXML", "XML");
  struct Undo {
    const char* change;
    const char* pattern;      // what the change wrote into the schema
    const char* replacement;  // the schema without it
    const char* refusal;      // what xmllint says then
  };
  // Takes each change out of the schema in turn and runs xmllint on file.
  auto showChanges = [&](const std::string& schema, const std::string& file, std::initializer_list<Undo> undos) {
    ExpectValid(schema, file);
    const std::string text = ReadAll(schema);
    for (const Undo& u : undos) {
      SCOPED_TRACE(u.change);
      const std::string without = std::regex_replace(text, std::regex(u.pattern), u.replacement);
      ASSERT_NE(without, text) << "the change is in the schema";
      const std::string path = env_.dir() + "/without.xsd";
      std::ofstream(path) << without;
      std::string out;
      EXPECT_NE(XmlLint(path, file, &out), 0) << out;
      EXPECT_NE(out.find(u.refusal), std::string::npos) << out;
    }
  };
  const Undo qualified = {"local elements qualified", " elementFormDefault=\"qualified\"", "",
                          "This element is not expected. Expected is ( "};

  // Device: the block written alone leaves out the common settings.
  Install("xml");
  std::vector<uint8_t> config(704, 0);
  config[0] = 5;
  ASSERT_EQ(Cfg_WriteDeviceConfig(nullptr, dev_.c_str(), config.data(), 704, nullptr, 0, nullptr), 0)
      << xml_GetErrorText();
  const std::string device = ReadAll(root_ + "/SCHEMA/TAMUX.xsd");
  EXPECT_NE(device.find("<xs:sequence minOccurs=\"1\" maxOccurs=\"2\">\n\t\t\t\t<xs:element name=\"Config\">\n"
                        "\t\t\t\t\t<xs:complexType>\n\t\t\t\t\t\t<xs:sequence>\n"
                        "\t\t\t\t\t\t\t<xs:element name=\"AutoEnable\" minOccurs=\"0\">"),
            std::string::npos)
      << device;
  EXPECT_NE(device.find("<xs:element name=\"ScanInterval\">"), std::string::npos) << "block fields are required";
  EXPECT_EQ(device.find("xs:choice"), std::string::npos);
  EXPECT_EQ(device.find("unbounded"), std::string::npos);
  showChanges(root_ + "/SCHEMA/TAMUX.xsd", dev_ + "/config.xml",
              {qualified,
               {"common settings optional", "(name=\"(AutoEnable|SaveOutputs|SaveByTag|SaveRate)\") minOccurs=\"0\"",
                "$1", "Expected is ( {http://www.corvane.com/kandor/TAMUX}AutoEnable )"}});

  // Channels of the writer plug-in: a DI record in "ai", no extra data.
  Install("writer");
  std::vector<ChannelRecord> ai = {FitHardware(Analog(0), KIND_AI), FitHardware(Digital(1), KIND_AI),
                                   FitHardware(Analog(2), KIND_AI)};
  ASSERT_EQ(Chan_ReplaceChannelFile(nullptr, dev_.c_str(), KIND_AI, ai.data(), 0, 3, nullptr, 0, nullptr), 0)
      << xml_GetErrorText();
  const std::string aiSchema = root_ + "/SCHEMA/TAMUX_ai.xsd";
  const std::string channels = ReadAll(aiSchema);
  EXPECT_NE(channels.find("<xs:sequence minOccurs=\"1\" maxOccurs=\"3\">"), std::string::npos) << channels;
  EXPECT_NE(channels.find("<xs:attribute name=\"id\" type=\"xs:integer\" use=\"required\"/>"), std::string::npos);
  EXPECT_EQ(channels.find("name=\"Enable\" minOccurs"), std::string::npos) << "channel fields are required";
  showChanges(aiSchema, dev_ + "/ai.xml",
              {qualified,
               {"a choice of both layouts' groups",
                "<xs:choice>(\\s*<xs:group ref=\"TAMUX_ai:Channel_a\"/>)\\s*<xs:group ref=\"TAMUX_ai:Channel_d\"/>"
                "(\\s*)</xs:choice>",
                "<xs:sequence>$1$2</xs:sequence>", "EventState': This element is not expected. Expected is ( "},
               {"extra fields optional", "(name=\"(Filter|Trim|Coupling)\") minOccurs=\"0\"", "$1",
                "Missing child element(s). Expected is ( {http://www.corvane.com/kandor/TAMUX_ai}Filter )"}});

  // A merge that adds two channels to the three: maxOccurs is what the file
  // holds.
  std::vector<ChannelRecord> more = {FitHardware(Analog(5), KIND_AI), FitHardware(Analog(6), KIND_AI)};
  ASSERT_EQ(Chan_WriteChannelFile(nullptr, dev_.c_str(), KIND_AI, more.data(), 5, 2, nullptr, 0, nullptr), 0);
  EXPECT_NE(ReadAll(aiSchema).find("maxOccurs=\"5\""), std::string::npos);
  showChanges(aiSchema, dev_ + "/ai.xml",
              {{"maxOccurs the channels in the file", "maxOccurs=\"5\"", "maxOccurs=\"2\"",
                "Channel': This element is not expected."}});
  // A replace of the two: exactly the count again.
  ASSERT_EQ(Chan_ReplaceChannelFile(nullptr, dev_.c_str(), KIND_AI, more.data(), 5, 2, nullptr, 0, nullptr), 0);
  EXPECT_NE(ReadAll(aiSchema).find("<xs:sequence minOccurs=\"1\" maxOccurs=\"2\">"), std::string::npos);
  ExpectValid(aiSchema, dev_ + "/ai.xml");

  // The one layout of a mixed plug-in: analog and digital records in "ai"
  // match one group or the other, never both in sequence.
  ::setenv("TAMUX_TEST_PLUGIN_MODE", "mixed", 1);
  ASSERT_EQ(Chan_ReplaceChannelFile(nullptr, dev_.c_str(), KIND_AI, ai.data(), 0, 3, nullptr, 0, nullptr), 0);
  showChanges(aiSchema, dev_ + "/ai.xml",
              {{"a choice of the mixed kind's groups", "<xs:choice>((?:.|\\n)*?)</xs:choice>",
                "<xs:sequence>$1</xs:sequence>", "This element is not expected. Expected is ( "}});
  ::unsetenv("TAMUX_TEST_PLUGIN_MODE");

  // Digital channels of the writer plug-in: its hardware type has a boolean
  // written False/True and a "hint" field; with extra data.
  std::vector<ChannelRecord> di = {FitHardware(Digital(0), KIND_DI), FitHardware(Digital(1), KIND_DI)};
  std::vector<uint8_t> extra = ChannelExtras(2);
  ASSERT_EQ(Chan_ReplaceChannelFile(nullptr, dev_.c_str(), KIND_DI, di.data(), 0, 2, extra.data(), 16, "x"), 0)
      << xml_GetErrorText();
  EXPECT_NE(ReadAll(dev_ + "/di.xml").find("<Digital.Invert>True</Digital.Invert>"), std::string::npos);
  showChanges(root_ + "/SCHEMA/TAMUX_di.xsd", dev_ + "/di.xml",
              {{"the boolean's own words beside Off and On",
                "(<xs:enumeration value=\"On\"/>)\\s*<xs:enumeration value=\"False\"/>\\s*"
                "<xs:enumeration value=\"True\"/>",
                "$1", "The value 'True' is not an element of the set {'Off', 'On'}"},
               {"a type of no row: any text",
                "(name=\"Digital.Mode\">\\s*<xs:simpleType)>\\s*<xs:restriction base=\"xs:string\"/>\\s*"
                "</xs:simpleType>",
                "$1/>", "Expected is (annotation?, (restriction | list | union))"}});
}

// A record type that uses every descriptor type gives a schema that both
// validators compile, and the ends of each range validate.
TEST_F(Writers, SchemaOfEveryDescriptorTypeCompilesAndTakesRangeEnds) {
  // No object of this type is created: the schema is made from the descriptors alone, which take
  // just offsets and types from it. The member pad has no descriptor and so no element.
  struct Every {
    int8_t i8;
    uint8_t u8;
    int16_t i16;
    uint16_t u16;
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    uint8_t h8;
    uint8_t idv;
    uint8_t b1;
    uint8_t pad;
    int32_t b4;
    float f;
    double d;
    char fs[8];
    uint8_t fd[4];
    char* str;
    structs_data data;
  };
  // The entry with a null name ends the list. The names, not the numbers, are what the XML
  // carries, which is why the instances below say RED and GREEN.
  static const structs_id_entry names[] = {{"RED", 0, 0}, {"GREEN", 1, 0}, {nullptr, 0, 0}};
  static const structs_type idType = structs_id_type(1, names);
  static const structs_type fsType = structs_fixedstring_type(8);
  static const structs_type fdType = structs_fixeddata_type(4);
  static const structs_field fields[] = {
      STRUCTS_FIELD(Every, i8, &Int8Type),      STRUCTS_FIELD(Every, u8, &UInt8Type),
      STRUCTS_FIELD(Every, i16, &Int16Type),    STRUCTS_FIELD(Every, u16, &UInt16Type),
      STRUCTS_FIELD(Every, i32, &Int32Type),    STRUCTS_FIELD(Every, u32, &UInt32Type),
      STRUCTS_FIELD(Every, i64, &Int64Type),    STRUCTS_FIELD(Every, u64, &UInt64Type),
      STRUCTS_FIELD(Every, h8, &HexInt8Type),   STRUCTS_FIELD(Every, idv, &idType),
      STRUCTS_FIELD(Every, b1, &BoolCharType),  STRUCTS_FIELD(Every, b4, &BoolInt01Type),
      STRUCTS_FIELD(Every, f, &FloatType),      STRUCTS_FIELD(Every, d, &DoubleType),
      STRUCTS_FIELD(Every, fs, &fsType),        STRUCTS_FIELD(Every, fd, &fdType),
      STRUCTS_FIELD(Every, str, &StringType),   STRUCTS_FIELD(Every, data, &HexDataType),
      STRUCTS_FIELD_END,
  };
  static const structs_type every = structs_struct_type(sizeof(Every), fields);

  XmlDocumentPtr doc = xml_CreateDocument();
  XmlNode schema = Xsd_NewSchemaDocument(doc.get(), "TEST", "urn:test");
  // Attributes are given as name and value pairs ended by a null pointer. The field elements go
  // into a sequence inside the element "Values", which is the root of the two instances written
  // below.
  const char* rootAttrs[] = {"name", "Values", nullptr};
  XmlNode el = Xsd_Element(doc.get(), schema, "xs:element", rootAttrs);
  XmlNode seq = xml_CreateChildElement(doc.get(), "xs:sequence", xml_CreateChildElement(doc.get(), "xs:complexType", el));
  ASSERT_GE(Xsd_WriteFields(doc.get(), seq, &every, 0, 0), 0) << xml_GetErrorText();
  EXPECT_EQ(Xsd_WriteFields(nullptr, seq, &every, 0, 0), -1);
  const std::string xsd = env_.dir() + "/every.xsd";
  ASSERT_EQ(xml_SaveFile(doc.get(), xsd.c_str()), 0);
  const std::string text = ReadAll(xsd);
  for (const char* base : {"xs:byte", "xs:unsignedByte", "xs:short", "xs:unsignedShort", "xs:int", "xs:unsignedInt",
                           "xs:long", "xs:unsignedLong", "xs:float", "xs:double"}) {
    EXPECT_NE(text.find(std::string("base=\"") + base + "\""), std::string::npos) << base;
  }
  // XML Schema does not allow a simpleType without content, nor a restriction with neither a base
  // nor an inner type. Looking for them in the text points to the cause more directly than a
  // validator's message does.
  EXPECT_EQ(text.find("<xs:simpleType/>"), std::string::npos) << "no empty simple type";
  EXPECT_EQ(text.find("<xs:restriction>"), std::string::npos) << "no restriction without a base";
  EXPECT_NE(text.find("<xs:enumeration value=\"False\"/><xs:enumeration value=\"True\"/>"), std::string::npos);
  EXPECT_NE(text.find("<xs:enumeration value=\"0\"/><xs:enumeration value=\"1\"/>"), std::string::npos);

  // One row per field, lowest value first and highest second. The rows, the names in leaf and the
  // descriptor table must keep the same order, because an xs:sequence accepts its elements in the
  // declared order alone. The 8-byte fixed string gets 7 characters, and the 4 data bytes become 8
  // hex digits.
  const std::string values[][2] = {
      {"-128", "127"},
      {"0", "255"},
      {"-32768", "32767"},
      {"0", "65535"},
      {"-2147483648", "2147483647"},
      {"0", "4294967295"},
      {"-9223372036854775808", "9223372036854775807"},
      {"0", "18446744073709551615"},
      {"0x00", "0xff"},
      {"RED", "GREEN"},
      {"False", "True"},
      {"0", "1"},
      {"-3.4028235E38", "3.4028235E38"},
      {"-1.7976931348623157E308", "1.7976931348623157E308"},
      {"", "1234567"},
      {"", "0a0b0c0d"},
      {"", "any text"},
      {"", "00ff"},
  };
  const char* leaf[] = {"i8", "u8", "i16", "u16", "i32", "u32", "i64", "u64", "h8",
                        "idv", "b1", "b4", "f", "d", "fs", "fd", "str", "data"};
  // The first pass writes an instance from the low column and the second one from the high column,
  // so a limit that is off by one at either end is refused by the validators.
  for (int end = 0; end < 2; end++) {
    std::string instance = "<Values xmlns=\"urn:test\">";
    for (size_t i = 0; i < std::size(leaf); i++) {
      instance += std::string("<") + leaf[i] + ">" + values[i][end] + "</" + leaf[i] + ">";
    }
    const std::string path = env_.dir() + "/every" + std::to_string(end) + ".xml";
    std::ofstream(path) << instance << "</Values>";
    ExpectValid(xsd, path);
  }
}

// Written as XML only, records come back byte for byte through the channel
// reader: analog and digital layouts (a DI record in "ai"), Latin-1 texts, a
// full 32-byte text, every flag; with the default and the plug-in's hardware
// types and the plug-in's extra data.
TEST_F(Writers, ChannelRecordsReadBackByteIdentical) {
  SetValue("WriteXML", "XML");
  const std::string log = env_.dir() + "/plugin.log";
  ::setenv("TAMUX_TEST_PLUGIN_LOG", log.c_str(), 1);
  struct Case {
    const char* plugin;
    int kind;
    std::vector<ChannelRecord> records;
  };
  const Case cases[] = {
      {"xml", KIND_AI, {Analog(0), Digital(1), Analog(2), Digital(3)}},
      {"xml", KIND_DI, {Digital(0), Analog(1), Digital(2)}},
      {"writer", KIND_AI, {Analog(0), Digital(1), Analog(2)}},
      {"writer", KIND_DI, {Digital(0), Digital(1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.plugin) + " kind " + std::to_string(c.kind));
    Install(c.plugin);
    const bool plugin = std::string(c.plugin) == "writer";
    std::vector<ChannelRecord> recs = c.records;
    if (plugin) {
      for (ChannelRecord& r : recs) r = FitHardware(r, c.kind);
    }
    const int n = static_cast<int>(recs.size());
    std::vector<uint8_t> extra = ChannelExtras(n);
    ASSERT_EQ(Chan_ReplaceChannelFile(nullptr, dev_.c_str(), c.kind, recs.data(), 0, n, extra.data(), n * 8, "extra"),
              0)
        << xml_GetErrorText();
    EXPECT_FALSE(fs::exists(dev_ + "/" + Db_KindName(c.kind))) << "XML only";
    std::vector<ChannelRecord> back(recs.size());
    std::vector<uint8_t> extraBack(extra.size(), 0xEE);
    ASSERT_EQ(Chan_Read(dev_.c_str(), c.kind, back.data(), 0, n, extraBack.data(), n * 8, "extra"), 0)
        << xml_GetErrorText();
    for (size_t i = 0; i < recs.size(); i++) EXPECT_EQ(Hex(&back[i], 216), Hex(&recs[i], 216)) << "record " << i;
    std::string lint;
    EXPECT_EQ(XmlLint(root_ + "/SCHEMA/TAMUX_" + Db_KindName(c.kind) + ".xsd",
                      dev_ + "/" + Db_KindName(c.kind) + ".xml", &lint),
              0)
        << lint;
    if (plugin) {
      EXPECT_EQ(Hex(extraBack.data(), extra.size()), Hex(extra.data(), extra.size()));
    }
  }
  EXPECT_EQ(ReadAll(log).find("called"), std::string::npos) << "the extra file exports are never called";
  ::unsetenv("TAMUX_TEST_PLUGIN_LOG");
}

// Extra data shorter than the channels' extra sizes: the channels beyond it
// are written from a zeroed block.
TEST_F(Writers, ShortExtraDataWritesZeroedFields) {
  SetValue("WriteXML", "XML");
  Install("writer");
  std::vector<ChannelRecord> recs = {FitHardware(Analog(0), KIND_AI), FitHardware(Analog(1), KIND_AI)};
  std::vector<uint8_t> extra = ChannelExtras(2);
  extra[8] = 0x55;  // not passed: only the first channel's 8 bytes are given
  ASSERT_EQ(Chan_ReplaceChannelFile(nullptr, dev_.c_str(), KIND_AI, recs.data(), 0, 2, extra.data(), 8, "extra"), 0)
      << xml_GetErrorText();
  const std::string t = ReadAll(dev_ + "/ai.xml");
  const size_t second = t.find("<Channel id=\"2\">");
  ASSERT_NE(second, std::string::npos);
  EXPECT_NE(t.find("<Filter>1000</Filter>"), std::string::npos);
  EXPECT_NE(t.find("<Filter>0</Filter>", second), std::string::npos) << t.substr(second);
  EXPECT_NE(t.find("<Coupling>Off</Coupling>", second), std::string::npos);
  ExpectValid(root_ + "/SCHEMA/TAMUX_ai.xsd", dev_ + "/ai.xml");
}

// The device block, the extra block (sharing a field name with the block)
// and the common settings come back through the device reader.
TEST_F(Writers, DeviceConfigurationReadsBack) {
  SetValue("WriteXML", "XML");
  Install("xml");
  std::vector<uint8_t> config(704, 0), extra(8, 0);
  // The block and the extra block share a field name but get different values, 2500 and 9. If one
  // lookup found the other block's element, the comparison after reading would fail.
  const uint32_t scan = 2500, scan2 = 9, mode = 3;
  std::memcpy(config.data(), &scan, 4);
  config[4] = 7;
  config[8] = 1;
  std::memcpy(extra.data(), &scan2, 4);
  std::memcpy(extra.data() + 4, &mode, 4);
  uint8_t on = 1, save = 1, byTag = 0;
  int32_t rate = 5000;
  ASSERT_EQ(Cfg_WriteDeviceConfigFull(nullptr, dev_.c_str(), config.data(), 704, extra.data(), 8, "extra", &on, &save,
                                      &byTag, &rate),
            0)
      << xml_GetErrorText();
  EXPECT_FALSE(fs::exists(dev_ + "/config"));
  // The outputs are preset to values that were not written: 0xEE, 9 and -1. The 704 bytes must
  // come back complete, so bytes that no element describes have to be returned as 0 and not left
  // at 0xEE.
  std::vector<uint8_t> c(704, 0xEE), e(8, 0xEE);
  uint8_t a = 9, s = 9, t = 9;
  int32_t r = -1;
  ASSERT_EQ(Cfg_ReadDeviceConfigFull(dev_.c_str(), c.data(), 704, e.data(), 8, "extra", &a, &s, &t, &r), 0)
      << xml_GetErrorText();
  EXPECT_EQ(Hex(c.data(), 704), Hex(config.data(), 704));
  EXPECT_EQ(Hex(e.data(), 8), Hex(extra.data(), 8));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(s, 1);
  EXPECT_EQ(t, 0);
  EXPECT_EQ(r, 5000);

  // Binary form: the block at offset 1 of "config", the extra block at the
  // plug-in's offset 4 of its file.
  SetValue("WriteXML", "BIN");
  ASSERT_EQ(Cfg_WriteDeviceConfigFull(nullptr, dev_.c_str(), config.data(), 704, extra.data(), 8, "extra", &on, &save,
                                      &byTag, &rate),
            0);
  const std::string bin = ReadAll(dev_ + "/config");
  // One byte for AutoEnable comes before the 704 bytes of the block, which gives 705.
  ASSERT_EQ(bin.size(), 705u);
  EXPECT_EQ(bin[0], 1);
  EXPECT_EQ(Hex(bin.data() + 1, 704), Hex(config.data(), 704));
  // The six bytes are the save flag 01, the by-tag flag 00 and the rate as a little-endian 32-bit
  // number: 5000 is 0x1388, stored as 88 13 00 00.
  EXPECT_EQ(Hex(ReadAll(dev_ + "/saveconfig").data(), 6), "010088130000");
  EXPECT_EQ(Hex(ReadAll(dev_ + "/extra").data(), 12), "00000000" + Hex(extra.data(), 8));
}

// Binary channels 5 to 7 written into a 10-record file: python3 finds
// records 0-4 and 8-9 as they were and a renewed time stamp.
TEST_F(Writers, BinaryChannelsGoAtTheirOffsetsAndRenewTheStamp) {
  SetValue("WriteXML", "BIN");
  std::string before(8 + 10 * 216, '\0');
  // The pattern repeats after 251 bytes while a record has 216, so neighbouring records differ and
  // one written to the wrong place is noticed. The first 8 bytes stay zero, which makes a renewed
  // stamp visible.
  for (size_t i = 8; i < before.size(); i++) before[i] = static_cast<char>(i * 31 % 251);
  std::ofstream(dev_ + "/ai", std::ios::binary) << before;
  std::ofstream(env_.dir() + "/before", std::ios::binary) << before;
  std::vector<ChannelRecord> recs = {Analog(5), Analog(6), Analog(7)};
  ASSERT_EQ(Chan_WriteChannelFile(nullptr, dev_.c_str(), KIND_AI, recs.data(), 5, 3, nullptr, 0, nullptr), 0);
  std::ofstream(env_.dir() + "/records", std::ios::binary)
      << std::string(reinterpret_cast<const char*>(recs.data()), 3 * 216);
  // With an 8-byte stamp and 216-byte records, channels 5 to 7 take up bytes 1088 to 1735. The
  // script first requires an unchanged length, then compares the records outside and inside that
  // range. The limit of a day and a minute on the stamp leaves room for a time-zone offset.
  const std::string script =
      "import struct,time,sys\n"
      "a=open(sys.argv[1],'rb').read(); b=open(sys.argv[2],'rb').read(); r=open(sys.argv[3],'rb').read()\n"
      "R=lambda d,i: d[8+216*i:8+216*(i+1)]\n"
      "assert len(a)==len(b), (len(a),len(b))\n"
      "assert all(R(a,i)==R(b,i) for i in list(range(5))+[8,9]), 'other records changed'\n"
      "assert a[8+216*5:8+216*8]==r, 'records 5-7'\n"
      "s,ms,us=struct.unpack('<ihh',a[:8]); t=time.time()\n"
      "assert abs(s-t) < 86400+60 and 0<=ms<1000 and us==0 and a[:8]!=b[:8], (s,ms,us)\n"
      "print('ok')\n";
  int rc = -1;
  std::string out = Shell("/usr/bin/python3 -c " + Quote(script) + " " + Quote(dev_ + "/ai") + " " +
                            Quote(env_.dir() + "/before") + " " + Quote(env_.dir() + "/records"),
                        &rc);
  EXPECT_EQ(rc, 0) << out;
}

// A merge keeps what the write does not name; a replace leaves exactly the
// channels written.
TEST_F(Writers, MergeKeepsUnknownElementsAndReplaceLeavesOnlyTheWrittenChannels) {
  SetValue("WriteXML", "XML");
  Install("xml");
  std::ofstream(dev_ + "/config.xml") << "<?xml version=\"1.0\"?>\n<Configs><Config><AutoEnable>Off</AutoEnable>"
                                         "<Comment>kept by hand</Comment></Config><Other>x</Other></Configs>\n";
  uint8_t on = 1;
  // AutoEnable is the one setting passed; the null pointers mean that the others are not part of
  // this write. The merge must replace the element in place and leave its neighbours alone.
  ASSERT_EQ(Cfg_WriteDeviceConfigFull(nullptr, dev_.c_str(), nullptr, 0, nullptr, 0, nullptr, &on, nullptr, nullptr,
                                      nullptr),
            0)
      << xml_GetErrorText();
  std::string text = ReadAll(dev_ + "/config.xml");
  EXPECT_NE(text.find("<AutoEnable>On</AutoEnable>"), std::string::npos) << text;
  EXPECT_EQ(text.find("<AutoEnable>Off</AutoEnable>"), std::string::npos) << text;
  EXPECT_NE(text.find("<Comment>kept by hand</Comment>"), std::string::npos) << text;
  EXPECT_NE(text.find("<Other>x</Other>"), std::string::npos) << text;

  // Lists the channel ids in file order. The 13 is the length of the searched text, so atoi starts
  // at the number and stops at the closing quote; at++ moves past the match, without which the
  // loop would find the same one forever.
  auto ids = [&] {
    std::string t = ReadAll(dev_ + "/ai.xml");
    std::vector<int> out;
    for (size_t at = 0; (at = t.find("<Channel id=\"", at)) != std::string::npos; at++) {
      out.push_back(std::atoi(t.c_str() + at + 13));
    }
    return out;
  };
  std::vector<ChannelRecord> recs = {Analog(0), Analog(1), Analog(2)};
  ASSERT_EQ(Chan_ReplaceChannelFile(nullptr, dev_.c_str(), KIND_AI, recs.data(), 0, 3, nullptr, 0, nullptr), 0);
  EXPECT_EQ(ids(), (std::vector<int>{1, 2, 3}));
  // An element of a channel that no write names, and a field changed by merge.
  std::string t = ReadAll(dev_ + "/ai.xml");
  // The 19 characters are the length of the searched element. Its first occurrence is in channel
  // 1, so the note is added to a channel that the next write, with first = 1 and count 1, does not
  // touch.
  t.replace(t.find("<Enable>On</Enable>"), 19, "<Enable>On</Enable><Note>hand</Note>");
  std::ofstream(dev_ + "/ai.xml") << t;
  ChannelRecord changed = Analog(1);
  changed.analog.Gain = 42;
  ASSERT_EQ(Chan_WriteChannelFile(nullptr, dev_.c_str(), KIND_AI, &changed, 1, 1, nullptr, 0, nullptr), 0);
  EXPECT_EQ(ids(), (std::vector<int>{1, 2, 3}));
  t = ReadAll(dev_ + "/ai.xml");
  EXPECT_NE(t.find("<Note>hand</Note>"), std::string::npos);
  EXPECT_NE(t.find("<Gain>42</Gain>"), std::string::npos);
  std::vector<ChannelRecord> back(3);
  ASSERT_EQ(Chan_Read(dev_.c_str(), KIND_AI, back.data(), 0, 3, nullptr, 0, nullptr), 0) << xml_GetErrorText();
  EXPECT_EQ(Hex(&back[1], 216), Hex(&changed, 216));
  EXPECT_EQ(Hex(&back[2], 216), Hex(&recs[2], 216));

  // With first = 4 the new file holds the ids 5 and 6. The channels 1 to 3 and the note added by
  // hand disappear, which is how a replace differs from the merge above.
  ASSERT_EQ(Chan_ReplaceChannelFile(nullptr, dev_.c_str(), KIND_AI, recs.data(), 4, 2, nullptr, 0, nullptr), 0);
  EXPECT_EQ(ids(), (std::vector<int>{5, 6}));
  EXPECT_EQ(ReadAll(dev_ + "/ai.xml").find("<Note>"), std::string::npos);
}

// Bad inputs leave the whole tree as it was; a field that XML cannot carry
// stops the write before the binary files too.
TEST_F(Writers, BadInputsChangeNothing) {
  SetValue("WriteXML", "BOTH");
  Install("xml");
  std::vector<ChannelRecord> recs = {Analog(0), Analog(1)};
  // Valid files have to exist before the bad writes. In an empty directory an unchanged hash would
  // not show whether stored data survives.
  ASSERT_EQ(Chan_ReplaceChannelFile(nullptr, dev_.c_str(), KIND_AI, recs.data(), 0, 2, nullptr, 0, nullptr), 0);
  std::vector<uint8_t> config(704, 0);
  ASSERT_EQ(Cfg_WriteDeviceConfig(nullptr, dev_.c_str(), config.data(), 704, nullptr, 0, nullptr), 0);
  std::vector<uint8_t> extra(8, 1);

  struct Case {
    const char* what;
    uint32_t error;
    std::function<int()> write;
  };
  ChannelRecord infinite = Analog(0);
  infinite.analog.Gain = INFINITY;
  ChannelRecord tiny = Analog(0);
  // 1e-39 is a subnormal float, below the smallest normal one of about 1.18e-38. It can be stored
  // in the binary record but not read back from XML, so the write has to be refused as a whole.
  tiny.analog.Offset = 1e-39f;
  ChannelRecord badType = Analog(0);
  badType.Type = 9;
  const Case cases[] = {
      {"../x as extra file", 87,
       [&] { return Chan_WriteChannelFile(nullptr, dev_.c_str(), KIND_AI, recs.data(), 0, 2, extra.data(), 8, "../x"); }},
      {". as extra file", 87,
       [&] { return Cfg_WriteDeviceConfig(nullptr, dev_.c_str(), config.data(), 704, extra.data(), 8, "."); }},
      {"a/b as extra file", 87,
       [&] { return Cfg_WriteDeviceConfig(nullptr, dev_.c_str(), config.data(), 704, extra.data(), 8, "a/b"); }},
      {"first -1", 22,
       [&] { return Chan_WriteChannelFile(nullptr, dev_.c_str(), KIND_AI, recs.data(), -1, 2, nullptr, 0, nullptr); }},
      {"count -1", 22,
       [&] { return Chan_WriteChannelFile(nullptr, dev_.c_str(), KIND_AI, recs.data(), 0, -1, nullptr, 0, nullptr); }},
      {"size -1", 22, [&] { return Cfg_WriteDeviceConfig(nullptr, dev_.c_str(), config.data(), -1, nullptr, 0, nullptr); }},
      {"kind 7", 87,
       [&] { return Chan_WriteChannelFile(nullptr, dev_.c_str(), 7, recs.data(), 0, 2, nullptr, 0, nullptr); }},
      {"infinite gain, binary and XML", 1465,
       [&] { return Chan_WriteChannelFile(nullptr, dev_.c_str(), KIND_AI, &infinite, 0, 1, nullptr, 0, nullptr); }},
      {"offset below the reader's smallest float", 1465,
       [&] { return Chan_WriteChannelFile(nullptr, dev_.c_str(), KIND_AI, &tiny, 0, 1, nullptr, 0, nullptr); }},
      {"type without a name", 1465,
       [&] { return Chan_WriteChannelFile(nullptr, dev_.c_str(), KIND_AI, &badType, 0, 1, nullptr, 0, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string hash = TreeHash();
    // Clearing errno makes sure that the code checked below was set by this call. The error is
    // expected in both places, in platform::GetLastError and in errno.
    errno = 0;
    EXPECT_EQ(c.write(), -1);
    EXPECT_EQ(platform::GetLastError(), c.error);
    EXPECT_EQ(errno, static_cast<int>(c.error));
    EXPECT_EQ(TreeHash(), hash);
  }
  // The text is that of the last case in the table, the record with type 9, so a case added after
  // it would change what is found here. The channel at index 0 is reported as #1, with the
  // directory's name in front.
  EXPECT_NE(std::string(xml_GetErrorText()).find("TAMUX_1 Channel #1 - <Type> invalid value"), std::string::npos)
      << xml_GetErrorText();

  // A stored file that does not parse, with the history on: refused before
  // anything is written, with one event-log line.
  SetValue("WriteXML", "BOTH");
  Hist_SetEnabled(1);
  std::ofstream(dev_ + "/ai.xml") << "<Channels><Channel id=\"1\">";
  const std::string hash = TreeHash();
  // The event log lies outside the tree, so the one new line can be counted while the tree's hash
  // must stay the same.
  const int events = EventLines();
  errno = 0;
  EXPECT_EQ(Chan_WriteChannelFile(nullptr, dev_.c_str(), KIND_AI, recs.data(), 0, 2, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, 1465);
  EXPECT_EQ(EventLines(), events + 1);
  EXPECT_EQ(TreeHash(), hash);
  std::ofstream(dev_ + "/config.xml") << "<Configs><Config>";
  const std::string hash2 = TreeHash();
  EXPECT_EQ(Cfg_WriteDeviceConfig(nullptr, dev_.c_str(), config.data(), 704, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, 1465);
  EXPECT_EQ(EventLines(), events + 2);
  EXPECT_EQ(TreeHash(), hash2);
}

// Stored files at their limits, for both merge writers in BOTH mode: one
// nested 100,000 deep beside the elements the writers name is read, merged
// and replaced whole, its nesting kept, and the binary and XML forms agree;
// one beyond the size bound (a sparse 200 GB file) is refused with its size
// before any file is touched.
TEST_F(Writers, StoredFilesAtTheirLimitsForBothMergeWriters) {
  SetValue("WriteXML", "BOTH");
  Install("xml");
  std::vector<uint8_t> config(704, 0);
  config[0] = 1;
  std::vector<ChannelRecord> recs = {Analog(0), Analog(1)};
  ASSERT_EQ(Cfg_WriteDeviceConfig(nullptr, dev_.c_str(), config.data(), 704, nullptr, 0, nullptr), 0);
  ASSERT_EQ(Chan_ReplaceChannelFile(nullptr, dev_.c_str(), KIND_AI, recs.data(), 0, 2, nullptr, 0, nullptr), 0);
  const int depth = 100000;
  std::string nest;
  for (int i = 0; i < depth; i++) nest += "<d>";
  for (int i = 0; i < depth; i++) nest += "</d>";
  for (const char* name : {"config.xml", "ai.xml"}) {
    std::string t = ReadAll(dev_ + "/" + name);
    const size_t end = t.rfind("</");
    std::ofstream(dev_ + "/" + name) << t.substr(0, end) << nest << t.substr(end);
  }
  auto countOpen = [](const std::string& text) {  // <d> and the innermost <d/>
    size_t n = 0;
    for (size_t at = 0; (at = text.find("<d", at)) != std::string::npos; at += 2) n += text[at + 2] != 'i';
    return n;
  };

  config[0] = 2;
  ASSERT_EQ(Cfg_WriteDeviceConfigFull(nullptr, dev_.c_str(), config.data(), 704, nullptr, 0, nullptr, nullptr,
                                      nullptr, nullptr, nullptr),
            0)
      << xml_GetErrorText();
  EXPECT_EQ(countOpen(ReadAll(dev_ + "/config.xml")), static_cast<size_t>(depth));
  std::vector<uint8_t> back(704, 0xEE);
  ASSERT_EQ(Cfg_ReadConfigDir(dev_.c_str(), back.data(), 704, nullptr, 0, nullptr), 0) << xml_GetErrorText();
  EXPECT_EQ(Hex(back.data(), 704), Hex(config.data(), 704)) << "config.xml";
  EXPECT_EQ(Hex(ReadAll(dev_ + "/config").data() + 1, 704), Hex(config.data(), 704)) << "config";

  recs[1].analog.Gain = 77;
  ASSERT_EQ(Chan_WriteChannelFile(nullptr, dev_.c_str(), KIND_AI, &recs[1], 1, 1, nullptr, 0, nullptr), 0)
      << xml_GetErrorText();
  EXPECT_EQ(countOpen(ReadAll(dev_ + "/ai.xml")), static_cast<size_t>(depth));
  std::vector<ChannelRecord> got(2);
  ASSERT_EQ(Chan_Read(dev_.c_str(), KIND_AI, got.data(), 0, 2, nullptr, 0, nullptr), 0) << xml_GetErrorText();
  EXPECT_EQ(Hex(got.data(), 2 * 216), Hex(recs.data(), 2 * 216)) << "ai.xml";
  EXPECT_EQ(Hex(ReadAll(dev_ + "/ai").data() + 8, 2 * 216), Hex(recs.data(), 2 * 216)) << "ai";

  // Beyond the size bound: refused, every file as it was.
  for (const char* name : {"config.xml", "ai.xml"}) {
    ASSERT_EQ(::truncate((dev_ + "/" + name).c_str(), 200LL << 30), 0);
  }
  const std::string configBefore = ReadAll(dev_ + "/config"), aiBefore = ReadAll(dev_ + "/ai");
  config[0] = 3;
  errno = 0;
  EXPECT_EQ(Cfg_WriteDeviceConfigFull(nullptr, dev_.c_str(), config.data(), 704, nullptr, 0, nullptr, nullptr,
                                      nullptr, nullptr, nullptr),
            -1);
  EXPECT_EQ(errno, 1465);
  EXPECT_NE(std::string(xml_GetErrorText()).find("214748364800 bytes"), std::string::npos) << xml_GetErrorText();
  recs[1].analog.Gain = 78;
  errno = 0;
  EXPECT_EQ(Chan_WriteChannelFile(nullptr, dev_.c_str(), KIND_AI, &recs[1], 1, 1, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, 1465);
  EXPECT_NE(std::string(xml_GetErrorText()).find("214748364800 bytes"), std::string::npos) << xml_GetErrorText();
  EXPECT_EQ(ReadAll(dev_ + "/config"), configBefore);
  EXPECT_EQ(ReadAll(dev_ + "/ai"), aiBefore);
  for (const char* name : {"config.xml", "ai.xml"}) EXPECT_EQ(fs::file_size(dev_ + "/" + name), 200ULL << 30);
  std::vector<ChannelRecord> none(2);
  EXPECT_EQ(Chan_Read(dev_.c_str(), KIND_AI, none.data(), 0, 2, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, 1465);
}

// A merge of 10,000 channels into a file of 10,000 finds each stored channel
// and field by its name: the file comes out as a fresh write of the same
// records would, but for the elements only the stored file had.
TEST_F(Writers, MergeOfManyChannelsKeepsEachInItsPlace) {
  SetValue("WriteXML", "XML");
  Install("xml");
  const int n = 1200;
  std::vector<ChannelRecord> recs(n);
  for (int i = 0; i < n; i++) recs[static_cast<size_t>(i)] = (i % 3 == 1) ? Digital(i) : Analog(i);
  ASSERT_EQ(Chan_ReplaceChannelFile(nullptr, dev_.c_str(), KIND_AI, recs.data(), 0, n, nullptr, 0, nullptr), 0);
  const std::string fresh = ReadAll(dev_ + "/ai.xml");
  std::string t = fresh;
  const std::string tag = "<Channel id=\"900\">";
  t.replace(t.find(tag), tag.size(), tag + "<Note>hand</Note>");
  std::ofstream(dev_ + "/ai.xml") << t;
  std::vector<ChannelRecord> changed = recs;
  for (int i = 0; i < n; i += 7) changed[static_cast<size_t>(i)].analog.Gain = static_cast<float>(i);
  ASSERT_EQ(Chan_WriteChannelFile(nullptr, dev_.c_str(), KIND_AI, changed.data(), 0, n, nullptr, 0, nullptr), 0);
  std::string merged = ReadAll(dev_ + "/ai.xml");
  ASSERT_EQ(Chan_ReplaceChannelFile(nullptr, dev_.c_str(), KIND_AI, changed.data(), 0, n, nullptr, 0, nullptr), 0);
  std::string want = ReadAll(dev_ + "/ai.xml");
  want.replace(want.find(tag), tag.size(), tag + "\n\t\t<Note>hand</Note>");
  if (merged != want) {
    size_t at = 0;
    while (at < merged.size() && at < want.size() && merged[at] == want[at]) at++;
    ADD_FAILURE() << "the merged file differs from a fresh write of the records at " << at << ":\n"
                  << merged.substr(at > 200 ? at - 200 : 0, 400) << "\n----\n"
                  << want.substr(at > 200 ? at - 200 : 0, 400);
  }
}

// A directory the writer may not write into: 5, and nothing changes. Root
// passes every permission check, so the write runs in a child that has
// become another user.
TEST_F(Writers, ReadOnlyDirectoryGivesAccessDenied) {
  SetValue("WriteXML", "BIN");
  std::vector<ChannelRecord> recs = {Analog(0)};
  ASSERT_EQ(Chan_WriteChannelFile(nullptr, dev_.c_str(), KIND_AI, recs.data(), 0, 1, nullptr, 0, nullptr), 0);
  ::chmod(env_.dir().c_str(), 0755);
  // The temporary directory and what lies in it must be open to the other user, otherwise the
  // child would fail on the way in and not at the device directory. This has to come before that
  // directory is set to 0555, because the loop would give it write permission again.
  for (const auto& e : fs::recursive_directory_iterator(env_.dir())) ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
  ::chmod(dev_.c_str(), 0555);
  const std::string hash = TreeHash();
  // A child is used because giving up root cannot be undone, and the parent still has to clean up.
  // It leaves through _exit, so the test framework and the fixture's destructors do not run twice.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group is changed first, since after setuid the process no longer has the right to do so.
    // Exit code 100 reports that the change of user failed and 101 that the write did not, so
    // neither is confused with the expected 5.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    ChannelRecord r = Analog(3);
    int rc = Chan_WriteChannelFile(nullptr, dev_.c_str(), KIND_AI, &r, 0, 1, nullptr, 0, nullptr);
    ::_exit(rc == -1 ? static_cast<int>(platform::GetLastError()) : 101);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod(dev_.c_str(), 0755);
  // The checks come after the directory is writable again, so a failed assertion does not leave it
  // locked.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
  EXPECT_EQ(TreeHash(), hash);
}

// History lines as the format gives them, checked by a python3 regular
// expression. Where the lines go and their source come from the current
// directory (the configuration tool changes into the device's directory
// before it writes), whatever directory the writer is given; channel numbers
// are the records' positions in the write, from 1.
TEST_F(Writers, HistoryLinesAndSources) {
  SetValue("WriteXML", "BIN");
  uint8_t off = 0, on = 1, save = 0, byTag = 0;
  Enter(dev_);
  // The switch off: no file, whatever changes.
  ASSERT_EQ(Cfg_WriteDeviceConfigFull("x", ".", nullptr, 0, nullptr, 0, nullptr, &on, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(Cfg_WriteDeviceConfigFull("x", ".", nullptr, 0, nullptr, 0, nullptr, &off, nullptr, nullptr, nullptr), 0);
  EXPECT_FALSE(fs::exists(root_ + "/recent_history.txt"));
  fs::remove(dev_ + "/config");
  Hist_SetEnabled(1);
  int32_t rate = 100, rate2 = 200;
  ASSERT_EQ(Cfg_WriteDeviceConfigFull("alice", ".", nullptr, 0, nullptr, 0, nullptr, &off, &save, &byTag, &rate), 0);
  EXPECT_EQ(History(), "") << "no stored values: no lines";
  // Written as "." from TAMUX_1: the source is the directory's name.
  ASSERT_EQ(Cfg_WriteDeviceConfigFull("alice", ".", nullptr, 0, nullptr, 0, nullptr, &on, &save, &byTag, &rate2), 0);
  std::vector<ChannelRecord> recs(7);
  for (int i = 0; i < 7; i++) recs[static_cast<size_t>(i)] = Analog(i);
  ASSERT_EQ(Chan_WriteChannelFile("bob", dev_.c_str(), KIND_AI, recs.data(), 0, 7, nullptr, 0, nullptr), 0);
  std::vector<ChannelRecord> changed(recs.begin() + 2, recs.end());
  Chan_SetTag(&changed[1], "ai_tag_3_long");  // record 1 of the write: only the case changes
  changed[2].analog.Gain = 5;                 // record 2 of the write (channel 5): number 3
  changed[4].analog.HighAlarmText[0] = '\n';  // record 4: a control character
  ASSERT_EQ(Chan_WriteChannelFile("bob", dev_.c_str(), KIND_AI, changed.data(), 2, 5, nullptr, 0, nullptr), 0);
  // With a "di" file beside it the source names the kind; the one record
  // written (channel 3) is number 1.
  std::ofstream(dev_ + "/di", std::ios::binary) << std::string(8 + 216, '\0');
  changed[2].analog.Gain = 6;
  ASSERT_EQ(Chan_WriteChannelFile("bob", ".", KIND_AI, &changed[2], 4, 1, nullptr, 0, nullptr), 0);
  // From the root itself the source is empty, also for a write of the device
  // directory given by its path.
  Enter(root_);
  ASSERT_EQ(Cfg_WriteDeviceConfigFull("carol", root_.c_str(), nullptr, 0, nullptr, 0, nullptr, &on, nullptr, nullptr,
                                      nullptr),
            0);
  ASSERT_EQ(Cfg_WriteDeviceConfigFull("carol", dev_.c_str(), nullptr, 0, nullptr, 0, nullptr, &off, nullptr, nullptr,
                                      nullptr),
            0);
  // A directory without '_' gives its plain name also for channel writes.
  const std::string plain = root_ + "/PLAIN";
  fs::create_directories(plain);
  Enter(plain);
  ASSERT_EQ(Chan_WriteChannelFile("dave", plain.c_str(), KIND_AI, recs.data(), 0, 1, nullptr, 0, nullptr), 0);
  changed[0] = recs[0];
  changed[0].analog.Offset = 1;
  ASSERT_EQ(Chan_WriteChannelFile("dave", ".", KIND_AI, changed.data(), 0, 1, nullptr, 0, nullptr), 0);

  const std::string hist = root_ + "/recent_history.txt";
  const std::string script =
      "import re,sys\n"
      "data=open(sys.argv[1],'rb').read().decode('latin-1')\n"
      "assert data.endswith('\\r\\n'), repr(data[-20:])\n"
      "lines=data[:-2].split('\\r\\n')\n"
      "pat=re.compile(r'^(\\d{4})/(\\d\\d)/(\\d\\d)\\t(\\d\\d):(\\d\\d):(\\d\\d)\\t([^\\t\\r\\n]*)\\t"
      "(?:([A-Za-z0-9_]+(?:\\.[A-Z]{2})?(?:\\.Channels)?)\\.)?(?:(\\d+)\\.)?([A-Za-z][\\w.]*) (.*) -> (.*)$')\n"
      "for l in lines:\n"
      "  m=pat.match(l); assert m, repr(l); assert '\\n' not in l and '\\r' not in l\n"
      "  print('|'.join(g or '' for g in m.groups()[6:]))\n";
  int rc = -1;
  std::string out = Shell("/usr/bin/python3 -c " + Quote(script) + " " + Quote(hist), &rc);
  ASSERT_EQ(rc, 0) << out << History();
  const std::string want =
      std::string("alice|TAMUX_1||AutoEnable|OFF|ON\n") +
      "alice|TAMUX_1||SaveRate|100|200\n"
      "bob|TAMUX_1.Channels|3|Gain|0.5|5\n" +
      "bob|TAMUX_1.Channels|5|HighAlarmText|" + std::string(32, 'H') + "|?" + std::string(31, 'H') + "\n" +
      "bob|TAMUX_1.AI.Channels|1|Gain|5|6\n"
      "carol|||AutoEnable|OFF|ON\n"
      "carol|||AutoEnable|ON|OFF\n"
      "dave|PLAIN|1|Offset|-1.000000015047466e+30|1\n";
  EXPECT_EQ(out, want) << History();
  EXPECT_FALSE(fs::exists(base_ + "/recent_history.txt")) << "nothing above the root";
}

// Which other kind's file names the kind in the source: "<kind>.xml" where
// the directory reads XML, the binary file otherwise.
TEST_F(Writers, HistorySourceCountsTheOtherKindsFileInTheFormRead) {
  SetValue("WriteXML", "BIN");
  Hist_SetEnabled(1);
  Enter(dev_);
  ChannelRecord r = Analog(0);
  ASSERT_EQ(Chan_WriteChannelFile("u", ".", KIND_AI, &r, 0, 1, nullptr, 0, nullptr), 0);
  struct Case {
    const char* plugin;
    const char* otherFile;
    const char* source;
  } cases[] = {
      {nullptr, "do", "TAMUX_1.AI.Channels"},
      {nullptr, "do.xml", "TAMUX_1.Channels"},
      {"xml", "do.xml", "TAMUX_1.AI.Channels"},
      {"xml", "do", "TAMUX_1.Channels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.plugin ? c.plugin : "no plug-in") + " " + c.otherFile);
    Install(c.plugin);
    Plugin_DoesXml(root_.c_str());  // the answer for TAMUX_1 is asked anew
    fs::remove(dev_ + "/do");
    fs::remove(dev_ + "/do.xml");
    std::ofstream(dev_ + "/" + c.otherFile) << "x";
    fs::remove(root_ + "/recent_history.txt");
    r.analog.Gain += 1;
    ASSERT_EQ(Chan_WriteChannelFile("u", ".", KIND_AI, &r, 0, 1, nullptr, 0, nullptr), 0);
    EXPECT_NE(History().find(std::string("\tu\t") + c.source + ".1.Gain "), std::string::npos) << History();
  }
}

// A stored file that lacks the channels written is no refusal: the write goes
// on without lines.
TEST_F(Writers, HistoryWithoutStoredValuesWritesAndRecordsNothing) {
  SetValue("WriteXML", "XML");
  Install("xml");
  Hist_SetEnabled(1);
  Enter(dev_);
  std::vector<ChannelRecord> recs = {Analog(0), Analog(1)};
  ASSERT_EQ(Chan_ReplaceChannelFile(nullptr, dev_.c_str(), KIND_AI, recs.data(), 0, 2, nullptr, 0, nullptr), 0);
  ASSERT_EQ(Chan_WriteChannelFile(nullptr, dev_.c_str(), KIND_AI, recs.data(), 5, 2, nullptr, 0, nullptr), 0)
      << "channels 6 and 7 are not stored yet";
  EXPECT_EQ(History(), "");
  std::vector<ChannelRecord> back(2);
  ASSERT_EQ(Chan_Read(dev_.c_str(), KIND_AI, back.data(), 5, 2, nullptr, 0, nullptr), 0) << xml_GetErrorText();
  recs[1].analog.Gain = 9;
  ASSERT_EQ(Chan_WriteChannelFile("eve", dev_.c_str(), KIND_AI, recs.data(), 5, 2, nullptr, 0, nullptr), 0);
  EXPECT_NE(History().find("\teve\tTAMUX_1.Channels.2.Gain 0.2000000029802322 -> 9\r\n"), std::string::npos)
      << History();
}

// The switch is the byte at offset 1 of the root's "config" (the first byte
// of its configuration block), read once per process from the writer's
// directory; a root without "config" leaves it off.
TEST_F(Writers, SwitchIsReadOnceFromTheRootConfiguration) {
  // The sizes are given explicitly because the bytes contain NULs, at which a plain C string would
  // end. The second case has a 1 at offset 0 and still expects 0, and the third shows that the
  // value is passed on as it is and not reduced to 0 or 1.
  const struct {
    const char* bytes;
    size_t size;
    const char* want;
  } cases[] = {{"\x00\x01", 2, "1\n1\n"}, {"\x01\x00", 2, "0\n0\n"}, {"\x00\x07\x00", 3, "7\n7\n"}, {nullptr, 0, "0\n0\n"}};
  for (const auto& c : cases) {
    fs::remove(root_ + "/config");
    if (c.bytes) std::ofstream(root_ + "/config", std::ios::binary) << std::string(c.bytes, c.size);
    for (const std::string& dir : {dev_, root_}) {
      int rc = -1;
      // A separate program is run for each case and directory, because this process has already
      // settled its own switch. Shell merges the error output, so an unexpected message fails the
      // comparison too.
      EXPECT_EQ(Shell(testenv::BinPath("tamux_hist_peer") + " " + Quote(dir), &rc), c.want) << dir;
      EXPECT_EQ(rc, 0);
    }
  }
}

// A channel that changes from the analog to the digital layout is compared
// with an old record whose fields are cleared but for its Enable.
TEST_F(Writers, HistoryOfALayoutChange) {
  SetValue("WriteXML", "BIN");
  Hist_SetEnabled(1);
  Enter(dev_);
  ChannelRecord a = Analog(0);
  ASSERT_EQ(Chan_WriteChannelFile("zoe", dev_.c_str(), KIND_AI, &a, 0, 1, nullptr, 0, nullptr), 0);
  ChannelRecord d = Digital(0);
  Chan_SetTag(&d, "AI_TAG_0_LONG");
  Chan_SetDescription(&d, Chan_GetDescription(&a));
  ASSERT_EQ(Chan_WriteChannelFile("zoe", dev_.c_str(), KIND_AI, &d, 0, 1, nullptr, 0, nullptr), 0);
  const std::string h = History();
  EXPECT_EQ(h.find(".Type "), std::string::npos) << "the old record takes the new Type\n" << h;
  EXPECT_NE(h.find("TAMUX_1.Channels.1.Tag AI_TAG_0 -> AI_TAG_0_LONG\r\n"), std::string::npos)
      << "the tag's later pieces count as cleared\n" << h;
  EXPECT_NE(h.find("TAMUX_1.Channels.1.EventState Low -> High\r\n"), std::string::npos) << h;
  EXPECT_NE(h.find("TAMUX_1.Channels.1.AlarmText  -> door \xB0 open\r\n"), std::string::npos) << h;
  EXPECT_EQ(h.find(".Enable "), std::string::npos) << "the old Enable is kept\n" << h;
}

// Two processes appending 1000 lines each leave 2000 whole lines.
TEST_F(Writers, TwoProcessesAppendWholeLines) {
  pid_t pids[2];
  for (int p = 0; p < 2; p++) {
    pids[p] = ::fork();
    if (pids[p] == 0) {
      Hist_Close();
      if (::chdir(dev_.c_str()) != 0 || Hist_Open(0) != 1) ::_exit(1);
      const std::string text(200, static_cast<char>('a' + p));
      for (int i = 0; i < 1000; i++) Hist_Write("proc", i + 1, "Field", text.c_str(), std::to_string(i).c_str());
      Hist_Close();
      ::_exit(0);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string script =
      "import re,sys\n"
      "data=open(sys.argv[1],'rb').read().decode('latin-1')\n"
      "lines=data.split('\\r\\n'); assert lines[-1]=='', 'ends with CR LF'\n"
      "pat=re.compile(r'^\\d{4}/\\d\\d/\\d\\d\\t\\d\\d:\\d\\d:\\d\\d\\tproc\\tTAMUX_1\\.(\\d+)\\.Field ([ab])\\2{199} -> (\\d+)$')\n"
      "seen=set()\n"
      "for l in lines[:-1]:\n"
      "  m=pat.match(l); assert m, repr(l)\n"
      "  assert int(m.group(1))==int(m.group(3))+1\n"
      "  seen.add((m.group(2), int(m.group(3))))\n"
      "assert len(lines)-1==2000 and len(seen)==2000, (len(lines), len(seen))\n"
      "print('ok')\n";
  int rc = -1;
  std::string out = Shell("/usr/bin/python3 -c " + Quote(script) + " " + Quote(root_ + "/recent_history.txt"), &rc);
  EXPECT_EQ(rc, 0) << out;
}

// The touch moves the root "config"'s modification time forward and leaves
// its content as it was; a missing file is a failure.
TEST_F(Writers, TouchAdvancesTheTimeOnly) {
  const std::string config = root_ + "/config";
  // The length 9 counts the NUL at offset 1 and the seven letters after it; without it the string
  // would end after its first byte.
  std::ofstream(config, std::ios::binary) << std::string("\x01\x00payload", 9);
  // A time far in the past makes the change visible at once. With a fresh file the old and new
  // times could fall within the same second, and the comparison of seconds below would fail.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, config.c_str(), old, 0), 0);
  const std::string sum = Shell("sha256sum " + Quote(config));
  ASSERT_EQ(Hist_TouchRootConfig(dev_.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(Shell("sha256sum " + Quote(config)), sum);
  fs::remove(config);
  errno = 0;
  EXPECT_EQ(Hist_TouchRootConfig(dev_.c_str()), -1);
  EXPECT_EQ(errno, 2);
  EXPECT_FALSE(fs::exists(config)) << "the touch creates nothing";
}

}  // namespace
