// VXI-11 front end: the core channel (program 0x0607AF, version 1) over
// ONC RPC on TCP, served by libtirpc and registered with the portmapper.
// The XDR routines follow the public VXI-11 protocol definition.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "frontends.h"

namespace sim {
namespace {

constexpr rpcprog_t kDeviceCore = 0x0607AF;
constexpr rpcvers_t kDeviceCoreVersion = 1;
constexpr uint32_t kMaxRecvSize = 1024 * 1024;

// Device_ErrorCode values.
constexpr int32_t kNoError = 0, kInvalidLink = 4, kNotSupported = 8, kIoTimeout = 15;
// Device_Flags and read reasons.
constexpr int32_t kFlagEnd = 0x08, kFlagTermChar = 0x80;
constexpr int32_t kReasonReqCnt = 1, kReasonChr = 2, kReasonEnd = 4;

struct CreateLinkParms {
  int32_t clientId;
  bool_t lockDevice;
  uint32_t lockTimeout;
  char* device;
};
struct CreateLinkResp {
  int32_t error;
  int32_t lid;
  u_short abortPort;
  uint32_t maxRecvSize;
};
struct WriteParms {
  int32_t lid;
  uint32_t ioTimeout;
  uint32_t lockTimeout;
  int32_t flags;
  u_int dataLen;
  char* data;
};
struct WriteResp {
  int32_t error;
  uint32_t size;
};
struct ReadParms {
  int32_t lid;
  uint32_t requestSize;
  uint32_t ioTimeout;
  uint32_t lockTimeout;
  int32_t flags;
  char termChar;
};
struct ReadResp {
  int32_t error;
  int32_t reason;
  u_int dataLen;
  char* data;
};
struct ReadStbResp {
  int32_t error;
  u_char stb;
};
struct GenericParms {
  int32_t lid;
  int32_t flags;
  uint32_t lockTimeout;
  uint32_t ioTimeout;
};
struct LockParms {
  int32_t lid;
  int32_t flags;
  uint32_t lockTimeout;
};
struct EnableSrqParms {
  int32_t lid;
  bool_t enable;
  u_int handleLen;
  char* handle;
};
struct DocmdParms {
  int32_t lid;
  int32_t flags;
  uint32_t ioTimeout;
  uint32_t lockTimeout;
  int32_t cmd;
  bool_t networkOrder;
  int32_t dataSize;
  u_int dataLen;
  char* data;
};
struct DocmdResp {
  int32_t error;
  u_int dataLen;
  char* data;
};
struct RemoteFunc {
  uint32_t hostAddr;
  u_short hostPort;
  uint32_t progNum;
  uint32_t progVers;
  int32_t progFamily;
};

bool_t XdrCreateLinkParms(XDR* x, CreateLinkParms* p) {
  return xdr_int32_t(x, &p->clientId) && xdr_bool(x, &p->lockDevice) && xdr_u_int32_t(x, &p->lockTimeout) &&
         xdr_string(x, &p->device, ~0u);
}
bool_t XdrCreateLinkResp(XDR* x, CreateLinkResp* p) {
  return xdr_int32_t(x, &p->error) && xdr_int32_t(x, &p->lid) && xdr_u_short(x, &p->abortPort) &&
         xdr_u_int32_t(x, &p->maxRecvSize);
}
bool_t XdrWriteParms(XDR* x, WriteParms* p) {
  return xdr_int32_t(x, &p->lid) && xdr_u_int32_t(x, &p->ioTimeout) && xdr_u_int32_t(x, &p->lockTimeout) &&
         xdr_int32_t(x, &p->flags) && xdr_bytes(x, &p->data, &p->dataLen, ~0u);
}
bool_t XdrWriteResp(XDR* x, WriteResp* p) { return xdr_int32_t(x, &p->error) && xdr_u_int32_t(x, &p->size); }
bool_t XdrReadParms(XDR* x, ReadParms* p) {
  return xdr_int32_t(x, &p->lid) && xdr_u_int32_t(x, &p->requestSize) && xdr_u_int32_t(x, &p->ioTimeout) &&
         xdr_u_int32_t(x, &p->lockTimeout) && xdr_int32_t(x, &p->flags) && xdr_char(x, &p->termChar);
}
bool_t XdrReadResp(XDR* x, ReadResp* p) {
  return xdr_int32_t(x, &p->error) && xdr_int32_t(x, &p->reason) && xdr_bytes(x, &p->data, &p->dataLen, ~0u);
}
bool_t XdrReadStbResp(XDR* x, ReadStbResp* p) { return xdr_int32_t(x, &p->error) && xdr_u_char(x, &p->stb); }
bool_t XdrGenericParms(XDR* x, GenericParms* p) {
  return xdr_int32_t(x, &p->lid) && xdr_int32_t(x, &p->flags) && xdr_u_int32_t(x, &p->lockTimeout) &&
         xdr_u_int32_t(x, &p->ioTimeout);
}
bool_t XdrLockParms(XDR* x, LockParms* p) {
  return xdr_int32_t(x, &p->lid) && xdr_int32_t(x, &p->flags) && xdr_u_int32_t(x, &p->lockTimeout);
}
bool_t XdrEnableSrqParms(XDR* x, EnableSrqParms* p) {
  return xdr_int32_t(x, &p->lid) && xdr_bool(x, &p->enable) && xdr_bytes(x, &p->handle, &p->handleLen, 40);
}
bool_t XdrDocmdParms(XDR* x, DocmdParms* p) {
  return xdr_int32_t(x, &p->lid) && xdr_int32_t(x, &p->flags) && xdr_u_int32_t(x, &p->ioTimeout) &&
         xdr_u_int32_t(x, &p->lockTimeout) && xdr_int32_t(x, &p->cmd) && xdr_bool(x, &p->networkOrder) &&
         xdr_int32_t(x, &p->dataSize) && xdr_bytes(x, &p->data, &p->dataLen, ~0u);
}
bool_t XdrDocmdResp(XDR* x, DocmdResp* p) {
  return xdr_int32_t(x, &p->error) && xdr_bytes(x, &p->data, &p->dataLen, ~0u);
}
bool_t XdrRemoteFunc(XDR* x, RemoteFunc* p) {
  return xdr_u_int32_t(x, &p->hostAddr) && xdr_u_short(x, &p->hostPort) && xdr_u_int32_t(x, &p->progNum) &&
         xdr_u_int32_t(x, &p->progVers) && xdr_int32_t(x, &p->progFamily);
}
bool_t XdrError(XDR* x, int32_t* p) { return xdr_int32_t(x, p); }
bool_t XdrLink(XDR* x, int32_t* p) { return xdr_int32_t(x, p); }

// libtirpc takes XDR routines through one variadic function-pointer type.
template <typename T>
xdrproc_t Proc(bool_t (*fn)(XDR*, T*)) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(fn));
}

