// Stop signals received with sigwait on a thread of their own.
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "platform/error.h"

namespace platform {

namespace {

// Blocks the stop signals and collects them with sigwait on a detached thread. The mask and the
// wait share the set built here, because a signal that is waited for but not blocked could still
// take its default action.
sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

bool RouteStopSignals(void (*onStop)(int signal)) {
  sigset_t set = StopSet();
  // Must precede the thread's start, so that the thread inherits the mask. The error comes back as
  // the result, not in errno.
  int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) {
    SetLastErrorFromErrno(rc);
    return false;
  }
  try {
    // Captures by value because the detached thread outlives this call.
    std::thread([onStop, set] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0 && onStop != nullptr) onStop(sig);
      }
    }).detach();
  } catch (...) {
    // With no thread to collect them, blocked signals would stay pending and never stop the
    // program.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    SetLastError(ERR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return true;
}

void RestoreStopSignals() {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGKILL: return "SIGKILL";
    case SIGQUIT: return "SIGQUIT";
    case SIGPIPE: return "SIGPIPE";
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    default: return "";
  }
}

void UnblockAllSignals() {
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace platform
