// Serial ports.
//
// A port is named "COMn" (n from 1 to 999, no leading zero, any case). The
// device is what $KANDOR_SERIAL_DIR/COMn, a symbolic link, points to, else
// /dev/ttyS(n-1). No other name ever becomes a device path. The device is
// opened with O_NOCTTY and O_NONBLOCK, must be a terminal before anything is
// done to it, and is held exclusively (TIOCEXCL and flock) until closed. It
// runs in raw mode; every read and write is bounded by a poll time-out.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct termios;

namespace platform {

// Framing and flow settings of a port.
struct SerialSettings {
  int32_t speed = 9600;  // baud; only the standard rates are accepted
  int dataBits = 8;      // 7 or 8
  enum class Parity { None, Even, Odd } parity = Parity::None;
  enum class Flow { None, XonXoff, DtrDsr, RtsCts } flow = Flow::None;
};

// Fills tio with raw mode and the framing, flow and speed of s, keeping
// nothing of what it held before but the settings the layer leaves alone.
// False (last error 87) for a speed or data size the line cannot take.
bool SerialTermios(const SerialSettings& s, struct termios* tio);

// Waits with poll for events on fd until deadline, retrying when a signal
// interrupts: the revents, 0 on time-out, -1 with errno set on failure.
// Shared by the layer's stream devices (serial lines, sockets).
int PollUntil(int fd, short events, std::chrono::steady_clock::time_point deadline);

// Windows-style codes used by the serial layer besides those of error.h.
constexpr unsigned ERR_INVALID_FUNCTION = 1;  // the device is not a terminal

class SerialPort {
 public:
  // Device path for a port name, or "" (last error 2) when the name is not
  // of the form COMn.
  static std::string DevicePath(const std::string& name);

  // Opens and configures the port. Null on failure with the last error set:
  // 2 bad name or no such device, 5 port in use, 1 not a terminal,
  // 87 unsupported setting, others mapped from errno.
  static std::unique_ptr<SerialPort> Open(const std::string& name, const SerialSettings& settings);

  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Discards bytes queued in both directions.
  void Purge();
  // Discards received bytes not yet read.
  void DiscardInput();

  // Writes all count bytes within timeoutMs. Bytes held back by flow control
  // (XOFF received, CTS or DSR low) count against the time-out. False with
  // the last error 1460 on time-out, 109 when the line hung up, or mapped
  // from errno.
  bool Write(const void* data, size_t count, int timeoutMs);

  // Waits up to timeoutMs for input and stores what is queued, at most
  // count bytes, in *got (0 on time-out, which is not a failure). False with
  // the last error 109 when the line hung up, or mapped from errno.
  bool ReadSome(void* data, size_t count, int timeoutMs, size_t* got);

  const std::string& device() const { return device_; }
  const SerialSettings& settings() const { return settings_; }

 private:
  SerialPort(int fd, std::string device, SerialSettings settings);
  bool WaitDsr(int timeoutMs);
  int fd_;
  std::string device_;
  SerialSettings settings_;
};

}  // namespace platform
