// A configuration tool that runs Qt: loads the built tamux_cf with dlopen and
// opens its dialogs through the entry points, then works them as a user
// would (clicks and keys on the modal dialog that comes up). The send-command
// test talks to the simulated instrument over a socket, a pseudo-terminal
// and the GPIB stand-in. One test is a host without an application object
// of its own, in a comma-decimal locale.
#include <dlfcn.h>
#include <sys/wait.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Scanners/HP_Agilent/tamux_cf/tamux_cf.h"
#include "chandev.h"
#include "testenv.h"
#include "tools/siminst/siminst_client.h"

namespace {

// Plays the configuration tool for the built library: a dialog test fills a Driver with steps,
// starts it and only then calls an entry point, which blocks until the dialogs are closed. The
// steps run from timers inside the dialogs' event loops, so whatever they capture is ready when
// the call returns. Messages from the library land in g_shown through the callback in
// tamux_cf_app. Device and channel records are compared byte by byte with a copy made before the
// call, so that a write outside the expected area shows up.
struct Shown {
  std::string text;
  unsigned kind;
};
// Filled in call order and alive as long as the process. SetUp clears it for the fixture's tests;
// the tests outside the fixture clear it themselves before they count messages.
std::vector<Shown> g_shown;
void RecordMessage(const char* text, unsigned kind) { g_shown.push_back({text, kind}); }

}  // namespace

extern "C" {
// Defined outside the unnamed namespace so that the symbol has external linkage. The tests rely on
// the library reading showMessage from this object at the time of a message: setting it to null
// switches the library to its own message box.
TamuxCfApp tamux_cf_app = {3, "", &RecordMessage};
}

namespace {

const char* const kCantOpen =
    "Can't open communications to device - check settings or that no other programs are communicating with the device";
const char* const kCantRead =
    "Can't read response from device - check settings or that no other programs are communicating with the device";

// A null handle means that the load failed, and then both entry points stay null as well.
struct Library {
  void* handle = nullptr;
  DLL_ConfigAdvanDevSpecific_t configAdvan = nullptr;
  DLL_ConfigChanDevSpecific_t configChan = nullptr;
};

// Loads on the first call; the static keeps the result, a failed one too, for the rest of the
// process. The library is not unloaded between tests, so state it holds carries over from one test
// to the next.
const Library& Lib() {
  static const Library lib = [] {
    Library l;
    // RTLD_NOW resolves the library's undefined symbols at load, so a missing one fails here and
    // not in the middle of a dialog. RTLD_LOCAL keeps its symbols out of the lookups of libraries
    // loaded later.
    l.handle = ::dlopen(TAMUX_CF_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (l.handle == nullptr) return l;
    l.configAdvan = reinterpret_cast<DLL_ConfigAdvanDevSpecific_t>(::dlsym(l.handle, "DLL_ConfigAdvanDevSpecific"));
    l.configChan = reinterpret_cast<DLL_ConfigChanDevSpecific_t>(::dlsym(l.handle, "DLL_ConfigChanDevSpecific"));
    return l;
  }();
  return lib;
}

// Takes n raw bytes, zeros and padding included, so that a comparison covers a whole record and
// does not end at the first NUL.
std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// The dialogs' widgets carry their numeric id as Qt object name, so id 1071 is looked up as
// "1071". findChild gives null both for an unknown name and for a control of another type; the
// expectation then names the id.
template <typename T>
T* Control(QWidget* dialog, int id) {
  T* w = dialog->findChild<T*>(QString::number(id));
  EXPECT_NE(w, nullptr) << "control " << id;
  return w;
}
QWidget* Control(QWidget* dialog, int id) { return Control<QWidget>(dialog, id); }

// Clicks 6 pixels from the left edge at half height. The default of QTest is the centre, which on
// a wide radio button can lie outside the indicator and text that react to the mouse.
void Click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(6, w->height() / 2)); }

// Works the modal dialogs as they come up: each step waits for a modal
// dialog of its class, then acts on it. A step that finds no such dialog
// within the deadline closes whatever is modal, so a test never hangs.
class Driver {
 public:
  using Act = std::function<void(QWidget*)>;
  // Add the steps before Start(): Arm() starts no timer for an index past the end, so a step
  // appended after that point would not run.
  Driver& Then(const char* className, Act act) {
    steps_.push_back({className, std::move(act)});
    return *this;
  }
  // Arms the first step; the steps run inside the dialogs' event loops.
  void Start() { Arm(0); }
  // Counts the actions that have returned. Tests compare it with the number of steps to see that
  // each expected dialog really came up.
  size_t done() const { return done_; }
  bool timedOut() const { return timedOut_; }