struct Link {
  explicit Link(Instrument& instrument) : session(instrument, "\n", true) {}
  Session session;
  std::string input;
};

Instrument* gInstrument = nullptr;
std::map<int32_t, std::unique_ptr<Link>> gLinks;  // used by the RPC thread only
int32_t gNextLid = 1;
std::atomic<bool> gRegistered{false};
u_short gPort = 0;

// The link of `lid`, or nullptr when it is unknown or was dropped.
Link* FindLink(int32_t lid) {
  auto it = gLinks.find(lid);
  if (it == gLinks.end()) return nullptr;
  if (it->second->session.dropped()) {
    gLinks.erase(it);
    return nullptr;
  }
  return it->second.get();
}

template <typename P, typename R>
void Serve(SVCXPRT* xprt, bool_t (*in)(XDR*, P*), bool_t (*out)(XDR*, R*), R (*fn)(P&)) {
  P params{};
  if (!svc_getargs(xprt, Proc(in), reinterpret_cast<caddr_t>(&params))) {
    svcerr_decode(xprt);
    return;
  }
  R result = fn(params);
  svc_sendreply(xprt, Proc(out), reinterpret_cast<caddr_t>(&result));
  svc_freeargs(xprt, Proc(in), reinterpret_cast<caddr_t>(&params));
}

CreateLinkResp CreateLink(CreateLinkParms&) {
  int32_t lid = gNextLid++;
  gLinks[lid] = std::make_unique<Link>(*gInstrument);
  return {kNoError, lid, 0, kMaxRecvSize};
}

