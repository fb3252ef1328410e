// The Qt views on the offscreen platform: controls named by their resource
// ids with the dialogs' texts, clicks and typing that change what shows and
// what is stored, and screenshots of every link kind and every function,
// saved under the build directory and checked for size and content.
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Scanners/HP_Agilent/tamux_cf/qt/cf_views.h"

namespace {

using namespace cfdlg;
using cfview::DialogView;

// Stands in for the outside world of the dialogs: message boxes are recorded instead of shown, and
// the port list and link are canned. The message lambda captures this, so a Sink must stay in
// place and outlive the dialog built from Make(); the tests declare it before the dialog for that
// reason.
struct Sink {
  std::vector<std::pair<std::string, unsigned>> messages;
  Services Make() {
    Services s;
    s.message = [this](const std::string& t, unsigned icon) { messages.emplace_back(t, icon); };
    s.serialPorts = [] { return std::vector<std::string>{"COM1", "COM10"}; };
    // Opening works for VISA and fails with -1 for the other kinds, which lets a test tell from a
    // successful reply which link kind was handed to the link.
    s.link.open = [](const AdvanDevSpecific* a) { return a->commType == COMM_VISA ? 0 : -1; };
    s.link.write = [](const char*, int) { return 0; };
    s.link.read = [](char* buf, unsigned size) {
      // The text is ten characters long and strncpy fills the remainder up to size - 1 with zeros,
      // so a buffer of 12 bytes or more ends up terminated. The 0 returned next means success, not
      // a byte count.
      std::strncpy(buf, "FAKE,IDN\r\n", size - 1);
      return 0;
    };
    s.link.close = [] {};
    return s;
  }
};

template <typename T>
T* Find(const QWidget& dialog, int id) {
  // Controls carry their decimal id as object name, so id 601 is looked up as "601". The lookup
  // also demands the class T: a control with the right id but another widget type gives null and
  // fails the expectation.
  T* w = dialog.findChild<T*>(QString::number(id));
  EXPECT_NE(w, nullptr) << "control " << id;
  return w;
}

// Clicks a control where its indicator or caption is (a radio or check box
// takes clicks only there, not across its whole cell).
void Click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(6, w->height() / 2)); }

// isVisibleTo takes hidden ancestors below the dialog into account, so a control inside a hidden
// group box counts as not shown. It does not need the dialog itself to be on screen.
bool Shown(const DialogView& d, int id) { return d.control(id)->isVisibleTo(&d); }

// True when the image holds more than one colour.
bool NonBlank(const QImage& img) {
  // A null image has no pixel (0, 0) to compare with, so it is sorted out before the first pixel
  // is read.
  if (img.isNull()) return false;
  const QRgb first = img.pixel(0, 0);
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (img.pixel(x, y) != first) return true;
  return false;
}

// Saves a screenshot of the dialog and checks it and every visible control.
void Screenshot(DialogView& d, const QString& name) {
  // Lets pending layout and paint events finish, so that the picture shows the state after the
  // last click or key.
  QApplication::processEvents();
  const QImage img = d.grab().toImage();
  // mkpath also succeeds when the directory exists. A failing ASSERT here leaves this helper only;
  // the calling test runs on, already marked as failed.
  ASSERT_TRUE(QDir().mkpath(TAMUX_CF_SHOT_DIR));
  const QString path = QString(TAMUX_CF_SHOT_DIR) + "/" + name + ".png";
  ASSERT_TRUE(img.save(path)) << path.toStdString();
  // The checks run on the file read back from disk rather than on the grabbed image, so a damaged
  // or truncated file is noticed too.
  const QImage back(path);
  // The image equals the widget's size only at a device pixel ratio of 1; with scaling, a grab has
  // proportionally more pixels.
  EXPECT_EQ(back.size(), d.size()) << name.toStdString();
  EXPECT_GE(back.width(), 200) << name.toStdString();
  EXPECT_GE(back.height(), 100) << name.toStdString();
  EXPECT_TRUE(NonBlank(back)) << name.toStdString();
  for (const ControlSpec& c : d.model().Controls()) {
    QWidget* w = d.control(c.id);
    // Hidden controls are skipped, as they need not have been laid out or painted for the current
    // state.
    if (!w->isVisibleTo(&d)) continue;
    // Each control is grabbed by itself because one unpainted control would not make the picture
    // of the whole dialog blank.
    EXPECT_TRUE(NonBlank(w->grab().toImage())) << name.toStdString() << ": control " << c.id << " is blank";
  }
}

