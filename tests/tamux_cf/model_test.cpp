// The dialog models without any toolkit: visibility, lists, defaults, VISA
// completion, the range refill, validation and what OK writes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Scanners/HP_Agilent/tamux_cf/cf_advance.h"
#include "Scanners/HP_Agilent/tamux_cf/cf_chandev_dialog.h"
#include "Scanners/HP_Agilent/tamux_cf/cf_ports.h"
#include "platform/registry.h"
#include "testenv.h"

namespace {

using namespace cfdlg;
using Event = Model::Event;

// Copies n raw bytes by length, so embedded NULs, unterminated fields and reserved bytes all take
// part when two results are compared. Most "nothing changed" checks below compare a whole struct
// this way, which also catches writes to members the test does not name.
std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// Messages and help topics a dialog gave.
struct Sink {
  std::vector<std::pair<std::string, unsigned>> messages;
  std::vector<std::string> topics;
  std::vector<std::string> ports;
  // The lambdas hold a pointer to this Sink, so it must outlive the model that receives the
  // services and must stay at the same address. The port list is read when the model asks for it,
  // so a test fills ports before Init.
  Services Make() {
    Services s;
    s.message = [this](const std::string& t, unsigned icon) { messages.emplace_back(t, icon); };
    s.help = [this](const char* topic) { topics.emplace_back(topic); };
    s.serialPorts = [this] { return ports; };
    return s;
  }
};

AdvanDevSpecific Settings() {
  AdvanDevSpecific s;
  // Zeroing first gives the members not set below, the GPIB numbers and the VISA address among
  // them, a known value. Without it the byte comparisons would read indeterminate memory.
  std::memset(&s, 0, sizeof s);
  s.commType = COMM_RS232;
  std::strcpy(s.port, "COM2");
  s.speed = 19200;
  // The padding and spare members get marks that are not zero, so a model that clears or rebuilds
  // the struct on OK is caught by the comparisons.
  s.padding[0] = 0xA1;
  s.padding[2] = 0xA3;
  s.spare = 0x12345678;
  return s;
}

// ---- Communication settings ----

TEST(AdvanceModel, EachLinkKindShowsItsOwnControls) {
  const std::vector<int> gpib = {IDC_BOARD_LABEL, IDC_BOARD, IDC_ADDRESS_LABEL, IDC_ADDRESS};
  const std::vector<int> serial = {IDC_PORT_LABEL, IDC_PORT, IDC_SPEED_LABEL, IDC_SPEED,
                                   IDC_PARITY_LABEL, IDC_PARITY, IDC_FLOW_LABEL, IDC_FLOW};
  const std::vector<int> visa = {IDC_VISA_LABEL, IDC_VISA_ADDRESS};
  const std::vector<int> always = {IDC_GPIB, IDC_RS232, IDC_VISA, IDC_COMM_GROUP, IDOK, IDCANCEL, ID_HELP,
                                   IDC_COMMAND_BUTTON};
  // Expected visibility per stored link kind: g, s and v stand for the three control lists above.
  // Kind 7 matches no radio button, so all three groups must be hidden while the common controls
  // stay.
  struct Case {
    int kind;
    bool g, s, v;
  } cases[] = {{0, true, false, false}, {1, false, true, false}, {2, false, false, true}, {7, false, false, false}};
  for (const Case& c : cases) {
    AdvanDevSpecific dev = Settings();
    dev.commType = static_cast<uint8_t>(c.kind);
    int changed = 0;
    Sink sink;
    AdvanceSpecModel m(&dev, &changed, 1, sink.Make());
    m.Init();
    // A radio group is read through its first control: the result is the position of the checked
    // button, or -1 when the stored kind has none, as with 7.
    EXPECT_EQ(m.Index(IDC_GPIB), c.kind <= 2 ? c.kind : -1);
    for (int id : gpib) EXPECT_EQ(m.Visible(id), c.g) << c.kind << " " << id;
    for (int id : serial) EXPECT_EQ(m.Visible(id), c.s) << c.kind << " " << id;
    for (int id : visa) EXPECT_EQ(m.Visible(id), c.v) << c.kind << " " << id;
    for (int id : always) EXPECT_TRUE(m.Visible(id)) << c.kind << " " << id;
  }
  // A click on a radio switches the controls.
  AdvanDevSpecific dev = Settings();
  int changed = 0;
  // Empty services: nothing lists ports, shows messages or opens help, and the model must still
  // work.
  AdvanceSpecModel m(&dev, &changed, 1, {});
  m.Init();
  // SetIndex on a radio counts from the control it is given, so IDC_VISA with 0 checks the same
  // button as IDC_GPIB with 2. The Clicked event follows, as it would from a toolkit, and the
  // visibility is checked after both.
  m.SetIndex(IDC_VISA, 0);
  m.OnEvent(IDC_VISA, Event::Clicked);
  EXPECT_TRUE(m.Visible(IDC_VISA_ADDRESS));
  EXPECT_FALSE(m.Visible(IDC_PORT));
}

TEST(AdvanceModel, ConstructionWritesTheDefaultsEvenWhenCancelled) {
  // An empty port becomes "COM" plus the default number, and a zero speed becomes 57600. Either
  // replacement sets changed; with "COM5" and 4800 both values are present, so it stays 0.
  struct Case {
    const char* port;
    int32_t speed;
    uint16_t defaultPort;
    const char* portAfter;
    int32_t speedAfter;
    int changed;
  } cases[] = {
      {"", 0, 3, "COM3", 57600, 1},
      {"", 9600, 12, "COM12", 9600, 1},
      {"COM5", 0, 3, "COM5", 57600, 1},
      {"COM5", 4800, 3, "COM5", 4800, 0},
      {"", 4800, 999, "COM999", 4800, 1},
      {"", 4800, 1234, "COM123", 4800, 1},  // "COM1234" cut to the 6 characters of the field
      {"", 4800, 65535, "COM655", 4800, 1},
  };
  for (const Case& c : cases) {
    AdvanDevSpecific dev = Settings();
    PutField(dev.port, sizeof dev.port, c.port);
    dev.speed = c.speed;
    int changed = 0;
    { AdvanceSpecModel m(&dev, &changed, c.defaultPort, {}); }  // cancelled at once
    // The port field has six bytes and need not end in a NUL, so it is read with its size. For
    // 65535 the text "COM65535" loses its last two digits and "COM655" is stored.
    EXPECT_EQ(GetField(dev.port, sizeof dev.port), c.portAfter) << c.defaultPort;
    EXPECT_EQ(dev.speed, c.speedAfter);
    EXPECT_EQ(changed, c.changed) << c.port << " " << c.speed << " " << c.defaultPort;
  }
}

TEST(AdvanceModel, PortAndSpeedListsHoldTheCurrentValues) {
  Sink sink;
  // COM10 stands before COM1 on purpose: the model must keep the order of the service and match
  // whole names, since COM1 is also the start of COM10.
  sink.ports = {"COM10", "COM1"};
  // A stored value missing from its list is appended and selected. COM9 goes behind the two listed
  // ports at index 2, and 9600 goes behind the seven standard speeds at index 7.
  struct Case {
    const char* port;
    int32_t speed;
    std::vector<std::string> ports;
    int portIndex;
    int speedIndex;
  } cases[] = {
      {"COM1", 57600, {"COM10", "COM1"}, 1, 5},
      {"COM9", 9600, {"COM10", "COM1", "COM9"}, 2, 7},
      {"COM10", 115200, {"COM10", "COM1"}, 0, 6},
      {"COM100", 1200, {"COM10", "COM1", "COM100"}, 2, 0},
  };
  for (const Case& c : cases) {
    AdvanDevSpecific dev = Settings();
    std::memset(dev.port, 0, sizeof dev.port);
    // Copied without a terminator because "COM100" fills all six bytes; strcpy would write its NUL
    // into the member behind the field.
    std::memcpy(dev.port, c.port, std::strlen(c.port));
    dev.speed = c.speed;
    int changed = 0;
    AdvanceSpecModel m(&dev, &changed, 1, sink.Make());
    m.Init();
    EXPECT_EQ(m.Items(IDC_PORT), c.ports) << c.port;
    EXPECT_EQ(m.Index(IDC_PORT), c.portIndex) << c.port;
    EXPECT_EQ(m.Index(IDC_SPEED), c.speedIndex) << c.speed;
    EXPECT_EQ(m.Items(IDC_SPEED)[static_cast<size_t>(c.speedIndex)], std::to_string(c.speed) + " baud");
  }
  // The static list holds the standard speeds alone. 9600 is not among them, which is why the case
  // above finds it as an eighth entry.
  EXPECT_EQ(AdvanceSpecModel::SpeedItems(),
            (std::vector<std::string>{"1200 baud", "2400 baud", "4800 baud", "19200 baud", "38400 baud", "57600 baud",
                                      "115200 baud"}));
  EXPECT_EQ(AdvanceSpecModel::ParityItems(), (std::vector<std::string>{"none, 8 bits", "even, 7 bits", "odd, 7 bits"}));
  EXPECT_EQ(AdvanceSpecModel::FlowItems(), (std::vector<std::string>{"XON/XOFF", "DTR/DSR", "RTS/CTS"}));
}

TEST(AdvanceModel, VisaAddressIsCompletedOnlyFromAStrictDottedQuad) {
  // Left is the typed text, right what the control shows after losing the focus. Completion needs
  // four numbers from 0 to 255 parted by single dots, with no sign, blank or trailing text. "0001"
  // is refused for its four digits although its value would fit. Text that does not qualify stays
  // exactly as typed.
  const std::pair<const char*, const char*> cases[] = {
      {"10.1.2.3", "TCPIP::10.1.2.3::inst0::INSTR"},
      {"255.255.255.0", "TCPIP::255.255.255.0::inst0::INSTR"},
      {"TCPIP::10.1.2.3::inst0::INSTR", "TCPIP::10.1.2.3::inst0::INSTR"},
      {"1.2.3.4abc", "1.2.3.4abc"},
      {"-1.2.3.4", "-1.2.3.4"},
      {"+1.2.3.4", "+1.2.3.4"},
      {" 1.2.3.4", " 1.2.3.4"},
      {"1.2.3.4 ", "1.2.3.4 "},
      {"256.1.1.1", "256.1.1.1"},
      {"0001.2.3.4", "0001.2.3.4"},
      {"1.2.3", "1.2.3"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"1..2.3", "1..2.3"},
      {"", ""},
      {"GPIB0::9::INSTR", "GPIB0::9::INSTR"},
  };
  for (const auto& [typed, shown] : cases) {
    AdvanDevSpecific dev = Settings();
    dev.commType = COMM_VISA;
    int changed = 0;
    AdvanceSpecModel m(&dev, &changed, 1, {});
    m.Init();
    m.SetText(IDC_VISA_ADDRESS, typed);
    // Completion is tied to the loss of focus. A test that wants the full VISA name must send this
    // event after SetText.
    m.OnEvent(IDC_VISA_ADDRESS, Event::FocusLost);
    EXPECT_EQ(m.Text(IDC_VISA_ADDRESS), shown) << typed;
  }
}

TEST(AdvanceModel, UntouchedOkChangesNothingAndKeepsCodesNoListOffers) {
  // Holds values the dialog cannot offer: a link kind without a radio button, parity and flow
  // codes beyond their three-item lists, and a port that fills its field. OK must keep them, not
  // replace them with the nearest choice.
  AdvanDevSpecific odd = Settings();
  odd.commType = 5;
  odd.parity = 7;
  odd.flow = 9;
  odd.gpibBoard = 255;
  odd.gpibAddress = 31;  // above the range a user may type: kept while untouched
  std::memcpy(odd.port, "COM123", 6);  // a full field has no terminator
  // Fills 61 of the field's 62 bytes; the last one is still the NUL from the memset in Settings.
  std::memset(odd.visaAddress, 'V', 61);
  for (const AdvanDevSpecific& start : {Settings(), odd}) {
    AdvanDevSpecific dev = start;
    int changed = 0;
    AdvanceSpecModel m(&dev, &changed, 1, {});
    m.Init();
    // Ok returns an empty optional on success and otherwise the control and message of the refused
    // field. Address 31 passes here but is refused when typed, so validation has to tell an
    // untouched value from an edited one.
    ASSERT_FALSE(m.Ok().has_value());
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(Bytes(&dev, sizeof dev), Bytes(&start, sizeof start));
  }
}

TEST(AdvanceModel, OkWritesThe80BytesWithTheTextsNulPadded) {
  AdvanDevSpecific dev = Settings();
  // The starting texts are longer than the ones that replace them, so characters left over from
  // the old value would show up in the byte checks below.
  std::strcpy(dev.port, "COM10");
  std::strcpy(dev.visaAddress, "TCPIP::192.168.100.200::inst0::INSTR");
  Sink sink;
  sink.ports = {"COM10", "COM1"};
  int changed = 0;
  AdvanceSpecModel m(&dev, &changed, 1, sink.Make());
  m.Init();
  m.SetIndex(IDC_PORT, 1);  // COM1 over COM10
  // Index 2 counted from the first radio button selects VISA. The GPIB and serial values set below
  // are written all the same, although their controls belong to other link kinds.
  m.SetIndex(IDC_GPIB, 2);
  m.SetText(IDC_VISA_ADDRESS, "10.0.0.1");
  m.OnEvent(IDC_VISA_ADDRESS, Event::FocusLost);
  // 255 and, below, 30 are the highest numbers a user may type for board and address, so this also
  // tests the upper ends of both ranges.
  m.SetText(IDC_BOARD, "255");
  m.SetText(IDC_ADDRESS, "30");
  m.SetIndex(IDC_SPEED, 0);
  m.SetIndex(IDC_PARITY, 2);
  m.SetIndex(IDC_FLOW, 1);
  // Changed after Init, so a model that writes back a whole copy taken when it opened would undo
  // it. OK has to leave this member of the caller's struct alone.
  dev.spare = 0x0BADF00D;  // whatever the host holds there stays
  ASSERT_FALSE(m.Ok().has_value());
  EXPECT_EQ(changed, 1);
  // "COM1" replaces "COM10", so the old fifth character must become NUL; otherwise the field would
  // still read COM10.
  EXPECT_EQ(Bytes(dev.port, 6), Bytes("COM1\0\0", 6));
  EXPECT_EQ(dev.commType, COMM_VISA);
  EXPECT_EQ(dev.gpibBoard, 255);
  EXPECT_EQ(dev.gpibAddress, 30);
  EXPECT_EQ(dev.speed, 1200);
  EXPECT_EQ(dev.parity, 2);
  EXPECT_EQ(dev.flow, 1);
  EXPECT_EQ(dev.padding[0], 0xA1);
  EXPECT_EQ(dev.padding[2], 0xA3);
  const std::string visa = "TCPIP::10.0.0.1::inst0::INSTR";
  // The new text has 29 characters in a field of 62 bytes, so 33 NULs must follow. The old address
  // had 36 characters, and its tail must not survive behind the new end.
  EXPECT_EQ(Bytes(dev.visaAddress, sizeof dev.visaAddress), visa + std::string(sizeof dev.visaAddress - visa.size(), '\0'));
  EXPECT_EQ(dev.spare, 0x0BADF00D);

  // A VISA text fills the field's 61 characters and its NUL; a longer one
  // is refused with the limit named, never cut.
  m.SetText(IDC_VISA_ADDRESS, std::string(61, 'x'));
  ASSERT_FALSE(m.Ok().has_value());
  EXPECT_EQ(Bytes(dev.visaAddress, sizeof dev.visaAddress), std::string(61, 'x') + '\0');
  // Taken after the accepted 61-character text. The refused OK must leave all of it in place, not
  // just the address field.
  const AdvanDevSpecific before = dev;
  m.SetText(IDC_VISA_ADDRESS, std::string(62, 'y'));
  auto bad = m.Ok();
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->control, IDC_VISA_ADDRESS);
  EXPECT_EQ(bad->message, "Address: Please enter no more than 61 characters.");
  EXPECT_EQ(Bytes(&dev, sizeof dev), Bytes(&before, sizeof before));
  // Gather reports the same refusal without OK being pressed, so the limit holds on both ways of
  // collecting the fields.
  EXPECT_TRUE(m.Gather().has_value()) << "the send-command test is refused the same text";
}

