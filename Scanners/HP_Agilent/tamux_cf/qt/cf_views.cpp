// Qt Widgets views of the dialog models.
#include "Scanners/HP_Agilent/tamux_cf/qt/cf_views.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>

#include <algorithm>

namespace cfview {

using cfdlg::Kind;

namespace {

// Record texts are 8-bit; the widgets hold them as Latin-1.
QString ToQt(const std::string& s) { return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size())); }
// A character outside Latin-1 has no byte of its own here, so it does not survive the trip from
// widget to model and back.
std::string FromQt(const QString& s) { return s.toLatin1().toStdString(); }

QStringList ToQt(const std::vector<std::string>& items) {
  QStringList out;
  for (const std::string& s : items) out << ToQt(s);
  return out;
}

}  // namespace

// Builds no widgets: the model belongs to the derived class and does not exist yet. model_ stays
// null until the derived constructor calls Attach.
DialogView::DialogView(QWidget* parent) : QDialog(parent) {}

// Gives null for an id that is not in the model's table, so callers that take an id from the model
// test the result.
QWidget* DialogView::control(int id) const {
  auto it = widgets_.find(id);
  return it == widgets_.end() ? nullptr : it->second;
}

QButtonGroup* DialogView::buttonGroup(int key) const {
  auto it = groups_.find(key);
  return it == groups_.end() ? nullptr : it->second;
}

// The dialog takes the size of its visible controls, as a dialog template
// would: it neither grows nor shrinks under the user, and each visibility
// change fits it anew. The push buttons of the dialog itself stand in one row
// below the other controls, in the order of the table, all as wide as the
// widest.
void DialogView::Attach(cfdlg::Model& model) {
  // Only the address is kept, so the model must live as long as the view handles events. The
  // derived dialogs own it through a unique_ptr.
  model_ = &model;
  setWindowTitle(QString::fromLatin1(model.Caption()));
  std::map<int, QGridLayout*> layouts;
  layouts[0] = new QGridLayout(this);
  layouts[0]->setSizeConstraint(QLayout::SetFixedSize);
  auto* buttonRow = new QHBoxLayout;
  buttonRow->addStretch(1);
  std::vector<QPushButton*> rowButtons;
  const std::vector<cfdlg::ControlSpec>& specs = model.Controls();
  for (size_t i = 0; i < specs.size(); ++i) {
    const cfdlg::ControlSpec& c = specs[i];
    QWidget* container = this;
    // A parent must stand earlier in the table than its children, since at() throws for an id that
    // has no widget yet.
    if (c.parent != 0) container = widgets_.at(c.parent);
    QWidget* w = nullptr;
    const int id = c.id;
    switch (c.kind) {
      case Kind::Label: {
        auto* label = new QLabel(QString::fromLatin1(c.text), container);
        // The field's widget is made in the next round of the loop, so the label only notes its id
        // here. The pass over widgets_ at the end turns the note into a buddy.
        if (i + 1 < specs.size() && (specs[i + 1].kind == Kind::Edit || specs[i + 1].kind == Kind::Combo))
          label->setProperty("cfBuddy", specs[i + 1].id);
        w = label;
        break;
      }
      case Kind::Group: {
        auto* box = new QGroupBox(QString::fromLatin1(c.text), container);
        layouts[id] = new QGridLayout(box);
        w = box;
        break;
      }
      case Kind::Edit: {
        // No length limit: a text too long for its field is refused with a
        // message when the values are read, never cut while typing.
        auto* edit = new QLineEdit(container);
        // textEdited is sent for the user's typing but not for setText, so Refresh can fill the
        // field without writing back into the model.
        connect(edit, &QLineEdit::textEdited, this, [this, id](const QString& t) { model_->SetText(id, FromQt(t)); });
        edit->installEventFilter(this);
        w = edit;
        break;
      }
      case Kind::ReadOnly: {
        auto* text = new QPlainTextEdit(container);
        text->setReadOnly(true);
        text->setFixedHeight(text->fontMetrics().lineSpacing() * 5);
        w = text;
        break;
      }
      case Kind::Combo: {
        auto* combo = new QComboBox(container);
        // activated reports a choice by the user, not setCurrentIndex. The view is refreshed
        // before the report, so the focus goes to a control whose visibility is already up to
        // date.
        connect(combo, &QComboBox::activated, this, [this, id](int index) {
          model_->SetIndex(id, index);
          auto bad = model_->OnEvent(id, cfdlg::Model::Event::SelectionChanged);
          Refresh();
          Report(bad);
        });
        w = combo;
        break;
      }
      case Kind::Radio: {
        auto* radio = new QRadioButton(QString::fromLatin1(c.text), container);
        // A reference into the map: the first radio of a group finds null and creates the button
        // group, and the later ones join it. The index from the table becomes the button id that
        // Refresh looks up.
        QButtonGroup*& group = groups_[c.group];
        if (group == nullptr) {
          group = new QButtonGroup(this);
          group->setObjectName(QString::number(c.group));
        }
        group->addButton(radio, c.index);
        connect(radio, &QRadioButton::clicked, this, [this, id] {
          model_->SetIndex(id, 0);
          auto bad = model_->OnEvent(id, cfdlg::Model::Event::Clicked);
          Refresh();
          Report(bad);
        });
        w = radio;
        break;
      }
      case Kind::Check: {
        auto* check = new QCheckBox(QString::fromLatin1(c.text), container);
        connect(check, &QCheckBox::clicked, this, [this, id](bool on) {
          model_->SetIndex(id, on ? 1 : 0);
          Report(model_->OnEvent(id, cfdlg::Model::Event::Clicked));
          Refresh();
        });
        w = check;
        break;
      }
      case Kind::Button: {
        auto* button = new QPushButton(QString::fromLatin1(c.text), container);
        // Inside a QDialog push buttons are auto-default, and the focused one would take the Enter
        // key. With that off, Enter goes to the OK or Send button.
        button->setAutoDefault(false);
        if (id == cfdlg::IDOK || id == cfdlg::IDC_SEND) button->setDefault(true);
        connect(button, &QPushButton::clicked, this, [this, id] {
          if (id == cfdlg::IDOK)
            OnOk();
          else if (id == cfdlg::IDCANCEL)
            reject();
          else if (id == cfdlg::ID_HELP)
            model_->Help();
          else
            OnButton(id);
        });
        w = button;
        break;
      }
    }
    // eventFilter turns this name back into the control id, so it must stay a plain decimal
    // number.
    w->setObjectName(QString::number(id));
    widgets_[id] = w;
    if (c.kind == Kind::Button && c.parent == 0) {
      rowButtons.push_back(static_cast<QPushButton*>(w));
      buttonRow->addWidget(w);
    } else {
      layouts.at(c.parent)->addWidget(w, c.row, c.col, 1, c.colSpan);
    }
  }
  // Widths can be compared only once all buttons of the row exist: hints of 75, 80 and 112 make
  // each button 112 wide.
  int buttonWidth = 0;
  for (QPushButton* b : rowButtons) buttonWidth = std::max(buttonWidth, b->sizeHint().width());
  for (QPushButton* b : rowButtons) b->setFixedWidth(buttonWidth);
  // rowCount() is one past the last row in use: with controls in rows 0 to 4 the buttons land in
  // row 5, across all columns.
  layouts[0]->addLayout(buttonRow, layouts[0]->rowCount(), 0, 1, std::max(1, layouts[0]->columnCount()));
  for (const auto& [id, w] : widgets_) {
    QVariant buddy = w->property("cfBuddy");
    if (buddy.isValid()) static_cast<QLabel*>(w)->setBuddy(control(buddy.toInt()));
  }
  Refresh();
  FocusInitialControl();
}