 private:
  // className is compared with the exact name from the meta-object, so a base class name such as
  // QDialog does not match a dialog derived from it.
  struct Step {
    std::string className;
    Act act;
  };
  // Looks every 10 ms for the dialog of step i. The next step is armed before action i runs,
  // because the action may open a nested dialog and return only after that one closes. In SendIdn
  // the click on control 3 blocks this way while the CSendCommand step does its work.
  void Arm(size_t i) {
    if (i >= steps_.size()) return;
    auto timer = std::make_unique<QTimer>();
    QTimer* t = timer.get();
    // The driver owns the timers, and moving the unique_ptr leaves t valid. The callback only
    // stops its timer and never deletes it, since it runs inside that timer's own signal.
    timers_.push_back(std::move(timer));
    // Each step has its own 30 seconds, counted from the moment the previous step found its
    // dialog, not from the end of that step's action.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    QObject::connect(t, &QTimer::timeout, [this, i, t, deadline] {
      QWidget* w = QApplication::activeModalWidget();
      if (w != nullptr && steps_[i].className == w->metaObject()->className()) {
        // Stopped before anything else: the wait for activation and the action both run nested
        // event loops, in which this timer would fire again and repeat the step.
        t->stop();
        Arm(i + 1);
        w->activateWindow();  // as the window manager would; focus changes need an active window
        EXPECT_TRUE(QTest::qWaitForWindowActive(w));
        steps_[i].act(w);
        ++done_;
      } else if (std::chrono::steady_clock::now() > deadline) {
        // The timer keeps running after the deadline, so nested dialogs are rejected one after
        // another: the first late tick closes the inner one, a later tick the outer one. It stops
        // once nothing is modal.
        timedOut_ = true;
        if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
        if (QApplication::activeModalWidget() == nullptr) t->stop();
      }
    });
    t->start(10);
  }
  std::vector<Step> steps_;
  std::vector<std::unique_ptr<QTimer>> timers_;
  size_t done_ = 0;
  bool timedOut_ = false;
};

const char* const kAdvance = "CAdvanceSpec";
const char* const kSend = "CSendCommand";
const char* const kChannel = "CChanDevSpec";

// Waits until the instrument has logged at least n commands.
std::vector<std::string> WaitForLog(siminst::Simulator& sim, size_t n) {
  std::vector<std::string> log;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Reads the log at least once, then every 20 ms for up to 10 seconds. On a timeout it returns
  // what has arrived, so the caller's comparison fails and prints the actual commands.
  do {
    log = sim.Log();
    if (log.size() >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return log;
}

// Fixture for a host with its own QApplication. The device record is filled with 0x5A and only the
// settings area gets meaningful values, so a byte comparison can tell a stray write from untouched
// memory.
class QtHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Lib().handle, nullptr) << ::dlerror();
    // Static because QApplication keeps referring to argc and argv for its whole lifetime, which
    // goes beyond this method.
    static int argc = 1;
    static char name[] = "tamux_cf_host";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);  // the tool's own application object
    g_shown.clear();
    // Ports are entries in this directory: a test puts COM3 there as a link to the simulated line
    // or to a path that does not exist.
    serialDir_ = iso_.dir() + "/serial";
    std::filesystem::create_directories(serialDir_);
    ::setenv("KANDOR_SERIAL_DIR", serialDir_.c_str(), 1);
    device_ = std::make_unique<HostDeviceData>();
    std::memset(device_.get(), 0x5A, sizeof(HostDeviceData));  // the tool's bytes: must stay as they are
    AdvanDevSpecific& s = Settings();
    // Clears the same 80 bytes in which OkChangesOnlyTheCommunicationSettings later allows
    // changes; the rest of the record keeps the pattern.
    std::memset(&s, 0, 80);
    std::strcpy(s.port, "COM3");
    s.speed = 9600;
  }
  void TearDown() override {
    ::unsetenv("KANDOR_SERIAL_DIR");
    // Qt allows one application object at a time, so this one has to go before the next SetUp
    // makes another. The tests outside the fixture also skip themselves while one exists.
    app_.reset();
  }

  AdvanDevSpecific& Settings() { return device_->config.advanDevSpecific; }

  // Opens the send-command test from the communication settings, sends
  // *IDN? and cancels both; returns the response shown.
  std::string SendIdn() {
    std::string response;
    Driver driver;
    // Control 3 of the settings dialog opens the send-command dialog, and control 2 cancels either
    // one. The last step waits for the settings dialog again, which becomes the modal one once the
    // inner dialog has closed.
    driver
        .Then(kAdvance, [](QWidget* d) { QTest::mouseClick(Control(d, 3), Qt::LeftButton); })
        .Then(kSend,
              [&](QWidget* d) {
                EXPECT_EQ(Control<QLineEdit>(d, 1071)->text(), "*IDN?");
                QTest::mouseClick(Control(d, 1095), Qt::LeftButton);
                // Read directly after the click, with no wait: the test counts on the click
                // returning only when the exchange is over and its answer is in control 1072.
                response = Control<QPlainTextEdit>(d, 1072)->toPlainText().toStdString();
                QTest::mouseClick(Control(d, 2), Qt::LeftButton);
              })
        .Then(kAdvance, [](QWidget* d) { QTest::mouseClick(Control(d, 2), Qt::LeftButton); });
    driver.Start();
    int changed = 0;
    // Blocks until the settings dialog is closed, so the locals captured by reference outlive the
    // steps that use them.
    Lib().configAdvan(nullptr, device_.get(), &changed);
    EXPECT_EQ(driver.done(), 3u);
    EXPECT_FALSE(driver.timedOut());
    EXPECT_EQ(changed, 0);
    return response;
  }

  std::unique_ptr<QApplication> app_;
  testenv::Isolated iso_;
  std::string serialDir_;
  std::unique_ptr<HostDeviceData> device_;
};

