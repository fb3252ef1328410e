// The control socket: one request line, answered by "OK <n>" and n data
// lines (escaped), or by "ERR <text>". Requests:
//   ping | log | clearlog | errors | state | chan CH | set CH VALUE | unset CH
//   scan [N] | timer on|off | silence on|off | drop | powercycle
//   malform nohash|header|zerodigit|length|garbage|pair|truncated|empty
//   delay MS | refuse PREFIX | refuse off
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "frontends.h"
#include "line_escape.h"

namespace sim {
namespace {

// Reads request lines from a Unix socket, runs each against the shared instrument and sends back
// one complete reply before the next line is taken. StartControl accepts connections, ServeControl
// cuts the byte stream into lines, and Handle parses a line, calls the instrument and builds the
// answer. Each connection has its own thread, so requests from several clients can reach the
// instrument at the same time. Data lines are escaped so that the count in the "OK" line matches
// the lines a client reads.
std::string Ok(const std::vector<std::string>& lines = {}) {
  std::string out = "OK " + std::to_string(lines.size()) + "\n";
  for (const std::string& l : lines) out += siminst::EscapeLine(l) + "\n";
  return out;
}

std::string OkMap(const StateMap& map) {
  std::vector<std::string> lines;
  for (const auto& [k, v] : map) lines.push_back(k + "=" + v);
  return Ok(lines);
}

// Accepts a whole decimal word within plus or minus 1000000. "12x" fails because end stops at the
// x. An empty word is refused beforehand, since strtol would return 0 for it with end at the
// terminator.
std::optional<int> Int(const std::string& word) {
  if (word.empty()) return std::nullopt;
  char* end = nullptr;
  long v = std::strtol(word.c_str(), &end, 10);
  if (*end != '\0' || v < -1000000 || v > 1000000) return std::nullopt;
  return static_cast<int>(v);
}

// Splits off at most three words; missing ones stay empty and further ones are ignored. Each
// branch checks its arguments before it touches the instrument, so an "ERR" for a bad argument
// leaves the state unchanged.
std::string Handle(Instrument& inst, const std::string& line) {
  std::istringstream in(line);
  std::string cmd, a, b;
  in >> cmd >> a >> b;
  if (cmd == "ping") return Ok();
  if (cmd == "log") return Ok(inst.Log());
  if (cmd == "clearlog") {
    inst.ClearLog();
    return Ok();
  }
  if (cmd == "errors") return Ok(inst.Errors());
  if (cmd == "state") return OkMap(inst.State());
  if (cmd == "chan" || cmd == "set" || cmd == "unset") {
    auto ch = Int(a);
    if (!ch || *ch < 100 || *ch > 399) return "ERR bad channel\n";
    if (cmd == "chan") return OkMap(inst.ChannelState(*ch));
    if (cmd == "unset") {
      inst.ClearValue(*ch);
      return Ok();
    }
    auto v = ParseNumber(b);
    if (!v) return "ERR bad value\n";
    inst.SetValue(*ch, *v);
    return Ok();
  }
  if (cmd == "scan") {
    // A bare "scan" means one scan, while "scan abc" is an error and does not fall back to one.
    auto n = a.empty() ? std::optional<int>(1) : Int(a);
    if (!n || *n < 1 || *n > 100000) return "ERR bad count\n";
    std::string why = inst.ScanNow(*n);
    return why.empty() ? Ok() : "ERR " + why + "\n";
  }
  if (cmd == "timer" || cmd == "silence") {
    if (a != "on" && a != "off") return "ERR expected on or off\n";
    if (cmd == "timer") inst.SetTimer(a == "on");
    else inst.SetSilence(a == "on");
    return Ok();
  }
  if (cmd == "drop") {
    inst.DropAll();
    return Ok();
  }
  if (cmd == "powercycle") {
    inst.PowerCycle();
    return Ok();
  }
  if (cmd == "refuse") {
    // This check also protects the substr below: with a second word present, the line reaches past
    // "refuse" and its blank, so position + 7 lies inside it. A bare "refuse" would make substr
    // throw.
    if (a.empty()) return "ERR expected a command prefix or off\n";
    // The prefix is the rest of the line: commands hold blanks.
    const std::string prefix = line.substr(line.find("refuse") + 7);
    inst.SetRefuse(a == "off" ? "" : prefix);
    return Ok();
  }
  if (cmd == "malform") return inst.SetMalform(a) ? Ok() : "ERR unknown malform kind\n";
  if (cmd == "delay") {
    auto ms = Int(a);
    if (!ms || *ms < 0) return "ERR bad delay\n";
    inst.SetReplyDelay(*ms);
    return Ok();
  }
  return "ERR unknown request\n";
}

void ServeControl(Instrument& inst, int fd) {
  std::string buffer;
  char chunk[1024];
  for (;;) {
    // Lines already buffered are answered before the next recv, so a client may send several
    // requests in one packet.
    size_t pos = buffer.find('\n');
    if (pos != std::string::npos) {
      std::string line = buffer.substr(0, pos);
      buffer.erase(0, pos + 1);
      std::string reply = Handle(inst, line);
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) break;
      continue;
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // Reached only when the buffer holds no complete line, so the limit stops a client that keeps
    // sending without a newline.
    if (n <= 0 || buffer.size() > 65536) break;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace

// The detached threads keep a reference to the instrument and are never joined, so it must outlive
// them.
bool StartControl(Instrument& instrument, const std::string& path, std::string* error) {
  int fd = ListenUnix(path, "control", error);
  if (fd < 0) return false;
  std::thread([&instrument, fd] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread(ServeControl, std::ref(instrument), c).detach();
    }
  }).detach();
  return true;
}

}  // namespace sim
