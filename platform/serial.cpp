// Serial ports over termios.
#include "platform/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/error.h"
#include "platform/settings.h"

namespace platform {

namespace {

struct SpeedEntry {
  int32_t baud;
  speed_t code;
};

constexpr SpeedEntry kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool SpeedCode(int32_t baud, speed_t* code) {
  for (const auto& s : kSpeeds)
    if (s.baud == baud) {
      *code = s.code;
      return true;
    }
  return false;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, never negative.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A line whose other end has gone reports EIO: that is a broken pipe here.
void SetLineError(int e) {
  if (e == EIO)
    SetLastError(ERR_BROKEN_PIPE);
  else
    SetLastErrorFromErrno(e);
}

}  // namespace

int PollUntil(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    struct pollfd p {fd, events, 0};
    int r = ::poll(&p, 1, MsLeft(deadline));
    if (r > 0) return p.revents;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// "COMn", n 1-999 without a leading zero, in any case; the link in the
// serial directory wins over the default ttyS device.
std::string SerialPort::DevicePath(const std::string& name) {
  bool ok = name.size() >= 4 && name.size() <= 6 && (name[0] == 'C' || name[0] == 'c') &&
            (name[1] == 'O' || name[1] == 'o') && (name[2] == 'M' || name[2] == 'm') && name[3] != '0';
  for (size_t i = 3; ok && i < name.size(); ++i) ok = name[i] >= '0' && name[i] <= '9';
  if (!ok) {
    SetLastError(ERR_FILE_NOT_FOUND);
    return "";
  }
  int n = std::stoi(name.substr(3));
  std::string canonical = "COM" + name.substr(3);
  std::string dir = Setting("SERIAL_DIR", "");
  if (!dir.empty()) {
    std::string link = dir + "/" + canonical;
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0) return link;
  }
  return "/dev/ttyS" + std::to_string(n - 1);
}

bool SerialTermios(const SerialSettings& s, struct termios* tio) {
  speed_t speed;
  if (!SpeedCode(s.speed, &speed) || (s.dataBits != 7 && s.dataBits != 8)) {
    SetLastError(ERR_INVALID_PARAMETER);
    return false;
  }
  ::cfmakeraw(tio);
  tio->c_cflag |= CLOCAL | CREAD;
  tio->c_cflag &= ~(CSTOPB | CSIZE | PARENB | PARODD | CRTSCTS);
  tio->c_cflag |= s.dataBits == 7 ? CS7 : CS8;
  // Parity is generated and checked by the line; bytes are passed on as
  // they arrive (no INPCK), as the original port settings did.
  if (s.parity != SerialSettings::Parity::None) tio->c_cflag |= PARENB;
  if (s.parity == SerialSettings::Parity::Odd) tio->c_cflag |= PARODD;
  tio->c_iflag &= ~(IXON | IXOFF | IXANY);
  switch (s.flow) {
    case SerialSettings::Flow::XonXoff:
      tio->c_iflag |= IXON | IXOFF;
      tio->c_cc[VSTART] = 0x11;
      tio->c_cc[VSTOP] = 0x13;
      break;
    case SerialSettings::Flow::RtsCts:
      tio->c_cflag |= CRTSCTS;
      break;
    case SerialSettings::Flow::DtrDsr:
    case SerialSettings::Flow::None:
      break;
  }
  tio->c_cc[VMIN] = 0;
  tio->c_cc[VTIME] = 0;
  ::cfsetispeed(tio, speed);
  ::cfsetospeed(tio, speed);
  return true;
}

SerialPort::SerialPort(int fd, std::string device, SerialSettings settings)
    : fd_(fd), device_(std::move(device)), settings_(settings) {}

// Lets queued output (a last "ABORT") reach the line for up to two seconds,
// then drops what flow control still holds so that close cannot hang.
SerialPort::~SerialPort() {
  bool drained = false;
  for (int i = 0; i < 200 && !drained; ++i) {
    int queued = 0;
    drained = ::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued <= 0;
    if (!drained) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Flushing output of a pseudo-terminal drops what its master has not read
  // yet, so output is flushed only when it did not drain.
  ::tcflush(fd_, drained ? TCIFLUSH : TCIOFLUSH);
  ::ioctl(fd_, TIOCNXCL);  // exclusive mode outlives the descriptor otherwise
  ::close(fd_);            // releases the flock as well
}

// Opens the device, proves it is a terminal, takes it exclusively and sets
// raw mode with the requested framing. Nothing reaches the line before the
// terminal check.
std::unique_ptr<SerialPort> SerialPort::Open(const std::string& name, const SerialSettings& s) {
  std::string path = DevicePath(name);
  if (path.empty()) return nullptr;

  {
    struct termios probe {};
    if (!SerialTermios(s, &probe)) return nullptr;  // refused before the device is touched
  }

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  if (!S_ISCHR(st.st_mode)) {
    SetLastError(ERR_INVALID_FUNCTION);
    return nullptr;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A port held exclusively by another program refuses with EBUSY; the
    // callers know a port in use by the code 5.
    if (errno == EBUSY)
      SetLastError(ERR_ACCESS_DENIED);
    else
      SetLastErrorFromErrno();
    return nullptr;
  }
  struct termios tio {};
  if (!::isatty(fd) || ::tcgetattr(fd, &tio) != 0) {
    ::close(fd);
    SetLastError(ERR_INVALID_FUNCTION);
    return nullptr;
  }
  // Another holder of the port: TIOCEXCL refuses further opens by others,
  // flock catches one that opened before us and locked.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    SetLastError(ERR_ACCESS_DENIED);
    return nullptr;
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    int e = errno;
    ::close(fd);
    SetLastErrorFromErrno(e);
    return nullptr;
  }
  std::unique_ptr<SerialPort> port(new SerialPort(fd, path, s));

  if (!SerialTermios(s, &tio)) return nullptr;
  port->Purge();
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  // termios has no DTR/DSR handshake: raise DTR here and hold output while
  // DSR is low (WaitDsr). A line without modem signals (a pseudo-terminal)
  // refuses the ioctl and is left as it is.
  int dtr = TIOCM_DTR | TIOCM_RTS;
  ::ioctl(fd, TIOCMBIS, &dtr);
  SetLastError(0);
  return port;
}

void SerialPort::Purge() { ::tcflush(fd_, TCIOFLUSH); }

void SerialPort::DiscardInput() { ::tcflush(fd_, TCIFLUSH); }

// DTR/DSR flow: waits until the peer raises DSR. Lines without modem
// signals count as ready.
bool SerialPort::WaitDsr(int timeoutMs) {
  if (settings_.flow != SerialSettings::Flow::DtrDsr) return true;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int bits = 0;
    if (::ioctl(fd_, TIOCMGET, &bits) != 0 || (bits & TIOCM_DSR) != 0) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool SerialPort::Write(const void* data, size_t count, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const auto* p = static_cast<const unsigned char*>(data);
  while (count > 0) {
    if (!WaitDsr(MsLeft(deadline))) {
      SetLastError(ERR_TIMEOUT);
      return false;
    }
    ssize_t n = ::write(fd_, p, count);
    if (n > 0) {
      p += n;
      count -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      SetLineError(errno);
      return false;
    }
    // Output is full or held back by flow control: wait for room.
    int r = PollUntil(fd_, POLLOUT, deadline);
    if (r < 0) {
      SetLastErrorFromErrno();
      return false;
    }
    if (r == 0) {
      SetLastError(ERR_TIMEOUT);
      return false;
    }
    if ((r & (POLLHUP | POLLERR)) != 0 && (r & POLLOUT) == 0) {
      SetLastError(ERR_BROKEN_PIPE);
      return false;
    }
  }
  return true;
}

bool SerialPort::ReadSome(void* data, size_t count, int timeoutMs, size_t* got) {
  *got = 0;
  if (count == 0) return true;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  bool hungUp = false;
  for (;;) {
    // In raw mode without VMIN a read of an empty queue gives 0 or EAGAIN.
    ssize_t n = ::read(fd_, data, count);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      SetLineError(errno);
      return false;
    }
    if (hungUp) {  // the queue is drained and the other end is gone
      SetLastError(ERR_BROKEN_PIPE);
      return false;
    }
    int r = PollUntil(fd_, POLLIN, deadline);
    if (r < 0) {
      SetLastErrorFromErrno();
      return false;
    }
    if (r == 0) return true;  // time-out: nothing queued
    if ((r & (POLLHUP | POLLERR)) != 0) hungUp = true;
  }
}

}  // namespace platform
