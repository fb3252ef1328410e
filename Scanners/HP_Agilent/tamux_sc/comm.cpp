// Instrument link: one GPIB, serial or VISA connection per process.
#include "comm.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include "platform/error.h"
#include "platform/gpib.h"
#include "platform/visa.h"

#include "runtime/debug.h"

namespace {

namespace visa = platform::visa;

// Serial transfers give up after this long, as the instrument's longest
// answer (a full reading memory at low speed) takes well under it.
constexpr uint32_t kSerialTimeoutMs = 20000;

// Windows-style code for a response that holds nothing but its line end.
constexpr uint32_t ERR_INVALID_DATA = 13;

// Link state. The GPIB descriptor counts as open when 0 or more.
int16_t gGpibUd = -1;
std::unique_ptr<platform::SerialPort> gSerial;
visa::Session gVisaRm = 0;
visa::Session gVisaSession = 0;

// The millisecond tick count, wrapping at 2^32 like the platform's.
uint32_t TickCount() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<uint32_t>(ms.count());
}

// Prints length bytes of text to the debug log, which takes NUL-terminated
// pieces; the command need not be terminated at length.
void PrintBytes(const char* text, size_t length) {
  char piece[257];
  while (length > 0) {
    size_t n = std::min(length, sizeof piece - 1);
    std::memcpy(piece, text, n);
    piece[n] = '\0';
    Debug_PrintText(piece);
    text += n;
    length -= n;
  }
}

void CloseVisa() {
  if (gVisaRm != 0) visa::Close(gVisaRm);
  if (gVisaSession != 0) visa::Close(gVisaSession);
  gVisaRm = 0;
  gVisaSession = 0;
}

int OpenVisa(const AdvanDevSpecific* s) {
  char resource[ADV_VISA_SIZE + 1];
  std::memcpy(resource, s->visaAddress, ADV_VISA_SIZE);
  resource[ADV_VISA_SIZE] = '\0';
  visa::Status st = visa::OpenDefaultRM(&gVisaRm);
  if (st != visa::SUCCESS) {
    gVisaRm = 0;
    platform::SetLastError(static_cast<uint32_t>(st));
    return -1;
  }
  st = visa::Open(gVisaRm, resource, 0, 0, &gVisaSession);
  if (st != visa::SUCCESS) {
    visa::Close(gVisaRm);
    gVisaRm = 0;
    gVisaSession = 0;
    platform::SetLastError(static_cast<uint32_t>(st));
    return -1;
  }
  return 0;
}

// Serial read: collects bytes until a line feed ends them, the buffer is
// full or the time is up. A response needs a line end and one byte before it.
int ReadSerial(char* buffer, unsigned size) {
  const uint32_t start = TickCount();
  const size_t room = size - 1;
  size_t count = 0;
  for (;;) {
    uint32_t elapsed = Comm_ElapsedMs(start, TickCount());
    if (elapsed >= kSerialTimeoutMs || count >= room || (count > 0 && buffer[count - 1] == '\n')) break;
    size_t got = 0;
    if (!gSerial->ReadSome(buffer + count, room - count, static_cast<int>(kSerialTimeoutMs - elapsed), &got))
      return -1;
    count += got;
  }
  if (count >= 2 && buffer[count - 1] == '\n') {
    Debug_PrintText(buffer);
    return 0;
  }
  if (count > 0 && buffer[count - 1] == '\n')
    platform::SetLastError(ERR_INVALID_DATA);
  else if (count >= room)
    platform::SetLastError(platform::ERR_MORE_DATA);
  else
    platform::SetLastError(platform::ERR_TIMEOUT);
  Debug_PrintText("Read failure\r\n");
  return -1;
}

// GPIB read: EOI ends the response. A failed transfer, or a buffer filled
// without EOI, is a failure.
int ReadGpib(char* buffer, unsigned size) {
  const long room = static_cast<long>(size - 1);
  int status = Gpib_Read(gGpibUd, buffer, room);
  Debug_PrintText(buffer);
  if ((status & platform::GPIB_ERR) == 0 && (status & platform::GPIB_END) == 0 && Gpib_Count() >= room)
    platform::SetLastError(platform::ERR_MORE_DATA);
  else if ((status & platform::GPIB_ERR) == 0)
    return 0;
  Debug_PrintText("Read failure\r\n");
  return -1;
}

}  // namespace

uint32_t Comm_ElapsedMs(uint32_t start, uint32_t now) {
  if (now >= start) return now - start;
  return 0xFFFFFFFFu - start + now;
}

// The trace file facility: a trace name is never set in this program, so
// there is no file and nothing is written.
int Comm_Trace(const char*) { return 0; }

