// The VISA layer: sessions over liblxi, the serial layer and the GPIB layer.
#include "platform/visa.h"

#include <lxi.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/error.h"
#include "platform/gpib.h"
#include "platform/serial.h"

namespace platform::visa {

namespace {

using Clock = std::chrono::steady_clock;

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool StartsNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualNoCase(s.substr(0, prefix.size()), prefix);
}

// A decimal number of at most 5 digits filling the whole text.
bool ParseNumber(std::string_view s, int* out) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  *out = v;
  return true;
}

// Board number after a keyword: absent means 0.
bool ParseBoard(std::string_view s, int* out) {
  if (s.empty()) {
    *out = 0;
    return true;
  }
  return ParseNumber(s, out);
}

bool ValidHost(std::string_view h) {
  if (h.empty() || h.size() > 255 || h[0] == '-') return false;
  for (char c : h)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t p = s.find("::");
    parts.push_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 2);
  }
  return parts;
}

// ---- back ends --------------------------------------------------------

// One open instrument connection.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Status Write(const char* data, size_t count, uint32_t timeoutMs) = 0;
  virtual Status Read(char* buffer, size_t size, size_t* count, uint32_t timeoutMs) = 0;
};

void InitLxi() {
  static std::once_flag once;
  std::call_once(once, [] { lxi_init(); });
}

// A failed liblxi call tells nothing of its cause: one that took the whole
// time-out timed out, any other lost its peer.
Status LxiFailure(Clock::time_point start, uint32_t timeoutMs) {
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return spent + 50 >= static_cast<long long>(timeoutMs) ? ERROR_TMO : ERROR_CONN_LOST;
}

// Responses that end with a line feed, cut out of a byte stream; bytes past
// the line feed wait for the next read. A read that fails consumes what it
// received, so that no later reply ever carries bytes of this one.
class LineReader {
 public:
  // fill(dst, room, timeoutMs) stores up to room bytes and returns the count,
  // 0 on time-out, or a negative Status.
  template <typename Fill>
  Status Read(char* buffer, size_t size, size_t* count, uint32_t timeoutMs, Fill fill) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      size_t lf = pending_.find('\n');
      if (lf != std::string::npos && lf < size) {
        Take(buffer, lf + 1, count);
        return SUCCESS;
      }
      if (pending_.size() >= size) {
        Take(buffer, size, count);
        return SUCCESS_MAX_CNT;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        Discard();
        *count = 0;
        return ERROR_TMO;
      }
      long n = fill(chunk_.data(), chunk_.size(), static_cast<uint32_t>(left));
      if (n < 0) {
        Discard();
        *count = 0;
        return static_cast<Status>(n);
      }
      pending_.append(chunk_.data(), static_cast<size_t>(n));
    }
  }

  // Forgets the bytes received and not yet read.
  void Discard() { pending_.clear(); }

 private:
  void Take(char* buffer, size_t n, size_t* count) {
    std::copy_n(pending_.data(), n, buffer);
    pending_.erase(0, n);
    *count = n;
  }
  std::string pending_;
  std::array<char, 4096> chunk_{};
};

// VXI-11 through liblxi: the protocol carries the end indicator, so one
// receive is one response.
class Vxi11Backend : public Backend {
 public:
  explicit Vxi11Backend(int device) : device_(device) {}
  ~Vxi11Backend() override { lxi_disconnect(device_); }

  Status Write(const char* data, size_t count, uint32_t timeoutMs) override {
    if (count > static_cast<size_t>(INT32_MAX)) return ERROR_INV_PARAMETER;
    auto start = Clock::now();
    int n = lxi_send(device_, data, static_cast<int>(count), static_cast<int>(timeoutMs));
    if (n < 0 || static_cast<size_t>(n) != count) return LxiFailure(start, timeoutMs);
    return SUCCESS;
  }