// Repeats the same exchange on one device record, with exactly one link switched on in the
// simulator per round. A fresh simulator per round starts with an empty log, which lets each round
// expect exactly two commands.
TEST_F(QtHost, SendShowsTheInstrumentsAnswerOverEveryLinkKindAndClosesWithAbort) {
  enum Kind { kSocket, kPty, kGpib };
  for (Kind kind : {kSocket, kPty, kGpib}) {
    SCOPED_TRACE(kind);
    siminst::Options opt;
    opt.tcp = kind == kSocket;
    opt.pty = kind == kPty;
    opt.gpib = kind == kGpib;
    siminst::Simulator sim;
    ASSERT_TRUE(sim.Start(opt)) << sim.Error();
    AdvanDevSpecific& s = Settings();
    if (kind == kSocket) {
      s.commType = COMM_VISA;
      std::snprintf(s.visaAddress, sizeof s.visaAddress, "TCPIP::127.0.0.1::%u::SOCKET", sim.tcpPort());
    } else if (kind == kPty) {
      s.commType = COMM_RS232;
      ASSERT_TRUE(sim.LinkSerialPort(serialDir_, "COM3"));
    } else {
      s.commType = COMM_GPIB;
      s.gpibAddress = static_cast<uint8_t>(sim.gpibAddress());
      sim.ExportGpibEnv();
    }
    // Copied after the link kind and address are set, so that the comparison at the end covers
    // only what the dialogs did.
    const HostDeviceData before = *device_;
    const std::string response = SendIdn();
    // Compared as a prefix, so characters shown after the identification, such as a line end, do
    // not fail the test.
    EXPECT_EQ(response.substr(0, std::strlen(siminst::kDefaultIdn)), siminst::kDefaultIdn);
    // ABORT belongs to the closing of the link and may reach the log after the dialogs are gone,
    // hence the wait for two entries.
    EXPECT_EQ(WaitForLog(sim, 2), (std::vector<std::string>{"*IDN?", "ABORT"}));
    EXPECT_TRUE(g_shown.empty());
    EXPECT_EQ(Bytes(device_.get(), sizeof before), Bytes(&before, sizeof before));
  }
}

// Both halves expect an empty response and exactly one message. First the socket opens but nothing
// answers, so the read fails; then COM3 links to a path that does not exist, so the open fails.
TEST_F(QtHost, ASilentInstrumentAndAClosedPortGiveTheirMessages) {
  siminst::Options opt;
  opt.tcp = true;
  siminst::Simulator sim;
  ASSERT_TRUE(sim.Start(opt)) << sim.Error();
  ASSERT_TRUE(sim.Silence(true));
  Settings().commType = COMM_VISA;
  std::snprintf(Settings().visaAddress, sizeof Settings().visaAddress, "TCPIP::127.0.0.1::%u::SOCKET", sim.tcpPort());
  EXPECT_EQ(SendIdn(), "");
  ASSERT_EQ(g_shown.size(), 1u);
  EXPECT_EQ(g_shown[0].text, kCantRead);
  EXPECT_EQ(g_shown[0].kind, TAMUX_CF_MSG_STOP);
  EXPECT_EQ(WaitForLog(sim, 2), (std::vector<std::string>{"*IDN?", "ABORT"}));  // the close still says ABORT

  // SetUp clears the list only once per test, so the first half's message has to go before the
  // second half can count to one again.
  g_shown.clear();
  Settings().commType = COMM_RS232;
  std::filesystem::create_symlink(iso_.dir() + "/no-such-tty", serialDir_ + "/COM3");
  EXPECT_EQ(SendIdn(), "");
  ASSERT_EQ(g_shown.size(), 1u);
  EXPECT_EQ(g_shown[0].text, kCantOpen);
  EXPECT_EQ(g_shown[0].kind, TAMUX_CF_MSG_STOP);
}

