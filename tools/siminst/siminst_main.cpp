// siminst: a simulated HP/Agilent SCPI data-acquisition unit for tests and
// demonstrations; kHelp below says what it offers (siminst --help).
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontends.h"
#include "instrument.h"

namespace {

// Printed in two places: by Usage on standard error, and by --help ahead of kHelp, whose leading
// newline separates the two. An option added to the loop in main needs its text in both constants,
// since nothing derives them from the parser.
constexpr char kUsage[] =
    "usage: siminst --control PATH [--tcp PORT] [--vxi11] [--pty] [--gpib PATH [--gpib-address N]]\n"
    "               [--no-timer] [--idn TEXT] [--cards MODEL,MODEL,MODEL]\n";

constexpr char kHelp[] =
    "\n"
    "A simulated HP/Agilent 34970A-style SCPI data-acquisition unit: it takes the channel and scan\n"
    "configuration, scans its cards, keeps readings in its memory and answers \"R?\", with an error\n"
    "queue as a real unit has. It prints one line \"READY control=PATH [tcp=PORT] [vxi11=PORT]\n"
    "[pty=PATH] [gpib=PATH]\" on standard output once every front end is up, then serves until\n"
    "SIGTERM, SIGINT or SIGHUP (and unregisters from the portmapper).\n"
    "\n"
    "  --control PATH      the control socket (a Unix socket it creates at PATH): tests and the\n"
    "                      stand-in set readings, read the command log and inject faults there\n"
    "  --tcp PORT          raw SCPI on TCP port PORT of 127.0.0.1 (0: any free port, 0 to 65535)\n"
    "  --vxi11             VXI-11 core channel, registered with the system portmapper (rpcbind)\n"
    "  --pty               SCPI on a pseudo-terminal (replies end in CR LF), for a serial link\n"
    "  --gpib PATH         a Unix socket at PATH for the stand-in GPIB library libgpib_standin.so\n"
    "  --gpib-address N    the GPIB primary address it answers to (0 to 30, default 9)\n"
    "  --no-timer          the trigger timer never fires: it scans only when told to\n"
    "  --idn TEXT          the *IDN? answer (default HEWLETT-PACKARD,34970A,0,13-2-2)\n"
    "  --cards M,M,M       the cards of slots 1 to 3: 34901A (20 channels, current on 21 and 22),\n"
    "                      34902A (16 channels), 34907A (digital ports 1 and 2, totalizer 3) or\n"
    "                      none; missing slots are empty. Default 34901A,34902A,34907A\n"
    "  -h, --help          this text\n"
    "\n"
    "Exit status 0 after a stop signal, 1 when a front end cannot start, 2 for a usage error.\n";

// Leaves through std::exit, which is fine here because every call comes from option parsing,
// before main starts a front end. Being noreturn lets Number and the value lambda call it without
// a fallback result.
[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "siminst: %s\n%s(siminst --help tells more)\n", why.c_str(), kUsage);
  std::exit(2);
}

// A whole decimal number from lo to hi, or a usage error naming the option.
long Number(const std::string& option, const std::string& text, long lo, long hi) {
  long value = 0;
  // from_chars skips no blanks and takes no plus sign, and it stops at the first character that
  // does not fit. For "80x" it stores 80 and leaves p at the x, so the end-of-text test below
  // rejects it; a number too big for long shows up in ec.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || value < lo || value > hi)
    Usage(option + " takes a number from " + std::to_string(lo) + " to " + std::to_string(hi) + ", not '" + text + "'");
  return value;
}

// For failures once front ends may be running: _Exit skips destructors that serving threads could
// still depend on. The portmapper registration would outlive the process, so it is withdrawn
// first, even when VXI-11 was never requested.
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
    // Advances the loop's own i, so call it once per option: the next round then starts after the
    // value. The text is taken as it stands, even if it begins with dashes.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage("missing value for " + a);
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::printf("%s%s", kUsage, kHelp);
      return 0;
    } else if (a == "--control") {
      control = value();
    } else if (a == "--tcp") {
      tcp = true;
      // The range makes the later cast to uint16_t lossless.
      tcpPort = Number(a, value(), 0, 65535);
    } else if (a == "--vxi11") {
      vxi11 = true;
    } else if (a == "--pty") {
      pty = true;
    } else if (a == "--gpib") {
      gpib = value();
    } else if (a == "--gpib-address") {
      gpibAddress = Number(a, value(), 0, 30);
    } else if (a == "--no-timer") {
      timer = false;
    } else if (a == "--cards") {
      if (!sim::ParseCards(value(), &cards)) Usage("bad --cards: 34901A, 34902A, 34907A or none per slot");
    } else if (a == "--idn") {
      idn = value();
    } else {
      Usage("unknown option " + a);
    }
  }
  if (control.empty()) Usage("--control is required");

  // Every thread inherits this mask; the main thread takes the signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  // Has to come before the first Start call: a thread created earlier would keep these signals
  // unblocked, and one delivered there would end the process without the cleanup below. sigwait
  // also needs them blocked.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // With this ignored, writing to a connection the peer has closed fails with EPIPE instead of
  // killing the simulator.
  signal(SIGPIPE, SIG_IGN);
  // Likewise, a write beyond the file size limit fails with EFBIG.
  signal(SIGXFSZ, SIG_IGN);

  // Static, so that it does not sit on main's stack while front-end threads use it; _Exit never
  // destroys it.
  static sim::Instrument instrument(idn, timer, cards);
  std::string error, ready = "READY control=" + control;
  if (!sim::StartControl(instrument, control, &error)) Fail(error);
  if (tcp) {
    uint16_t port = 0;
    if (!sim::StartTcp(instrument, static_cast<uint16_t>(tcpPort), &port, &error)) Fail(error);
    // Reports the port handed back, not the one requested: "--control /tmp/c --tcp 0" might give
    // "READY control=/tmp/c tcp=40123".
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
  // Standard output is fully buffered on a pipe, so without the flush a parent waiting for the
  // ready line would not see it.
  std::fflush(stdout);

  int sig = 0;
  // A stop signal that arrived during start-up has stayed pending and is taken here at once.
  sigwait(&stop, &sig);
  sim::StopVxi11();
  ::unlink(control.c_str());
  if (!gpib.empty()) ::unlink(gpib.c_str());
  // Threads still serve connections: leave without running destructors.
  std::_Exit(0);
}