  // liblxi returns at most the bytes asked for and leaves the rest of a
  // response for the next receive, without telling whether the end came.
  // Asking for one byte more than the buffer holds tells a response that
  // fits from one that does not; the bytes beyond the buffer wait for the
  // next read. Waiting bytes that end with LF close a response of their own.
  Status Read(char* buffer, size_t size, size_t* count, uint32_t timeoutMs) override {
    *count = 0;
    if (size >= static_cast<size_t>(INT32_MAX)) return ERROR_INV_PARAMETER;
    scratch_.resize(size + 1);
    size_t have = std::min(pending_.size(), scratch_.size());
    std::copy_n(pending_.data(), have, scratch_.data());
    pending_.erase(0, have);
    if (pending_.empty() && (have == 0 || scratch_[have - 1] != '\n') && have <= size) {
      auto start = Clock::now();
      int n = lxi_receive(device_, scratch_.data() + have, static_cast<int>(size + 1 - have), static_cast<int>(timeoutMs));
      if (n < 0) return LxiFailure(start, timeoutMs);
      have += static_cast<size_t>(std::min<int>(n, static_cast<int>(size + 1 - have)));
    }
    size_t take = std::min(have, size);
    std::copy_n(scratch_.data(), take, buffer);
    *count = take;
    if (have > size) {
      pending_.insert(0, scratch_.data() + size, have - size);
      return SUCCESS_MAX_CNT;
    }
    return SUCCESS;
  }

 private:
  int device_;
  std::string pending_;
  std::vector<char> scratch_;
};

// Raw SCPI on a TCP port, on a socket of our own so that a refused
// connection, a time-out and a lost peer each tell themselves apart.
class SocketBackend : public Backend {
 public:
  ~SocketBackend() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Connects within timeoutMs to the first address of host that answers.
  Status Connect(const std::string& host, int port, uint32_t timeoutMs) {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) return ERROR_RSRC_NFOUND;
    std::unique_ptr<struct addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (auto* ai = list; ai != nullptr; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) continue;
      int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
      if (r != 0 && errno == EINPROGRESS && PollUntil(fd, POLLOUT, deadline) > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        r = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
      }
      if (r == 0) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = fd;
        return SUCCESS;
      }
      ::close(fd);
    }
    return ERROR_RSRC_NFOUND;
  }

  // Input left over from an earlier reply (the rest of a response that did
  // not fit, or one that came after its read timed out) is dropped before
  // the command goes, so that the next reply is the command's own.
  Status Write(const char* data, size_t count, uint32_t timeoutMs) override {
    lines_.Discard();
    char junk[4096];
    int saved = errno;  // the drain ends in EAGAIN, which no caller should see
    while (::recv(fd_, junk, sizeof junk, MSG_DONTWAIT) > 0) {
    }
    errno = saved;
    sent_ = true;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (count > 0) {
      ssize_t n = ::send(fd_, data, count, MSG_NOSIGNAL);
      if (n > 0) {
        data += n;
        count -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return ERROR_CONN_LOST;
      int r = PollUntil(fd_, POLLOUT, deadline);
      if (r < 0) return ERROR_IO;
      if (r == 0) return ERROR_TMO;
    }
    return SUCCESS;
  }

  // Right after a command the reply cannot be there yet: the first receive
  // waits for it to arrive instead of finding nothing first.
  Status Read(char* buffer, size_t size, size_t* count, uint32_t timeoutMs) override {
    return lines_.Read(buffer, size, count, timeoutMs, [this](char* dst, size_t room, uint32_t left) -> long {
      auto deadline = Clock::now() + std::chrono::milliseconds(left);
      if (sent_) {
        sent_ = false;
        int r = PollUntil(fd_, POLLIN, deadline);
        if (r < 0) return ERROR_IO;
        if (r == 0) return 0;
      }
      for (;;) {
        ssize_t n = ::recv(fd_, dst, room, 0);
        if (n > 0) return n;
        if (n == 0) return ERROR_CONN_LOST;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return ERROR_CONN_LOST;
        int r = PollUntil(fd_, POLLIN, deadline);
        if (r < 0) return ERROR_IO;
        if (r == 0) return 0;
      }
    });
  }

 private:
  int fd_ = -1;
  bool sent_ = false;  // a command went since the last receive
  LineReader lines_;
};