// Brings the dialog up and waits until it is both exposed and active. Without the active window
// QApplication::focusWidget() would not report the dialog's field, and the tests of focus and of
// leaving a field would fail.
void Show(QDialog& d) {
  d.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
  d.activateWindow();
  EXPECT_TRUE(QTest::qWaitForWindowActive(&d));
}

AdvanDevSpecific Settings(uint8_t kind) {
  AdvanDevSpecific s;
  // Clears every byte before the fields are set, because tests compare whole structures with
  // memcmp and stray bytes must not decide the result. Fields not named below, such as the VISA
  // address, therefore start empty.
  std::memset(&s, 0, sizeof s);
  s.commType = kind;
  std::strcpy(s.port, "COM10");
  s.speed = 9600;
  s.gpibAddress = 9;
  return s;
}

TEST(AdvanceView, ControlsCarryTheirIdsAndTexts) {
  AdvanDevSpecific dev = Settings(COMM_RS232);
  int changed = 0;
  Sink sink;
  CAdvanceSpec d(std::make_unique<AdvanceSpecModel>(&dev, &changed, 1, sink.Make()));
  EXPECT_STREQ(d.metaObject()->className(), "CAdvanceSpec");
  EXPECT_EQ(d.windowTitle(), "Advanced Device Specific Configuration");
  const std::pair<int, const char*> labels[] = {{1019, "Board"}, {1020, "Address"}, {1021, "&Port:"},
                                                {1024, "&Speed:"}, {1025, "Parity:"}, {1026, "&Flow:"},
                                                {1029, "Address"}};
  for (const auto& [id, text] : labels) EXPECT_EQ(Find<QLabel>(d, id)->text(), text);
  // The ampersand in "&Port:" makes a shortcut only through the buddy: Alt+P on the label moves
  // the focus to the port list 601.
  EXPECT_EQ(Find<QLabel>(d, 1021)->buddy(), d.control(601));
  EXPECT_EQ(Find<QGroupBox>(d, -1)->title(), "Communication Settings");
  const std::pair<int, const char*> buttons[] = {{1, "&OK"}, {2, "&Cancel"}, {57670, "Help"}, {3, "&Command"}};
  for (const auto& [id, text] : buttons) EXPECT_EQ(Find<QPushButton>(d, id)->text(), text);
  // A button group is found by the id of its first radio button, and its buttons are numbered by
  // position, not by control id. Control 1028 is thus button 2 of group 1017.
  QButtonGroup* kinds = d.buttonGroup(1017);
  ASSERT_NE(kinds, nullptr);
  const std::pair<int, const char*> radios[] = {{1017, "GPIB"}, {1018, "RS-232"}, {1028, "VISA"}};
  for (int i = 0; i < 3; ++i) {
    auto* r = Find<QRadioButton>(d, radios[i].first);
    EXPECT_EQ(r->text(), radios[i].second);
    EXPECT_EQ(kinds->id(r), i);
  }
  EXPECT_EQ(kinds->checkedId(), 1);
  auto items = [](QComboBox* c) {
    QStringList l;
    for (int i = 0; i < c->count(); ++i) l << c->itemText(i);
    return l;
  };
  EXPECT_EQ(items(Find<QComboBox>(d, 601)), (QStringList{"COM1", "COM10"}));
  // The settings name port "COM10", which is the second entry of the list the Sink supplies, hence
  // index 1.
  EXPECT_EQ(Find<QComboBox>(d, 601)->currentIndex(), 1);
  EXPECT_EQ(items(Find<QComboBox>(d, 602)), (QStringList{"1200 baud", "2400 baud", "4800 baud", "19200 baud",
                                                         "38400 baud", "57600 baud", "115200 baud", "9600 baud"}));
  // 9600 baud stands last in this list rather than in numeric order, so the speed 9600 from
  // Settings() selects index 7.
  EXPECT_EQ(Find<QComboBox>(d, 602)->currentIndex(), 7);
  EXPECT_EQ(items(Find<QComboBox>(d, 603)), (QStringList{"none, 8 bits", "even, 7 bits", "odd, 7 bits"}));
  EXPECT_EQ(items(Find<QComboBox>(d, 604)), (QStringList{"XON/XOFF", "DTR/DSR", "RTS/CTS"}));
  // No edit cuts what is typed; over-long texts are refused when read.
  for (QLineEdit* edit : d.findChildren<QLineEdit*>()) EXPECT_EQ(edit->maxLength(), 32767) << edit->objectName().toStdString();
}

