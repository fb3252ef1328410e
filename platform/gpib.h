// GPIB driver library.
//
// The Linux GPIB library (or a stand-in with the same calls) is loaded at run
// time from $KANDOR_GPIB_LIBRARY (default "libgpib.so.0"), and ibdev, ibonl,
// ibwrt and ibrd are bound by name together with the status globals ibsta,
// iberr (int) and ibcntl (long). A missing library or symbol makes Load fail.
// ibclr, ibrsp and ibwait are bound when present; calling an absent one fails.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/dynlib.h"

namespace platform {

// Status bits of ibsta and the calls' results.
constexpr int GPIB_ERR = 0x8000;
constexpr int GPIB_TIMO = 0x4000;
constexpr int GPIB_END = 0x2000;
constexpr int GPIB_CMPL = 0x0100;

// iberr values that the layer tells apart.
constexpr int GPIB_EDVR = 0;  // system error; ibcntl holds errno
constexpr int GPIB_EABO = 6;  // I/O aborted (time-out)

// Time-out code 12 of ibdev: 3 seconds.
constexpr int GPIB_T3s = 12;

// Windows-style code for a GPIB failure that is neither a time-out nor a
// system error.
constexpr unsigned ERR_IO_DEVICE = 1117;

// The library Load opens: $KANDOR_GPIB_LIBRARY, or "libgpib.so.0" when unset.
std::string GpibLibraryPath();

class GpibDriver {
 public:
  // The driver named by the current $KANDOR_GPIB_LIBRARY, loaded on first
  // use and kept for the life of the process. Null with the last error 126
  // (no library) or 127 (a call or status global missing).
  static std::shared_ptr<GpibDriver> Load();

  int Dev(int board, int pad, int sad, int tmo, int eot, int eos) const;
  int Onl(int ud, int v) const;
  int Wrt(int ud, const void* data, long count) const;
  int Rd(int ud, void* data, long count) const;
  int Clr(int ud) const;                 // GPIB_ERR when the library lacks ibclr
  int Rsp(int ud, char* poll) const;     // GPIB_ERR when the library lacks ibrsp
  int Wait(int ud, int mask) const;      // GPIB_ERR when the library lacks ibwait

  int Status() const { return *ibsta_; }  // ibsta after the last call
  int Error() const { return *iberr_; }   // iberr after the last call
  long Count() const { return *ibcntl_; } // bytes of the last transfer

  // Sets the last error for a failed call: 1460 time-out, errno's code for
  // a system error, 1117 otherwise. Returns the code.
  unsigned SetLastErrorFromStatus(int status) const;

  const std::string& path() const { return lib_->path(); }

 private:
  explicit GpibDriver(std::unique_ptr<DynamicLibrary> lib) : lib_(std::move(lib)) {}
  std::unique_ptr<DynamicLibrary> lib_;
  int (*ibdev_)(int, int, int, int, int, int) = nullptr;
  int (*ibonl_)(int, int) = nullptr;
  int (*ibwrt_)(int, const void*, long) = nullptr;
  int (*ibrd_)(int, void*, long) = nullptr;
  int (*ibclr_)(int) = nullptr;
  int (*ibrsp_)(int, char*) = nullptr;
  int (*ibwait_)(int, int) = nullptr;
  int* ibsta_ = nullptr;
  int* iberr_ = nullptr;
  long* ibcntl_ = nullptr;
};

}  // namespace platform