class SerialBackend : public Backend {
 public:
  explicit SerialBackend(std::unique_ptr<SerialPort> port) : port_(std::move(port)) {}

  // Drops left-over input first, as the socket back end does.
  Status Write(const char* data, size_t count, uint32_t timeoutMs) override {
    lines_.Discard();
    port_->DiscardInput();
    if (port_->Write(data, count, static_cast<int>(timeoutMs))) return SUCCESS;
    return GetLastError() == ERR_TIMEOUT ? ERROR_TMO : ERROR_IO;
  }

  Status Read(char* buffer, size_t size, size_t* count, uint32_t timeoutMs) override {
    return lines_.Read(buffer, size, count, timeoutMs, [this](char* dst, size_t room, uint32_t left) -> long {
      size_t got = 0;
      if (!port_->ReadSome(dst, room, static_cast<int>(left), &got))
        return GetLastError() == ERR_BROKEN_PIPE ? ERROR_CONN_LOST : ERROR_IO;
      return static_cast<long>(got);
    });
  }

 private:
  std::unique_ptr<SerialPort> port_;
  LineReader lines_;
};

class GpibBackend : public Backend {
 public:
  GpibBackend(std::shared_ptr<GpibDriver> driver, int ud) : driver_(std::move(driver)), ud_(ud) {}
  ~GpibBackend() override { driver_->Onl(ud_, 0); }

  Status Write(const char* data, size_t count, uint32_t) override {
    int sta = driver_->Wrt(ud_, data, static_cast<long>(count));
    if ((sta & GPIB_ERR) != 0) return Failure(sta);
    return SUCCESS;
  }

  Status Read(char* buffer, size_t size, size_t* count, uint32_t) override {
    *count = 0;
    int sta = driver_->Rd(ud_, buffer, static_cast<long>(size));
    if ((sta & GPIB_ERR) != 0) return Failure(sta);
    long n = std::clamp<long>(driver_->Count(), 0, static_cast<long>(size));
    *count = static_cast<size_t>(n);
    return (sta & GPIB_END) != 0 ? SUCCESS : SUCCESS_MAX_CNT;
  }

 private:
  Status Failure(int sta) const {
    return ((sta & GPIB_TIMO) != 0 || driver_->Error() == GPIB_EABO) ? ERROR_TMO : ERROR_IO;
  }
  std::shared_ptr<GpibDriver> driver_;
  int ud_;
};

// GPIB time-out code: the shortest of ibdev's steps that is not below ms.
int GpibTimeoutCode(uint32_t ms) {
  static constexpr uint32_t kSteps[] = {1, 3, 10, 30, 100, 300, 1000, 3000, 10000, 30000, 100000, 300000, 1000000};
  for (size_t i = 0; i < std::size(kSteps); ++i)
    if (ms <= kSteps[i]) return static_cast<int>(i) + 5;
  return 0;  // no limit
}

// ---- sessions ---------------------------------------------------------

struct Instrument {
  std::mutex lock;  // one operation at a time
  std::unique_ptr<Backend> backend;
  uint32_t timeoutMs = DEFAULT_TIMEOUT_MS;
  std::string scratch;  // message being sent, kept to avoid reallocation
};

struct Entry {
  Session rm = 0;  // 0 for a resource manager itself
  std::shared_ptr<Instrument> instrument;
};

std::mutex gTableLock;
std::map<Session, Entry> gSessions;
Session gNext = 1;

Session NewSession(Entry e) {
  while (gNext == 0 || gSessions.count(gNext) != 0) ++gNext;
  Session s = gNext++;
  gSessions.emplace(s, std::move(e));
  return s;
}