// A device without port and speed gets the defaults, which stay when the user cancels.
TEST_F(QtHost, CancelKeepsTheDefaultsWrittenAtConstruction) {
  std::memset(Settings().port, 0, sizeof Settings().port);
  Settings().speed = 0;
  // A full copy with two fields edited, so the final comparison also shows that nothing but port
  // and speed was written.
  HostDeviceData expected = *device_;
  // Copies four characters without a terminator; the expected port still ends properly because the
  // field was zeroed above.
  std::memcpy(expected.config.advanDevSpecific.port, "COM3", 4);  // the tool's default port number
  expected.config.advanDevSpecific.speed = 57600;
  Driver driver;
  driver.Then(kAdvance, [](QWidget* d) {
    EXPECT_EQ(Control<QComboBox>(d, 601)->currentText(), "COM3");
    EXPECT_EQ(Control<QComboBox>(d, 602)->currentText(), "57600 baud");
    QTest::mouseClick(Control(d, 2), Qt::LeftButton);
  });
  driver.Start();
  int changed = 0;
  Lib().configAdvan(nullptr, device_.get(), &changed);
  EXPECT_EQ(driver.done(), 1u);
  // Reported as changed in spite of the cancel, because the defaults are already in the record by
  // then.
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(Bytes(device_.get(), sizeof expected), Bytes(&expected, sizeof expected));
}

// A tool without a message callback gets the library's own message box.
TEST_F(QtHost, WithoutACallbackMessagesComeInAMessageBox) {
  // Switched off for the whole process, so it is put back right after the dialogs close; otherwise
  // later tests would record nothing.
  tamux_cf_app.showMessage = nullptr;
  QString text;
  // Starts as NoIcon so that a message box step that never ran cannot pass the check for Critical.
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  Driver driver;
  driver.Then(kAdvance, [](QWidget* d) { QTest::mouseClick(Control(d, 3), Qt::LeftButton); })
      .Then(kSend,
            [](QWidget* d) {
              auto* command = Control<QLineEdit>(d, 1071);
              // Selecting all and pressing Backspace empties the preset command. The click on 1095
              // then finds nothing to send and brings up the message box, which the next step
              // handles while this click is still on the stack.
              command->selectAll();
              QTest::keyClick(command, Qt::Key_Backspace);
              QTest::mouseClick(Control(d, 1095), Qt::LeftButton);
            })
      .Then("QMessageBox",
            [&](QWidget* w) {
              auto* box = qobject_cast<QMessageBox*>(w);
              ASSERT_NE(box, nullptr);
              text = box->text();
              icon = box->icon();
              box->accept();
            })
      .Then(kSend, [](QWidget* d) { QTest::mouseClick(Control(d, 2), Qt::LeftButton); })
      .Then(kAdvance, [](QWidget* d) { QTest::mouseClick(Control(d, 2), Qt::LeftButton); });
  driver.Start();
  int changed = 0;
  Lib().configAdvan(nullptr, device_.get(), &changed);
  tamux_cf_app.showMessage = &RecordMessage;
  EXPECT_EQ(driver.done(), 5u);
  EXPECT_FALSE(driver.timedOut());
  EXPECT_EQ(text.toStdString(), "No Command Entered to Send");
  EXPECT_EQ(icon, QMessageBox::Critical);
  EXPECT_TRUE(g_shown.empty());
}