// The dialog opens on GPIB and the cases run RS-232, VISA, GPIB, so each click really changes the
// selection. For each kind the fields of the other two must be hidden as well as its own shown.
TEST(AdvanceView, ClicksSwitchTheLinkKindAndEachKindIsScreenshot) {
  AdvanDevSpecific dev = Settings(COMM_GPIB);
  int changed = 0;
  Sink sink;
  CAdvanceSpec d(std::make_unique<AdvanceSpecModel>(&dev, &changed, 1, sink.Make()));
  Show(d);
  struct Case {
    int radio;
    const char* name;
    bool gpib, serial, visa;
  } cases[] = {{1018, "rs232", false, true, false}, {1028, "visa", false, false, true}, {1017, "gpib", true, false, false}};
  for (const Case& c : cases) {
    Click(d.control(c.radio));
    EXPECT_EQ(d.buttonGroup(1017)->checkedButton(), d.control(c.radio));
    for (int id : {1019, 1022, 1020, 1023}) EXPECT_EQ(Shown(d, id), c.gpib) << c.name << " " << id;
    for (int id : {1021, 601, 1024, 602, 1025, 603, 1026, 604}) EXPECT_EQ(Shown(d, id), c.serial) << c.name << " " << id;
    for (int id : {1029, 1030}) EXPECT_EQ(Shown(d, id), c.visa) << c.name << " " << id;
    Screenshot(d, QString("advance_") + c.name);
  }
}

TEST(AdvanceView, LeavingTheVisaFieldCompletesTheAddressAndOkStoresIt) {
  AdvanDevSpecific dev = Settings(COMM_VISA);
  int changed = 0;
  Sink sink;
  CAdvanceSpec d(std::make_unique<AdvanceSpecModel>(&dev, &changed, 1, sink.Make()));
  Show(d);
  auto* visa = Find<QLineEdit>(d, 1030);
  visa->setFocus();
  QTest::keyClicks(visa, "10.1.2.3");
  EXPECT_EQ(visa->text(), "10.1.2.3");
  QTest::keyClick(visa, Qt::Key_Tab);  // the focus moves on
  EXPECT_FALSE(visa->hasFocus());
  EXPECT_EQ(visa->text(), "TCPIP::10.1.2.3::inst0::INSTR");
  QTest::mouseClick(d.control(1), Qt::LeftButton);
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_STREQ(dev.visaAddress, "TCPIP::10.1.2.3::inst0::INSTR");
  EXPECT_EQ(changed, 1);
}

TEST(AdvanceView, AnAddressOutOfRangeKeepsTheDialogOpen) {
  AdvanDevSpecific dev = Settings(COMM_GPIB);
  const AdvanDevSpecific before = dev;
  int changed = 0;
  Sink sink;
  CAdvanceSpec d(std::make_unique<AdvanceSpecModel>(&dev, &changed, 1, sink.Make()));
  Show(d);
  auto* address = Find<QLineEdit>(d, 1023);
  // 31 is the first value past the upper limit of 30, and 100 has more digits than a valid address
  // can have.
  for (const char* typed : {"31", "100"}) {  // 100 keeps all its digits
    // Emptied in each round so that the count of 1 below means one message for this attempt, not a
    // total over both.
    sink.messages.clear();
    address->setFocus();
    // Selecting the old text makes the typed digits replace it; otherwise the second round would
    // append 100 to the refused 31.
    address->selectAll();
    QTest::keyClicks(address, typed);
    EXPECT_EQ(address->text(), typed);
    QTest::mouseClick(d.control(1), Qt::LeftButton);
    EXPECT_TRUE(d.isVisible());
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].first, "Address: Please enter an integer between 0 and 30.");
    EXPECT_EQ(changed, 0);
    // Comparing the whole structure shows that a refused OK has written nothing at all, not just
    // that the address is unchanged. The focus must also be back in the field to be corrected.
    EXPECT_EQ(std::memcmp(&dev, &before, sizeof dev), 0);
    EXPECT_TRUE(address->hasFocus());
  }
  Screenshot(d, "advance_address_refused");
}