std::shared_ptr<Instrument> FindInstrument(Session s) {
  std::lock_guard<std::mutex> guard(gTableLock);
  auto it = gSessions.find(s);
  if (it == gSessions.end() || !it->second.instrument) return nullptr;
  return it->second.instrument;
}

Status OpenBackend(const Resource& r, std::unique_ptr<Backend>* out) {
  switch (r.kind) {
    case Resource::Kind::Vxi11: {
      InitLxi();
      int dev = lxi_connect(r.host.c_str(), 0, r.deviceName.c_str(), static_cast<int>(DEFAULT_TIMEOUT_MS), VXI11);
      if (dev < 0) return ERROR_RSRC_NFOUND;
      *out = std::make_unique<Vxi11Backend>(dev);
      return SUCCESS;
    }
    case Resource::Kind::Socket: {
      auto sock = std::make_unique<SocketBackend>();
      Status st = sock->Connect(r.host, r.port, DEFAULT_TIMEOUT_MS);
      if (st != SUCCESS) return st;
      *out = std::move(sock);
      return SUCCESS;
    }
    case Resource::Kind::Serial: {
      SerialSettings s;  // 9600 baud, 8 data bits, no parity, no flow
      auto port = SerialPort::Open("COM" + std::to_string(r.board), s);
      if (!port) return GetLastError() == ERR_ACCESS_DENIED ? ERROR_RSRC_BUSY : ERROR_RSRC_NFOUND;
      *out = std::make_unique<SerialBackend>(std::move(port));
      return SUCCESS;
    }
    case Resource::Kind::Gpib: {
      auto driver = GpibDriver::Load();
      if (!driver) return ERROR_LIBRARY_NFOUND;
      int ud = driver->Dev(r.board, r.primary, r.secondary, GpibTimeoutCode(DEFAULT_TIMEOUT_MS), 1, 0);
      if (ud < 0) return ERROR_RSRC_NFOUND;
      *out = std::make_unique<GpibBackend>(std::move(driver), ud);
      return SUCCESS;
    }
  }
  return ERROR_INV_RSRC_NAME;
}

}  // namespace

bool ParseResource(std::string_view text, Resource* out) {
  Resource r;
  std::vector<std::string_view> f = SplitFields(text);
  if (f.size() < 2 || !EqualNoCase(f.back(), f.back().size() == 6 ? "SOCKET" : "INSTR")) return false;
  std::string_view head = f[0];
  if (StartsNoCase(head, "TCPIP")) {
    if (!ParseBoard(head.substr(5), &r.board) || f.size() < 3 || f.size() > 4 || !ValidHost(f[1])) return false;
    r.host = std::string(f[1]);
    if (EqualNoCase(f.back(), "SOCKET")) {
      if (f.size() != 4 || !ParseNumber(f[2], &r.port) || r.port < 1 || r.port > 65535) return false;
      r.kind = Resource::Kind::Socket;
    } else {
      r.kind = Resource::Kind::Vxi11;
      r.deviceName = f.size() == 4 ? std::string(f[2]) : "inst0";
      // VXI-11 device names such as inst0 or gpib0,5; HiSLIP is not offered.
      if (r.deviceName.empty() || r.deviceName.size() > 32 || StartsNoCase(r.deviceName, "hislip")) return false;
      for (char c : r.deviceName)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != ',' && c != '_') return false;
    }
  } else if (StartsNoCase(head, "ASRL")) {
    if (f.size() != 2 || !EqualNoCase(f[1], "INSTR") || !ParseNumber(head.substr(4), &r.board) || r.board < 1 ||
        r.board > 999)
      return false;
    r.kind = Resource::Kind::Serial;
  } else if (StartsNoCase(head, "GPIB")) {
    if (f.size() < 3 || f.size() > 4 || !EqualNoCase(f.back(), "INSTR") || !ParseBoard(head.substr(4), &r.board) ||
        !ParseNumber(f[1], &r.primary) || r.primary > 30)
      return false;
    if (f.size() == 4 && (!ParseNumber(f[2], &r.secondary) || r.secondary > 30)) return false;
    if (f.size() == 4) r.secondary += 96;  // secondary addresses go to the driver as 96-126
    r.kind = Resource::Kind::Gpib;
  } else {
    return false;
  }
  *out = std::move(r);
  return true;
}