// Chooses the VISA link through radio button 1028, types a bare address and confirms with control
// 1. The address is stored as a full resource string, and the serial port stays in the record
// although its link is no longer selected.
TEST_F(QtHost, OkChangesOnlyTheCommunicationSettings) {
  const HostDeviceData before = *device_;
  Driver driver;
  driver.Then(kAdvance, [](QWidget* d) {
    Click(Control(d, 1028));
    auto* visa = Control<QLineEdit>(d, 1030);
    visa->setFocus();
    visa->selectAll();
    QTest::keyClicks(visa, "10.1.2.3");
    QTest::keyClick(visa, Qt::Key_Tab);
    QTest::mouseClick(Control(d, 1), Qt::LeftButton);
  });
  driver.Start();
  int changed = 0;
  Lib().configAdvan(nullptr, device_.get(), &changed);
  EXPECT_EQ(driver.done(), 1u);
  EXPECT_EQ(changed, 1);
  // Offset of the communication settings in the record. The bytes before it and those from at + 80
  // onward must keep their old values; only the 80 between may differ.
  const size_t at = offsetof(HostDeviceData, config) + offsetof(DeviceConfig, advanDevSpecific);
  EXPECT_EQ(Bytes(device_.get(), at), Bytes(&before, at));
  EXPECT_EQ(Bytes(reinterpret_cast<const char*>(device_.get()) + at + 80, sizeof before - at - 80),
            Bytes(reinterpret_cast<const char*>(&before) + at + 80, sizeof before - at - 80));
  EXPECT_EQ(Settings().commType, COMM_VISA);
  const std::string visa = "TCPIP::10.1.2.3::inst0::INSTR";
  // Compares the whole field: the 29 characters of the resource string and then zeros to the end,
  // so no leftover of an earlier address can hide behind the terminator.
  EXPECT_EQ(Bytes(Settings().visaAddress, sizeof Settings().visaAddress),
            visa + std::string(sizeof Settings().visaAddress - visa.size(), '\0'));
  EXPECT_EQ(Bytes(Settings().port, 6), Bytes("COM3\0\0", 6));
}

// Confirms the dialog twice on the same record. Untouched, it must leave each byte as it was and
// report no change; with the function moved two entries down, the bytes before
// CHANDEV_RECORD_OFFSET must still be the old ones.
TEST_F(QtHost, ChannelDialogChangesOnlyTheSettingsArea) {
  ChannelRecord rec;
  std::memset(&rec, 0x5A, sizeof rec);
  rec.Type = TYPE_AI;
  ChanDevSpecific d;
  std::memset(&d, 0, sizeof d);
  d.ID = 101;
  d.RTD_VALUE = 100;
  d.Set(CDF_RANGE, 3);
  ChanDev_Put(&rec, d);
  const ChannelRecord before = rec;
  int changed = 0;

  Driver untouched;
  untouched.Then(kChannel, [](QWidget* w) { QTest::mouseClick(Control(w, 1), Qt::LeftButton); });
  untouched.Start();
  Lib().configChan(nullptr, 1, 2, 3, &rec, &changed);
  EXPECT_EQ(untouched.done(), 1u);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(Bytes(&rec, sizeof rec), Bytes(&before, sizeof before));

  Driver driver;
  driver.Then(kChannel, [](QWidget* w) {
    auto* func = Control<QComboBox>(w, 1025);
    func->setFocus();
    QTest::keyClick(func, Qt::Key_Down);
    QTest::keyClick(func, Qt::Key_Down);  // 2w ohms
    // The range is kept as an index: 3 was stored for the earlier function, shows as 10K under
    // resistance and is still 3 in the record afterwards.
    EXPECT_EQ(Control<QComboBox>(w, 1026)->currentText(), "10K");
    QTest::mouseClick(Control(w, 1), Qt::LeftButton);
  });
  driver.Start();
  Lib().configChan(nullptr, 1, 2, 3, &rec, &changed);
  EXPECT_EQ(driver.done(), 1u);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(ChanDev_Get(&rec).FUNC(), unsigned{FUNC_RES});
  EXPECT_EQ(ChanDev_Get(&rec).RANGE(), 3u);
  EXPECT_EQ(Bytes(&rec, CHANDEV_RECORD_OFFSET), Bytes(&before, CHANDEV_RECORD_OFFSET));
  EXPECT_TRUE(g_shown.empty());
}

