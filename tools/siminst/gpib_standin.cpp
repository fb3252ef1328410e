// libgpib_standin.so: a stand-in for the Linux GPIB library that forwards
// every device call to the simulated instrument over the Unix socket named
// by $KANDOR_SIMINST_GPIB. It exports the library's calls with their
// signatures and the status globals ibsta, iberr, ibcnt and ibcntl.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "gpib_wire.h"

#define GPIB_EXPORT extern "C" __attribute__((visibility("default")))

GPIB_EXPORT int ibsta;
GPIB_EXPORT int iberr;
GPIB_EXPORT int ibcnt;
GPIB_EXPORT long ibcntl;
int ibsta = 0;
int iberr = 0;
int ibcnt = 0;
long ibcntl = 0;

namespace {

constexpr int ERR = 0x8000, TIMO = 0x4000, END = 0x2000, CMPL = 0x0100;

struct Device {
  int fd = -1;
  int board = 0, pad = 0, sad = 0;
  int timeoutMs = 3000;  // 0: wait for ever
};

std::mutex gMu;
std::map<int, Device> gDevices;
int gNextUd = 1;

// Milliseconds of a GPIB time-out code (T10us ... T1000s); 0 for TNONE.
int TimeoutMs(int code) {
  static const int table[] = {0, 1, 1, 1, 1, 1, 3, 10, 30, 100, 300, 1000, 3000, 10000, 30000, 100000, 300000, 1000000};
  if (code < 0 || code > 17) return -1;
  return table[code];
}

int Finish(int status, int error, long count) {
  ibsta = status;
  if (status & ERR) iberr = error;
  ibcntl = count;
  ibcnt = static_cast<int>(count);
  return status;
}

void Disconnect(Device& d) {
  if (d.fd >= 0) ::close(d.fd);
  d.fd = -1;
}

// Connects (again) to the simulator and introduces the device's address.
bool Connect(Device& d, int* error) {
  if (d.fd >= 0) return true;
  const char* path = std::getenv("KANDOR_SIMINST_GPIB");
  if (path == nullptr || *path == '\0') {
    *error = gpibwire::EDVR;
    return false;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) {
    *error = gpibwire::EDVR;
    return false;
  }
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    *error = gpibwire::ENEB;
    return false;
  }
  d.fd = fd;
  std::string hello;
  for (int v : {d.board, d.pad, d.sad, d.timeoutMs}) gpibwire::PutU32(&hello, static_cast<uint32_t>(v));
  char kind = 0;
  std::string reply;
  if (!gpibwire::SendFrame(fd, 'H', hello) || !gpibwire::RecvFrame(fd, &kind, &reply) || kind != 'K') {
    Disconnect(d);
    *error = gpibwire::ENEB;
    return false;
  }
  return true;
}

// One request and its reply; waits a little longer than the device's time-out.
bool Transact(Device& d, char kind, const std::string& payload, char* replyKind, std::string* reply, int* error) {
  if (!Connect(d, error)) return false;
  if (!gpibwire::SendFrame(d.fd, kind, payload)) {
    Disconnect(d);
    *error = gpibwire::ENOL;
    return false;
  }
  pollfd p{d.fd, POLLIN, 0};
  int wait = d.timeoutMs == 0 ? -1 : d.timeoutMs + 5000;
  if (::poll(&p, 1, wait) <= 0 || !gpibwire::RecvFrame(d.fd, replyKind, reply)) {
    Disconnect(d);
    *error = kind == 'W' ? gpibwire::ENOL : gpibwire::EABO;
    return false;
  }
  return true;
}

Device* Find(int ud) {
  auto it = gDevices.find(ud);
  return it == gDevices.end() ? nullptr : &it->second;
}

int ErrorOf(const std::string& reply) { return static_cast<int>(gpibwire::GetU32(reply, 0)); }

}  // namespace

GPIB_EXPORT int ibdev(int board, int pad, int sad, int tmo, int eot, int eos);
GPIB_EXPORT int ibonl(int ud, int v);
GPIB_EXPORT int ibwrt(int ud, const void* buf, long cnt);
GPIB_EXPORT int ibrd(int ud, void* buf, long cnt);
GPIB_EXPORT int ibclr(int ud);
GPIB_EXPORT int ibtmo(int ud, int v);
GPIB_EXPORT int ibrsp(int ud, char* spr);
GPIB_EXPORT int ibwait(int ud, int mask);

