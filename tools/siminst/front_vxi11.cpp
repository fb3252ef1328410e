// VXI-11 front end: the core channel (program 0x0607AF, version 1) over
// ONC RPC on TCP, registered with the portmapper. Each connection is served
// by a thread of its own, so that a read waiting on a silent instrument holds
// up only its own client, as on an instrument.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "frontends.h"
#include "gpib_wire.h"  // whole-buffer socket transfers
#include "vxi11_xdr.h"

namespace sim {
namespace {

using namespace vxi11;

// One link. A link belongs to the TCP connection that created it and goes
// with it, as on an instrument: a client that vanished leaves nothing behind.
struct Link {
  Link(Instrument& instrument, uint64_t owner) : session(instrument, "\n", true), owner(owner) {}
  Session session;
  uint64_t owner;
  std::mutex inputLock;  // guards input
  std::string input;
};

Instrument* gInstrument = nullptr;
std::mutex gLinksLock;  // guards gLinks and gNextLid
std::map<int32_t, std::shared_ptr<Link>> gLinks;
int32_t gNextLid = 1;
std::atomic<bool> gRegistered{false};
u_short gPort = 0;

// The link of `lid`, or nullptr when it is unknown or was dropped.
std::shared_ptr<Link> FindLink(int32_t lid) {
  std::lock_guard lock(gLinksLock);
  auto it = gLinks.find(lid);
  if (it == gLinks.end()) return nullptr;
  if (it->second->session.dropped()) {
    gLinks.erase(it);
    return nullptr;
  }
  return it->second;
}

// The connection a call arrived on; handlers read it.
thread_local uint64_t tConnection = 0;

CreateLinkResp CreateLink(CreateLinkParms&) {
  std::lock_guard lock(gLinksLock);
  int32_t lid = gNextLid++;
  gLinks[lid] = std::make_shared<Link>(*gInstrument, tConnection);
  return {kNoError, lid, 0, kMaxRecvSize};
}

WriteResp DeviceWrite(WriteParms& p) {
  auto link = FindLink(p.lid);
  if (!link) return {kInvalidLink, 0};
  std::lock_guard lock(link->inputLock);
  FeedBytes(*gInstrument, link->session, &link->input, p.data, p.dataLen, (p.flags & kFlagEnd) != 0);
  return {kNoError, p.dataLen};
}

// The reply buffer of this thread's last read; XDR encodes it after the
// handler returns.
thread_local std::string tReadData;

// Waits for the reply at most io_timeout, then answers the time-out error,
// as an instrument does; other links and the core calls go on meanwhile.
ReadResp DeviceRead(ReadParms& p) {
  ReadResp r{kNoError, 0, 0, nullptr};
  auto link = FindLink(p.lid);
  if (!link) {
    r.error = kInvalidLink;
    return r;
  }
  bool end = false;
  size_t max = std::clamp<uint32_t>(p.requestSize, 1, kMaxRecvSize);
  auto st = link->session.Read(max, static_cast<int>(std::min<uint32_t>(p.ioTimeout, 3600000u)), &tReadData, &end);
  if (st == Session::ReadStatus::kClosed) {
    r.error = kInvalidLink;
    return r;
  }
  if (st == Session::ReadStatus::kTimeout) {
    r.error = kIoTimeout;
    return r;
  }
  // Replies hold one LF, at their end: the term character can only end them.
  if ((p.flags & kFlagTermChar) && !tReadData.empty() && tReadData.back() == p.termChar) r.reason |= kReasonChr;
  r.reason |= end ? kReasonEnd : (tReadData.size() >= max ? kReasonReqCnt : 0);
  r.dataLen = static_cast<u_int>(tReadData.size());
  r.data = tReadData.data();
  return r;
}

int32_t Generic(GenericParms& p) { return FindLink(p.lid) ? kNoError : kInvalidLink; }

int32_t DeviceClear(GenericParms& p) {
  auto link = FindLink(p.lid);
  if (!link) return kInvalidLink;
  std::lock_guard lock(link->inputLock);
  link->input.clear();
  link->session.Clear();
  return kNoError;
}

ReadStbResp ReadStb(GenericParms& p) { return {FindLink(p.lid) ? kNoError : kInvalidLink, 0}; }
int32_t Lock(LockParms& p) { return FindLink(p.lid) ? kNoError : kInvalidLink; }
int32_t Unlock(int32_t& lid) { return FindLink(lid) ? kNoError : kInvalidLink; }
int32_t EnableSrq(EnableSrqParms& p) { return FindLink(p.lid) ? kNoError : kInvalidLink; }
DocmdResp Docmd(DocmdParms&) { return {kNotSupported, 0, nullptr}; }
int32_t CreateIntrChan(RemoteFunc&) { return kNotSupported; }

int32_t DestroyLink(int32_t& lid) {
  std::shared_ptr<Link> gone;  // destroyed outside the table lock
  std::lock_guard lock(gLinksLock);
  auto it = gLinks.find(lid);
  if (it == gLinks.end()) return kInvalidLink;
  gone = std::move(it->second);
  gLinks.erase(it);
  return kNoError;
}

// Destroys the links a closed connection left behind.
void DestroyLinksOf(uint64_t connection) {
  std::vector<std::shared_ptr<Link>> gone;
  std::lock_guard lock(gLinksLock);
  for (auto it = gLinks.begin(); it != gLinks.end();) {
    if (it->second->owner == connection) {
      gone.push_back(std::move(it->second));
      it = gLinks.erase(it);
    } else {
      ++it;
    }
  }
}

bool_t XdrVoid(XDR*, void*) { return TRUE; }

// ---- ONC RPC over TCP (record marking), one thread per connection ------

// Records (calls) larger than this close the connection.
constexpr uint32_t kMaxRecord = kMaxRecvSize + 4096;

// One record: its fragments joined. False on a closed connection or one
// that exceeds kMaxRecord.
bool ReadRecord(int fd, std::vector<char>* record) {
  record->clear();
  for (;;) {
    uint32_t mark = 0;
    if (!gpibwire::RecvAll(fd, &mark, sizeof mark)) return false;
    mark = ntohl(mark);
    uint32_t size = mark & 0x7FFFFFFFu;
    if (size > kMaxRecord - record->size()) return false;
    size_t at = record->size();
    record->resize(at + size);
    if (size > 0 && !gpibwire::RecvAll(fd, record->data() + at, size)) return false;
    if (mark & 0x80000000u) return true;
  }
}

// Encodes the reply to `xid` (results with `out`, or just the status) and
// sends it as one record.
bool SendReply(int fd, uint32_t xid, accept_stat status, xdrproc_t out, void* results) {
  rpc_msg reply{};
  reply.rm_xid = xid;
  reply.rm_direction = REPLY;
  reply.rm_reply.rp_stat = MSG_ACCEPTED;
  reply.acpted_rply.ar_verf = _null_auth;
  reply.acpted_rply.ar_stat = status;
  if (status == SUCCESS) {
    reply.acpted_rply.ar_results.where = static_cast<caddr_t>(results);
    reply.acpted_rply.ar_results.proc = out;
  } else if (status == PROG_MISMATCH) {
    reply.acpted_rply.ar_vers.low = kDeviceCoreVersion;
    reply.acpted_rply.ar_vers.high = kDeviceCoreVersion;
  }
  size_t size = 4 + 64 + (status == SUCCESS ? xdr_sizeof(out, results) : 0);
  std::vector<char> buf(size);
  XDR x;
  xdrmem_create(&x, buf.data() + 4, static_cast<u_int>(size - 4), XDR_ENCODE);
  bool ok = xdr_replymsg(&x, &reply);
  uint32_t length = xdr_getpos(&x);
  xdr_destroy(&x);
  if (!ok) return false;
  uint32_t mark = htonl(0x80000000u | length);
  std::memcpy(buf.data(), &mark, sizeof mark);
  return gpibwire::SendAll(fd, buf.data(), 4 + length);
}

// Decodes the arguments from x, runs fn and sends its result. An argument
// that does not decode gets GARBAGE_ARGS.
template <typename P, typename R>
bool Serve(int fd, uint32_t xid, XDR* x, bool_t (*in)(XDR*, P*), bool_t (*out)(XDR*, R*), R (*fn)(P&)) {
  P params{};
  bool ok;
  if (!in(x, &params)) {
    ok = SendReply(fd, xid, GARBAGE_ARGS, nullptr, nullptr);
  } else {
    R result = fn(params);
    ok = SendReply(fd, xid, SUCCESS, Proc(out), &result);
  }
  xdr_free(Proc(in), reinterpret_cast<char*>(&params));
  return ok;
}

// Serves one call; false when the connection is to be closed.
bool Dispatch(int fd, std::vector<char>& record) {
  XDR x;
  xdrmem_create(&x, record.data(), static_cast<u_int>(record.size()), XDR_DECODE);
  std::unique_ptr<XDR, void (*)(XDR*)> guard(&x, [](XDR* p) { xdr_destroy(p); });
  char cred[MAX_AUTH_BYTES], verf[MAX_AUTH_BYTES];
  rpc_msg call{};
  call.rm_call.cb_cred.oa_base = cred;
  call.rm_call.cb_verf.oa_base = verf;
  if (!xdr_callmsg(&x, &call) || call.rm_direction != CALL || call.rm_call.cb_rpcvers != 2) return false;
  uint32_t xid = call.rm_xid;
  if (call.rm_call.cb_prog != kDeviceCore) return SendReply(fd, xid, PROG_UNAVAIL, nullptr, nullptr);
  if (call.rm_call.cb_vers != kDeviceCoreVersion) return SendReply(fd, xid, PROG_MISMATCH, nullptr, nullptr);
  int32_t none = kNoError;
  switch (call.rm_call.cb_proc) {
    case 0: return SendReply(fd, xid, SUCCESS, Proc(XdrVoid), nullptr);
    case 10: return Serve(fd, xid, &x, XdrCreateLinkParms, XdrCreateLinkResp, CreateLink);
    case 11: return Serve(fd, xid, &x, XdrWriteParms, XdrWriteResp, DeviceWrite);
    case 12: return Serve(fd, xid, &x, XdrReadParms, XdrReadResp, DeviceRead);
    case 13: return Serve(fd, xid, &x, XdrGenericParms, XdrReadStbResp, ReadStb);
    case 14:  // trigger
    case 16:  // remote
    case 17:  // local
      return Serve(fd, xid, &x, XdrGenericParms, XdrError, Generic);
    case 15: return Serve(fd, xid, &x, XdrGenericParms, XdrError, DeviceClear);
    case 18: return Serve(fd, xid, &x, XdrLockParms, XdrError, Lock);
    case 19: return Serve(fd, xid, &x, XdrLink, XdrError, Unlock);
    case 20: return Serve(fd, xid, &x, XdrEnableSrqParms, XdrError, EnableSrq);
    case 22: return Serve(fd, xid, &x, XdrDocmdParms, XdrDocmdResp, Docmd);
    case 23: return Serve(fd, xid, &x, XdrLink, XdrError, DestroyLink);
    case 25: return Serve(fd, xid, &x, XdrRemoteFunc, XdrError, CreateIntrChan);
    case 26: return SendReply(fd, xid, SUCCESS, Proc(XdrError), &none);  // destroy_intr_chan
    default: return SendReply(fd, xid, PROC_UNAVAIL, nullptr, nullptr);
  }
}

// Serves the calls of one connection in order until it closes, then
// destroys the links it created.
void ServeConnection(int fd, uint64_t id) {
  tConnection = id;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<char> record;
  while (ReadRecord(fd, &record) && Dispatch(fd, record)) {
  }
  ::close(fd);
  DestroyLinksOf(id);
}

}  // namespace

bool StartVxi11(Instrument& instrument, uint16_t* port, std::string* error) {
  gInstrument = &instrument;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *error = "vxi11: cannot bind 127.0.0.1";
    return false;
  }
  *port = ntohs(addr.sin_port);
  gPort = *port;
  // A registration left by a simulator that was killed would hide ours.
  pmap_unset(kDeviceCore, kDeviceCoreVersion);
  if (!pmap_set(kDeviceCore, kDeviceCoreVersion, IPPROTO_TCP, *port)) {
    *error = "vxi11: cannot register with the portmapper (is rpcbind running?)";
    ::close(fd);
    return false;
  }
  gRegistered = true;
  std::thread([fd] {
    for (uint64_t id = 1;; ++id) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        return;
      }
      std::thread(ServeConnection, c, id).detach();
    }
  }).detach();
  return true;
}

// Unregisters, unless another simulator has taken the registration over since.
void StopVxi11() {
  if (!gRegistered.exchange(false)) return;
  sockaddr_in pm{};
  pm.sin_family = AF_INET;
  pm.sin_port = htons(PMAPPORT);
  pm.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (pmap_getport(&pm, kDeviceCore, kDeviceCoreVersion, IPPROTO_TCP) == gPort) {
    pmap_unset(kDeviceCore, kDeviceCoreVersion);
  }
}

}  // namespace sim
