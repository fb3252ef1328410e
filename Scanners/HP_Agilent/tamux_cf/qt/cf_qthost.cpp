// The dialogs inside a host that may or may not run Qt.
//
// A host with its own QApplication is used as it is, from its thread; a call
// from another thread, or into a host whose application object has no
// widgets, is answered with a message that says so. A host without one gets
// a QApplication for the length of the call, but only when
// a display platform is there to take it: QT_QPA_PLATFORM names one whose
// plug-in is installed, or $DISPLAY or $WAYLAND_DISPLAY accepts a
// connection. Qt would otherwise end the host's process. Creating the
// application sets the C locale from the environment; the host's locale is
// put back at once, so its number formats never change under it.
#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QThread>
#include <QUrl>

#include <clocale>
#include <cstdlib>
#include <memory>
#include <string>

#include "Scanners/HP_Agilent/tamux_cf/cf_app.h"
#include "Scanners/HP_Agilent/tamux_cf/cf_dialogs.h"
#include "Scanners/HP_Agilent/tamux_cf/cf_services.h"
#include "Scanners/HP_Agilent/tamux_cf/qt/cf_views.h"
#include "platform/display.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// True when the platform plug-in of that name is installed.
bool PluginInstalled(const std::string& name) {
  QStringList dirs;
  const std::string own = Env("QT_QPA_PLATFORM_PLUGIN_PATH");
  if (!own.empty()) dirs << QString::fromLocal8Bit(own.c_str());
  for (const QString& p : QString::fromLocal8Bit(Env("QT_PLUGIN_PATH").c_str()).split(':', Qt::SkipEmptyParts))
    dirs << p + "/platforms";
  dirs << QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms";
  const QString file = "libq" + QString::fromStdString(name) + ".so";
  for (const QString& d : dirs)
    if (QFileInfo::exists(d + "/" + file)) return true;
  return false;
}

// True when the named platform can start here.
bool PlatformUsable(const std::string& name) {
  if (!PluginInstalled(name)) return false;
  if (name == "xcb") return platform::XDisplayReachable(Env("DISPLAY"));
  if (name.rfind("wayland", 0) == 0) return platform::WaylandDisplayReachable(Env("WAYLAND_DISPLAY"));
  return name == "offscreen" || name == "minimal" || name == "vnc";
}

// The platform a new application object is to use, "" when there is none.
std::string ChoosePlatform() {
  const std::string asked = Env("QT_QPA_PLATFORM");
  if (!asked.empty()) {
    // "name:options" or a list "a;b": the first usable entry.
    size_t start = 0;
    while (start <= asked.size()) {
      size_t end = asked.find(';', start);
      if (end == std::string::npos) end = asked.size();
      const std::string entry = asked.substr(start, end - start);
      const std::string name = entry.substr(0, entry.find(':'));
      if (!name.empty() && PlatformUsable(name)) return entry;
      start = end + 1;
    }
    return "";
  }
  if (!Env("WAYLAND_DISPLAY").empty() && PlatformUsable("wayland")) return "wayland";
  if (!Env("DISPLAY").empty() && PlatformUsable("xcb")) return "xcb";
  return "";
}

// The application object of one call: the host's, or one made for it.
class AppScope {
 public:
  AppScope() {
    if (QCoreApplication* app = QCoreApplication::instance()) {
      if (qobject_cast<QApplication*>(app) == nullptr)
        refusal_ = CF_TEXT_NO_WIDGETS;
      else if (QThread::currentThread() != app->thread())
        refusal_ = CF_TEXT_OTHER_THREAD;
      ready_ = refusal_ == nullptr;
      return;
    }
    platform_ = ChoosePlatform();
    if (platform_.empty()) {
      refusal_ = CF_TEXT_NO_DISPLAY;
      return;
    }
    // The arguments live as long as the application object.
    args_ = {std::string("tamux_cf"), std::string("-platform"), platform_};
    for (std::string& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    argc_ = 3;
    const std::string locale = SavedLocale();
    own_ = std::make_unique<QApplication>(argc_, argv_.data());
    std::setlocale(LC_ALL, locale.c_str());
    ready_ = true;
  }
  ~AppScope() {
    if (!own_) return;
    const std::string locale = SavedLocale();
    own_.reset();
    std::setlocale(LC_ALL, locale.c_str());
  }
  AppScope(const AppScope&) = delete;
  AppScope& operator=(const AppScope&) = delete;

  bool ready() const { return ready_; }
  // Why no dialog can be shown, when it cannot.
  const char* refusal() const { return refusal_ != nullptr ? refusal_ : CF_TEXT_NO_DISPLAY; }

 private:
  static std::string SavedLocale() {
    const char* l = std::setlocale(LC_ALL, nullptr);
    return l == nullptr ? std::string("C") : std::string(l);
  }

  bool ready_ = false;
  const char* refusal_ = nullptr;
  std::string platform_;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  int argc_ = 0;
  std::unique_ptr<QApplication> own_;
};

// The host's services, with a message box when the host has no callback,
// the help file when it is there, and the wait cursor.
cfdlg::Services QtServices() {
  cfdlg::Services s = Cf_HostServices();
  if (!s.message) {
    s.message = [](const std::string& text, unsigned icon) {
      QMessageBox box(icon == cfdlg::ICON_STOP ? QMessageBox::Critical : QMessageBox::Warning, QString(),
                      QString::fromLatin1(text.c_str()), QMessageBox::Ok, QApplication::activeModalWidget());
      box.exec();
    };
  }
  // The topic is opened in the help file next to the library; without that
  // file, or without a viewer for it, a help request does nothing.
  s.help = [](const char* topic) {
    const std::string& file = Cf_HelpFile();
    if (file.empty() || !QFileInfo::exists(QString::fromLocal8Bit(file.c_str()))) return;
    QDesktopServices::openUrl(QUrl(QString::fromLocal8Bit(Cf_HelpTopicUrl(file, topic).c_str())));
  };
  s.waitCursor = [](bool on) {
    if (on)
      QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    else
      QApplication::restoreOverrideCursor();
  };
  return s;
}

// Runs body with an application object, or says why it cannot.
template <typename F>
void WithApplication(F body) {
  try {
    AppScope scope;
    if (!scope.ready()) {
      Cf_ShowMessage(scope.refusal(), TAMUX_CF_MSG_STOP);
      return;
    }
    body();
  } catch (...) {
    Cf_ShowMessage(CF_TEXT_DIALOG_FAILED, TAMUX_CF_MSG_STOP);  // nothing may cross into the host
  }
}

}  // namespace

void Cf_RunAdvanceDialog(AdvanDevSpecific* settings, int* changed) {
  WithApplication([&] {
    auto model = std::make_unique<cfdlg::AdvanceSpecModel>(settings, changed, Cf_DefaultPort(), QtServices());
    CAdvanceSpec dialog(std::move(model), QApplication::activeWindow());
    dialog.exec();
  });
}

void Cf_RunChannelDialog(ChannelRecord* record, int* changed, int a1, int a2) {
  WithApplication([&] {
    auto model = std::make_unique<cfdlg::ChanDevSpecModel>(record, changed, a1, a2, QtServices());
    CChanDevSpec dialog(std::move(model), QApplication::activeWindow());
    dialog.exec();
  });
}
