// Qt Widgets front end of the dialog models. Every control is a widget whose
// object name is its resource id; radio groups are button groups whose ids
// are the indices. The view shows the model's state and hands every user
// action to the model, then shows the state again.
#pragma once
#include <QDialog>

#include <map>
#include <memory>

#include "Scanners/HP_Agilent/tamux_cf/cf_advance.h"
#include "Scanners/HP_Agilent/tamux_cf/cf_chandev_dialog.h"

class QButtonGroup;

namespace cfview {

// A dialog built from a model's control table.
class DialogView : public QDialog {
  Q_OBJECT

 public:
  explicit DialogView(QWidget* parent);

  cfdlg::Model& model() const { return *model_; }
  // The widget of a control id.
  QWidget* control(int id) const;
  // The button group of a radio group, by its key (the first radio's id).
  QButtonGroup* buttonGroup(int key) const;
  // Shows the model's values, lists and visibility.
  void Refresh();

 protected:
  // A push button other than OK, Cancel and Help.
  virtual void OnButton(int id);
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  // Shows a handler's message and puts the focus on the control at fault.
  void Report(const std::optional<cfdlg::Invalid>& bad);
  // Builds the widgets of the model's table and shows its state.
  void Attach(cfdlg::Model& model);

 private:
  void OnOk();
  // Gives the model's first control the input focus.
  void FocusInitialControl();

  cfdlg::Model* model_ = nullptr;
  std::map<int, QWidget*> widgets_;
  std::map<int, QButtonGroup*> groups_;
  bool refreshing_ = false;
  bool shown_ = false;
};

}  // namespace cfview

// The three dialogs, under the names the configuration tool's help and
// resources know them by.
class CSendCommand : public cfview::DialogView {
  Q_OBJECT

 public:
  CSendCommand(QWidget* parent, const AdvanDevSpecific* settings, cfdlg::Services services);

 private:
  std::unique_ptr<cfdlg::SendCommandModel> send_;
};

class CAdvanceSpec : public cfview::DialogView {
  Q_OBJECT

 public:
  // Takes the model that construction made (defaults already written).
  CAdvanceSpec(std::unique_ptr<cfdlg::AdvanceSpecModel> model, QWidget* parent = nullptr);
  cfdlg::AdvanceSpecModel& advance() const { return *advance_; }

 protected:
  void OnButton(int id) override;

 private:
  std::unique_ptr<cfdlg::AdvanceSpecModel> advance_;
};

class CChanDevSpec : public cfview::DialogView {
  Q_OBJECT

 public:
  CChanDevSpec(std::unique_ptr<cfdlg::ChanDevSpecModel> model, QWidget* parent = nullptr);
  cfdlg::ChanDevSpecModel& chandev() const { return *chandev_; }

 private:
  std::unique_ptr<cfdlg::ChanDevSpecModel> chandev_;
};