WriteResp DeviceWrite(WriteParms& p) {
  Link* link = FindLink(p.lid);
  if (!link) return {kInvalidLink, 0};
  FeedBytes(*gInstrument, link->session, &link->input, p.data, p.dataLen, (p.flags & kFlagEnd) != 0);
  return {kNoError, p.dataLen};
}

// The reply buffer of the last read; XDR encodes it after the handler returns.
std::string gReadData;

ReadResp DeviceRead(ReadParms& p) {
  ReadResp r{kNoError, 0, 0, nullptr};
  Link* link = FindLink(p.lid);
  if (!link) {
    r.error = kInvalidLink;
    return r;
  }
  bool end = false;
  size_t max = p.requestSize == 0 ? 1 : p.requestSize;
  auto st = link->session.Read(max, static_cast<int>(std::min<uint32_t>(p.ioTimeout, 3600000u)), &gReadData, &end);
  if (st == Session::ReadStatus::kClosed) {
    r.error = kInvalidLink;
    return r;
  }
  if (st == Session::ReadStatus::kTimeout) {
    r.error = kIoTimeout;
    return r;
  }
  // Replies hold one LF, at their end: the term character can only end them.
  if ((p.flags & kFlagTermChar) && !gReadData.empty() && gReadData.back() == p.termChar) r.reason |= kReasonChr;
  r.reason |= end ? kReasonEnd : (gReadData.size() >= max ? kReasonReqCnt : 0);
  r.dataLen = static_cast<u_int>(gReadData.size());
  r.data = gReadData.data();
  return r;
}

int32_t Generic(GenericParms& p) { return FindLink(p.lid) ? kNoError : kInvalidLink; }

int32_t DeviceClear(GenericParms& p) {
  Link* link = FindLink(p.lid);
  if (!link) return kInvalidLink;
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
  auto it = gLinks.find(lid);
  if (it == gLinks.end()) return kInvalidLink;
  gLinks.erase(it);
  return kNoError;
}

bool_t XdrVoid(XDR*, void*) { return TRUE; }

void Dispatch(svc_req* rq, SVCXPRT* xprt) {
  switch (rq->rq_proc) {
    case 0:
      svc_sendreply(xprt, Proc(XdrVoid), nullptr);
      return;
    case 10: return Serve(xprt, XdrCreateLinkParms, XdrCreateLinkResp, CreateLink);
    case 11: return Serve(xprt, XdrWriteParms, XdrWriteResp, DeviceWrite);
    case 12: return Serve(xprt, XdrReadParms, XdrReadResp, DeviceRead);
    case 13: return Serve(xprt, XdrGenericParms, XdrReadStbResp, ReadStb);
    case 14:  // trigger
    case 16:  // remote
    case 17:  // local
      return Serve(xprt, XdrGenericParms, XdrError, Generic);
    case 15: return Serve(xprt, XdrGenericParms, XdrError, DeviceClear);
    case 18: return Serve(xprt, XdrLockParms, XdrError, Lock);
    case 19: return Serve(xprt, XdrLink, XdrError, Unlock);
    case 20: return Serve(xprt, XdrEnableSrqParms, XdrError, EnableSrq);
    case 22: return Serve(xprt, XdrDocmdParms, XdrDocmdResp, Docmd);
    case 23: return Serve(xprt, XdrLink, XdrError, DestroyLink);
    case 25: return Serve(xprt, XdrRemoteFunc, XdrError, CreateIntrChan);
    case 26: {
      int32_t none = kNoError;
      svc_sendreply(xprt, Proc(XdrError), reinterpret_cast<caddr_t>(&none));
      return;
    }
    default:
      svcerr_noproc(xprt);
  }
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
  SVCXPRT* xprt = svctcp_create(fd, 0, 0);
  if (xprt == nullptr) {
    *error = "vxi11: svctcp_create failed";
    return false;
  }
  // A registration left by a simulator that was killed would hide ours.
  pmap_unset(kDeviceCore, kDeviceCoreVersion);
  if (!svc_register(xprt, kDeviceCore, kDeviceCoreVersion, Dispatch, IPPROTO_TCP)) {
    *error = "vxi11: cannot register with the portmapper (is rpcbind running?)";
    return false;
  }
  gRegistered = true;
  std::thread([] { svc_run(); }).detach();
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
