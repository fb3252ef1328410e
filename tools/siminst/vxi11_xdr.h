// The VXI-11 core channel's records and XDR routines (libtirpc), after the
// public VXI-11 protocol definition: the simulator's server and tests that
// speak raw VXI-11 to it share them.
#pragma once
#include <rpc/rpc.h>

#include <cstdint>

namespace sim::vxi11 {

// Decimal 395183, the form in which portmapper listings usually show program numbers.
constexpr rpcprog_t kDeviceCore = 0x0607AF;
constexpr rpcvers_t kDeviceCoreVersion = 1;
constexpr uint32_t kMaxRecvSize = 1024 * 1024;

// Device_ErrorCode values.
constexpr int32_t kNoError = 0, kInvalidLink = 4, kNotSupported = 8, kIoTimeout = 15;
// Device_Flags and read reasons.
constexpr int32_t kFlagEnd = 0x08, kFlagTermChar = 0x80;
// Each reason is a separate bit, so one reply can carry several: 2 | 4 = 6 reports both kReasonChr
// and kReasonEnd.
constexpr int32_t kReasonReqCnt = 1, kReasonChr = 2, kReasonEnd = 4;

// Zero this record before decoding into it: xdr_string allocates device only when the pointer is
// null, and otherwise writes through whatever it holds. Release the decoded string with xdr_free
// and the same routine.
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
// data is counted by dataLen and gets no terminating NUL, so it must not be handled as a C string.
// The null-before-decode and xdr_free rules of CreateLinkParms::device hold for it too.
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
// lockTimeout comes before ioTimeout here, the reverse of WriteParms, ReadParms and DocmdParms.
// Both are uint32_t, so the compiler won't notice a swap in positional initialization.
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

// As with each routine here, the direction comes from x->x_op, so one body encodes, decodes and
// frees. The call order is the wire order, and && stops at the first field that fails, which can
// leave a decoded record partly filled.
inline bool_t XdrCreateLinkParms(XDR* x, CreateLinkParms* p) {
  return xdr_int32_t(x, &p->clientId) && xdr_bool(x, &p->lockDevice) && xdr_u_int32_t(x, &p->lockTimeout) &&
         xdr_string(x, &p->device, ~0u);
}
// XDR widens the u_short to a four-byte unit, so this reply takes 16 bytes on the wire whatever
// the struct's padding.
inline bool_t XdrCreateLinkResp(XDR* x, CreateLinkResp* p) {
  return xdr_int32_t(x, &p->error) && xdr_int32_t(x, &p->lid) && xdr_u_short(x, &p->abortPort) &&
         xdr_u_int32_t(x, &p->maxRecvSize);
}
// xdr_bytes sends a length word, then the bytes padded to a multiple of four: 5 data bytes take 4
// + 5 + 3 = 12.
inline bool_t XdrWriteParms(XDR* x, WriteParms* p) {
  return xdr_int32_t(x, &p->lid) && xdr_u_int32_t(x, &p->ioTimeout) && xdr_u_int32_t(x, &p->lockTimeout) &&
         xdr_int32_t(x, &p->flags) && xdr_bytes(x, &p->data, &p->dataLen, ~0u);
}
inline bool_t XdrWriteResp(XDR* x, WriteResp* p) { return xdr_int32_t(x, &p->error) && xdr_u_int32_t(x, &p->size); }
inline bool_t XdrReadParms(XDR* x, ReadParms* p) {
  return xdr_int32_t(x, &p->lid) && xdr_u_int32_t(x, &p->requestSize) && xdr_u_int32_t(x, &p->ioTimeout) &&
         xdr_u_int32_t(x, &p->lockTimeout) && xdr_int32_t(x, &p->flags) && xdr_char(x, &p->termChar);
}
inline bool_t XdrReadResp(XDR* x, ReadResp* p) {
  return xdr_int32_t(x, &p->error) && xdr_int32_t(x, &p->reason) && xdr_bytes(x, &p->data, &p->dataLen, ~0u);
}
inline bool_t XdrReadStbResp(XDR* x, ReadStbResp* p) { return xdr_int32_t(x, &p->error) && xdr_u_char(x, &p->stb); }
inline bool_t XdrGenericParms(XDR* x, GenericParms* p) {
  return xdr_int32_t(x, &p->lid) && xdr_int32_t(x, &p->flags) && xdr_u_int32_t(x, &p->lockTimeout) &&
         xdr_u_int32_t(x, &p->ioTimeout);
}
inline bool_t XdrLockParms(XDR* x, LockParms* p) {
  return xdr_int32_t(x, &p->lid) && xdr_int32_t(x, &p->flags) && xdr_u_int32_t(x, &p->lockTimeout);
}
inline bool_t XdrEnableSrqParms(XDR* x, EnableSrqParms* p) {
  // A handle longer than 40 bytes makes xdr_bytes return false, and with it the whole record.
  return xdr_int32_t(x, &p->lid) && xdr_bool(x, &p->enable) && xdr_bytes(x, &p->handle, &p->handleLen, 40);
}
inline bool_t XdrDocmdParms(XDR* x, DocmdParms* p) {
  return xdr_int32_t(x, &p->lid) && xdr_int32_t(x, &p->flags) && xdr_u_int32_t(x, &p->ioTimeout) &&
         xdr_u_int32_t(x, &p->lockTimeout) && xdr_int32_t(x, &p->cmd) && xdr_bool(x, &p->networkOrder) &&
         xdr_int32_t(x, &p->dataSize) && xdr_bytes(x, &p->data, &p->dataLen, ~0u);
}
inline bool_t XdrDocmdResp(XDR* x, DocmdResp* p) {
  return xdr_int32_t(x, &p->error) && xdr_bytes(x, &p->data, &p->dataLen, ~0u);
}
inline bool_t XdrRemoteFunc(XDR* x, RemoteFunc* p) {
  return xdr_u_int32_t(x, &p->hostAddr) && xdr_u_short(x, &p->hostPort) && xdr_u_int32_t(x, &p->progNum) &&
         xdr_u_int32_t(x, &p->progVers) && xdr_int32_t(x, &p->progFamily);
}
inline bool_t XdrError(XDR* x, int32_t* p) { return xdr_int32_t(x, p); }
inline bool_t XdrLink(XDR* x, int32_t* p) { return xdr_int32_t(x, p); }

// libtirpc takes XDR routines through one variadic function-pointer type.
template <typename T>
inline xdrproc_t Proc(bool_t (*fn)(XDR*, T*)) {
  // The step through void (*)() keeps GCC's -Wcast-function-type quiet about the differing
  // signatures. The cast also drops T, so the caller must pair the result with a pointer to the
  // same record type.
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace sim::vxi11
