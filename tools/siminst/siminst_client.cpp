// Client of the simulated instrument: process control, control socket and a
// plain TCP SCPI client.
#include "tools/siminst/siminst_client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

namespace siminst {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative time-out as "wait for ever". A deadline already
// passed therefore turns the next poll into a check that does not block.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Reads from fd into buf until it holds a line (LF) or the deadline passes.
bool ReadUntilLine(int fd, std::string* buf, Clock::time_point deadline) {
  // The buffer is searched before the descriptor is polled, so a line left over from an earlier
  // read is delivered at once, even when the deadline has passed.
  while (buf->find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, RemainingMs(deadline));
    // After a signal the loop polls again with the time left until the same deadline, so
    // interruptions do not lengthen the wait.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of stream and read errors both give false; the bytes of an unfinished line stay in buf.
    if (n <= 0) return false;
    // A chunk may carry more than one line. The surplus stays in buf for the next call, so a
    // caller has to keep one buffer per connection.
    buf->append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// Call this only after ReadUntilLine returned true, since it relies on an LF in buf. With "OK
// 2\r\nabc" it returns "OK 2" and leaves "abc" behind.
std::string TakeLine(std::string* buf) {
  size_t pos = buf->find('\n');
  std::string line = buf->substr(0, pos);
  buf->erase(0, pos + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// send may accept only part of the data, so `done` marks where the next call continues.
// MSG_NOSIGNAL makes a closed peer a false result here instead of a SIGPIPE that would end the
// process.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Nine significant digits without trailing zeros: 1.5 becomes "1.5" and 0.12345678949 becomes
// "0.123456789".
std::string FormatValue(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

// These words are the arguments of the control socket's "malform" command, so they have to agree
// with what the simulator accepts. The return after the switch serves a value outside the
// enumeration.
const char* MalformName(Malform kind) {
  switch (kind) {
    case Malform::kNoHash: return "nohash";
    case Malform::kBadHeader: return "header";
    case Malform::kZeroDigit: return "zerodigit";
    case Malform::kLength: return "length";
    case Malform::kGarbage: return "garbage";
    case Malform::kBadPair: return "pair";
    case Malform::kTruncated: return "truncated";
    case Malform::kEmpty: return "empty";
  }
  return "garbage";
}

}  // namespace

// ---------------------------------------------------------------- Simulator

namespace {

// The directory of the running program, "" when unknown.
std::string OwnDir() {
  // The kernel keeps this link pointing at the running executable, so the result depends neither
  // on the working directory nor on argv[0].
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.parent_path().string();
}

// The error_code overload does not throw for file system errors; a path that cannot be examined
// counts as absent.
bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

// The simulator next to the running program (an installed stand-in, or a
// program of this build), else the one of this build.
std::string ProgramDir() {
  const std::string own = OwnDir();
  return !own.empty() && Exists(own + "/siminst") ? own : std::string(SIMINST_BIN_DIR);
}

// The stand-in GPIB library beside an installed program, else this build's.
std::string LibraryDir() {
  const std::string own = OwnDir();
  // A program that runs from the build's own binary directory skips both candidates and takes the
  // build's library, even when an installed copy exists.
  for (const std::string& dir : {own + "/../lib", std::string(SIMINST_INSTALL_LIB_DIR)})
    if (!own.empty() && own != SIMINST_BIN_DIR && Exists(dir + "/libgpib_standin.so")) return dir;
  return SIMINST_LIB_DIR;
}

// Zero means that the shell found rpcinfo and that it got an answer. A missing rpcinfo gives a
// non-zero status and so counts as "not up".
bool PortmapperUp() { return std::system("rpcinfo -p 127.0.0.1 >/dev/null 2>&1") == 0; }

namespace {

// Waits for a child for up to ms; true when it ended and was reaped.
bool Reap(pid_t pid, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, which is taken as ended too.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    // The deadline is tested after waitpid, so even a wait of 0 ms looks at the child once.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

pid_t StartPortmapper() {
  if (::geteuid() != 0) return -1;
  // rpcbind runs with -f, which keeps it in the foreground: the pid from fork stays that of the
  // daemon itself, and StopPortmapper can signal and reap it.
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // It never outlives the process that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A signal mask survives both fork and exec. With SIGTERM still blocked, neither the
    // parent-death signal nor StopPortmapper's first signal would end the daemon.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execlp("rpcbind", "rpcbind", "-f", "-w", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Reap doubles as the pause between probes: 100 rounds of up to 50 ms give the daemon about 5
  // seconds, plus the time the probes take.
  for (int i = 0; i < 100; ++i) {
    if (PortmapperUp()) return pid;
    if (Reap(pid, 50)) return -1;  // it ended: not installed, or another one holds the port
  }
  StopPortmapper(pid);
  return -1;
}

void StopPortmapper(pid_t pid) {
  // The guard matters because kill gives such numbers another meaning: 0 addresses the caller's
  // whole process group and -1 every process it may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (Reap(pid, 3000)) return;
  ::kill(pid, SIGKILL);
  Reap(pid, 3000);
}

namespace {
pid_t g_ownPortmapper = -1;  // the portmapper EnsurePortmapper started, stopped at exit
}  // namespace

bool EnsurePortmapper() {
  if (PortmapperUp()) return true;
  // A portmapper that was started once is not started again. A failed start stores -1 instead, so
  // the next call tries anew.
  if (g_ownPortmapper > 0) return false;  // started and gone since
  g_ownPortmapper = StartPortmapper();
  if (g_ownPortmapper <= 0) return false;
  // Reached only after a successful start, so the handler is registered at most once. atexit takes
  // a plain function, hence the pid in a global and a lambda without captures.
  std::atexit([] { StopPortmapper(g_ownPortmapper); });
  return true;
}

Simulator::~Simulator() { Stop(); }

std::string Simulator::gpibLibrary() const { return libDir_ + "/libgpib_standin.so"; }

void Simulator::ExportGpibEnv() const {
  ::setenv("KANDOR_GPIB_LIBRARY", gpibLibrary().c_str(), 1);
  ::setenv("KANDOR_SIMINST_GPIB", gpibSocket_.c_str(), 1);
}

bool Simulator::LinkSerialPort(const std::string& serialDir, const std::string& port) const {
  std::error_code ec;
  std::filesystem::create_directories(serialDir, ec);
  std::string link = serialDir + "/" + port;
  // create_symlink fails when the name exists, so an old link goes first; the terminal's path can
  // differ after each start.
  std::filesystem::remove(link, ec);
  std::filesystem::create_symlink(ptyPath_, link, ec);
  // Only the last step decides: create_symlink overwrites ec, so an earlier error shows only if it
  // keeps the link from being made.
  return !ec;
}

// Starts the simulator process and waits for its "READY key=value..." line.
bool Simulator::Start(const Options& options) {
  // One object runs at most one simulator; ports and paths of the previous run are cleared here as
  // well.
  Stop();
  error_.clear();
  // mkdtemp replaces the X's in place, so this has to be a writable array. A fresh directory per
  // start keeps the sockets of simulators running side by side apart.
  char tmpl[] = "/tmp/siminst-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    error_ = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  workDir_ = tmpl;
  controlPath_ = workDir_ + "/control.sock";
  std::string binDir = options.binDir.empty() ? ProgramDir() : options.binDir;
  libDir_ = options.libDir.empty() ? LibraryDir() : options.libDir;
  gpibAddress_ = options.gpibAddress;

  std::vector<std::string> args{binDir + "/siminst", "--control", controlPath_};
  if (options.tcp) {
    args.push_back("--tcp");
    args.push_back(std::to_string(options.tcpPort));
  }
  if (options.vxi11) args.push_back("--vxi11");
  if (options.pty) args.push_back("--pty");
  if (options.gpib) {
    args.push_back("--gpib");
    args.push_back(workDir_ + "/gpib.sock");
    args.push_back("--gpib-address");
    args.push_back(std::to_string(options.gpibAddress));
  }
  if (!options.timer) args.push_back("--no-timer");
  if (!options.cards.empty()) {
    args.push_back("--cards");
    args.push_back(options.cards);
  }
  if (!options.idn.empty()) {
    args.push_back("--idn");
    args.push_back(options.idn);
  }
  // The pointers refer to the strings in args, which must not change from here until execv.
  // Building the list before the fork spares the child any allocation.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // Both ends close on exec, but the copy that dup2 makes on descriptor 1 does not inherit that
  // flag. The simulator thus keeps the pipe only as its standard output.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (pid == 0) {
    // Child: never outlive the test that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that ended before prctl took effect would send no death signal; the changed parent
    // pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    // A parent that takes its stop signals on a thread of its own has them
    // blocked; the simulator must not inherit that.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(fds[1], 1);
    ::execv(argv[0], argv.data());
    std::fprintf(stderr, "siminst: cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(fds[1]);
  pid_ = pid;
  // The parent's write end is closed by now, so a simulator that ends before it is ready causes an
  // end of file and a prompt failure rather than the full time-out.
  bool ok = ReadReady(fds[0], options.readyTimeoutMs);
  ::close(fds[0]);
  // A failed start leaves nothing behind: Stop ends and reaps the child and removes the work
  // directory.
  if (!ok) {
    std::string why = error_;
    Stop();
    error_ = why;
  }
  return ok;
}

bool Simulator::ReadReady(int fd, int timeoutMs) {
  std::string buf;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!ReadUntilLine(fd, &buf, deadline)) {
    error_ = "simulator did not report ready (see its standard error)";
    return false;
  }
  std::istringstream line(TakeLine(&buf));
  std::string word;
  line >> word;
  if (word != "READY") {
    error_ = "unexpected first line from simulator: " + word;
    return false;
  }
  // "READY tcp=5025 pty=/dev/pts/3" sets tcpPort_ to 5025 and ptyPath_ to "/dev/pts/3". Values end
  // at white space; unknown keys and words without "=" are passed over.
  while (line >> word) {
    size_t eq = word.find('=');
    if (eq == std::string::npos) continue;
    std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    if (key == "tcp") tcpPort_ = static_cast<uint16_t>(std::atoi(value.c_str()));
    if (key == "vxi11") vxi11Port_ = static_cast<uint16_t>(std::atoi(value.c_str()));
    if (key == "pty") ptyPath_ = value;
    if (key == "gpib") gpibSocket_ = value;
  }
  return true;
}

// Stops the process: SIGTERM, a bounded wait, then SIGKILL and a reaping wait.
void Simulator::Stop() {
  // Both blocks test their own state, so Stop also works before any Start, after a failed one and
  // when called twice.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(3);
    bool reaped = false;
    while (Clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        reaped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      // SIGKILL cannot be caught or blocked, so this wait has no deadline; it is repeated only
      // when a signal interrupts it.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }
  // Removed only after the process has ended, since its sockets live in this directory.
  if (!workDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(workDir_, ec);
    workDir_.clear();
  }
  tcpPort_ = vxi11Port_ = 0;
  ptyPath_.clear();
  gpibSocket_.clear();
}

// One request on the control socket: "OK <n>" and n data lines, or "ERR <text>".
bool Simulator::Control(const std::string& line, std::vector<std::string>* data) {
  if (data) data->clear();
  // controlPath_ keeps its old value after Stop, so the pid tells whether there is anything to
  // connect to.
  if (pid_ <= 0) {
    error_ = "simulator not running";
    return false;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", controlPath_.c_str());
  bool ok = false;
  std::string buf;
  // One deadline of 10 seconds covers the head line and all data lines together. Each request has
  // its own connection, so nothing carries over to the next.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error_ = std::string("control connect: ") + std::strerror(errno);
  } else if (!WriteAll(fd, line + "\n")) {
    error_ = "control write failed";
  } else if (!ReadUntilLine(fd, &buf, deadline)) {
    error_ = "no answer on control socket to: " + line;
  } else {
    std::string head = TakeLine(&buf);
    if (head.rfind("OK", 0) == 0) {
      // "OK 3" announces three data lines; a bare "OK" converts to 0 and ends the answer.
      int n = std::atoi(head.c_str() + 2);
      ok = true;
      for (int i = 0; i < n; ++i) {
        if (!ReadUntilLine(fd, &buf, deadline)) {
          error_ = "short answer on control socket to: " + line;
          ok = false;
          break;
        }
        std::string item = TakeLine(&buf);
        // Unescaped only after the split into lines, so an escaped line feed inside a logged
        // command does not upset the count. When the answer breaks off, the items read so far stay
        // in *data although the result is false.
        if (data) data->push_back(UnescapeLine(item));
      }
    } else {
      error_ = head;
    }
  }
  ::close(fd);
  return ok;
}

// An empty map can mean a failed request as well as an empty answer. Items are split at the first
// "=", so "A=b=c" maps "A" to "b=c".
StateMap Simulator::ControlMap(const std::string& line) {
  StateMap map;
  std::vector<std::string> data;
  if (!Control(line, &data)) return map;
  for (const auto& item : data) {
    size_t eq = item.find('=');
    if (eq != std::string::npos) map[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return map;
}

bool Simulator::Ping() { return Control("ping"); }
bool Simulator::SetValue(int channel, double value) {
  return Control("set " + std::to_string(channel) + " " + FormatValue(value));
}
bool Simulator::ClearValue(int channel) { return Control("unset " + std::to_string(channel)); }
// A failed request also looks like an empty log, as the result of Control is dropped here.
std::vector<std::string> Simulator::Log() {
  std::vector<std::string> data;
  Control("log", &data);
  return data;
}
bool Simulator::ClearLog() { return Control("clearlog"); }
bool Simulator::ScanNow(int count) { return Control("scan " + std::to_string(count)); }
bool Simulator::SetTimer(bool on) { return Control(on ? "timer on" : "timer off"); }
StateMap Simulator::ChannelState(int channel) { return ControlMap("chan " + std::to_string(channel)); }
StateMap Simulator::State() { return ControlMap("state"); }
std::vector<std::string> Simulator::Errors() {
  std::vector<std::string> data;
  Control("errors", &data);
  return data;
}
bool Simulator::Silence(bool on) { return Control(on ? "silence on" : "silence off"); }
bool Simulator::DropConnections() { return Control("drop"); }
bool Simulator::PowerCycle() { return Control("powercycle"); }
bool Simulator::MalformNextReply(Malform kind) { return Control(std::string("malform ") + MalformName(kind)); }
bool Simulator::SlowReplies(int ms) { return Control("delay " + std::to_string(ms)); }
bool Simulator::RefuseCommands(const std::string& prefix) {
  // An empty prefix, which lifts the refusal, is sent as the word "off" so that the command keeps
  // an argument.
  return Control("refuse " + (prefix.empty() ? std::string("off") : prefix));
}

// ---------------------------------------------------------------- ScpiTcp

ScpiTcp::~ScpiTcp() { Close(); }

bool ScpiTcp::Connect(uint16_t port) {
  // Also discards pending_, so that replies of an earlier connection are not taken for answers on
  // the new one.
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Close();
    return false;
  }
  // Short commands go out at once instead of waiting for earlier data to be acknowledged. The
  // result is ignored, as the connection works without the option.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

void ScpiTcp::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
}

bool ScpiTcp::Send(const std::string& line) { return SendRaw(line + "\n"); }

// Adds no terminator, so a caller can send a partial line or several lines in one call.
bool ScpiTcp::SendRaw(const std::string& bytes) { return fd_ >= 0 && WriteAll(fd_, bytes); }

bool ScpiTcp::ReadLine(std::string* line, int timeoutMs) {
  if (fd_ < 0) return false;
  // After a time-out the part of the line received so far stays in pending_, and the next call
  // continues it.
  if (!ReadUntilLine(fd_, &pending_, Clock::now() + std::chrono::milliseconds(timeoutMs))) return false;
  *line = TakeLine(&pending_);
  return true;
}

// "" stands for a failed send, a time-out and an empty reply alike. A reply that arrives after the
// time-out stays in the stream and is what the next read returns.
std::string ScpiTcp::Query(const std::string& line, int timeoutMs) {
  std::string reply;
  if (!Send(line) || !ReadLine(&reply, timeoutMs)) return "";
  return reply;
}

}  // namespace siminst
