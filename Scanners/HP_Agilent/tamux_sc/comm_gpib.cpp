// GPIB wrappers: each a thin call of the driver, most under one unnamed
// mutex that serialises the GPIB calls of this process.
#include <memory>
#include <mutex>

#include "comm.h"
#include "platform/error.h"
#include "platform/gpib.h"

namespace {

// The driver bound at the last Gpib_Open; kept while the process runs so
// that a descriptor it gave out can still be taken off line.
std::shared_ptr<platform::GpibDriver> gDriver;

// "None" until the first open and again after each close. Recursive, as the
// wrappers may run inside Gpib_Lock.
std::unique_ptr<std::recursive_mutex> gMutex;

// Sets the error number for a status word with the error bit.
int Checked(int status) {
  if ((status & platform::GPIB_ERR) != 0 && gDriver) gDriver->SetLastErrorFromStatus(status);
  return status;
}

// Runs one driver call under the mutex, or fails when no driver is bound.
template <typename Call>
int Locked(Call call) {
  if (!gDriver) {
    platform::SetLastError(platform::ERR_INVALID_HANDLE);
    return platform::GPIB_ERR;
  }
  if (!gMutex) return Checked(call());
  std::lock_guard<std::recursive_mutex> guard(*gMutex);
  return Checked(call());
}

template <typename Call>
int Unlocked(Call call) {
  if (!gDriver) {
    platform::SetLastError(platform::ERR_INVALID_HANDLE);
    return platform::GPIB_ERR;
  }
  return Checked(call());
}

}  // namespace

// Binds the driver and asks it for a unit descriptor; -1 when the driver,
// one of its calls or the mutex is missing.
int Gpib_Open(int board, int pad, int sad, int tmo, int eot, int eos) {
  if (!gMutex) gMutex = std::make_unique<std::recursive_mutex>();
  std::lock_guard<std::recursive_mutex> guard(*gMutex);
  auto driver = platform::GpibDriver::Load();
  if (!driver) return -1;
  gDriver = std::move(driver);
  int ud = gDriver->Dev(board, pad, sad, tmo, eot, eos);
  if (ud < 0) {
    gDriver->SetLastErrorFromStatus(gDriver->Status() | platform::GPIB_ERR);
    return -1;
  }
  return ud;
}

// Takes the unit off line (descriptor 0 never is) and removes the mutex.
void Gpib_Close(int ud, int mode) {
  if (!gMutex) return;
  {
    std::lock_guard<std::recursive_mutex> guard(*gMutex);
    if (ud > 0 && gDriver) gDriver->Onl(ud, mode);
  }
  gMutex.reset();
}

int Gpib_Write(int ud, const char* text, long count) {
  return Locked([&] { return Gpib_WriteUnlocked(ud, text, count); });
}

int Gpib_Read(int ud, char* buffer, long count) {
  return Locked([&] { return gDriver->Rd(ud, buffer, count); });
}

int Gpib_Clear(int ud) {
  return Locked([&] { return gDriver->Clr(ud); });
}

int Gpib_SerialPoll(int ud, uint8_t* poll) {
  return Locked([&] { return Gpib_SerialPollUnlocked(ud, poll); });
}

int Gpib_Wait(int ud, int mask) {
  return Locked([&] { return gDriver->Wait(ud, mask); });
}

int Gpib_WriteUnlocked(int ud, const char* text, long count) {
  return Unlocked([&] {
    int status = gDriver->Wrt(ud, text, count);
    Comm_Trace(text);
    Comm_Trace("\r\n");
    return status;
  });
}

int Gpib_ReadUnlocked(int ud, char* buffer, long count) {
  return Unlocked([&] { return gDriver->Rd(ud, buffer, count); });
}

int Gpib_SerialPollUnlocked(int ud, uint8_t* poll) {
  return Unlocked([&] {
    char byte = 0;
    int status = gDriver->Rsp(ud, &byte);
    if (poll) *poll = static_cast<uint8_t>(byte);
    return status;
  });
}

int Gpib_WaitUnlocked(int ud, int mask) {
  return Unlocked([&] { return gDriver->Wait(ud, mask); });
}

// Waits for the mutex without time limit; nothing when there is none.
void Gpib_Lock() {
  if (gMutex) gMutex->lock();
}

void Gpib_Unlock() {
  if (gMutex) gMutex->unlock();
}

long Gpib_Count() { return gDriver ? gDriver->Count() : 0; }
