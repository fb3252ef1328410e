// Console lines for an operator: beside the SYSER texts, whose numbers alone
// do not say what failed, the scanner names the object (directory, library,
// device, resource) and the cause in words. The lines go to standard error;
// nothing here changes a SYSER text, a status word or an exit status.
#pragma once
#include <cstdint>
#include <string>

#include "devconfig.h"

// The link the settings name, for a person: "serial port COM1 (/dev/ttyS0,
// 9600 baud, parity 0: none, 8 data bits, flow 0: XON/XOFF)", "GPIB board 0,
// address 9 (library libgpib.so.0)", "VISA resource TCPIP::host::INSTR".
// Keeps the error number and the last error.
std::string Comm_DescribeLink(const AdvanDevSpecific& settings);

// Why a link could not be opened, and what to look at: the link, the error
// number with its words, and for the usual causes a hint (the GPIB library
// and the setting that names it, the device file and its permissions).
// Keeps the error number and the last error.
std::string Comm_DescribeOpenFailure(const AdvanDevSpecific& settings, uint32_t error);

// One console line for a failed initialisation attempt: opened says whether
// the link was open (the set-up or the first scan failed) or not. A failure
// like the one before (same stage, same number) is not repeated, since the
// attempts follow each other every second.
void Scan_ReportInitFailure(bool opened, uint32_t error);

// The device works: the next failure is reported again.
void Scan_ReportInitialised();