// Opens the port with the framing and flow of the communication settings.
std::unique_ptr<platform::SerialPort> Comm_OpenSerial(const char* port, int32_t speed, uint8_t parity, uint8_t flow) {
  if (port == nullptr) {
    platform::SetLastError(platform::ERR_INVALID_PARAMETER);
    return nullptr;
  }
  platform::SerialSettings s;
  s.speed = speed;
  if (parity == PARITY_NONE) {
    s.dataBits = 8;
    s.parity = platform::SerialSettings::Parity::None;
  } else {
    s.dataBits = 7;
    s.parity = parity == PARITY_EVEN ? platform::SerialSettings::Parity::Even : platform::SerialSettings::Parity::Odd;
  }
  if (flow == FLOW_XONXOFF)
    s.flow = platform::SerialSettings::Flow::XonXoff;
  else if (flow == FLOW_DTRDSR)
    s.flow = platform::SerialSettings::Flow::DtrDsr;
  else
    s.flow = platform::SerialSettings::Flow::RtsCts;
  return platform::SerialPort::Open(std::string(port, strnlen(port, ADV_PORT_SIZE)), s);
}

// Closes every link kind (GPIB after an "ABORT"), then opens the one asked for.
int Comm_Open(const AdvanDevSpecific* settings) {
  if (gGpibUd >= 0) {
    Comm_Write("ABORT", 5);
    Gpib_Close(gGpibUd, 0);
    gGpibUd = -1;
  }
  gSerial.reset();
  CloseVisa();
  if (settings == nullptr) {
    platform::SetLastError(platform::ERR_INVALID_PARAMETER);
    return -1;
  }

  switch (settings->commType) {
    case COMM_GPIB: {
      int ud = Gpib_Open(settings->gpibBoard, settings->gpibAddress, 0, platform::GPIB_T3s, 1, 0);
      // The descriptor is 16 bits wide; one that does not fit is no descriptor.
      gGpibUd = ud >= 0 && ud <= INT16_MAX ? static_cast<int16_t>(ud) : -1;
      if (ud > INT16_MAX) {
        Gpib_Close(ud, 0);
        platform::SetLastError(platform::ERR_INVALID_HANDLE);
      }
      return gGpibUd >= 0 ? 0 : -1;
    }
    case COMM_RS232:
      gSerial = Comm_OpenSerial(settings->port, settings->speed, settings->parity, settings->flow);
      return gSerial ? 0 : -1;
    case COMM_VISA:
      return OpenVisa(settings);
    default:
      platform::SetLastError(platform::ERR_INVALID_PARAMETER);
      return -1;
  }
}

// Tells the instrument to stop scanning and closes whatever is open.
void Comm_Close() {
  if (gGpibUd < 0 && !gSerial && gVisaSession == 0) return;
  Comm_Write("ABORT", 5);
  if (gGpibUd >= 0) {
    Gpib_Close(gGpibUd, 0);
    gGpibUd = -1;
  }
  gSerial.reset();
  CloseVisa();
}

// Logs the command, then sends it on the link in use: GPIB first, then the
// serial port, then VISA. On a serial line, input left over from an earlier
// reply is dropped first, so that the next reply is the command's own (the
// VISA layer does the same for its stream sessions).
int Comm_Write(const char* command, int length) {
  if (command == nullptr || length < 0) {
    platform::SetLastError(platform::ERR_INVALID_PARAMETER);
    Debug_PrintText("Write failure\r\n");
    return -1;
  }
  const size_t n = static_cast<size_t>(length);
  PrintBytes(command, n);
  Debug_PrintText("\r\n");

  if (gGpibUd >= 0) {
    if ((Gpib_Write(gGpibUd, command, static_cast<long>(n)) & platform::GPIB_ERR) == 0) return 0;
  } else if (gSerial) {
    gSerial->DiscardInput();
    if (gSerial->Write(command, n, static_cast<int>(kSerialTimeoutMs)) &&
        gSerial->Write("\r\n", 2, static_cast<int>(kSerialTimeoutMs)))
      return 0;
  } else if (gVisaSession != 0) {
    visa::Status st = visa::Write(gVisaSession, std::string_view(command, n), "\r\n");
    if (st == visa::SUCCESS) return 0;
    platform::SetLastError(static_cast<uint32_t>(st));
  } else {
    platform::SetLastError(platform::ERR_INVALID_HANDLE);
  }
  Debug_PrintText("Write failure\r\n");
  return -1;
}

// Receives one response as NUL-terminated text of at most size - 1 bytes.
int Comm_Read(char* buffer, unsigned size) {
  if (buffer == nullptr || size == 0) {
    platform::SetLastError(platform::ERR_INVALID_PARAMETER);
    return -1;
  }
  std::memset(buffer, 0, size);
  if (gGpibUd >= 0) return ReadGpib(buffer, size);
  if (gSerial) return ReadSerial(buffer, size);
  if (gVisaSession != 0) {
    size_t count = 0;
    visa::Status st = visa::Read(gVisaSession, buffer, size - 1, &count);
    if (st == visa::SUCCESS) return 0;
    platform::SetLastError(static_cast<uint32_t>(st));
    return -1;
  }
  platform::SetLastError(platform::ERR_INVALID_HANDLE);
  return -1;
}
