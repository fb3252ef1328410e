// The stand-in's request server.
//
//   kandor-standin serve [--9x] [--faults FILE] DESCRIPTION
//
// Builds the database as "hold" does and answers the two-letter requests of
// the suite's programs from its description: on the pipe "\\.\pipe\kandor"
// (one thread per connection), or with --9x on the mailslot "brixar" with
// chunked replies acknowledged on "brixaa". Requests that change something
// act on shared memory: DP/EP set a processor's enabled byte, DL/EL a
// logger's active byte, FV writes a channel's value (and marks it a good
// analog value; "nan" and "inf" are refused with "-1,13,nonfinite"), RV
// reads status words and values; FV and RV hold the module's lock. It
// prints "ready" when it listens, then one line per connection and per
// request:
//
//   connection 1 open
//   request 1.1 (4 bytes): QP,\x00
//   reply 1.1 (2 bytes)
//   connection 1 closed
//
// and with --9x "request 9x <pid> <tid> (n bytes): ..." and "reply 9x (n
// bytes, k acknowledgements)". Request bytes are printed as they came:
// printable ASCII as it is, a backslash as "\\", anything else as "\xHH".
//
// A connection may stay idle between requests for as long as its client
// likes, but a request that has begun must arrive whole within
// KANDOR_PIPE_TIMEOUT_MS (default 30000), else the connection is closed:
//
//   connection 2: request not complete within 30000 ms (error 1460)
//   connection 2 closed
//
// A connection that cannot be accepted (no descriptor left) is reported
// once for each run of failures and tried again every 250 ms; the service
// goes on:
//
//   cannot accept a connection on \\.\pipe\kandor (error 4: no descriptor left for it); retrying every 250 ms
//   accepting connections again after 3 failed attempts
//
// The fault script (--faults) has one rule per line, "LETTERS ACTION [ARG]",
// '#' starting a comment; LETTERS is a request's two letters or "*". Each rule
// is used once, by the first request it matches, in place of the answer:
//   reply TEXT   the text (and its NUL) as the reply
//   empty        a reply of no bytes
//   close        the connection is closed without a reply
//   silent       no reply; the next request is read as usual
//   oversize     a reply of 70000 bytes
//   fill N       N bytes of 'x' without a terminator
//   size N       "0," and filler, N bytes in all (0: an empty reply)
//   stall N      (--9x) a reply of N bytes of which only the first chunk is sent
// Failure replies are "-1,<error>,<short text>", short enough for the 16
// bytes that requests answered by a result alone give their reply.
// It ends when standard input closes, removing every object it made.
#include "tools/server_standin/standin_serve.h"

#include <strings.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/mailslot.h"
#include "platform/pipe.h"
#include "runtime/lock.h"
#include "runtime/module.h"
#include "runtime/shm.h"
#include "runtime/srv_transport.h"
#include "tools/server_standin/standin.h"

