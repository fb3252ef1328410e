// GPIB driver library bound at run time.
#include "platform/gpib.h"

#include <map>
#include <mutex>

#include "platform/error.h"
#include "platform/settings.h"

namespace platform {

namespace {
std::mutex gDriversLock;
std::map<std::string, std::shared_ptr<GpibDriver>> gDrivers;  // by library path
}  // namespace

std::string GpibLibraryPath() { return Setting("GPIB_LIBRARY", "libgpib.so.0"); }

// Loads the library once per path and binds every call and status global it
// must have. A failed load is not remembered, so a driver installed later is
// found on the next attempt.
std::shared_ptr<GpibDriver> GpibDriver::Load() {
  std::string path = GpibLibraryPath();
  std::lock_guard<std::mutex> guard(gDriversLock);
  auto it = gDrivers.find(path);
  if (it != gDrivers.end()) return it->second;

  auto lib = DynamicLibrary::Open(path);
  if (!lib) return nullptr;
  std::shared_ptr<GpibDriver> d(new GpibDriver(std::move(lib)));
  const DynamicLibrary& l = *d->lib_;
  d->ibdev_ = l.Bind<int(int, int, int, int, int, int)>("ibdev");
  d->ibonl_ = l.Bind<int(int, int)>("ibonl");
  d->ibwrt_ = l.Bind<int(int, const void*, long)>("ibwrt");
  d->ibrd_ = l.Bind<int(int, void*, long)>("ibrd");
  d->ibsta_ = l.Bind<int>("ibsta");
  d->iberr_ = l.Bind<int>("iberr");
  d->ibcntl_ = l.Bind<long>("ibcntl");
  if (!d->ibdev_ || !d->ibonl_ || !d->ibwrt_ || !d->ibrd_ || !d->ibsta_ || !d->iberr_ || !d->ibcntl_) {
    SetLastError(ERR_PROC_NOT_FOUND);
    return nullptr;
  }
  // Optional calls: absent ones fail when used.
  d->ibclr_ = l.Bind<int(int)>("ibclr");
  d->ibrsp_ = l.Bind<int(int, char*)>("ibrsp");
  d->ibwait_ = l.Bind<int(int, int)>("ibwait");
  SetLastError(0);
  gDrivers.emplace(path, d);
  return d;
}

int GpibDriver::Dev(int board, int pad, int sad, int tmo, int eot, int eos) const {
  return ibdev_(board, pad, sad, tmo, eot, eos);
}
int GpibDriver::Onl(int ud, int v) const { return ibonl_(ud, v); }
int GpibDriver::Wrt(int ud, const void* data, long count) const { return ibwrt_(ud, data, count); }
int GpibDriver::Rd(int ud, void* data, long count) const { return ibrd_(ud, data, count); }

int GpibDriver::Clr(int ud) const {
  if (!ibclr_) return GPIB_ERR;
  return ibclr_(ud);
}
int GpibDriver::Rsp(int ud, char* poll) const {
  if (!ibrsp_) return GPIB_ERR;
  return ibrsp_(ud, poll);
}
int GpibDriver::Wait(int ud, int mask) const {
  if (!ibwait_) return GPIB_ERR;
  return ibwait_(ud, mask);
}

// A time-out shows as the TIMO bit or the abort error; a system error
// leaves errno in ibcntl.
unsigned GpibDriver::SetLastErrorFromStatus(int status) const {
  unsigned code;
  if ((status & GPIB_TIMO) != 0 || Error() == GPIB_EABO)
    code = ERR_TIMEOUT;
  else if (Error() == GPIB_EDVR && Count() > 0)
    code = ErrorFromErrno(static_cast<int>(Count()));
  else
    code = ERR_IO_DEVICE;
  SetLastError(code);
  return code;
}

}  // namespace platform
