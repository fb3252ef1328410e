// The serial ports a computer offers: the string values of the registry key
// HARDWARE\DEVICEMAP\SERIALCOMM, then the COMn links of the serial directory.
#pragma once
#include <string>
#include <vector>

// Port names of the computer named computer ("" or this computer: the local
// one), registry values in the order of their names, then the serial
// directory's COMn links not already listed, in number order. Values that
// are not strings, or longer than 6 characters, are skipped; the listing
// stops at a value whose name or data do not fit the listing's buffers
// (100 and 10 bytes). The key is only opened, never created. A computer
// whose registry cannot be reached gives no names.
std::vector<std::string> Cf_ListSerialPorts(const std::string& computer);

// Key of the serial-port values under HKEY_LOCAL_MACHINE.
inline constexpr const char CF_SERIALCOMM_KEY[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