TEST(AdvanceModel, GpibNumbersOutsideTheirRangeBlockOkWithAMessageNamingTheField) {
  // Two kinds of message are expected. Text that is not made of digits, such as "-1", "9x" or
  // nothing, asks for an integer; digits beyond the range, such as "256" or "31", name the limits.
  struct Case {
    const char* board;
    const char* address;
    int control;
    const char* message;
  } cases[] = {
      {"256", "9", IDC_BOARD, "Board: Please enter an integer between 0 and 255."},
      {"300", "9", IDC_BOARD, "Board: Please enter an integer between 0 and 255."},
      {"-1", "9", IDC_BOARD, "Board: Please enter an integer."},
      {"", "9", IDC_BOARD, "Board: Please enter an integer."},
      {"0", "31", IDC_ADDRESS, "Address: Please enter an integer between 0 and 30."},
      {"0", "9x", IDC_ADDRESS, "Address: Please enter an integer."},
      {"0", "99", IDC_ADDRESS, "Address: Please enter an integer between 0 and 30."},
      {"0", "100", IDC_ADDRESS, "Address: Please enter an integer between 0 and 30."},  // not cut to 10
      {"1000", "9", IDC_BOARD, "Board: Please enter an integer between 0 and 255."},
  };
  for (const Case& c : cases) {
    AdvanDevSpecific dev = Settings();
    dev.commType = COMM_GPIB;
    // Copied before the model is constructed, so the comparison at the end covers the constructor,
    // Init and the refused OK together.
    const AdvanDevSpecific before = dev;
    int changed = 0;
    AdvanceSpecModel m(&dev, &changed, 1, {});
    m.Init();
    m.SetText(IDC_BOARD, c.board);
    m.SetText(IDC_ADDRESS, c.address);
    // Both numbers are set through SetText and checked on OK. The first assertion stops the test
    // when there is no refusal, because the lines after it read through the optional.
    auto bad = m.Ok();
    ASSERT_TRUE(bad.has_value()) << c.board << " " << c.address;
    EXPECT_EQ(bad->control, c.control);
    EXPECT_EQ(bad->message, c.message);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(Bytes(&dev, sizeof dev), Bytes(&before, sizeof before));
  }
}

