// The services the dialogs use when the configuration tool runs them: the
// instrument link of this library, the serial ports of the computer the
// tool names, and the tool's message callback.
#pragma once
#include "Scanners/HP_Agilent/tamux_cf/cf_dialog.h"

// The host's services. message is empty when the host has no callback (the
// front end then shows a message box of its own); help is left to the front
// end. Number fields take the decimal separators of the host's locale.
cfdlg::Services Cf_HostServices();

// Serial port number offered when a device has none.
uint16_t Cf_DefaultPort();
