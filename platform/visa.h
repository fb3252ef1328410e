// A small VISA layer: resource manager, sessions, formatted write, bounded
// read and time-out, over these resources (keywords in any case, board
// numbers optional):
//   TCPIP[n]::host[::name]::INSTR   VXI-11 through liblxi (name default inst0)
//   TCPIP[n]::host::port::SOCKET    raw SCPI on a TCP port (own socket);
//                                   a response ends with LF
//   ASRLn::INSTR                    serial port COMn, 9600 baud 8N1, no flow;
//                                   a response ends with LF
// On SOCKET and ASRL sessions a read that fails consumes what it received,
// and a write first drops whatever input is left over from earlier replies:
// a reply never carries bytes of an earlier one.
//   GPIBn::addr[::sad]::INSTR       the GPIB driver; a response ends with EOI
// Sessions are 32-bit numbers, 0 never being one. Closing the resource
// manager closes every session opened through it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::visa {

using Status = int32_t;
using Session = uint32_t;

// Completion and error codes, with the values VISA gives them. Only
// SUCCESS is 0; the warning MAX_CNT is positive, errors are negative.
constexpr Status SUCCESS = 0;
constexpr Status SUCCESS_MAX_CNT = 0x3FFF0006;  // buffer filled before the end
constexpr Status ERROR_SYSTEM_ERROR = static_cast<Status>(0xBFFF0000u);
constexpr Status ERROR_INV_OBJECT = static_cast<Status>(0xBFFF000Eu);
constexpr Status ERROR_RSRC_NFOUND = static_cast<Status>(0xBFFF0011u);
constexpr Status ERROR_INV_RSRC_NAME = static_cast<Status>(0xBFFF0012u);
constexpr Status ERROR_TMO = static_cast<Status>(0xBFFF0015u);
constexpr Status ERROR_IO = static_cast<Status>(0xBFFF003Eu);
constexpr Status ERROR_RSRC_BUSY = static_cast<Status>(0xBFFF0072u);
constexpr Status ERROR_INV_PARAMETER = static_cast<Status>(0xBFFF0078u);
constexpr Status ERROR_LIBRARY_NFOUND = static_cast<Status>(0xBFFF009Eu);
constexpr Status ERROR_CONN_LOST = static_cast<Status>(0xBFFF00A6u);

// The time-out of a new session, in milliseconds.
constexpr uint32_t DEFAULT_TIMEOUT_MS = 2000;

// A parsed resource string.
struct Resource {
  enum class Kind { Vxi11, Socket, Serial, Gpib } kind = Kind::Vxi11;
  int board = 0;           // TCPIP, ASRL or GPIB number
  std::string host;        // TCPIP host name or address
  std::string deviceName;  // VXI-11 device name ("inst0")
  int port = 0;            // SOCKET port
  int primary = 0;         // GPIB primary address, 0-30
  int secondary = 0;       // GPIB secondary address, 0 or 96-126
};

// Parses a resource string; false when it is not one of the forms above
// (a host may hold only letters, digits, '.', '-' and '_').
bool ParseResource(std::string_view text, Resource* out);

// Opens the default resource manager session.
Status OpenDefaultRM(Session* rm);

// Opens the resource through the resource manager rm. mode and openTimeout
// are accepted and not used (no locking). *session is 0 on failure.
Status Open(Session rm, const char* resource, uint32_t mode, uint32_t openTimeout, Session* session);

// Closes a session, or the resource manager and all its sessions.
Status Close(Session session);

// Sends data followed by terminator as one message; what a formatted write
// of "%s\r\n" sends. Left-over input is dropped first (see above).
Status Write(Session session, std::string_view data, std::string_view terminator);

// Reads one response, up to its end indicator and at most size bytes, into
// buffer; *count (may be null) receives the length. SUCCESS_MAX_CNT when the
// buffer filled before the end; the rest stays for the next read (and is
// dropped by the next write).
Status Read(Session session, char* buffer, size_t size, size_t* count);

// Sets the time-out of a session's reads and writes.
Status SetTimeout(Session session, uint32_t timeoutMs);

}  // namespace platform::visa