// ---- Serial-port list ----

class PortList : public ::testing::Test {
 protected:
  void SetUp() override {
    // The members are constructed before SetUp runs, so the isolated directory is already there.
    // The subdirectory must exist before a test puts links into it.
    serialDir_ = iso_.dir() + "/serial";
    std::filesystem::create_directories(serialDir_);
    ::setenv("KANDOR_SERIAL_DIR", serialDir_.c_str(), 1);
  }
  // The environment belongs to the whole process, so the variable is removed again or later tests
  // would look into this fixture's directory.
  void TearDown() override { ::unsetenv("KANDOR_SERIAL_DIR"); }

  // Creates the key as well as returning it, so a test about a missing key must do its checks
  // before calling this.
  std::unique_ptr<platform::RegKey> Key() {
    std::unique_ptr<platform::RegKey> key;
    bool created = false;
    // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_EQ(platform::RegKey::Root(platform::RegRoot::LocalMachine)->Create(CF_SERIALCOMM_KEY, false, &key, &created), 0u);
    return key;
  }
  static void SetString(const platform::RegKey& key, const std::string& name, const std::string& value) {
    // The stored size includes the terminating NUL. That matters for the length limits of the
    // listing: "COM1" takes five bytes and "ABCDEFGHIJ" eleven.
    ASSERT_EQ(key.Set(name, platform::REGTYPE_STRING, value.c_str(), value.size() + 1), 0u);
  }
  void Link(const std::string& name) {
    // All links share one target, so the listing can tell them apart by name alone.
    std::filesystem::create_symlink("/dev/null", serialDir_ + "/" + name);
  }

  testenv::Isolated iso_;
  std::string serialDir_;
};

TEST_F(PortList, RegistryStringsInNameOrderThenTheSerialDirectoryLinks) {
  auto key = Key();
  SetString(*key, "\\Device\\Serial0", "COM10");
  SetString(*key, "\\Device\\Serial1", "COM1");
  SetString(*key, "\\Device\\Serial2", "COM1234");  // 7 characters: skipped
  // A value of another type lies between two strings on purpose: the listing must pass over it and
  // still reach COM4 in Serial4.
  uint32_t number = 5;
  ASSERT_EQ(key->Set("\\Device\\Serial3", platform::REGTYPE_DWORD, &number, sizeof number), 0u);  // not a string
  SetString(*key, "\\Device\\Serial4", "COM4");
  Link("COM4");   // listed already
  Link("COM12");
  Link("COM3");
  Link("tty0");   // not a port name
  std::filesystem::create_directories(serialDir_ + "/COM5");  // not a link
  // Registry values come first in the order of their names, which is why COM10 precedes COM1. The
  // links follow by port number: COM3 before COM12, though COM12 was created first and would also
  // come first in a text sort.
  EXPECT_EQ(Cf_ListSerialPorts(""), (std::vector<std::string>{"COM10", "COM1", "COM4", "COM3", "COM12"}));
}

TEST_F(PortList, ListingStopsAtAValueTooLongForItsBuffer) {
  auto key = Key();
  SetString(*key, "a", "COM1");
  // A value too long for the buffer ends the listing, so COM2 under "c" is missing from the
  // result. The seven-character COM1234 in the test above is merely skipped and the listing goes
  // on.
  SetString(*key, "b", "ABCDEFGHIJ");  // 11 bytes with its NUL
  SetString(*key, "c", "COM2");
  EXPECT_EQ(Cf_ListSerialPorts(""), (std::vector<std::string>{"COM1"}));
}