TEST(AdvanceView, CommandOpensTheSendTestOnTheSettingsAsTheyStand) {
  AdvanDevSpecific dev = Settings(COMM_GPIB);
  const AdvanDevSpecific before = dev;
  int changed = 0;
  Sink sink;
  CAdvanceSpec d(std::make_unique<AdvanceSpecModel>(&dev, &changed, 1, sink.Make()));
  Show(d);
  // The stored settings say GPIB, which the fake link refuses. A reply in the send dialog
  // therefore proves that Command works with the selection on screen, though it has not been saved
  // with OK.
  Click(d.control(1028));  // VISA, which the fake link opens
  QString response, title, className;
  bool shot = false;
  // Must be queued before the click on Command, because that click does not return while the modal
  // send dialog is open. The timer fires inside the dialog's own event loop, drives it from there
  // and closes it, after which the click returns.
  QTimer::singleShot(0, [&] {
    auto* send = qobject_cast<DialogView*>(QApplication::activeModalWidget());
    // A failing ASSERT only leaves the lambda, not the test.
    ASSERT_NE(send, nullptr);
    className = send->metaObject()->className();
    title = send->windowTitle();
    EXPECT_EQ(Find<QLineEdit>(*send, 1071)->text(), "*IDN?");
    EXPECT_EQ(Find<QPushButton>(*send, 1095)->text(), "Send");
    EXPECT_TRUE(Find<QPushButton>(*send, 1095)->isDefault());
    EXPECT_TRUE(Find<QPlainTextEdit>(*send, 1072)->isReadOnly());
    QTest::mouseClick(send->control(1095), Qt::LeftButton);
    response = Find<QPlainTextEdit>(*send, 1072)->toPlainText();
    Screenshot(*send, "send_command");
    shot = true;
    QTest::mouseClick(send->control(2), Qt::LeftButton);
  });
  QTest::mouseClick(d.control(3), Qt::LeftButton);
  // Confirms that the timer's steps were reached up to the screenshot; without this, a callback
  // that stopped early would leave the strings empty with less of a clue why.
  EXPECT_TRUE(shot);
  EXPECT_EQ(className, "CSendCommand");
  EXPECT_EQ(title, "Send Command");
  EXPECT_TRUE(response.startsWith("FAKE,IDN")) << response.toStdString();
  EXPECT_TRUE(sink.messages.empty());
  EXPECT_EQ(std::memcmp(&dev, &before, sizeof dev), 0);  // the test never touches the device
  QTest::mouseClick(d.control(2), Qt::LeftButton);
  EXPECT_EQ(d.result(), QDialog::Rejected);
  EXPECT_EQ(std::memcmp(&dev, &before, sizeof dev), 0);
}

// ---- Channel settings ----

ChannelRecord Record(unsigned func, std::initializer_list<std::pair<ChanDevField, unsigned>> fields = {}) {
  // Builds a channel record with the given function; the extra fields are set after it, so a pair
  // in the list overrides what was set before. The device part is assembled separately and packed
  // into the record by ChanDev_Put. Both structures are cleared first, so records can be compared
  // byte by byte.
  ChannelRecord rec;
  std::memset(&rec, 0, sizeof rec);
  rec.Type = TYPE_AI;
  ChanDevSpecific d;
  std::memset(&d, 0, sizeof d);
  d.ID = 101;
  d.RTD_VALUE = 100;
  d.Set(CDF_FUNC, func);
  for (const auto& [f, v] : fields) d.Set(f, v);
  ChanDev_Put(&rec, d);
  return rec;
}