void DialogView::FocusInitialControl() {
  // Asks the model about visibility, not the widget: until the dialog is shown, isVisible() is
  // false for its children.
  if (QWidget* w = control(model_->InitialFocus()); w != nullptr && model_->Visible(model_->InitialFocus()))
    w->setFocus(Qt::OtherFocusReason);
}

void DialogView::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Only the first showing sets the initial focus; showing the dialog again leaves the focus where
  // the user had it.
  if (!shown_) FocusInitialControl();
  shown_ = true;
}

void DialogView::Refresh() {
  // Hiding a control that has the focus makes it lose it. The flag keeps eventFilter from passing
  // that to the model as if the user had left the field.
  refreshing_ = true;
  for (const cfdlg::ControlSpec& c : model_->Controls()) {
    QWidget* w = control(c.id);
    w->setVisible(model_->Visible(c.id));
    const cfdlg::ControlState& s = model_->State(c.id);
    switch (c.kind) {
      case Kind::Edit: {
        auto* edit = static_cast<QLineEdit*>(w);
        // setText moves the cursor and drops the selection, so a field that already shows the
        // right text is left alone.
        if (edit->text() != ToQt(s.text)) edit->setText(ToQt(s.text));
        break;
      }
      case Kind::ReadOnly: {
        auto* text = static_cast<QPlainTextEdit*>(w);
        if (text->toPlainText() != ToQt(s.text)) text->setPlainText(ToQt(s.text));
        break;
      }
      case Kind::Combo: {
        auto* combo = static_cast<QComboBox*>(w);
        QStringList items = ToQt(s.items);
        QStringList shown;
        for (int i = 0; i < combo->count(); ++i) shown << combo->itemText(i);
        // The list is rebuilt only when its entries differ. The index is set in either case, as
        // clear() loses the selection; -1 shows no entry.
        if (shown != items) {
          combo->clear();
          combo->addItems(items);
        }
        combo->setCurrentIndex(s.index);
        break;
      }
      case Kind::Radio: {
        if (c.group != c.id) break;  // once per group, at its first radio
        QButtonGroup* group = buttonGroup(c.group);
        // The state of the first radio holds the index for the whole group: 2 checks the button
        // added with index 2. An index without a button clears the group.
        if (s.index >= 0 && group->button(s.index) != nullptr) {
          group->button(s.index)->setChecked(true);
        } else if (group->checkedButton() != nullptr) {
          // An exclusive group does not let its checked button be unchecked, so exclusivity is
          // lifted for that one step.
          group->setExclusive(false);
          group->checkedButton()->setChecked(false);
          group->setExclusive(true);
        }
        break;
      }
      case Kind::Check:
        static_cast<QCheckBox*>(w)->setChecked(s.index == 1);
        break;
      default:
        break;
    }
  }
  // Fit the dialog to what is visible now, before anyone looks at its size.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  // Lowered after the layout pass, so focus changes during that pass are ignored too.
  refreshing_ = false;
}