TEST_F(PortList, ListingNeverCreatesTheKeyAndARemoteComputerListsNothing) {
  Link("COM2");
  EXPECT_EQ(Cf_ListSerialPorts(""), (std::vector<std::string>{"COM2"}));
  std::unique_ptr<platform::RegKey> key;
  // Must run before Key() below creates the path. Success is 0 in this interface, so the failing
  // open shows that the listing above only looked for the key.
  EXPECT_EQ(platform::RegKey::Root(platform::RegRoot::LocalMachine)->Open("HARDWARE", &key), 2u);
  Key();
  // The COM2 link still exists and was listed for the local computer, so an empty result shows
  // that local links are not offered for a remote one.
  EXPECT_TRUE(Cf_ListSerialPorts("far-away-computer").empty());
}

// ---- Send command ----

// A link whose steps succeed or fail as the test says, recording the calls.
struct FakeLink {
  // Zero lets a step succeed; the failing cases below use -1.
  int openResult = 0, writeResult = 0, readResult = 0;
  std::string reply = "HEWLETT-PACKARD,34970A,0,13-2-2\n";
  std::vector<std::string> calls;
  bool waiting = false;
  std::vector<bool> waitingAtMessage;
  // The services point into this FakeLink and into the Sink, so both must outlive the model. Calls
  // are recorded in order, which lets a test compare the whole sequence at once.
  Services Make(Sink& sink) {
    Services s = sink.Make();
    s.link.open = [this](const AdvanDevSpecific*) { calls.push_back("open"); return openResult; };
    s.link.write = [this](const char* c, int n) { calls.push_back("write " + std::string(c, static_cast<size_t>(n))); return writeResult; };
    s.link.read = [this](char* buf, unsigned size) {
      calls.push_back("read " + std::to_string(size));
      // The reply is put into the buffer even when readResult reports a failure. The failed read
      // below can therefore show that the model discards what arrived.
      std::strncpy(buf, reply.c_str(), size - 1);
      return readResult;
    };
    s.link.close = [this] { calls.push_back("close"); };
    s.waitCursor = [this](bool on) { waiting = on; };
    // Keeps the Sink's handler before s.message is replaced. The wrapper holds its own copy,
    // because s is a local that is gone once Make returns.
    auto message = s.message;
    s.message = [this, message](const std::string& t, unsigned icon) {
      // Notes whether the wait cursor is still on at the moment a message appears; the final state
      // alone could not show the order.
      waitingAtMessage.push_back(waiting);
      message(t, icon);
    };
    return s;
  }
};

TEST(SendCommandModel, SendsOneCommandAndAlwaysClosesAnOpenLink) {
  const std::string longCommand(300, 'C');
  // The calls column is the exact sequence expected. After a failed open there is no close, since
  // nothing was opened; after a failed write or read the close must still come. An empty command
  // does not touch the link at all.
  struct Case {
    const char* name;
    std::string command;
    int open, write, read;
    std::vector<std::string> calls;
    const char* message;
    std::string response;
  } cases[] = {
      {"ok", "*IDN?", 0, 0, 0, {"open", "write *IDN?", "read 8400", "close"}, nullptr,
       "HEWLETT-PACKARD,34970A,0,13-2-2\n"},
      {"empty", "", 0, 0, 0, {}, "No Command Entered to Send", ""},
      {"open", "*IDN?", -1, 0, 0, {"open"},
       "Can't open communications to device - check settings or that no other programs are communicating with the device", ""},
      {"write", "*IDN?", 0, -1, 0, {"open", "write *IDN?", "close"},
       "Can't send command to device - check settings or that no other programs are communicating with the device", ""},
      {"read", "*IDN?", 0, 0, -1, {"open", "write *IDN?", "read 8400", "close"},
       "Can't read response from device - check settings or that no other programs are communicating with the device", ""},
      {"longest", longCommand.substr(0, 255), 0, 0, 0,
       {"open", "write " + longCommand.substr(0, 255), "read 8400", "close"}, nullptr, "HEWLETT-PACKARD,34970A,0,13-2-2\n"},
  };
  const AdvanDevSpecific settings = Settings();
  for (const Case& c : cases) {
    Sink sink;
    FakeLink link;
    link.openResult = c.open;
    link.writeResult = c.write;
    link.readResult = c.read;
    SendCommandModel m(&settings, link.Make(sink));
    // The command box starts with a ready query, before any event and without Init.
    EXPECT_EQ(m.Text(IDC_COMMAND), "*IDN?");
    m.SetText(IDC_COMMAND, c.command);
    m.OnEvent(IDC_SEND, Event::Clicked);
    EXPECT_EQ(link.calls, c.calls) << c.name;
    if (c.message == nullptr) {
      EXPECT_TRUE(sink.messages.empty()) << c.name;
    } else {
      ASSERT_EQ(sink.messages.size(), 1u) << c.name;
      EXPECT_EQ(sink.messages[0].first, c.message);
      EXPECT_EQ(sink.messages[0].second, ICON_STOP);
      // One entry for one message, and it must be false: the cursor is restored before the message
      // box waits for the user.
      EXPECT_EQ(link.waitingAtMessage, std::vector<bool>{false}) << "wait cursor ends before the message";
    }
    EXPECT_EQ(m.Text(IDC_RESPONSE), c.response) << c.name;
    EXPECT_FALSE(link.waiting);
  }
  // A command longer than 255 characters is not sent cut short: the field
  // is named with its limit and nothing reaches the link.
  Sink sink;
  FakeLink link;
  SendCommandModel m(&settings, link.Make(sink));
  m.SetText(IDC_COMMAND, longCommand);
  // A refused field comes back as the result of OnEvent, not through the message service, so the
  // caller has to look at it. 255 characters pass in the "longest" case; these 300 do not.
  auto bad = m.OnEvent(IDC_SEND, Event::Clicked);
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->control, IDC_COMMAND);
  EXPECT_EQ(bad->message, "Command: Please enter no more than 255 characters.");
  EXPECT_TRUE(link.calls.empty());
  EXPECT_TRUE(sink.messages.empty());
  // The full text stays in the box for the user to shorten.
  EXPECT_EQ(m.Text(IDC_COMMAND), longCommand);
}

TEST(DialogModels, HelpOpensEachDialogsTopic) {
  Sink sink;
  AdvanDevSpecific dev = Settings();
  int changed = 0;
  // None of the three models is initialised here: the help button has to work from construction
  // on.
  AdvanceSpecModel a(&dev, &changed, 1, sink.Make());
  a.OnEvent(ID_HELP, Event::Clicked);
  SendCommandModel s(&dev, sink.Make());
  s.OnEvent(ID_HELP, Event::Clicked);
  ChannelRecord rec{};
  ChanDevSpecModel c(&rec, &changed, 0, 0, sink.Make());
  c.OnEvent(ID_HELP, Event::Clicked);
  EXPECT_EQ(sink.topics, (std::vector<std::string>{"::/html/tamu4ko3.htm", "::/html/tamux_SendCommand.htm",
                                                  "::/html/tamu5l7n.htm"}));
}