namespace standin {

namespace {

constexpr uint32_t kStatusBad = 0x20;
constexpr uint32_t kStatusAnalog = 0x80;

std::mutex g_print;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_print);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string Escape(const uint8_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

bool Same(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

struct Rule {
  std::string letters, action, arg;
  bool used = false;
};

// The fault script, shared by every connection.
class Faults {
 public:
  bool Load(const std::string& path, std::string& error) {
    std::ifstream in(path);
    if (!in) {
      error = "cannot read " + path;
      return false;
    }
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line[start] == '#') continue;
      std::istringstream words(line.substr(start));
      Rule r;
      words >> r.letters >> r.action;
      std::getline(words, r.arg);
      if (!r.arg.empty() && r.arg[0] == ' ') r.arg.erase(0, 1);
      static const std::set<std::string> actions = {"reply",    "empty", "close", "silent",
                                                    "oversize", "fill",  "size",  "stall"};
      if (!actions.count(r.action) || (r.letters != "*" && r.letters.size() != 2)) {
        error = "bad fault rule: " + line;
        return false;
      }
      rules_.push_back(r);
    }
    return true;
  }
  // The first unused rule for the letters; false when none.
  bool Take(const std::string& letters, Rule& out) {
    std::lock_guard<std::mutex> hold(mu_);
    for (Rule& r : rules_) {
      if (r.used || (r.letters != "*" && !Same(r.letters, letters))) continue;
      r.used = true;
      out = r;
      return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::list<Rule> rules_;
};

size_t NumberArg(const std::string& arg) {
  size_t v = 0;
  std::from_chars(arg.data(), arg.data() + arg.size(), v);
  return v;
}

// What to do with one request.
struct Answer {
  enum Kind { kReply, kClose, kSilent, kStall } kind = kReply;
  std::vector<uint8_t> bytes;
};

Answer Text(const std::string& text) {
  Answer a;
  a.bytes.assign(text.begin(), text.end());
  a.bytes.push_back(0);
  return a;
}

std::vector<std::string> SplitArgs(const std::string& text) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(text);
  while (std::getline(in, field, ',')) out.push_back(field);
  if (!text.empty() && text.back() == ',') out.push_back("");
  return out;
}

// The answers from the description and the shared blocks.
class Server {
 public:
  Server(Database& db, Faults& faults) : db_(db), faults_(faults) {}

  Answer Handle(const std::vector<uint8_t>& request) {
    if (request.size() < 2) return Text("-1,87,bad");
    std::string letters(reinterpret_cast<const char*>(request.data()), 2);
    Rule rule;
    if (faults_.Take(letters, rule)) return Fault(rule);
    // The text up to its NUL (SV carries wide text behind its fourth comma).
    size_t n = strnlen(reinterpret_cast<const char*>(request.data()), request.size());
    std::string text(reinterpret_cast<const char*>(request.data()), n);
    std::string args = text.size() > 3 && text[2] == ',' ? text.substr(3) : "";
    std::lock_guard<std::mutex> hold(mu_);
    return Answer_(letters, args);
  }

 private:
  Answer Fault(const Rule& r) {
    Answer a;
    if (r.action == "reply") return Text(r.arg);
    if (r.action == "close") a.kind = Answer::kClose;
    if (r.action == "silent") a.kind = Answer::kSilent;
    if (r.action == "oversize") a.bytes.assign(70000, 'x');
    if (r.action == "fill") a.bytes.assign(NumberArg(r.arg), 'x');
    if (r.action == "size" || r.action == "stall") {
      size_t n = NumberArg(r.arg);
      a.bytes.assign(n, 'y');
      if (n >= 2)
        a.bytes[0] = '0', a.bytes[1] = ',';
      else if (n == 1)
        a.bytes[0] = '0';
      if (r.action == "stall") a.kind = Answer::kStall;
    }
    return a;
  }

  const Description& d() const { return db_.description(); }

  int Channels(const std::string& code) const {
    for (const auto& m : d().modules)
      if (Same(m.code, code)) return m.channelCount;
    return 0;
  }

  // Indexes of the items a selector picks: "*,n", a 1-based number, or a name.
  template <typename Names>
  std::vector<size_t> Select(const std::string& sel, size_t count, Names names) const {
    std::vector<size_t> out;
    size_t n = 0;
    if (sel.rfind("*,", 0) == 0) {
      n = NumberArg(sel.substr(2));
      for (size_t i = 0; i < count && i < n; ++i) out.push_back(i);
    } else if (!sel.empty() && std::isdigit(static_cast<unsigned char>(sel[0]))) {
      n = NumberArg(sel);
      if (n >= 1 && n <= count) out.push_back(n - 1);
    } else {
      for (size_t i = 0; i < count; ++i)
        if (names(i, sel)) {
          out.push_back(i);
          break;
        }
    }
    return out;
  }

  template <typename Record>
  Answer Records(const std::vector<size_t>& picked, Record record) {
    std::string out = std::to_string(picked.size()) + ",";
    for (size_t i = 0; i < picked.size(); ++i) out += (i ? ";" : "") + record(picked[i]);
    return Text(out);
  }

  std::string Range(const std::string& code) const {
    return code.empty() ? "" : code + ":" + std::to_string(Channels(code));
  }

  LoggerRecord* Logger(const std::string& name) {
    SharedBlock* b = db_.Block("qn_loggers");
    if (b == nullptr) return nullptr;
    auto* logs = reinterpret_cast<LoggerRecord*>(reinterpret_cast<uint8_t*>(b) + BLOCK_DATA_OFFSET + 4);
    for (size_t i = 0; i < d().loggers.size(); ++i)
      if (Same(std::string(logs[i].name, strnlen(logs[i].name, sizeof logs[i].name)), name)) return &logs[i];
    return nullptr;
  }

  ProcessorRecord* Processor(const std::string& name) {
    for (const auto& p : d().processors)
      if (Same(p.name, name)) return db_.Processor(p.name);
    return nullptr;
  }

  Answer Answer_(const std::string& letters, const std::string& args) {
    const auto& procs = d().processors;
    const auto& devs = d().devices;
    const auto& logs = d().loggers;
    std::vector<std::string> a = SplitArgs(args);
    auto first = [&]() { return a.empty() ? std::string() : a[0]; };
    auto procName = [&](size_t i, const std::string& s) {
      return Same(procs[i].name, s) || Same(procs[i].printName, s);
    };
    auto devName = [&](size_t i, const std::string& s) {
      return Same(devs[i].printName, s) || Same(devs[i].typeName, s);
    };
    auto logName = [&](size_t i, const std::string& s) { return Same(logs[i].name, s); };
    if (letters == "QP") return Text(std::to_string(procs.size()));
    if (letters == "QE") return Text(std::to_string(devs.size()));
    if (letters == "QL") return Text(std::to_string(logs.size()));
    if (letters == "IP") {
      return Records(Select(args, procs.size(), procName), [&](size_t i) {
        const auto& p = procs[i];
        ProcessorRecord* r = db_.Processor(p.name);
        return p.name + "," + p.printName + "," + Range(p.moduleCode) + "," + (r && r->enabled ? "1" : "0") + ",A";
      });
    }
    if (letters == "IE") {
      return Records(Select(args, devs.size(), devName), [&](size_t i) {
        const auto& v = devs[i];
        std::string rec = v.typeName + "," + std::to_string(v.number) + "," + v.printName + "," + v.dirName;
        for (const auto& code : v.moduleCodes) rec += "," + Range(code);
        if (!v.diagCode.empty()) rec += "," + Range(v.diagCode);
        return rec;
      });
    }
    if (letters == "TP") {
      return Records(Select(args, procs.size(), procName), [&](size_t i) {
        ProcessorRecord* r = db_.Processor(procs[i].name);
        return std::to_string(i + 1) + "," + (r && r->enabled ? "1" : "0") + "," + procs[i].printName;
      });
    }
    if (letters == "TE") {
      return Records(Select(args, devs.size(), devName), [&](size_t i) {
        DeviceRecord* r = db_.Device(devs[i].number);
        return std::to_string(devs[i].number % 256) + "," + (disabled_.count(i) ? "0" : "1") + "," +
               std::to_string(r ? r->ownerPid : 0) + "," + devs[i].printName;
      });
    }
    if (letters == "TL") {
      return Records(Select(args, logs.size(), logName), [&](size_t i) {
        LoggerRecord* r = Logger(logs[i].name);
        return logs[i].name + "," + (r && r->active ? "1" : "0") + ",0,0," + std::to_string(logs[i].pid) + "," +
               logs[i].loggerType;
      });
    }
    if (letters == "NL") {
      size_t n = NumberArg(first());
      return n >= 1 && n <= logs.size() ? Text("1," + logs[n - 1].name) : Text("0");
    }
    if (letters == "DP" || letters == "EP") {
      ProcessorRecord* r = Processor(first());
      if (r == nullptr) return Text("-1,2,none");
      r->enabled = letters == "EP" ? 1 : 0;
      return Text("0");
    }
    if (letters == "DE" || letters == "EE") {
      for (size_t i = 0; i < devs.size(); ++i) {
        if (!devName(i, first())) continue;
        if (letters == "DE")
          disabled_.insert(i);
        else
          disabled_.erase(i);
        return Text("0");
      }
      return Text("-1,2,none");
    }
    if (letters == "DL" || letters == "EL") {
      LoggerRecord* r = Logger(first());
      if (r == nullptr) return Text("-1,2,none");
      r->active = letters == "EL" ? 1 : 0;
      return Text("0");
    }
    if (letters == "RV") return ReadValues(a);
    if (letters == "FV") return WriteValue(a);
    if (letters == "CV") return Text("0," + args);
    if (letters == "TC") {
      std::string out = "0," + args;
      out.resize(2 + (args.size() + 3) / 4 * 4, '\0');
      Answer ans;
      ans.bytes.assign(out.begin(), out.end());
      ans.bytes.push_back(0);
      return ans;
    }
    if (letters == "SE") return Text("0,");
    static const std::set<std::string> plain = {"CP", "CE", "CL", "RL", "ML", "XL", "YL", "SV"};
    if (plain.count(letters)) return Text("0");
    return Text("-1,87,bad");
  }

  // "0" in 8 bytes, then each channel's status word and, for a good analog
  // channel, its value, read under the module's lock so that a status word
  // and its value belong together.
  Answer ReadValues(const std::vector<std::string>& a) {
    if (a.empty() || Channels(a[0]) == 0) return Text("-1,2,none");
    ModuleLock lock(db_.Block("qn_" + a[0]));
    if (!lock.held) return LockFailure();
    const uint32_t* status = db_.Status(a[0]);
    const float* values = db_.Values(a[0]);
    Answer ans;
    ans.bytes.assign(8, 0);
    ans.bytes[0] = '0';
    int count = Channels(a[0]);
    for (size_t i = 1; i < a.size(); ++i) {
      size_t ch = NumberArg(a[i]);
      if (ch < 1 || ch > static_cast<size_t>(count)) return Text("-1,87,bad");
      uint32_t s = status[ch - 1];
      auto put = [&](const void* p) {
        const auto* b = static_cast<const uint8_t*>(p);
        ans.bytes.insert(ans.bytes.end(), b, b + 4);
      };
      put(&s);
      if (!(s & kStatusBad) && (s & kStatusAnalog)) put(&values[ch - 1]);
    }
    return ans;
  }

  Answer WriteValue(const std::vector<std::string>& a) {
    if (a.size() < 2 || a[0].size() < 3) return Text("-1,87,bad");
    std::string code = a[0].substr(0, 2);
    size_t ch = NumberArg(a[0].substr(2));
    if (Channels(code) == 0 || ch < 1 || ch > static_cast<size_t>(Channels(code))) {
      return Text("-1,2,none");
    }
    float v = 0;
    auto [p, ec] = std::from_chars(a[1].data(), a[1].data() + a[1].size(), v);
    if (ec != std::errc() || p != a[1].data() + a[1].size()) return Text("-1,13,bad");
    // "nan" or "inf" would be published as a good analog value.
    if (!std::isfinite(v)) return Text("-1,13,nonfinite");
    ModuleLock lock(db_.Block("qn_" + code));
    if (!lock.held) return LockFailure();
    db_.Values(code)[ch - 1] = v;
    uint32_t& s = db_.Status(code)[ch - 1];
    s = (s | kStatusAnalog) & ~kStatusBad;
    return Text("0");
  }

  // The lock of a module's values block, held for one request.
  struct ModuleLock {
    explicit ModuleLock(SharedBlock* b) : block(b), held(b != nullptr && Lock_Acquire(b) == 0) {}
    ~ModuleLock() {
      if (held) Lock_Release(block);
    }
    ModuleLock(const ModuleLock&) = delete;
    ModuleLock& operator=(const ModuleLock&) = delete;
    SharedBlock* block;
    bool held;
  };

  static Answer LockFailure() { return Text("-1," + std::to_string(platform::GetLastError()) + ",lock"); }

  Database& db_;
  Faults& faults_;
  std::mutex mu_;
  std::set<size_t> disabled_;
};

// Set once standard input closes; wakes whoever waits on it.
class StopSignal {
 public:
  void Set() {
    std::lock_guard<std::mutex> hold(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool IsSet() {
    std::lock_guard<std::mutex> hold(mu_);
    return set_;
  }
  // Waits up to ms; true when the signal is set.
  bool WaitFor(int ms) {
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// The pipe connections being served, each by a thread of its own. A
// connection is closed as soon as its thread is done with it, and the
// thread is joined at the next accept, so that a long-running server holds
// a descriptor only per open connection.
class Connections {
 public:
  // Starts serving conn with `serve` on a thread of its own. False when no
  // thread can be had (the connection is then closed).
  template <typename Serve>
  bool Start(std::unique_ptr<platform::PipeConnection> conn, int id, Serve serve) {
    std::lock_guard<std::mutex> hold(mu_);
    platform::PipeConnection* c = conn.get();
    open_[id] = c;
    try {
      threads_.emplace(id, std::thread([this, id, serve, owned = std::move(conn)]() mutable {
        serve(*owned, id);
        std::lock_guard<std::mutex> done(mu_);
        owned->Close();
        open_.erase(id);
        finished_.push_back(id);
      }));
    } catch (const std::system_error&) {
      open_.erase(id);
      return false;
    }
    return true;
  }

  // Joins the threads whose connections have ended.
  void Reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> hold(mu_);
      for (int id : finished_) {
        auto it = threads_.find(id);
        done.push_back(std::move(it->second));
        threads_.erase(it);
      }
      finished_.clear();
    }
    for (auto& t : done) t.join();
  }

  // Ends every open connection and waits for all threads.
  void StopAll() {
    std::map<int, std::thread> all;
    {
      std::lock_guard<std::mutex> hold(mu_);
      for (auto& [id, c] : open_) c->Shutdown();
      all.swap(threads_);
      finished_.clear();
    }
    for (auto& [id, t] : all) t.join();
  }

 private:
  std::mutex mu_;
  std::map<int, platform::PipeConnection*> open_;  // not yet closed
  std::map<int, std::thread> threads_;
  std::vector<int> finished_;
};

// One pipe connection: requests until the peer closes. A client may keep
// its connection open between requests as long as it likes; once a request
// has begun, all of it must come within the pipe time-out, or the
// connection is closed.
void ServeConnection(Server& server, platform::PipeConnection& conn, int id) {
  Print("connection " + std::to_string(id) + " open");
  const int timeout = platform::PipeTimeoutMs();
  std::vector<uint8_t> request;
  for (int n = 1;; ++n) {
    if (!conn.WaitForMessage(-1)) break;
    if (!conn.ReadMessage(request, 65536, timeout)) {
      uint32_t err = platform::GetLastError();
      if (err == platform::ERR_TIMEOUT) {
        Print("connection " + std::to_string(id) + ": request not complete within " + std::to_string(timeout) +
              " ms (error 1460)");
      } else if (err == platform::ERR_MORE_DATA) {
        Print("connection " + std::to_string(id) + ": request longer than 65536 bytes (error 234)");
      }
      break;
    }
    std::string tag = std::to_string(id) + "." + std::to_string(n);
    Print("request " + tag + " (" + std::to_string(request.size()) + " bytes): " +
          Escape(request.data(), request.size()));
    Answer a = server.Handle(request);
    if (a.kind == Answer::kClose) break;
    if (a.kind == Answer::kSilent) continue;
    if (!conn.WriteMessage(a.bytes.data(), a.bytes.size())) break;
    Print("reply " + tag + " (" + std::to_string(a.bytes.size()) + " bytes)");
  }
  conn.Shutdown();
  Print("connection " + std::to_string(id) + " closed");
}

constexpr int kAcceptRetryMs = 250;

// Accepts connections until the stop signal, then ends the ones still open
// and waits for their threads. A connection that cannot be taken (no
// descriptor left) is logged and tried again after a pause; the service
// goes on.
int ServePipe(Server& server, platform::PipeListener& listener, StopSignal& stop) {
  Connections conns;
  int id = 0;
  int failures = 0;
  for (;;) {
    auto conn = listener.Accept(-1);
    conns.Reap();
    if (stop.IsSet()) break;
    if (!conn) {
      uint32_t err = platform::GetLastError();
      if (failures++ == 0) {
        std::string cause = err == 4 ? "no descriptor left for it" : "the system refused it";
        Print("cannot accept a connection on \\\\.\\pipe\\kandor (error " + std::to_string(err) + ": " + cause +
              "); retrying every " + std::to_string(kAcceptRetryMs) + " ms");
      }
      if (stop.WaitFor(kAcceptRetryMs)) break;
      continue;
    }
    if (failures > 0) {
      Print("accepting connections again after " + std::to_string(failures) + " failed attempts");
      failures = 0;
    }
    ++id;
    if (!conns.Start(std::move(conn), id,
                     [&server](platform::PipeConnection& c, int n) { ServeConnection(server, c, n); })) {
      Print("connection " + std::to_string(id) + " refused: no thread to serve it");
    }
  }
  conns.StopAll();
  return 0;
}

int Serve9x(Server& server, StopSignal& stop, platform::Mailslot& requests, platform::Mailslot& acks) {
  std::vector<uint8_t> msg;
  while (!stop.IsSet()) {
    if (!requests.Read(msg, 100)) continue;
    if (msg.size() < 8) {
      Print("request 9x refused (" + std::to_string(msg.size()) + " bytes)");
      continue;
    }
    uint32_t pid = 0, tid = 0;
    std::memcpy(&pid, msg.data() + msg.size() - 8, 4);
    std::memcpy(&tid, msg.data() + msg.size() - 4, 4);
    std::vector<uint8_t> request(msg.begin(), msg.end() - 8);
    char ids[32];
    std::snprintf(ids, sizeof ids, "%X\\%X", pid, tid);
    Print("request 9x " + std::to_string(pid) + " " + std::to_string(tid) + " (" + std::to_string(request.size()) +
          " bytes): " + Escape(request.data(), request.size()));
    Answer a = server.Handle(request);
    if (a.kind == Answer::kClose || a.kind == Answer::kSilent) continue;
    auto slot = platform::MailslotWriter::Open(std::string("\\\\.\\mailslot\\") + ids);
    if (!slot) {
      Print("reply 9x: no reply mailslot " + std::string(ids));
      continue;
    }
    if (a.kind == Answer::kStall) {
      std::vector<uint8_t> head(4);
      uint32_t total = static_cast<uint32_t>(a.bytes.size());
      std::memcpy(head.data(), &total, 4);
      size_t n = std::min<size_t>(a.bytes.size(), SRV_CHUNK - 4);
      head.insert(head.end(), a.bytes.begin(), a.bytes.begin() + static_cast<long>(n));
      slot->Write(head.data(), head.size());
      std::vector<uint8_t> ack;
      acks.Read(ack, 5000);
      Print("reply 9x stalled after " + std::to_string(n) + " of " + std::to_string(total) + " bytes");
      continue;
    }
    size_t sent = 0;
    size_t chunks =
        a.bytes.size() <= SRV_CHUNK - 4 ? 1 : 1 + (a.bytes.size() - (SRV_CHUNK - 4) + SRV_CHUNK - 1) / SRV_CHUNK;
    if (Srv_SendChunked(slot.get(), &acks, a.bytes.data(), a.bytes.size(), &sent)) {
      Print("reply 9x (" + std::to_string(a.bytes.size()) + " bytes, " + std::to_string(chunks) + " acknowledgements)");
    } else {
      Print("reply 9x failed after " + std::to_string(sent) + " bytes (error " +
            std::to_string(platform::GetLastError()) + ")");
    }
  }
  return 0;
}

}  // namespace

int Serve(int argc, char** argv) {
  bool nineX = false;
  std::string faultsPath, descPath;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--9x")
      nineX = true;
    else if (arg == "--faults" && i + 1 < argc)
      faultsPath = argv[++i];
    else if (descPath.empty() && arg.rfind("--", 0) != 0)
      descPath = arg;
    else {
      std::fprintf(stderr, "usage: kandor-standin serve [--9x] [--faults FILE] DESCRIPTION\n");
      return 2;
    }
  }
  if (descPath.empty()) {
    std::fprintf(stderr, "usage: kandor-standin serve [--9x] [--faults FILE] DESCRIPTION\n");
    return 2;
  }
  Faults faults;
  std::string error;
  if (!faultsPath.empty() && !faults.Load(faultsPath, error)) {
    std::fprintf(stderr, "kandor-standin: %s\n", error.c_str());
    return 1;
  }
  Description d;
  if (!LoadDescription(descPath, d, error)) {
    std::fprintf(stderr, "kandor-standin: %s: %s\n", descPath.c_str(), error.c_str());
    return 1;
  }
  auto db = Database::Create(d, error);
  if (!db) {
    std::fprintf(stderr, "kandor-standin: %s\n", error.c_str());
    return 1;
  }
  Server server(*db, faults);
  StopSignal stop;
  std::unique_ptr<platform::PipeListener> listener;
  std::unique_ptr<platform::Mailslot> requests, acks;
  if (nineX) {
    requests = platform::Mailslot::Create("brixar", SRV_REQUEST_LIMIT);
    acks = platform::Mailslot::Create("brixaa", 16);
  } else {
    listener = platform::PipeListener::Create("\\\\.\\pipe\\kandor");
  }
  if (nineX ? (!requests || !acks) : !listener) {
    std::fprintf(stderr, "kandor-standin: cannot listen on %s: %s\n",
                 nineX ? "the mailslots brixar and brixaa" : platform::PipeSocketPath("\\\\.\\pipe\\kandor").c_str(),
                 platform::DescribeError(platform::GetLastError()).c_str());
    return 1;
  }
  Print("ready");
  std::thread input([&]() {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    stop.Set();
    if (listener) listener->Close();
  });
  int rc = nineX ? Serve9x(server, stop, *requests, *acks) : ServePipe(server, *listener, stop);
  input.join();
  Print("stopped");
  return rc;
}

}  // namespace standin
