// Console lines that name what failed and where.
#include "scan_report.h"

#include <cerrno>
#include <cstring>

#include "platform/dynlib.h"
#include "platform/error.h"
#include "platform/gpib.h"
#include "platform/process.h"
#include "platform/serial.h"
#include "platform/settings.h"
#include "platform/visa.h"
#include "scan_state.h"

namespace {

// Reads at most n characters, so a field filled to its last byte without a terminator still gives
// a string of exactly n characters.
std::string Field(const char* text, size_t n) { return std::string(text, strnlen(text, n)); }

// Every value other than PARITY_NONE and PARITY_EVEN comes out as odd, an undefined one included;
// the link text therefore prints the raw number beside these words.
const char* ParityText(uint8_t parity) {
  if (parity == PARITY_NONE) return "none, 8 data bits";
  return parity == PARITY_EVEN ? "even, 7 data bits" : "odd, 7 data bits";
}

// RTS/CTS is likewise the answer for any value that is neither FLOW_XONXOFF nor FLOW_DTRDSR.
const char* FlowText(uint8_t flow) {
  if (flow == FLOW_XONXOFF) return "XON/XOFF";
  return flow == FLOW_DTRDSR ? "DTR/DSR" : "RTS/CTS";
}

// The GPIB library and where its name comes from.
std::string GpibLibraryText() {
  // A setting that is present but empty counts as not chosen, the same as one that is absent.
  const bool chosen = !platform::Setting("GPIB_LIBRARY", "").empty();
  return platform::GpibLibraryPath() + (chosen ? " (named by KANDOR_GPIB_LIBRARY)" : " (the default; KANDOR_GPIB_LIBRARY names another)");
}

// The device file of a port name: where $KANDOR_SERIAL_DIR/COMn points, else
// /dev/ttyS(n-1); "" for a name that is not COMn.
std::string SerialDevice(const std::string& port) { return platform::SerialPort::DevicePath(port); }

// The last report, so that the attempts of one failure give one line.
struct LastReport {
  // Tells "nothing reported yet" from a real failure whose stage and number happen to equal the
  // defaults, false and 0.
  bool reported = false;
  bool opened = false;
  uint32_t error = 0;
} g_last;

}  // namespace

std::string Comm_DescribeLink(const AdvanDevSpecific& s) {
  platform::KeepLastError keep;
  // snprintf cuts a longer text, such as one with a long library path, at 255 characters; the VISA
  // text is built as a string and has no such limit.
  char text[256];
  switch (s.commType) {
    case COMM_GPIB:
      std::snprintf(text, sizeof text, "GPIB board %u, address %u (library %s)", s.gpibBoard, s.gpibAddress,
                    GpibLibraryText().c_str());
      return text;
    case COMM_RS232: {
      const std::string port = Field(s.port, ADV_PORT_SIZE);
      const std::string device = SerialDevice(port);
      std::snprintf(text, sizeof text, "serial port %s (%s, %d baud, parity %u: %s, flow %u: %s)", port.c_str(),
                    device.empty() ? "not a COMn name" : device.c_str(), static_cast<int>(s.speed), s.parity,
                    ParityText(s.parity), s.flow, FlowText(s.flow));
      return text;
    }
    case COMM_VISA:
      return "VISA resource " + Field(s.visaAddress, ADV_VISA_SIZE);
    default:
      std::snprintf(text, sizeof text, "link type %u (none: 0 is GPIB, 1 serial, 2 VISA)", s.commType);
      return text;
  }
}

// The hint is chosen by link type first and error number second, because one number calls for
// different advice on different links. An error without a hint still gets the link and the cause
// in words.
std::string Comm_DescribeOpenFailure(const AdvanDevSpecific& s, uint32_t error) {
  platform::KeepLastError keep;
  std::string text = "cannot open the " + Comm_DescribeLink(s) + ": " + platform::DescribeError(error);
  if (s.commType == COMM_GPIB && (error == platform::ERR_MOD_NOT_FOUND || error == platform::ERR_PROC_NOT_FOUND)) {
    text += "; the GPIB library " + platform::GpibLibraryPath() + " cannot be used";
    const std::string& why = platform::LastLoadMessage();
    if (!why.empty()) text += " (" + why + ")";
    text += "; KANDOR_GPIB_LIBRARY names the library to load";
  } else if (s.commType == COMM_RS232) {
    // An empty path is tested before the error number: without a COMn name there is no device file
    // that the other hints could mention.
    const std::string device = SerialDevice(Field(s.port, ADV_PORT_SIZE));
    if (device.empty())
      text += "; a port is named COM1, COM2, ...";
    else if (error == platform::ERR_ACCESS_DENIED)
      text += "; the user needs read and write access to " + device +
              " (on Debian the group dialout) and no other program may hold the port";
    else if (error == platform::ERR_FILE_NOT_FOUND || error == platform::ERR_PATH_NOT_FOUND)
      text += "; there is no device " + device + " (KANDOR_SERIAL_DIR/COMn, a symbolic link, may name another)";
    else if (error == platform::ERR_INVALID_FUNCTION)
      text += "; " + device + " is not a terminal";
    else if (error == platform::ERR_INVALID_PARAMETER)
      text += "; the line cannot take " + std::to_string(s.speed) + " baud";
  } else if (s.commType == COMM_VISA && error == static_cast<uint32_t>(platform::visa::ERROR_INV_RSRC_NAME)) {
    text += "; resources here are TCPIP[n]::host[::inst0]::INSTR, TCPIP[n]::host::port::SOCKET, ASRLn::INSTR "
            "and GPIBn::address::INSTR";
  }
  return text;
}

// Only the latest failure is remembered. Error 2 on five attempts in a row gives one line, while
// errors 2, 5, 2 give three, as does the same number once before and once after the link opens.
void Scan_ReportInitFailure(bool opened, uint32_t error) {
  if (g_last.reported && g_last.opened == opened && g_last.error == error) return;
  g_last = {true, opened, error};
  if (g_scan.device == nullptr) return;
  platform::KeepLastError keep;
  DeviceConfig config;
  // The record holds the configuration as raw bytes; copying them into a local DeviceConfig gives
  // typed access without a pointer cast, and needs the source to hold at least sizeof config
  // bytes.
  std::memcpy(&config, g_scan.device->config, sizeof config);
  const unsigned number = g_scan.device->number;
  // The open-failure text already contains the link and the cause, whereas the other branch joins
  // them itself, since hints about opening would mislead once the link is open.
  if (!opened) {
    platform::ConsoleLine("tamux_sc %u: %s; trying again every second", number,
                          Comm_DescribeOpenFailure(config.advanDevSpecific, error).c_str());
  } else {
    platform::ConsoleLine("tamux_sc %u: the instrument on the %s was not set up and scanned: %s; trying again every "
                          "second",
                          number, Comm_DescribeLink(config.advanDevSpecific).c_str(),
                          platform::DescribeError(error).c_str());
  }
}

// Clearing the flag is what counts: the comparison in Scan_ReportInitFailure then fails even for
// the same stage and number.
void Scan_ReportInitialised() { g_last = {}; }