// ---- Channel settings ----

ChannelRecord Record(unsigned func, std::initializer_list<std::pair<ChanDevField, unsigned>> fields = {}) {
  ChannelRecord rec;
  std::memset(&rec, 0, sizeof rec);
  rec.Type = TYPE_AI;
  std::strcpy(rec.Tag, "AI_TAG");
  ChanDevSpecific d;
  std::memset(&d, 0, sizeof d);
  d.ID = 101;
  // A valid R0 of 100 is needed because OK replaces a stored 0 with 100. With 0 here, the tests
  // that expect an untouched record would see a change.
  d.RTD_VALUE = 100;
  d.Set(CDF_FUNC, func);
  // Applied after FUNC, so a list that names a field twice, or names FUNC itself, ends with the
  // last value. Fields not listed stay zero.
  for (const auto& [f, v] : fields) d.Set(f, v);
  ChanDev_Put(&rec, d);
  return rec;
}

// What each function shows, written out per function: R range and
// resolution, A the advanced group, D delay, E edge, C DC input resistance,
// O offset compensation, N NPLC, Q lower frequency limit, U units,
// T thermocouple check and reference junction, X the "External" reference,
// P RTD type and R0.
const char* const kShows[FUNC_COUNT] = {
    "RADCN",  "RADQ",   "RADON",  "RADON",  "RADQ",  "RADQ",  "ADNUTX", "ADNUT",
    "ADNUT",  "ADNUTX", "ADNUTX", "ADNUTX", "ADNUTX", "ADNUT", "ADNU",   "ADNU",
    "ADNU",   "ADNUP",  "ADNUP",  "RADN",   "RADQ",  "",      "AE",     "AE",
};
// Turns the letters of kShows into control ids. X is apart from T because three of the
// thermocouple types show the reference junction group without its "External" button.
const std::map<char, std::vector<int>> kControlsOf = {
    {'R', {IDC_RANGE_LABEL, IDC_RANGE, IDC_RES_LABEL, IDC_RES}},
    {'A', {IDC_ADVANCED}},
    {'D', {IDC_DELAY_GROUP, IDC_DELAY}},
    {'E', {IDC_EDGE_GROUP, IDC_EDGE_RISE, IDC_EDGE_FALL}},
    {'C', {IDC_DCI_GROUP, IDC_DCI_10M, IDC_DCI_HIGH}},
    {'O', {IDC_OCOMP_GROUP, IDC_OCOMP_OFF, IDC_OCOMP_ON}},
    {'N', {IDC_NPLC_GROUP, IDC_NPLC}},
    {'Q', {IDC_FRQ_GROUP, IDC_FRQ_SLOW, IDC_FRQ_MED, IDC_FRQ_FAST}},
    {'U', {IDC_UNIT_GROUP, IDC_UNIT_C, IDC_UNIT_F, IDC_UNIT_K}},
    {'T', {IDC_TCCHECK_GROUP, IDC_TCCHECK, IDC_RJT_GROUP, IDC_RJT_INTERNAL, IDC_RJT_FIXED, IDC_RJT_EXT_LOW}},
    {'X', {IDC_RJT_EXTERNAL}},
    {'P', {IDC_RTD_GROUP, IDC_RTD_385, IDC_RTD_391, IDC_R0_LABEL, IDC_R0}},
};

// Tests both directions: controls whose letter is in the text must be visible, those of the
// remaining letters hidden. An empty text, as for the 8-bit digital read, thus requires all the
// groups to be hidden.
void ExpectShows(const ChanDevSpecModel& m, unsigned func, const std::string& how) {
  for (const auto& [letter, ids] : kControlsOf)
    for (int id : ids) EXPECT_EQ(m.Visible(id), how.find(letter) != std::string::npos) << "FUNC " << func << " control " << id;
  for (int id : std::initializer_list<int>{IDC_ID_LABEL, IDC_ID, IDC_FUNC_LABEL, IDC_FUNC, IDOK, IDCANCEL, ID_HELP}) EXPECT_TRUE(m.Visible(id));
}

TEST(ChanDevModel, EachFunctionShowsItsControls) {
  for (unsigned f = 0; f < FUNC_COUNT; ++f) {
    ChannelRecord rec = Record(f);
    int changed = 0;
    ChanDevSpecModel m(&rec, &changed, 0, 0, {});
    m.Init();
    EXPECT_EQ(m.Index(IDC_FUNC), static_cast<int>(f));
    ExpectShows(m, f, kShows[f]);
  }
  // The same rules after choosing each function in the list.
  ChannelRecord rec = Record(FUNC_VOLT_DC);
  int changed = 0;
  ChanDevSpecModel m(&rec, &changed, 0, 0, {});
  m.Init();
  // Walks the list backwards through one model, so controls left visible by the previous function
  // are found, which a fresh model per function would not reveal.
  for (int f = FUNC_COUNT - 1; f >= 0; --f) {
    m.SetIndex(IDC_FUNC, f);
    m.OnEvent(IDC_FUNC, Event::SelectionChanged);
    ExpectShows(m, static_cast<unsigned>(f), kShows[f]);
  }
  EXPECT_EQ(m.Items(IDC_FUNC).size(), 24u);
  EXPECT_EQ(m.Items(IDC_FUNC)[21], "Digitial Read 8 bit");
}

TEST(ChanDevModel, EditsFollowTheDelayAndReferenceChoices) {
  struct Case {
    unsigned func;
    unsigned delAuto;
    unsigned rjt;
    // An edit needs both its group and the matching choice. FUNC_DIG_BYTE with delay choice 1
    // shows no delay edit because it has no delay group, and FUNC_THER_5000 with reference type 1
    // shows no fixed edit because it has no reference junction.
    bool delayEdit, fixedEdit, referenceEdit;
  } cases[] = {
      {FUNC_VOLT_DC, 0, 0, false, false, false}, {FUNC_VOLT_DC, 1, 0, true, false, false},
      {FUNC_CURR_AC, 1, 0, true, false, false},  {FUNC_DIG_BYTE, 1, 0, false, false, false},
      {FUNC_TC_J, 0, 1, false, true, false},     {FUNC_TC_K, 0, 3, false, false, true},
      {FUNC_TC_K, 0, 2, false, false, false},    {FUNC_THER_5000, 0, 1, false, false, false},
      {FUNC_TC_B, 1, 3, true, false, true},
  };
  for (const Case& c : cases) {
    ChannelRecord rec = Record(c.func, {{CDF_DEL_AUTO, c.delAuto}, {CDF_RJT_TYPE, c.rjt}});
    int changed = 0;
    ChanDevSpecModel m(&rec, &changed, 0, 0, {});
    m.Init();
    EXPECT_EQ(m.Visible(IDC_DELAY_MS), c.delayEdit) << c.func;
    EXPECT_EQ(m.Visible(IDC_RJT_FIXED_VALUE), c.fixedEdit) << c.func;
    EXPECT_EQ(m.Visible(IDC_RJT_REFERENCE), c.referenceEdit) << c.func;
  }
  // Choosing TIME shows the delay edit; choosing Fixed shows its edit.
  ChannelRecord rec = Record(FUNC_TC_K);
  int changed = 0;
  ChanDevSpecModel m(&rec, &changed, 0, 0, {});
  m.Init();
  // Index 1 is the TIME entry, the one that needs a number of milliseconds.
  m.SetIndex(IDC_DELAY, 1);
  m.OnEvent(IDC_DELAY, Event::SelectionChanged);
  EXPECT_TRUE(m.Visible(IDC_DELAY_MS));
  m.SetIndex(IDC_RJT_FIXED, 0);
  m.OnEvent(IDC_RJT_FIXED, Event::Clicked);
  EXPECT_TRUE(m.Visible(IDC_RJT_FIXED_VALUE));
  EXPECT_FALSE(m.Visible(IDC_RJT_REFERENCE));
}