// The communication settings come up with the focus in the checked link's
// first field; a Space typed at once does not switch the link kind.
TEST_F(QtHost, CommunicationSettingsOpenOnTheCheckedLinksFirstField) {
  // Each row holds the link kind, the field that should have the focus and the radio button that
  // should stay checked. COMM_RS232, for example, expects the focus on 601 and 1018 checked.
  const struct {
    uint8_t kind;
    int field, radio;
  } kinds[] = {{COMM_GPIB, 1022, 1017}, {COMM_RS232, 601, 1018}, {COMM_VISA, 1030, 1028}};
  for (const auto& [kind, field, radio] : kinds) {
    Settings().commType = kind;
    const HostDeviceData before = *device_;
    // Kept only as addresses to compare. The checks run after the dialog has closed, so neither
    // pointer may be followed there.
    QObject* focused = nullptr;
    QObject* expected = nullptr;
    int checked = -1;
    Driver driver;
    driver.Then(kAdvance, [&](QWidget* d) {
      focused = QApplication::focusWidget();
      expected = Control(d, field);
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
      // Space opens the list of a combo box such as 601. That popup takes the mouse input, so it
      // has to close before the click on control 2 can reach the dialog.
      if (QWidget* popup = QApplication::activePopupWidget()) QTest::keyClick(popup, Qt::Key_Escape);
      for (int id : {1017, 1018, 1028})
        if (Control<QAbstractButton>(d, id)->isChecked()) checked = id;
      QTest::mouseClick(Control(d, 2), Qt::LeftButton);
    });
    driver.Start();
    int changed = 0;
    Lib().configAdvan(nullptr, device_.get(), &changed);
    EXPECT_EQ(driver.done(), 1u);
    EXPECT_EQ(focused, expected) << int{kind};
    EXPECT_EQ(checked, radio) << int{kind};
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(Bytes(device_.get(), sizeof before), Bytes(&before, sizeof before));
  }
}

// The host passes analog records; the dialog does not look at Type, so a
// digital record opens it like any other.
TEST_F(QtHost, ChannelDialogOpensWhateverTheRecordsType) {
  ChannelRecord rec;
  std::memset(&rec, 0, sizeof rec);
  rec.Type = TYPE_DI;
  const ChannelRecord before = rec;
  std::string function;
  Driver driver;
  driver.Then(kChannel, [&](QWidget* w) {
    function = Control<QComboBox>(w, 1025)->currentText().toStdString();
    QTest::mouseClick(Control(w, 2), Qt::LeftButton);
  });
  driver.Start();
  int changed = 0;
  Lib().configChan(nullptr, 0, 0, 0, &rec, &changed);
  EXPECT_EQ(driver.done(), 1u);
  EXPECT_EQ(function, "DC Volts");
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(Bytes(&rec, sizeof rec), Bytes(&before, sizeof before));
  EXPECT_TRUE(g_shown.empty());
}

// Records the help URLs the dialogs open.
class HelpViewer : public QObject {
  Q_OBJECT

 public:
  std::vector<std::string> opened;

 public slots:
  // Qt calls this by the name given to setUrlHandler, so it must stay an invokable slot that takes
  // a QUrl.
  void open(const QUrl& url) { opened.push_back(url.toString().toStdString()); }
};