TEST(ChanDevView, ControlsCarryTheirIdsAndTexts) {
  ChannelRecord rec = Record(FUNC_VOLT_DC);
  int changed = 0;
  CChanDevSpec d(std::make_unique<ChanDevSpecModel>(&rec, &changed, 0, 0, Services{}));
  EXPECT_EQ(d.windowTitle(), "Channel Device  Specific Configuration");
  const std::pair<int, const char*> labels[] = {
      {1046, "Id (slot + channel number)"}, {1048, "&Function:"}, {1049, "&Range:"}, {1050, "R&esolution:"}, {1064, "R0"}};
  for (const auto& [id, text] : labels) EXPECT_EQ(Find<QLabel>(d, id)->text(), text);
  const std::pair<int, const char*> groups[] = {
      {1051, "Advanced Settings "},      {1053, "Offset Compensation"},   {1052, "DC Input Resistance"},
      {1055, "Channel Delay (milliseconds)"}, {1056, "Lower Frequency Limit"}, {1054, "Power Line Cycles - NPLC"},
      {1057, "Units"},                   {1058, "Thermocouple Check"},    {1059, "Reference Junction Temperature"},
      {1060, "RTD Type"},                {1065, "Edge to Count"}};
  for (const auto& [id, text] : groups) EXPECT_EQ(Find<QGroupBox>(d, id)->title(), text);
  // The index is the position within the group and does not always follow the ids: 1035 (3 HZ) is
  // 0, 1034 (20 HZ) is 1 and 1036 (200 HZ) is 2. The group goes by its first button, here 1035.
  struct Radio {
    int id, group, index;
    const char* text;
  } radios[] = {{1030, 1030, 0, "Off"},          {1031, 1030, 1, "On"},
                {1028, 1028, 0, "10M"},          {1029, 1028, 1, "High"},
                {1035, 1035, 0, "3 HZ (Slow)"},  {1034, 1035, 1, "20 HZ (Med)"},
                {1036, 1035, 2, "200 HZ (Fast)"}, {1037, 1037, 0, "C"},
                {1038, 1037, 1, "F"},            {1039, 1037, 2, "K"},
                {1041, 1041, 0, "Internal"},     {1042, 1041, 1, "Fixed"},
                {1043, 1041, 2, "External (low)"}, {1044, 1041, 3, "External"},
                {1061, 1061, 0, "0.00385 (DIN)"}, {1062, 1061, 1, "0.00391"},
                {1066, 1066, 0, "Rise"},         {1067, 1066, 1, "Fall"}};
  for (const Radio& r : radios) {
    auto* b = Find<QRadioButton>(d, r.id);
    EXPECT_EQ(b->text(), r.text);
    EXPECT_EQ(d.buttonGroup(r.group)->id(b), r.index) << r.id;
  }
  EXPECT_EQ(Find<QCheckBox>(d, 1040)->text(), "Auto-Check");
  auto* func = Find<QComboBox>(d, 1025);
  // Fatal on purpose, since the texts at positions 0 and 23 mean something only when the list has
  // exactly 24 entries.
  ASSERT_EQ(func->count(), 24);
  EXPECT_EQ(func->itemText(0), "DC Volts");
  EXPECT_EQ(func->itemText(23), "Totalize (RESET)");
  auto* nplc = Find<QComboBox>(d, 1024);
  QStringList n;
  for (int i = 0; i < nplc->count(); ++i) n << nplc->itemText(i);
  EXPECT_EQ(n, (QStringList{"0.02", "0.2", "1", "2", "10", "20", "100"}));
  auto* delay = Find<QComboBox>(d, 1032);
  EXPECT_EQ(delay->itemText(0), "AUTO");
  EXPECT_EQ(delay->itemText(1), "TIME");
  for (const auto& [id, text] : std::initializer_list<std::pair<int, const char*>>{{1, "&OK"}, {2, "&Cancel"}, {57670, "Help"}})
    EXPECT_EQ(Find<QPushButton>(d, id)->text(), text);
}

TEST(ChanDevView, EveryFunctionChosenByKeyboardShowsItsControlsAndIsScreenshot) {
  ChannelRecord rec = Record(FUNC_VOLT_DC, {{CDF_RANGE, 3}});
  int changed = 0;
  CChanDevSpec d(std::make_unique<ChanDevSpecModel>(&rec, &changed, 0, 0, Services{}));
  Show(d);
  auto* func = Find<QComboBox>(d, 1025);
  func->setFocus();
  for (int f = 0; f < FUNC_COUNT; ++f) {
    // Each Down key moves one entry on, so the list walks through the functions in order, starting
    // from DC volts at index 0. The ASSERTs below stop the test if a key is lost, as all later
    // rounds would then examine the wrong function.
    if (f > 0) QTest::keyClick(func, Qt::Key_Down);
    ASSERT_EQ(func->currentIndex(), f);
    ASSERT_EQ(d.model().Index(1025), f) << "the model follows the list";
    for (const ControlSpec& c : d.model().Controls()) {
      // A control shows when the model shows it and every group around it.
      bool want = d.model().Visible(c.id);
      // Climbs from the control through its parents until it reaches 0, the top level, or a hidden
      // group. A control the model calls visible is still expected hidden when a group around it
      // is. If a parent id is not found, next stays 0 and the climb ends.
      for (int p = c.parent; p != 0 && want;) {
        want = d.model().Visible(p);
        int next = 0;
        for (const ControlSpec& q : d.model().Controls())
          if (q.id == p) next = q.parent;
        p = next;
      }
      EXPECT_EQ(Shown(d, c.id), want) << "function " << f << " control " << c.id;
    }
    // The number is padded to two digits, so function 5 gives "chandev_func05" and the files sort
    // in function order.
    Screenshot(d, QString("chandev_func%1").arg(f, 2, 10, QChar('0')));
    if (f == FUNC_RES) {
      EXPECT_EQ(Find<QComboBox>(d, 1026)->currentText(), "10K");  // index 3 kept from "10V"
    }
  }
}