TEST(ChanDevModel, RangeListIsRefilledWhenTheKindChanges) {
  // The selection is kept by index as long as the new list reaches that far, else it falls back to
  // AUTO. Index 3 fits the four current ranges and becomes "1A"; index 4 does not and becomes 0.
  struct Case {
    unsigned from;
    unsigned range;
    unsigned to;
    size_t items;
    int selected;
    const char* text;
  } cases[] = {
      {FUNC_VOLT_DC, 3, FUNC_RES, 8, 3, "10K"},       // the index is kept and means something else
      {FUNC_RES, 7, FUNC_VOLT_DC, 6, 0, "AUTO"},     // beyond the volts list
      {FUNC_FRES, 4, FUNC_CURR_DC, 4, 0, "AUTO"},
      {FUNC_RES, 3, FUNC_CURR_AC, 4, 3, "1A"},
      {FUNC_VOLT_DC, 5, FUNC_VOLT_AC, 6, 5, "300V"},  // same kind: list and selection stay
      {FUNC_CURR_DC, 2, FUNC_TC_K, 6, 2, "1V"},      // no range of its own: the volts list
  };
  for (const Case& c : cases) {
    ChannelRecord rec = Record(c.from, {{CDF_RANGE, c.range}});
    int changed = 0;
    ChanDevSpecModel m(&rec, &changed, 0, 0, {});
    m.Init();
    EXPECT_EQ(m.Index(IDC_RANGE), static_cast<int>(c.range));
    m.SetIndex(IDC_FUNC, static_cast<int>(c.to));
    m.OnEvent(IDC_FUNC, Event::SelectionChanged);
    ASSERT_EQ(m.Items(IDC_RANGE).size(), c.items) << c.from << "->" << c.to;
    EXPECT_EQ(m.Index(IDC_RANGE), c.selected) << c.from << "->" << c.to;
    EXPECT_EQ(m.Items(IDC_RANGE)[static_cast<size_t>(c.selected)], c.text);
  }
  EXPECT_EQ(ChanDevSpecModel::RangeItems(FUNC_RES),
            (std::vector<std::string>{"AUTO", "100", "1K", "10K", "100K", "1M", "10M", "100M"}));
  EXPECT_EQ(ChanDevSpecModel::RangeItems(FUNC_CURR_DC), (std::vector<std::string>{"AUTO", "10mA", "100mA", "1A"}));
  // Functions without ranges of their own, the period among them, get the volts list.
  EXPECT_EQ(ChanDevSpecModel::RangeItems(FUNC_PER),
            (std::vector<std::string>{"AUTO", "100mV", "1V", "10V", "100V", "300V"}));
}

TEST(ChanDevModel, ExternalReferenceIsResetForTypesEJAndT) {
  for (unsigned to : {FUNC_TC_E, FUNC_TC_J, FUNC_TC_T}) {
    ChannelRecord rec = Record(FUNC_TC_K, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}});
    int changed = 0;
    ChanDevSpecModel m(&rec, &changed, 0, 0, {});
    m.Init();
    // Counted from the Internal button, the software reference is the fourth choice, index 3.
    EXPECT_EQ(m.Index(IDC_RJT_INTERNAL), 3);
    m.SetIndex(IDC_FUNC, static_cast<int>(to));
    m.OnEvent(IDC_FUNC, Event::SelectionChanged);
    EXPECT_EQ(m.Index(IDC_RJT_INTERNAL), 0) << to;
  }
  // The remaining thermocouple types do offer "External", so switching to them must not lose the
  // choice.
  for (unsigned keep : {FUNC_TC_B, FUNC_TC_N, FUNC_TC_R, FUNC_TC_S}) {
    ChannelRecord rec = Record(FUNC_TC_K, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}});
    int changed = 0;
    ChanDevSpecModel m(&rec, &changed, 0, 0, {});
    m.Init();
    m.SetIndex(IDC_FUNC, static_cast<int>(keep));
    m.OnEvent(IDC_FUNC, Event::SelectionChanged);
    EXPECT_EQ(m.Index(IDC_RJT_INTERNAL), 3) << keep;
  }
  // A stored type J with the software reference opens as Internal, and OK stores that.
  ChannelRecord rec = Record(FUNC_TC_J, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}});
  int changed = 0;
  ChanDevSpecModel m(&rec, &changed, 0, 0, {});
  m.Init();
  // The correction happens on opening, without a change of function. OK then stores it and sets
  // changed although the user edited nothing.
  EXPECT_EQ(m.Index(IDC_RJT_INTERNAL), 0);
  ASSERT_FALSE(m.Ok().has_value());
  EXPECT_EQ(ChanDev_Get(&rec).RJT_TYPE(), 0u);
  EXPECT_EQ(changed, 1);
}

// Areas an untouched OK must leave byte for byte as they are.
TEST(ChanDevModel, UntouchedOkLeavesTheRecordAsItWas) {
  // Takes the record by value and returns the altered copy. The settings are fetched, changed and
  // put back as a block, because the record does not expose them as members.
  auto with = [](ChannelRecord rec, auto change) {
    ChanDevSpecific d = ChanDev_Get(&rec);
    change(d);
    ChanDev_Put(&rec, d);
    return rec;
  };
  // Awkward contents: function 27 beyond the 24 known ones, reserved bits set, list codes past the
  // end, temperatures with no short decimal form, and reference bytes stored while the type is
  // Internal. Rebuilding any of them from what the dialog shows could change the record, so OK
  // must write back edited values only.
  const ChannelRecord records[] = {
      Record(FUNC_VOLT_DC, {{CDF_RANGE, 3}, {CDF_DCI_REST, 1}, {CDF_NPLC, 6}}),
      with(Record(27), [](ChanDevSpecific& d) { d.settings |= 0xF8000000u; d.reserved = 0xBEEF; }),
      Record(FUNC_VOLT_DC, {{CDF_RANGE, 7}, {CDF_RES, 3}, {CDF_NPLC, 9}, {CDF_FRQ_LIM, 3}, {CDF_TH_UNIT, 3},
                            {CDF_RTD_TYPE, 3}}),
      Record(FUNC_TC_K, {{CDF_RANGE, 6}}),
      with(Record(FUNC_TC_J, {{CDF_RJT_TYPE, RJT_FIXED}}), [](ChanDevSpecific& d) { d.SetRjtFixed(23.4567f); }),
      with(Record(FUNC_TC_J, {{CDF_RJT_TYPE, RJT_FIXED}}), [](ChanDevSpecific& d) { d.SetRjtFixed(-0.1f); }),
      with(Record(FUNC_TC_J, {{CDF_RJT_TYPE, RJT_FIXED}}), [](ChanDevSpecific& d) { d.SetRjtFixed(1.0e-7f); }),
      with(Record(FUNC_TC_J, {{CDF_RJT_TYPE, RJT_FIXED}}), [](ChanDevSpecific& d) { d.SetRjtFixed(79.99999f); }),
      with(Record(FUNC_TC_K, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}}), [](ChanDevSpecific& d) { d.SetRjtReference("ab", 12); }),
      with(Record(FUNC_TC_K, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}}), [](ChanDevSpecific& d) { d.SetRjtReference("XY", 0); }),
      with(Record(FUNC_TC_K, {{CDF_RJT_TYPE, RJT_INTERNAL}}), [](ChanDevSpecific& d) { d.SetRjtReference("QQ", 7); }),
      with(Record(FUNC_RTD, {{CDF_RTD_TYPE, 1}, {CDF_DEL_AUTO, 1}}), [](ChanDevSpecific& d) { d.DEL_MS = 60000; d.RTD_VALUE = 2100; }),
  };
  for (const ChannelRecord& start : records) {
    ChannelRecord rec = start;
    int changed = 0;
    // The two numbers passed here, 7 and 8, must leave no trace in the record either.
    ChanDevSpecModel m(&rec, &changed, 7, 8, {});
    m.Init();
    auto bad = m.Ok();
    ASSERT_FALSE(bad.has_value()) << bad->message;
    EXPECT_EQ(changed, 0) << ChanDev_Get(&start).settings;
    EXPECT_EQ(Bytes(&rec, sizeof rec), Bytes(&start, sizeof start)) << ChanDev_Get(&start).settings;
  }
}