// Help opens each dialog's topic in the help file next to the library.
TEST_F(QtHost, HelpOpensEachDialogsTopicInTheLibrarysHelpFile) {
  std::string helpFile = TAMUX_CF_LIBRARY;
  helpFile = helpFile.substr(0, helpFile.rfind('.')) + ".chm";
  HelpViewer viewer;
  // QDesktopServices keeps using the receiver until the handler is unset, so viewer has to outlive
  // both runs.
  QDesktopServices::setUrlHandler("ms-its", &viewer, "open");
  // Runs five steps over two entry calls. Help leaves a dialog open, so the second step finds the
  // same settings dialog as the first. The timer for the fifth step is armed during configAdvan
  // and finds its dialog only when configChan opens it.
  auto run = [&] {
    Driver driver;
    driver.Then(kAdvance, [](QWidget* d) { QTest::mouseClick(Control(d, 57670), Qt::LeftButton); })
        .Then(kAdvance, [](QWidget* d) { QTest::mouseClick(Control(d, 3), Qt::LeftButton); })
        .Then(kSend,
              [](QWidget* d) {
                QTest::mouseClick(Control(d, 57670), Qt::LeftButton);
                QTest::mouseClick(Control(d, 2), Qt::LeftButton);
              })
        .Then(kAdvance, [](QWidget* d) { QTest::mouseClick(Control(d, 2), Qt::LeftButton); })
        .Then(kChannel, [](QWidget* d) {
          QTest::mouseClick(Control(d, 57670), Qt::LeftButton);
          QTest::mouseClick(Control(d, 2), Qt::LeftButton);
        });
    driver.Start();
    int changed = 0;
    Lib().configAdvan(nullptr, device_.get(), &changed);
    ChannelRecord rec{};
    Lib().configChan(nullptr, 0, 0, 0, &rec, &changed);
    EXPECT_EQ(driver.done(), 5u);
  };
  run();  // without the help file nothing opens
  EXPECT_TRUE(viewer.opened.empty());
  { std::FILE* f = std::fopen(helpFile.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  // The file made above is empty; that it exists is the only difference from the first run.
  run();
  // The file lies beside the library and not in the isolated directory, so it has to be removed
  // here for a later run to start without it.
  std::remove(helpFile.c_str());
  QDesktopServices::unsetUrlHandler("ms-its");
  EXPECT_EQ(viewer.opened, (std::vector<std::string>{"ms-its:" + helpFile + "::/html/tamu4ko3.htm",
                                                     "ms-its:" + helpFile + "::/html/tamux_SendCommand.htm",
                                                     "ms-its:" + helpFile + "::/html/tamu5l7n.htm"}));
}

const char* const kOtherThread =
    "The configuration dialog cannot be shown from this thread: call it from the configuration tool's "
    "user-interface thread. Nothing was changed.";

// A dialog asked for from a thread other than the tool's user-interface
// thread says so and changes nothing, not even the defaults.
TEST_F(QtHost, ADialogCalledFromAnotherThreadSaysSo) {
  // Emptied so that the defaults would show in the comparison:
  // CancelKeepsTheDefaultsWrittenAtConstruction gets COM3 and 57600 from the same starting values.
  std::memset(Settings().port, 0, sizeof Settings().port);
  Settings().speed = 0;
  const HostDeviceData before = *device_;
  ChannelRecord rec{};
  int changed = 0;
  std::thread worker([&] {
    Lib().configAdvan(nullptr, device_.get(), &changed);
    Lib().configChan(nullptr, 0, 0, 0, &rec, &changed);
  });
  // g_shown and changed are written by the worker without a lock, so they may be read only after
  // the join.
  worker.join();
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(Bytes(device_.get(), sizeof before), Bytes(&before, sizeof before));
  ASSERT_EQ(g_shown.size(), 2u);
  for (const Shown& m : g_shown) {
    EXPECT_EQ(m.text, kOtherThread);
    EXPECT_EQ(m.kind, TAMUX_CF_MSG_STOP);
  }
}

// A tool whose application object has no widgets gets a message, not a crash.
TEST(CoreHost, AnApplicationWithoutWidgetsGetsAMessage) {
  ASSERT_NE(Lib().handle, nullptr) << ::dlerror();
  if (QCoreApplication::instance() != nullptr) GTEST_SKIP() << "needs a process without an application object";
  static int argc = 1;
  static char name[] = "tamux_cf_core_host";
  static char* argv[] = {name, nullptr};
  // An application object of this kind runs an event loop but cannot support widgets. No Driver is
  // needed, since the call is expected to return with a message and without a dialog.
  QCoreApplication app(argc, argv);
  g_shown.clear();
  ChannelRecord rec{};
  int changed = 0;
  Lib().configChan(nullptr, 0, 0, 0, &rec, &changed);
  EXPECT_EQ(changed, 0);
  ASSERT_EQ(g_shown.size(), 1u);
  EXPECT_EQ(g_shown[0].text,
            "The configuration dialog cannot be shown: the configuration tool's application object has no user "
            "interface. Nothing was changed.");
}

// ---- A host without an application object of its own ----

Driver* g_preDriver = nullptr;

// Runs when the library makes its application object: arms the driver.
void ArmPreDriver() {
  // Null before the first round and after the last, when an application object may be created
  // without any dialog to work.
  if (g_preDriver != nullptr) g_preDriver->Start();
}

// Compiles a comma-decimal locale into dir; its name, or "" when the
// system has no locale sources.
std::string MakeCommaLocale(const std::string& dir) {
  const std::string name = "de_DE.UTF-8";
  const std::string cmd = "localedef -i de_DE -f UTF-8 " + dir + "/" + name + " >/dev/null 2>&1";
  // Any nonzero status, a missing localedef included, makes the caller skip its test. LOCPATH is
  // set only after success, so a failure leaves the environment alone.
  if (std::system(cmd.c_str()) != 0) return "";
  ::setenv("LOCPATH", dir.c_str(), 1);
  return name;
}

TEST(PlainHost, TheHostsCommaLocaleIsTheSameAfterEachDialog) {
  ASSERT_NE(Lib().handle, nullptr) << ::dlerror();
  if (QCoreApplication::instance() != nullptr) GTEST_SKIP() << "needs a process without an application object";
  testenv::Isolated iso;
  const std::string locale = MakeCommaLocale(iso.dir());
  if (locale.empty()) GTEST_SKIP() << "no locale sources for localedef";
  g_shown.clear();
  ::setenv("LC_ALL", "C", 1);  // what the application object would take from the environment
  // Only the numeric category gets the comma. On Unix, QApplication sets the whole locale from the
  // environment, which says C here, so the host would lose its comma unless the library puts the
  // locale back.
  ASSERT_NE(std::setlocale(LC_NUMERIC, locale.c_str()), nullptr);
  // Copied into a string because a later setlocale call may overwrite the buffer it returned.
  const std::string localeBefore = std::setlocale(LC_ALL, nullptr);
  char number[16];
  std::snprintf(number, sizeof number, "%.1f", 1.5);
  // Makes sure that the locale took effect, with 1.5 printed as 1,5; without it the later
  // comparisons would prove nothing.
  ASSERT_STREQ(number, "1,5");
  // The timers need an application object, and here one exists only inside the library's call, so
  // the driver has to start from within it. One registration is enough: Qt runs the routine for
  // each application object created.
  qAddPreRoutine(ArmPreDriver);

  ChannelRecord rec;
  std::memset(&rec, 0, sizeof rec);
  rec.Type = TYPE_AI;
  ChanDevSpecific d;
  std::memset(&d, 0, sizeof d);
  d.Set(CDF_FUNC, FUNC_TC_J);
  d.Set(CDF_RJT_TYPE, RJT_FIXED);
  // 23.25 has an exact float value, so showing it as text and storing it again gives the same
  // bytes.
  d.SetRjtFixed(23.25f);
  d.RTD_VALUE = 100;
  ChanDev_Put(&rec, d);
  const ChannelRecord before = rec;
  auto device = std::make_unique<HostDeviceData>();
  std::memset(device.get(), 0, sizeof(HostDeviceData));
  // With a port and a speed present no defaults are filled in, which is why changed can stay 0
  // below.
  std::strcpy(device->config.advanDevSpecific.port, "COM1");
  device->config.advanDevSpecific.speed = 9600;
  const HostDeviceData deviceBefore = *device;

  for (int round = 0; round < 2; ++round) {  // the library's application object is made anew each time
    int changed = 0;
    std::string fixedShown;
    Driver channel;
    channel.Then(kChannel, [&](QWidget* w) {
      fixedShown = Control<QLineEdit>(w, 1045)->text().toStdString();
      QTest::mouseClick(Control(w, 1), Qt::LeftButton);
    });
    // Must be set before the call, because ArmPreDriver reads it while the library creates its
    // application object.
    g_preDriver = &channel;
    Lib().configChan(nullptr, 0, 0, 0, &rec, &changed);
    EXPECT_EQ(channel.done(), 1u);
    // Shown with a point even though the host's own numbers use a comma.
    EXPECT_EQ(fixedShown, "23.25");
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(Bytes(&rec, sizeof rec), Bytes(&before, sizeof before));
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), localeBefore);

    Driver advance;
    advance.Then(kAdvance, [](QWidget* w) { QTest::mouseClick(Control(w, 1), Qt::LeftButton); });
    g_preDriver = &advance;
    Lib().configAdvan(nullptr, device.get(), &changed);
    EXPECT_EQ(advance.done(), 1u);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(Bytes(device.get(), sizeof deviceBefore), Bytes(&deviceBefore, sizeof deviceBefore));
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), localeBefore);
    EXPECT_EQ(QCoreApplication::instance(), nullptr) << "the library's application object is gone";
  }
  // The fixed temperature is typed the way this host writes numbers.
  int changed = 0;
  Driver typing;
  typing.Then(kChannel, [](QWidget* w) {
    auto* fixed = Control<QLineEdit>(w, 1045);
    fixed->setFocus();
    fixed->selectAll();
    // The comma is taken as the decimal mark and gives 21.5, which a float holds exactly, so the
    // stored value can be compared for equality.
    QTest::keyClicks(fixed, "21,5");
    QTest::mouseClick(Control(w, 1), Qt::LeftButton);
  });
  g_preDriver = &typing;
  Lib().configChan(nullptr, 0, 0, 0, &rec, &changed);
  EXPECT_EQ(typing.done(), 1u);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(ChanDev_Get(&rec).RjtFixed(), 21.5f);
  EXPECT_EQ(std::setlocale(LC_ALL, nullptr), localeBefore);

  // Cleared before typing goes out of scope, so that an application object made later does not
  // start a destroyed driver.
  g_preDriver = nullptr;
  std::snprintf(number, sizeof number, "%.1f", 1.5);
  EXPECT_STREQ(number, "1,5");
  EXPECT_TRUE(g_shown.empty());
}

}  // namespace

#include "qthost_test.moc"