TEST(ChanDevView, ReferenceTurnsBackToInternalForTypeJ) {
  ChannelRecord rec = Record(FUNC_TC_K);
  int changed = 0;
  CChanDevSpec d(std::make_unique<ChanDevSpecModel>(&rec, &changed, 0, 0, Services{}));
  Show(d);
  // Picks External, index 3, which brings up control 1047. Type J does not offer this choice, so
  // the later step to J must move the selection to Internal, index 0, and hide both 1044 and 1047
  // rather than keep a hidden radio checked.
  Click(d.control(1044));
  EXPECT_EQ(d.buttonGroup(1041)->checkedId(), 3);
  EXPECT_TRUE(Shown(d, 1047));
  auto* func = Find<QComboBox>(d, 1025);
  func->setFocus();
  QTest::keyClick(func, Qt::Key_Up);  // K to J
  ASSERT_EQ(func->currentText(), "Temp (type J)");
  EXPECT_EQ(d.buttonGroup(1041)->checkedId(), 0);
  EXPECT_FALSE(Shown(d, 1047));
  EXPECT_FALSE(Shown(d, 1044));
}

TEST(ChanDevView, TypedDelayIsValidatedAndStored) {
  ChannelRecord rec = Record(FUNC_VOLT_DC);
  int changed = 0;
  Sink sink;
  CChanDevSpec d(std::make_unique<ChanDevSpecModel>(&rec, &changed, 0, 0, sink.Make()));
  Show(d);
  auto* delay = Find<QComboBox>(d, 1032);
  EXPECT_FALSE(Shown(d, 1023));
  delay->setFocus();
  QTest::keyClick(delay, Qt::Key_Down);  // TIME
  EXPECT_TRUE(Shown(d, 1023));
  auto* ms = Find<QLineEdit>(d, 1023);
  ms->selectAll();
  // One more than the upper limit of 60000. The refusal must leave the dialog open and usable,
  // since the same dialog then takes 250 and is accepted.
  QTest::keyClicks(ms, "60001");
  QTest::mouseClick(d.control(1), Qt::LeftButton);
  EXPECT_TRUE(d.isVisible());
  ASSERT_EQ(sink.messages.size(), 1u);
  EXPECT_EQ(sink.messages[0].first, "Channel Delay (milliseconds): Please enter an integer between 0 and 60000.");
  EXPECT_EQ(changed, 0);
  ms->selectAll();
  QTest::keyClicks(ms, "250");
  QTest::mouseClick(d.control(1), Qt::LeftButton);
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(changed, 1);
  const ChanDevSpecific after = ChanDev_Get(&rec);
  // 1 is the list position of TIME, so a typed delay is stored together with the mode that makes
  // it count. The values are read back out of the packed record, not from the dialog.
  EXPECT_EQ(after.DEL_AUTO(), 1u);
  EXPECT_EQ(after.DEL_MS, 250);
}

// The push buttons of a dialog stand in one row, in the order of their ids
// in the template, all as wide.
void ExpectButtonRow(const DialogView& d, const std::vector<int>& ids) {
  // Measures every button against the first one for width and height on the page, and against its
  // left neighbour for order. The dialog must have been shown before, as the positions come from
  // its layout.
  std::vector<QWidget*> buttons;
  for (int id : ids) buttons.push_back(d.control(id));
  for (size_t i = 0; i < buttons.size(); ++i) {
    EXPECT_EQ(buttons[i]->width(), buttons[0]->width()) << "button " << ids[i];
    EXPECT_EQ(buttons[i]->y(), buttons[0]->y()) << "button " << ids[i];
    if (i > 0) {
      EXPECT_GT(buttons[i]->x(), buttons[i - 1]->x()) << "button " << ids[i];
    }
    // Equal widths alone could be reached by squeezing the longest caption; this demands room for
    // each button's own text.
    EXPECT_GE(buttons[i]->width(), buttons[i]->sizeHint().width()) << "button " << ids[i];
  }
}