TEST(ChanDevModel, UntouchedOkOnAZeroR0WritesTheHundredItShows) {
  ChannelRecord rec = Record(FUNC_VOLT_DC);
  ChanDevSpecific d = ChanDev_Get(&rec);
  d.RTD_VALUE = 0;
  ChanDev_Put(&rec, d);
  int changed = 0;
  ChanDevSpecModel m(&rec, &changed, 0, 0, {});
  m.Init();
  ASSERT_FALSE(m.Ok().has_value());
  EXPECT_EQ(changed, 1);
  // The expected settings are the stored ones with just R0 replaced, so the byte comparison also
  // proves that no other field moved.
  d.RTD_VALUE = 100;
  const ChanDevSpecific after = ChanDev_Get(&rec);
  EXPECT_EQ(Bytes(&after, sizeof after), Bytes(&d, sizeof d));
}

TEST(ChanDevModel, OkWritesTheEditedValuesAndKeepsTheReservedBits) {
  ChannelRecord rec = Record(FUNC_TC_K);
  ChanDevSpecific d = ChanDev_Get(&rec);
  // The top five bits of the settings word belong to no field used here; they are set so that
  // clearing them on OK would be noticed.
  d.settings |= 0xF8000000u;
  d.reserved = 0x1234;
  d.RTD_VALUE = 0;  // shown as 100: OK writes 100
  ChanDev_Put(&rec, d);
  const ChannelRecord before = rec;
  int changed = 0;
  ChanDevSpecModel m(&rec, &changed, 0, 0, {});
  m.Init();
  EXPECT_EQ(m.Text(IDC_R0), "100");
  m.SetIndex(IDC_RJT_EXTERNAL, 0);
  // The click makes the dialog apply its rules for the new reference choice before the text is
  // typed.
  m.OnEvent(IDC_RJT_EXTERNAL, Event::Clicked);
  m.SetText(IDC_RJT_REFERENCE, "ab12");
  m.SetText(IDC_ID, "305");
  m.SetIndex(IDC_UNIT_F, 0);
  m.SetIndex(IDC_TCCHECK, 1);
  ASSERT_FALSE(m.Ok().has_value());
  EXPECT_EQ(changed, 1);
  const ChanDevSpecific after = ChanDev_Get(&rec);
  EXPECT_EQ(after.ID, 305);
  EXPECT_EQ(after.RJT_TYPE(), 3u);
  // "ab12" is split into a two-byte module name, kept in lower case, and the channel number 12.
  EXPECT_EQ(Bytes(after.RjtModule(), 2), "ab");
  EXPECT_EQ(after.RjtChannel(), 12);
  EXPECT_EQ(after.TH_UNIT(), 1u);
  EXPECT_EQ(after.TH_CHECK(), 1u);
  EXPECT_EQ(after.RTD_VALUE, 100);
  EXPECT_EQ(after.settings & 0xF8000000u, 0xF8000000u);
  EXPECT_EQ(after.reserved, 0x1234);
  // Nothing outside the settings area moved.
  EXPECT_EQ(Bytes(&rec, CHANDEV_RECORD_OFFSET), Bytes(&before, CHANDEV_RECORD_OFFSET));

  // A reference that does not parse is stored as none; a fixed temperature as typed.
  struct Case {
    unsigned rjt;
    const char* text;
    std::string value;
  } cases[] = {
      {RJT_EXTERNAL_SOFT, "12ab", std::string(4, '\0')},
      {RJT_EXTERNAL_SOFT, "ABC1", std::string(4, '\0')},
      {RJT_EXTERNAL_SOFT, "AI1K", std::string("AI\xe8\x03", 4)},
      {RJT_EXTERNAL_SOFT, "A7", std::string("A\0\x07\0", 4)},
      {RJT_EXTERNAL_SOFT, "(AB 12)", std::string("AB\x0c\0", 4)},
      {RJT_EXTERNAL_SOFT, "AB99999", std::string("AB\x9f\x86", 4)},  // 99999 in its low 16 bits
      {RJT_FIXED, "-20", [] { float t = -20.0f; return Bytes(&t, 4); }()},
      {RJT_FIXED, "25.5", [] { float t = 25.5f; return Bytes(&t, 4); }()},
  };
  for (const Case& c : cases) {
    ChannelRecord r = Record(FUNC_TC_S);
    ChanDevSpecModel mm(&r, &changed, 0, 0, {});
    mm.Init();
    // No Clicked event follows, so OK must go by the radio button that is selected and not by what
    // an event handler prepared.
    mm.SetIndex(c.rjt == RJT_FIXED ? IDC_RJT_FIXED : IDC_RJT_EXTERNAL, 0);
    mm.SetText(c.rjt == RJT_FIXED ? IDC_RJT_FIXED_VALUE : IDC_RJT_REFERENCE, c.text);
    ASSERT_FALSE(mm.Ok().has_value()) << c.text;
    EXPECT_EQ(Bytes(ChanDev_Get(&r).RJT_VALUE, 4), c.value) << c.text;
  }
}

// Shared by the cases with empty services, where no extra decimal separator is given and the
// example shows the point alone.
const char* const kFixedMessage =
    "Reference Junction Temperature: Please enter a number between -20 and 80, written like 21.5.";