// Opens a device descriptor; -1 when the board is absent or an argument is bad.
int ibdev(int board, int pad, int sad, int tmo, int eot, int eos) {
  (void)eot;
  (void)eos;
  std::lock_guard lock(gMu);
  int ms = TimeoutMs(tmo);
  if (board < 0 || board > 15 || pad < 0 || pad > 30 || ms < 0 || (sad != 0 && (sad < 0x60 || sad > 0x7e))) {
    Finish(ERR, gpibwire::EARG, 0);
    return -1;
  }
  Device d;
  d.board = board;
  d.pad = pad;
  d.sad = sad;
  d.timeoutMs = ms;
  int error = 0;
  if (!Connect(d, &error)) {
    Finish(ERR, error, 0);
    return -1;
  }
  int ud = gNextUd++;
  gDevices[ud] = d;
  Finish(CMPL, 0, 0);
  return ud;
}

// Takes a device off line (v 0) and frees its descriptor.
int ibonl(int ud, int v) {
  std::lock_guard lock(gMu);
  Device* d = Find(ud);
  if (!d) return Finish(ERR | CMPL, gpibwire::EDVR, 0);
  if (v == 0) {
    Disconnect(*d);
    gDevices.erase(ud);
  }
  return Finish(CMPL, 0, 0);
}

// Sends cnt bytes, EOI with the last one.
int ibwrt(int ud, const void* buf, long cnt) {
  std::lock_guard lock(gMu);
  Device* d = Find(ud);
  if (!d) return Finish(ERR | CMPL, gpibwire::EDVR, 0);
  if (cnt < 0 || (cnt > 0 && buf == nullptr) || static_cast<unsigned long>(cnt) > gpibwire::kMaxPayload) {
    return Finish(ERR | CMPL, gpibwire::EARG, 0);
  }
  char kind = 0;
  std::string reply;
  int error = 0;
  if (!Transact(*d, 'W', std::string(static_cast<const char*>(buf), static_cast<size_t>(cnt)), &kind, &reply, &error)) {
    return Finish(ERR | CMPL, error, 0);
  }
  if (kind != 'K') return Finish(ERR | CMPL, ErrorOf(reply), 0);
  return Finish(CMPL | END, 0, gpibwire::GetU32(reply, 0));
}

// Reads at most cnt bytes; END in ibsta when the talker sent EOI.
int ibrd(int ud, void* buf, long cnt) {
  std::lock_guard lock(gMu);
  Device* d = Find(ud);
  if (!d) return Finish(ERR | CMPL, gpibwire::EDVR, 0);
  if (cnt < 0 || (cnt > 0 && buf == nullptr)) return Finish(ERR | CMPL, gpibwire::EARG, 0);
  std::string req;
  gpibwire::PutU32(&req, static_cast<uint32_t>(std::min<long>(cnt, gpibwire::kMaxPayload)));
  gpibwire::PutU32(&req, static_cast<uint32_t>(d->timeoutMs));
  char kind = 0;
  std::string reply;
  int error = 0;
  if (!Transact(*d, 'R', req, &kind, &reply, &error)) return Finish(ERR | TIMO | CMPL, error, 0);
  if (kind != 'D' || reply.empty()) {
    int e = kind == 'E' ? ErrorOf(reply) : gpibwire::EDVR;
    return Finish(ERR | CMPL | (e == gpibwire::EABO ? TIMO : 0), e, 0);
  }
  size_t n = std::min(reply.size() - 1, static_cast<size_t>(cnt));
  if (n > 0) std::memcpy(buf, reply.data() + 1, n);
  return Finish(CMPL | (reply[0] ? END : 0), 0, static_cast<long>(n));
}

// Selected device clear.
int ibclr(int ud) {
  std::lock_guard lock(gMu);
  Device* d = Find(ud);
  if (!d) return Finish(ERR | CMPL, gpibwire::EDVR, 0);
  char kind = 0;
  std::string reply;
  int error = 0;
  if (!Transact(*d, 'C', "", &kind, &reply, &error)) return Finish(ERR | CMPL, error, 0);
  return Finish(CMPL, 0, 0);
}

// Changes the device's time-out code.
int ibtmo(int ud, int v) {
  std::lock_guard lock(gMu);
  Device* d = Find(ud);
  int ms = TimeoutMs(v);
  if (!d || ms < 0) return Finish(ERR | CMPL, d ? gpibwire::EARG : gpibwire::EDVR, 0);
  d->timeoutMs = ms;
  return Finish(CMPL, 0, 0);
}

// Serial poll: the simulated unit never requests service.
int ibrsp(int ud, char* spr) {
  std::lock_guard lock(gMu);
  if (!Find(ud) || spr == nullptr) return Finish(ERR | CMPL, gpibwire::EARG, 0);
  *spr = 0;
  return Finish(CMPL, 0, 0);
}

int ibwait(int ud, int mask) {
  (void)mask;
  std::lock_guard lock(gMu);
  if (!Find(ud)) return Finish(ERR | CMPL, gpibwire::EDVR, 0);
  return Finish(CMPL, 0, 0);
}