// The ids are listed in the order expected from left to right, which is not numeric: Command, id
// 3, stands after Help, id 57670. The three dialogs share one device and one changed counter,
// which is harmless here because none of them is accepted.
TEST(DialogViews, ButtonsInTemplateOrderAndOfOneWidth) {
  Sink sink;
  AdvanDevSpecific dev = Settings(COMM_RS232);
  int changed = 0;
  CAdvanceSpec a(std::make_unique<AdvanceSpecModel>(&dev, &changed, 1, sink.Make()));
  Show(a);
  ExpectButtonRow(a, {1, 2, 57670, 3});
  ChannelRecord rec = Record(FUNC_VOLT_DC);
  CChanDevSpec c(std::make_unique<ChanDevSpecModel>(&rec, &changed, 0, 0, Services{}));
  Show(c);
  ExpectButtonRow(c, {1, 2, 57670});
  CSendCommand s(nullptr, &dev, sink.Make());
  Show(s);
  ExpectButtonRow(s, {1095, 2, 57670});
}

// The communication settings open with the focus in the checked link's first
// field, so that a Space or an arrow key typed at once never switches the
// link kind.
TEST(AdvanceView, FocusStartsInTheCheckedLinksFirstField) {
  const struct {
    uint8_t kind;
    int field;
    const char* name;
  } cases[] = {{COMM_GPIB, 1022, "gpib"}, {COMM_RS232, 601, "rs232"}, {COMM_VISA, 1030, "visa"}};
  for (const auto& c : cases) {
    AdvanDevSpecific dev = Settings(c.kind);
    const AdvanDevSpecific before = dev;
    int changed = 0;
    Sink sink;
    CAdvanceSpec d(std::make_unique<AdvanceSpecModel>(&dev, &changed, 1, sink.Make()));
    Show(d);
    EXPECT_EQ(QApplication::focusWidget(), d.control(c.field)) << c.name;
    // Checked besides the application's focus: this is the widget the dialog itself remembers as
    // focused, which holds even while its window is not active.
    EXPECT_EQ(d.focusWidget(), d.control(c.field)) << c.name;
    Screenshot(d, QString("advance_open_") + c.name);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    // Space on the port list 601 opens its drop-down, which would catch the click on Cancel below,
    // so it is closed first. The edits of the other two kinds open no popup.
    if (QWidget* popup = QApplication::activePopupWidget()) QTest::keyClick(popup, Qt::Key_Escape);
    // The comparison works because the COMM_ values equal the radio positions: GPIB 0, RS-232 1,
    // VISA 2.
    EXPECT_EQ(d.buttonGroup(1017)->checkedId(), c.kind) << c.name;
    EXPECT_EQ(d.model().Index(1017), c.kind) << c.name;
    QTest::mouseClick(d.control(2), Qt::LeftButton);
    EXPECT_EQ(d.result(), QDialog::Rejected) << c.name;
    EXPECT_EQ(std::memcmp(&dev, &before, sizeof dev), 0) << c.name;
  }
}

// Typing more digits than a field's range allows never cuts them off: the
// field keeps every digit and OK is blocked with the range named.
TEST(ChanDevView, TypedNumbersAreNeverCutShort) {
  // The RTD function and the delay mode TIME are chosen together so that the delay, id and R0
  // fields can all be edited in this one dialog.
  ChannelRecord rec = Record(FUNC_RTD, {{CDF_DEL_AUTO, 1}});
  const ChannelRecord before = rec;
  int changed = 0;
  Sink sink;
  CChanDevSpec d(std::make_unique<ChanDevSpecModel>(&rec, &changed, 0, 0, sink.Make()));
  Show(d);
  const struct {
    int field;
    const char* typed;
    const char* message;
  } cases[] = {
      {1023, "600000", "Channel Delay (milliseconds): Please enter an integer between 0 and 60000."},
      {1033, "123456", "Id (slot + channel number): Please enter an integer between 0 and 65535."},
      {1063, "10000", "R0: Please enter an integer between 49 and 2100."},
  };
  for (const auto& c : cases) {
    auto* edit = Find<QLineEdit>(d, c.field);
    const QString old = edit->text();
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, c.typed);
    EXPECT_EQ(edit->text(), c.typed);
    sink.messages.clear();
    QTest::mouseClick(d.control(1), Qt::LeftButton);
    EXPECT_TRUE(d.isVisible()) << c.typed;
    ASSERT_EQ(sink.messages.size(), 1u) << c.typed;
    EXPECT_EQ(sink.messages[0].first, c.message);
    EXPECT_EQ(sink.messages[0].second, ICON_EXCLAMATION);
    EXPECT_EQ(QApplication::focusWidget(), edit) << c.typed;
    // The refused text must come back selected, so that the next key replaces it instead of adding
    // to it.
    EXPECT_EQ(edit->selectedText(), c.typed) << "ready to be typed over";
    if (c.field == 1023) Screenshot(d, "chandev_delay_refused");
    // The old text goes back into both the edit and the model, so that the next round's OK finds
    // just its own field out of range. A delay left at 600000 would still be refused while the id
    // 123456 is being tried.
    edit->setText(old);
    d.model().SetText(c.field, old.toStdString());
  }
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0);
}

