// siminst: a simulated HP/Agilent SCPI data-acquisition unit for tests.
//
//   siminst --control PATH [--tcp PORT] [--vxi11] [--pty]
//           [--gpib PATH [--gpib-address N]] [--no-timer] [--idn TEXT]
//           [--cards MODEL,MODEL,MODEL]
//
// --cards names the card of slots 1 to 3: 34901A (20 channels, current on 21
// and 22), 34902A (16 channels), 34907A (digital ports 1 and 2, totalizer 3)
// or none; missing slots are empty. Default: 34901A,34902A,34907A.
//
// Prints one line "READY control=PATH [tcp=PORT] [vxi11=PORT] [pty=PATH]
// [gpib=PATH]" on standard output once every front end is up, then serves
// until SIGTERM or SIGINT (and unregisters from the portmapper).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontends.h"
#include "instrument.h"

namespace {

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "siminst: %s\n", why);
  std::fprintf(stderr,
               "usage: siminst --control PATH [--tcp PORT] [--vxi11] [--pty] [--gpib PATH [--gpib-address N]]"
               " [--no-timer] [--idn TEXT] [--cards MODEL,MODEL,MODEL]\n");
  std::exit(2);
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "siminst: %s\n", why.c_str());
  sim::StopVxi11();
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string control, gpib, idn = "HEWLETT-PACKARD,34970A,0,13-2-2";
  bool tcp = false, vxi11 = false, pty = false, timer = true;
  long tcpPort = 0, gpibAddress = 9;
  sim::Cards cards = sim::kDefaultCards;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--control") {
      control = value();
    } else if (a == "--tcp") {
      tcp = true;
      tcpPort = std::strtol(value().c_str(), nullptr, 10);
      if (tcpPort < 0 || tcpPort > 65535) Usage("bad tcp port");
    } else if (a == "--vxi11") {
      vxi11 = true;
    } else if (a == "--pty") {
      pty = true;
    } else if (a == "--gpib") {
      gpib = value();
    } else if (a == "--gpib-address") {
      gpibAddress = std::strtol(value().c_str(), nullptr, 10);
      if (gpibAddress < 0 || gpibAddress > 30) Usage("bad gpib address");
    } else if (a == "--no-timer") {
      timer = false;
    } else if (a == "--cards") {
      if (!sim::ParseCards(value(), &cards)) Usage("bad --cards: 34901A, 34902A, 34907A or none per slot");
    } else if (a == "--idn") {
      idn = value();
    } else {
      Usage(("unknown option " + a).c_str());
    }
  }
  if (control.empty()) Usage("--control is required");

  // Every thread inherits this mask; the main thread takes the signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);

  static sim::Instrument instrument(idn, timer, cards);
  std::string error, ready = "READY control=" + control;
  if (!sim::StartControl(instrument, control, &error)) Fail(error);
  if (tcp) {
    uint16_t port = 0;
    if (!sim::StartTcp(instrument, static_cast<uint16_t>(tcpPort), &port, &error)) Fail(error);
    ready += " tcp=" + std::to_string(port);
  }
  if (vxi11) {
    uint16_t port = 0;
    if (!sim::StartVxi11(instrument, &port, &error)) Fail(error);
    ready += " vxi11=" + std::to_string(port);
  }
  if (pty) {
    std::string slave;
    if (!sim::StartPty(instrument, &slave, &error)) Fail(error);
    ready += " pty=" + slave;
  }
  if (!gpib.empty()) {
    if (!sim::StartGpib(instrument, gpib, static_cast<int>(gpibAddress), &error)) Fail(error);
    ready += " gpib=" + gpib;
  }
  std::printf("%s\n", ready.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  sim::StopVxi11();
  ::unlink(control.c_str());
  if (!gpib.empty()) ::unlink(gpib.c_str());
  // Threads still serve connections: leave without running destructors.
  std::_Exit(0);
}