void DialogView::OnButton(int id) {
  Report(model_->OnEvent(id, cfdlg::Model::Event::Clicked));
  Refresh();
}

bool DialogView::eventFilter(QObject* watched, QEvent* event) {
  // Attach installs this filter on the edit fields only, so leaving another kind of control raises
  // no FocusLost.
  if (event->type() == QEvent::FocusOut && !refreshing_ && model_ != nullptr) {
    bool ok = false;
    const int id = watched->objectName().toInt(&ok);
    if (ok) {
      auto bad = model_->OnEvent(id, cfdlg::Model::Event::FocusLost);
      Refresh();
      Report(bad);
    }
  }
  // The event is passed on, because the line edit has its own work to do when it loses the focus.
  return QDialog::eventFilter(watched, event);
}

// The field at fault gets the focus with its text selected, ready to be typed over.
void DialogView::Report(const std::optional<cfdlg::Invalid>& bad) {
  if (!bad) return;
  // The message comes before the focus change: a message box takes the focus while it is open.
  model_->Message(bad->message, cfdlg::ICON_EXCLAMATION);
  if (QWidget* w = control(bad->control); w != nullptr && w->isVisible()) {
    w->setFocus(Qt::OtherFocusReason);
    if (auto* edit = qobject_cast<QLineEdit*>(w)) edit->selectAll();
  }
}

void DialogView::OnOk() {
  // On a refused value the dialog stays open with the entries as typed; accept() runs only when
  // the model reports nothing wrong.
  if (auto bad = model_->Ok()) {
    Report(bad);
    return;
  }
  accept();
}

}  // namespace cfview

CSendCommand::CSendCommand(QWidget* parent, const AdvanDevSpecific* settings, cfdlg::Services services)
    : cfview::DialogView(parent), send_(std::make_unique<cfdlg::SendCommandModel>(settings, std::move(services))) {
  // Attach has to wait for the constructor body, because the base class is constructed before
  // send_.
  Attach(*send_);
}

CAdvanceSpec::CAdvanceSpec(std::unique_ptr<cfdlg::AdvanceSpecModel> model, QWidget* parent)
    : cfview::DialogView(parent), advance_(std::move(model)) {
  // Init comes first, since Attach reads the model's controls, state and visibility at once.
  advance_->Init();
  Attach(*advance_);
}

// "&Command": the send-command test on the settings as they stand.
void CAdvanceSpec::OnButton(int id) {
  if (id != cfdlg::IDC_COMMAND_BUTTON) {
    cfview::DialogView::OnButton(id);
    return;
  }
  // The fields are gathered first, so the test uses what is on screen; a bad value is reported and
  // the command dialog does not open.
  if (auto bad = advance_->Gather()) {
    Report(bad);
    return;
  }
  // The child gets a pointer to the working settings inside advance_, which outlives it: exec()
  // returns before this function ends.
  CSendCommand send(this, &advance_->Working(), advance_->services());
  send.exec();
}

CChanDevSpec::CChanDevSpec(std::unique_ptr<cfdlg::ChanDevSpecModel> model, QWidget* parent)
    : cfview::DialogView(parent), chandev_(std::move(model)) {
  // Same order as in CAdvanceSpec. OnButton is not overridden here, so the further buttons go
  // straight to the model.
  chandev_->Init();
  Attach(*chandev_);
}
