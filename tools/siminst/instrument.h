// The simulated data-acquisition unit: SCPI command set, per-channel
// configuration, scan engine with reading memory, error queue, command log
// and the faults that the control socket injects. Thread-safe: every front
// end calls in from its own thread.
#pragma once
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scpi_parse.h"

namespace sim {

using Clock = std::chrono::steady_clock;
using StateMap = std::map<std::string, std::string>;

constexpr double kOverload = 9.9e37;

class Session;

// The plug-in card of a slot. kMux20: a 20-channel multiplexer with two
// current channels (21, 22) and 4-wire pairs n and n+10; kMux16: a 16-channel
// multiplexer with 4-wire pairs n and n+8; kMulti: a multifunction card with
// digital ports 1 and 2, a totalizer on 3 and analog outputs 4 and 5 (not
// scanned); kEmpty: no card, no channels.
enum class Card { kMux20, kMux16, kMulti, kEmpty };
using Cards = std::array<Card, 3>;  // slots 1 to 3
constexpr Cards kDefaultCards = {Card::kMux20, Card::kMux16, Card::kMulti};

// "34901A,34902A,34907A": one model per slot, "none" for an empty slot.
bool ParseCards(const std::string& text, Cards* cards);

class Instrument {
 public:
  Instrument(std::string idn, bool timerEnabled, Cards cards = kDefaultCards);
  ~Instrument();
  Instrument(const Instrument&) = delete;
  Instrument& operator=(const Instrument&) = delete;

  // Logs and executes one program message; returns the reply text without
  // its terminator, or nullopt when the message holds no query (or the
  // instrument is silenced).
  std::optional<std::string> Execute(const std::string& message);
  void PushError(int code);
  static const char* ErrorText(int code);
  bool silenced();
  int replyDelayMs();

  // Sessions of the front ends, so that a drop reaches all of them.
  void Attach(Session* session);
  void Detach(Session* session);

  // Control operations.
  std::vector<std::string> Log();
  void ClearLog();
  std::string ScanNow(int count);  // empty, or why it could not scan
  void SetValue(int channel, double value);
  void ClearValue(int channel);
  StateMap ChannelState(int channel);
  StateMap State();
  std::vector<std::string> Errors();
  void SetSilence(bool on);
  void DropAll();
  void PowerCycle();
  bool SetMalform(const std::string& kind);
  void SetReplyDelay(int ms);
  void SetTimer(bool on);
  // Refuses (-221, not executed) every message that starts with prefix (case
  // ignored); an empty prefix refuses nothing.
  void SetRefuse(const std::string& prefix);

 private:
  struct Channel {
    StateMap settings;
    std::optional<double> value;
    double total = 0;
  };
  struct Reading {
    double value;
    int channel;
    double seconds;
    std::string unit;
  };
  // Everything a power cycle loses.
  struct Memory {
    std::map<int, Channel> channels;
    std::vector<int> scanList;
    std::string trigSource = "IMM";
    std::string trigTimer = "10";
    long long trigTimerMs = 10000;
    long long trigCount = 1;  // 0: infinite
    bool formAlarm = false, formChan = false, formTime = false, formUnit = false;
    int ese = 0, sre = 0, esr = 0;
    bool initiated = false;
    long long scans = 0;
    Clock::time_point start{}, nextScan{};
    std::deque<Reading> readings;
    std::deque<int> errors;
  };
  struct Ctx {
    const MessageUnit& unit;
    std::string reply;
    bool hasReply = false;
  };
  using Handler = std::function<int(Ctx&)>;
  struct Entry {
    HeaderPattern pattern;
    bool common;
    bool command;
    bool query;
    Handler fn;
  };
  // A validator turns a parameter into the text kept in the state, or an error.
  using Validator = std::function<int(const std::string& in, std::string* out)>;

  void BuildCommands();
  void Add(const char* pattern, bool command, bool query, Handler fn);
  void AddSetting(const char* pattern, const char* key, std::set<std::string> funcs, Validator check);
  void AddConfigure(const char* pattern, const char* func);
  int Configure(Ctx& ctx, const std::string& func);
  // What the cards allow: channels that exist (and can be scanned), the
  // functions a channel's card takes (0 or -221), the external reference.
  Card CardOf(int channel) const;
  bool Exists(int channel) const;
  int FunctionAllowed(int channel, const std::string& func, const std::string& probe) const;
  bool HasReference(int channel);
  // Milliseconds one sweep of the scan list takes with the channels' settings.
  long long SweepMs();
  long long ScanIntervalMs();
  int Initiate();
  void ResetSettings();
  Channel& ChannelAt(int channel);
  void TakeScan();
  double ReadingFor(int channel, Channel& ch);
  std::string BlockReply(long long max);
  std::string FormatReading(const Reading& r) const;
  void TimerLoop();

  std::mutex mu_;
  std::condition_variable timerCv_;
  Memory m_;
  std::vector<Entry> commands_;
  std::string idn_;
  Cards cards_;
  std::function<bool(int)> exists_ = [this](int channel) { return Exists(channel); };
  std::vector<std::string> log_;
  bool silenced_ = false;
  int replyDelayMs_ = 0;
  bool timerEnabled_;
  std::string malform_;
  std::string refuse_;
  bool stopping_ = false;

  std::mutex sessionsMu_;
  std::set<Session*> sessions_;

  std::thread timer_;
};

}  // namespace sim
