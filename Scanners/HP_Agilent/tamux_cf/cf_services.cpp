// The host's services for the dialogs.
#include "Scanners/HP_Agilent/tamux_cf/cf_services.h"

#include <clocale>
#include <cstring>

#include "Scanners/HP_Agilent/tamux_cf/cf_app.h"
#include "Scanners/HP_Agilent/tamux_cf/cf_ports.h"
#include "comm.h"

namespace {

// The decimal separator of the locale the tool's process runs under, when
// it is not ".". A Qt tool's process follows the user's locale.
std::vector<std::string> HostDecimalSeparators() {
  const std::lconv* conv = std::localeconv();
  const std::string sep = conv != nullptr && conv->decimal_point != nullptr ? conv->decimal_point : ".";
  if (sep.empty() || sep == ".") return {};
  return {sep};
}

}  // namespace

cfdlg::Services Cf_HostServices() {
  cfdlg::Services s;
  s.link.open = [](const AdvanDevSpecific* settings) { return Comm_Open(settings); };
  s.link.write = [](const char* command, int length) { return Comm_Write(command, length); };
  s.link.read = [](char* buffer, unsigned size) { return Comm_Read(buffer, size); };
  s.link.close = [] { Comm_Close(); };
  s.serialPorts = [] {
    const TamuxCfApp* app = Cf_App();
    std::string computer;
    if (app != nullptr) computer.assign(app->computerName, strnlen(app->computerName, sizeof app->computerName));
    return Cf_ListSerialPorts(computer);
  };
  const TamuxCfApp* app = Cf_App();
  if (app != nullptr && app->showMessage != nullptr)
    s.message = [](const std::string& text, unsigned icon) { Cf_ShowMessage(text.c_str(), icon); };
  s.decimalSeparators = HostDecimalSeparators();
  return s;
}

uint16_t Cf_DefaultPort() {
  const TamuxCfApp* app = Cf_App();
  // Without an application object the offer is port 1.
  return app != nullptr ? app->defaultPort : 1;
}