TEST(ChanDevModel, NumbersOutsideTheirRangesBlockOkEvenInHiddenControls) {
  // Lists one bad text per run; the other controls keep what Init showed. The delay, R0 and fixed
  // temperature edits are hidden on this channel and are checked nevertheless. The 23-digit Id is
  // too big for a 64-bit integer and must be reported as out of range, not wrapped into a small
  // number.
  struct Case {
    int control;
    const char* text;
    const char* message;
  } cases[] = {
      {IDC_DELAY_MS, "60001", "Channel Delay (milliseconds): Please enter an integer between 0 and 60000."},
      {IDC_R0, "30", "R0: Please enter an integer between 49 and 2100."},  // hidden on a DC volts channel
      {IDC_R0, "2101", "R0: Please enter an integer between 49 and 2100."},
      {IDC_ID, "65536", "Id (slot + channel number): Please enter an integer between 0 and 65535."},
      {IDC_ID, "1e2", "Id (slot + channel number): Please enter an integer."},
      {IDC_RJT_FIXED_VALUE, "80.5", kFixedMessage},
      {IDC_RJT_FIXED_VALUE, "-20.01", kFixedMessage},
      {IDC_RJT_FIXED_VALUE, "2,5", kFixedMessage},  // this host's locale has no decimal comma
      {IDC_RJT_FIXED_VALUE, "nan", kFixedMessage},
      {IDC_RJT_FIXED_VALUE, "", kFixedMessage},
      // Digits beyond a range are never cut off to make the number fit.
      {IDC_DELAY_MS, "600000", "Channel Delay (milliseconds): Please enter an integer between 0 and 60000."},
      {IDC_ID, "123456", "Id (slot + channel number): Please enter an integer between 0 and 65535."},
      {IDC_R0, "10000", "R0: Please enter an integer between 49 and 2100."},
      {IDC_ID, "99999999999999999999999", "Id (slot + channel number): Please enter an integer between 0 and 65535."},
  };
  for (const Case& c : cases) {
    ChannelRecord rec = Record(FUNC_VOLT_DC);
    const ChannelRecord before = rec;
    int changed = 0;
    ChanDevSpecModel m(&rec, &changed, 0, 0, {});
    m.Init();
    m.SetText(c.control, c.text);
    auto bad = m.Ok();
    ASSERT_TRUE(bad.has_value()) << c.text;
    EXPECT_EQ(bad->control, c.control);
    EXPECT_EQ(bad->message, c.message);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(Bytes(&rec, sizeof rec), Bytes(&before, sizeof before));
    // The same check on a change of function, which still applies the rules.
    m.SetIndex(IDC_FUNC, FUNC_RES);
    // The refused field is reported, yet the new function takes effect: the offset compensation
    // group, which resistance has and DC volts lacks, must appear.
    auto again = m.OnEvent(IDC_FUNC, Event::SelectionChanged);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->control, c.control);
    EXPECT_TRUE(m.Visible(IDC_OCOMP_GROUP));
  }
}

}  // namespace

namespace {

// The fixed temperature takes the decimal separator of the host's locale
// beside the point, and its message shows both forms.
TEST(ChanDevModel, FixedTemperatureTakesTheHostsDecimalSeparator) {
  Services comma;
  // An additional separator, not a replacement: "21.5" must still be accepted next to "21,5".
  comma.decimalSeparators = {","};
  // Blanks around the number are allowed. A second separator is refused, whether it is the same or
  // the other one, so a comma cannot serve for grouping. "80,5" is well formed but lies above 80.
  const struct {
    const char* text;
    bool ok;
    float value;
  } cases[] = {{"21,5", true, 21.5f}, {"21.5", true, 21.5f}, {"-19,75", true, -19.75f}, {" 8,0 ", true, 8.0f},
               {"21,5,1", false, 0}, {"2.1,5", false, 0}, {"80,5", false, 0}, {"21;5", false, 0}};
  for (const auto& c : cases) {
    ChannelRecord rec = Record(FUNC_TC_J, {{CDF_RJT_TYPE, RJT_FIXED}});
    int changed = 0;
    ChanDevSpecModel m(&rec, &changed, 0, 0, comma);
    m.Init();
    m.SetText(IDC_RJT_FIXED_VALUE, c.text);
    auto bad = m.Ok();
    EXPECT_EQ(!bad.has_value(), c.ok) << c.text;
    if (c.ok) {
      // An exact comparison is fine, since 21.5, -19.75 and 8 have exact binary forms.
      EXPECT_EQ(ChanDev_Get(&rec).RjtFixed(), c.value) << c.text;
    } else {
      EXPECT_EQ(bad->message,
                "Reference Junction Temperature: Please enter a number between -20 and 80, written like 21.5 or 21,5.");
    }
  }
}

// A reference text longer than the field holds is refused while "External"
// is chosen, and counts for nothing otherwise.
TEST(ChanDevModel, OverLongReferenceIsRefusedNotCut) {
  ChannelRecord rec = Record(FUNC_TC_K, {{CDF_RJT_TYPE, RJT_EXTERNAL_SOFT}});
  const ChannelRecord before = rec;
  int changed = 0;
  ChanDevSpecModel m(&rec, &changed, 0, 0, {});
  m.Init();
  m.SetText(IDC_RJT_REFERENCE, "AB 1 2 3 4 5");  // 12 characters
  auto bad = m.Ok();
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->control, IDC_RJT_REFERENCE);
  EXPECT_EQ(bad->message, "External reference: Please enter no more than 11 characters.");
  EXPECT_EQ(Bytes(&rec, sizeof rec), Bytes(&before, sizeof before));
  m.SetText(IDC_RJT_REFERENCE, "AB 1 2 3 45");  // 11
  ASSERT_FALSE(m.Ok().has_value());
  // Blanks between the digits are dropped, so "1 2 3 45" reads as channel 12345.
  EXPECT_EQ(ChanDev_Get(&rec).RjtChannel(), 12345);

  m.SetText(IDC_RJT_REFERENCE, "AB 1 2 3 4 5");
  // With Internal selected the over-long text is still in its control but no longer blocks OK. The
  // numeric fields differ: they are checked even while hidden.
  m.SetIndex(IDC_RJT_INTERNAL, 0);
  EXPECT_FALSE(m.Ok().has_value());
}

// Each dialog opens with the focus on the first field the user is to fill:
// the checked link kind's, so that a key press never switches the kind.
TEST(DialogModels, FocusStartsOnTheFirstFieldInUse) {
  // For kind 7 no radio button is checked and no group is visible, so the focus goes to the first
  // radio button, where the user has to choose.
  const std::pair<uint8_t, int> kinds[] = {
      {COMM_GPIB, IDC_BOARD}, {COMM_RS232, IDC_PORT}, {COMM_VISA, IDC_VISA_ADDRESS}, {7, IDC_GPIB}};
  for (const auto& [kind, focus] : kinds) {
    AdvanDevSpecific dev = Settings();
    dev.commType = kind;
    int changed = 0;
    AdvanceSpecModel m(&dev, &changed, 1, {});
    m.Init();
    EXPECT_EQ(m.InitialFocus(), focus) << int{kind};
    // A focus on a hidden control would leave the keyboard nowhere, so the chosen field must also
    // be visible.
    EXPECT_TRUE(m.Visible(focus));
  }
  AdvanDevSpecific dev = Settings();
  SendCommandModel send(&dev, {});
  // The send-command dialog has its focus field ready without Init; the other two are initialised
  // before being asked.
  EXPECT_EQ(send.InitialFocus(), IDC_COMMAND);
  ChannelRecord rec = Record(FUNC_VOLT_DC);
  int changed = 0;
  ChanDevSpecModel chan(&rec, &changed, 0, 0, {});
  chan.Init();
  EXPECT_EQ(chan.InitialFocus(), IDC_ID);
}

}  // namespace