Status OpenDefaultRM(Session* rm) {
  if (rm == nullptr) return ERROR_INV_PARAMETER;
  std::lock_guard<std::mutex> guard(gTableLock);
  *rm = NewSession(Entry{});
  return SUCCESS;
}

Status Open(Session rm, const char* resource, uint32_t, uint32_t, Session* session) {
  if (session == nullptr) return ERROR_INV_PARAMETER;
  *session = 0;
  {
    std::lock_guard<std::mutex> guard(gTableLock);
    auto it = gSessions.find(rm);
    if (it == gSessions.end() || it->second.instrument) return ERROR_INV_OBJECT;
  }
  Resource r;
  if (resource == nullptr || !ParseResource(resource, &r)) return ERROR_INV_RSRC_NAME;
  auto inst = std::make_shared<Instrument>();
  Status st = OpenBackend(r, &inst->backend);
  if (st != SUCCESS) return st;
  std::lock_guard<std::mutex> guard(gTableLock);
  if (gSessions.count(rm) == 0) return ERROR_INV_OBJECT;  // closed meanwhile
  *session = NewSession(Entry{rm, std::move(inst)});
  return SUCCESS;
}

Status Close(Session session) {
  std::vector<std::shared_ptr<Instrument>> closing;  // released outside the table lock
  {
    std::lock_guard<std::mutex> guard(gTableLock);
    auto it = gSessions.find(session);
    if (it == gSessions.end()) return ERROR_INV_OBJECT;
    if (!it->second.instrument) {
      for (auto j = gSessions.begin(); j != gSessions.end();) {
        if (j->second.rm == session) {
          closing.push_back(std::move(j->second.instrument));
          j = gSessions.erase(j);
        } else {
          ++j;
        }
      }
      gSessions.erase(session);
    } else {
      closing.push_back(std::move(it->second.instrument));
      gSessions.erase(it);
    }
  }
  for (auto& inst : closing) {
    std::lock_guard<std::mutex> busy(inst->lock);  // let a running call finish
    inst->backend.reset();
  }
  return SUCCESS;
}

Status Write(Session session, std::string_view data, std::string_view terminator) {
  auto inst = FindInstrument(session);
  if (!inst) return ERROR_INV_OBJECT;
  std::lock_guard<std::mutex> guard(inst->lock);
  if (!inst->backend) return ERROR_INV_OBJECT;
  inst->scratch.assign(data);
  inst->scratch.append(terminator);
  return inst->backend->Write(inst->scratch.data(), inst->scratch.size(), inst->timeoutMs);
}

Status Read(Session session, char* buffer, size_t size, size_t* count) {
  size_t dummy = 0;
  if (count == nullptr) count = &dummy;
  *count = 0;
  if (buffer == nullptr && size > 0) return ERROR_INV_PARAMETER;
  auto inst = FindInstrument(session);
  if (!inst) return ERROR_INV_OBJECT;
  std::lock_guard<std::mutex> guard(inst->lock);
  if (!inst->backend) return ERROR_INV_OBJECT;
  if (size == 0) return SUCCESS_MAX_CNT;
  return inst->backend->Read(buffer, size, count, inst->timeoutMs);
}

Status SetTimeout(Session session, uint32_t timeoutMs) {
  auto inst = FindInstrument(session);
  if (!inst) return ERROR_INV_OBJECT;
  std::lock_guard<std::mutex> guard(inst->lock);
  inst->timeoutMs = timeoutMs;
  return SUCCESS;
}

}  // namespace platform::visa