// The channel dialog takes its size from what it shows: it grows with the
// controls a function needs and shrinks back when they go, every time.
TEST(ChanDevView, SizeFollowsTheVisibleControls) {
  ChannelRecord rec = Record(FUNC_VOLT_DC, {{CDF_RANGE, 3}});
  int changed = 0;
  CChanDevSpec d(std::make_unique<ChanDevSpecModel>(&rec, &changed, 0, 0, Services{}));
  Show(d);
  auto* func = Find<QComboBox>(d, 1025);
  // Steps through the list by arrow keys until function f is current, as a user would. f must be
  // an index in the list, or the loops would not end.
  auto choose = [&](int f) {
    func->setFocus();
    while (func->currentIndex() < f) QTest::keyClick(func, Qt::Key_Down);
    while (func->currentIndex() > f) QTest::keyClick(func, Qt::Key_Up);
    ASSERT_EQ(d.model().Index(1025), f);
  };
  const QSize dcVolts = d.size();
  EXPECT_EQ(dcVolts, d.sizeHint());
  Screenshot(d, "chandev_size_1_dcvolts");
  choose(FUNC_RTD);
  const QSize rtd = d.size();
  EXPECT_EQ(rtd, d.sizeHint());
  EXPECT_NE(rtd.height(), dcVolts.height());
  EXPECT_TRUE(Shown(d, 1060));
  Screenshot(d, "chandev_size_2_rtd");
  choose(FUNC_VOLT_DC);
  // Checked before any events are processed, so the shrinking has to happen within the key press
  // itself. The full size is compared again afterwards, when a late layout pass could still have
  // altered it.
  EXPECT_EQ(d.height(), dcVolts.height()) << "right after the change";
  QApplication::processEvents();
  EXPECT_EQ(d.size(), dcVolts);
  Screenshot(d, "chandev_size_3_dcvolts");
  // The digital byte shows the fewest controls; TIME adds the delay edit.
  choose(FUNC_DIG_BYTE);
  EXPECT_LT(d.height(), dcVolts.height());
  choose(FUNC_VOLT_DC);
  EXPECT_EQ(d.size(), dcVolts);
  auto* delay = Find<QComboBox>(d, 1032);
  delay->setFocus();
  QTest::keyClick(delay, Qt::Key_Down);  // TIME
  EXPECT_TRUE(Shown(d, 1023));
  EXPECT_EQ(d.size(), d.sizeHint());
  QTest::keyClick(delay, Qt::Key_Up);  // AUTO
  // Going back to AUTO must restore the exact size measured at the start, so that repeated changes
  // do not let the dialog creep larger.
  EXPECT_EQ(d.size(), dcVolts);
  // A group box is never taller than its visible contents need.
  for (QGroupBox* box : d.findChildren<QGroupBox*>())
    if (box->isVisibleTo(&d)) {
      // A box taller than its size hint would be holding space open for controls that are hidden
      // at the moment.
      EXPECT_EQ(box->height(), box->sizeHint().height()) << box->title().toStdString();
    }
}

}  // namespace

// The test library goes first so that it can take its own flags out of argv before Qt reads the
// rest. The application object lives until RUN_ALL_TESTS returns, because widgets cannot exist
// without one.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Has to be set before the QApplication is constructed, which is when Qt loads its platform
  // plugin. It replaces any value from the environment, so the tests run without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
