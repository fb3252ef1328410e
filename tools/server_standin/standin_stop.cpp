// Stop signals of the stand-in command.
#include "tools/server_standin/standin_stop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/signals.h"

namespace standin {

namespace {

std::atomic<int> g_signal{0};
std::mutex g_mu;
std::condition_variable g_cv;
int g_stopWrite = -1;  // a byte written here ends the relay of standard input

void OnStop(int signal) {
  int none = 0;
  if (g_signal.compare_exchange_strong(none, signal)) {
    const char* name = platform::SignalName(signal);
    std::fprintf(stderr, "kandor-standin: %s: stopping; every object it made is removed\n",
                 *name ? name : "stop signal");
    std::fflush(stderr);
  }
  {
    std::lock_guard<std::mutex> hold(g_mu);
    g_cv.notify_all();
  }
  if (g_stopWrite >= 0) (void)!::write(g_stopWrite, "x", 1);
}

// Waits until fd has the event or the stop pipe a byte; false on the stop.
bool WaitFor(int fd, short events, int stopRead) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {stopRead, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

// Copies the real standard input into the pipe that the program reads as its
// standard input, until the input ends or a stop arrives; then the program
// reads the end of its input.
bool StartRelay() {
  int data[2], stop[2];
  if (::pipe2(data, O_CLOEXEC) != 0) return false;
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    ::close(data[0]);
    ::close(data[1]);
    return false;
  }
  int input = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  if (input < 0 || ::dup2(data[0], STDIN_FILENO) < 0) {
    for (int fd : {data[0], data[1], stop[0], stop[1], input})
      if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(data[0]);
  g_stopWrite = stop[1];
  const int out = data[1], stopRead = stop[0];
  std::thread([input, out, stopRead] {
    char buf[4096];
    bool more = true;
    while (more && WaitFor(input, POLLIN, stopRead)) {
      ssize_t n = ::read(input, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t done = 0; more && done < n;) {
        more = WaitFor(out, POLLOUT, stopRead);
        ssize_t w = more ? ::write(out, buf + done, static_cast<size_t>(n - done)) : -1;
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) more = false;
        else done += w;
      }
    }
    ::close(out);
    ::close(input);
  }).detach();
  return true;
}

}  // namespace

bool CatchStopSignals(bool relayInput) {
  platform::RestoreStopSignals();
  if (!platform::RouteStopSignals(OnStop)) return false;
  return !relayInput || StartRelay();
}

int StopSignal() { return g_signal.load(); }

void EndByStopSignal() {
  const int sig = StopSignal();
  if (sig == 0) return;
  std::fflush(nullptr);
  platform::RestoreStopSignals();
  platform::UnblockAllSignals();
  ::raise(sig);
  ::_exit(128 + sig);
}

bool SleepUnlessStopped(int ms) {
  std::unique_lock<std::mutex> lock(g_mu);
  return !g_cv.wait_for(lock, std::chrono::milliseconds(ms), [] { return StopRequested(); });
}

}  // namespace standin
