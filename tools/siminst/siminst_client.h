// Client of the simulated instrument (bin/siminst) for tests.
//
// The simulator stands in for an HP/Agilent SCPI data-acquisition unit. It
// speaks SCPI over any of four front ends, each enabled by an option:
//   - raw SCPI on a TCP port of 127.0.0.1 (newline-terminated lines);
//   - VXI-11 (core channel) registered with the system portmapper;
//   - a pseudo-terminal (point $KANDOR_SERIAL_DIR/COMn at ptyPath());
//   - GPIB through lib/libgpib_standin.so (load it through
//     $KANDOR_GPIB_LIBRARY; it finds the simulator through $KANDOR_SIMINST_GPIB).
// A control socket of its own sets reading values, returns the command log
// and the instrument state, and injects faults.
//
// Use in a test directory with its own CMakeLists.txt:
//
//   add_executable(test_mine mine_test.cpp)
//   target_compile_definitions(test_mine PRIVATE ${TAMUX_TEST_DEFS})
//   target_include_directories(test_mine PRIVATE ${CMAKE_SOURCE_DIR}/tests)
//   target_link_libraries(test_mine PRIVATE siminst_client tamux_sc_lib runtime
//                         support platform GTest::gtest GTest::gtest_main GTest::gmock)
//   add_dependencies(test_mine siminst gpib_standin tamux_sc)
//   gtest_discover_tests(test_mine DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
//
// and in the test:
//
//   #include "tools/siminst/siminst_client.h"
//   siminst::Options opt;
//   opt.tcp = true;
//   siminst::Simulator sim;
//   ASSERT_TRUE(sim.Start(opt)) << sim.Error();
//   siminst::ScpiTcp link;
//   ASSERT_TRUE(link.Connect(sim.tcpPort()));
//   EXPECT_EQ(link.Query("*IDN?"), "HEWLETT-PACKARD,34970A,0,13-2-2");
//
// Tests that use the VXI-11 front end must not run in parallel with each
// other (the portmapper holds one registration per program): give them the
// CTest property RESOURCE_LOCK vxi11.
//
// The instrument model, in short:
//   - INIT arms a scan of the scan list and clears the reading memory (50000
//     readings; the oldest go first). TRIG:SOUR TIM scans at INIT and then
//     every TRIG:TIM seconds (at least every 10 ms); IMM scans TRIG:COUN times
//     at INIT; BUS scans on *TRG; any source scans on ScanNow(). A finite
//     TRIG:COUN ends the scan; ABORT ends it and keeps the readings.
//   - "R? [max]" answers "#<n><len>" and the oldest readings joined by commas,
//     each "%+.8E" of the value, then " VDC" etc. with FORM:READ:UNIT 1, a
//     time with FORM:READ:TIME 1, ",101" with FORM:READ:CHAN 1 and ",0" with
//     FORM:READ:ALAR 1; those it returns are erased. An empty memory gives "#10".
//   - Readings come from SetValue(), else a default per function (DC volts
//     0.012345, 2-wire ohms 1000.5, temperature 23.5 C plus a tenth per
//     channel number on the card, totalizers count 10 per scan). A fixed range
//     reads 9.9E+37 beyond 120 % of full scale.
//   - Cards (Options::cards): slot 1 a 20-channel multiplexer (current only
//     on 121 and 122, 4-wire functions on 101-110, paired with n+10), slot 2 a
//     16-channel multiplexer (4-wire on 201-208), slot 3 a multifunction card
//     (digital ports 301 and 302, totalizer 303). An external reference
//     junction needs channel s01 of the card set up as thermistor or RTD.
//   - Each channel of a sweep takes its channel delay (automatic: 2 ms, the
//     AC filter 7 s / 1 s / 0.12 s, 25 ms and 200 ms on the 1 M and 10 M+
//     ohm ranges) and 20 ms per NPLC; state "sweep_ms" tells the sum, and a
//     timed scan never sweeps faster than that.
//   - Errors follow SCPI: -113 undefined header, -108/-109 parameter count,
//     -104 data type (bad channel list), -221 settings conflict (a setting for
//     another function or one the card cannot take, ROUT:SCAN while scanning,
//     INIT without a scan list), -222 out of range (a channel its card does
//     not have, a value beyond its limits), -224 bad keyword, -213 INIT while
//     initiated, -410/-420 on GPIB and VXI-11. *CLS empties the queue.
//     A command error (-1xx) discards the rest of its message. The queue holds
//     20; an overflow replaces the last with -350.
//   - Replies end in LF ("\r\n" on the pty); several queries in one message
//     answer in one line joined by ";".
//
// Every call returns false (or an empty value) on failure and leaves the
// reason in Error(). Nothing here throws.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/siminst/line_escape.h"

namespace siminst {

// The reading value an overloaded channel reports.
constexpr double kOverload = 9.9e37;

// Default identity returned by *IDN?.
constexpr const char* kDefaultIdn = "HEWLETT-PACKARD,34970A,0,13-2-2";

// Which front ends the simulator opens, and how.
struct Options {
  bool tcp = false;          // raw SCPI on 127.0.0.1
  uint16_t tcpPort = 0;      // 0: any free port (read it back with tcpPort())
  bool vxi11 = false;        // VXI-11 core channel, registered with rpcbind
  bool pty = false;          // SCPI on a pseudo-terminal (replies end in CR LF)
  bool gpib = false;         // Unix socket for the GPIB stand-in library
  int gpibAddress = 9;       // primary address the instrument answers to
  bool timer = true;         // false: the trigger timer never fires; only ScanNow() scans
  std::string idn;           // *IDN? answer; empty gives kDefaultIdn
  std::string cards;         // card per slot, e.g. "34901A,none,34907A"; empty: 34901A,34902A,34907A
  std::string binDir;        // directory holding siminst; empty: ProgramDir()
  std::string libDir;        // directory holding libgpib_standin.so; empty: LibraryDir()
  int readyTimeoutMs = 10000;
};

// True when the system portmapper (rpcbind) answers on 127.0.0.1; when it
// does not and this process is root, starts one of its own (StartPortmapper)
// that ends with the process. VXI-11 tests skip when this is false.
bool EnsurePortmapper();

// Where Start finds the simulator and the stand-in GPIB library when the
// options name no directory: next to the running program when it is there
// (an installed kandor-standin), else this build's bin/ and lib/.
std::string ProgramDir();
std::string LibraryDir();

// True when the system portmapper answers on 127.0.0.1.
bool PortmapperUp();

// Starts a portmapper of this process's own ("rpcbind -f -w", as root only;
// it gets SIGTERM should this process die first) and waits until it
// answers: its process id, which StopPortmapper ends; -1 when it cannot be
// started or does not answer.
pid_t StartPortmapper();
void StopPortmapper(pid_t pid);

// Kinds of malformed reply (the next block reply, i.e. the next answer to "R?").
enum class Malform {
  kNoHash,     // the block body without the "#<n><len>" header
  kBadHeader,  // count digit that is not a digit: "#X..."
  kZeroDigit,  // count digit 0: "#0..."
  kLength,     // length field larger than the data that follow
  kGarbage,    // a line of non-SCPI bytes
  kBadPair,    // good pairs followed by one that is not "value,channel"
  kTruncated,  // the block cut in the middle, terminator kept
  kEmpty,      // just the terminator
};

// Key/value view of state as the control socket reports it.
using StateMap = std::map<std::string, std::string>;

// One running simulator process. Stopped (SIGTERM, then SIGKILL; always
// waited for) on destruction or by Stop().
class Simulator {
 public:
  Simulator() = default;
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Starts bin/siminst with the chosen front ends and waits for its ready line.
  bool Start(const Options& options);
  // Stops the process; a no-op when not running. Never hangs.
  void Stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& Error() const { return error_; }

  // Front-end addresses, valid after Start().
  uint16_t tcpPort() const { return tcpPort_; }
  uint16_t vxi11Port() const { return vxi11Port_; }       // TCP port of the RPC server
  const std::string& ptyPath() const { return ptyPath_; }  // slave side, e.g. /dev/pts/7
  const std::string& gpibSocket() const { return gpibSocket_; }
  const std::string& controlPath() const { return controlPath_; }
  int gpibAddress() const { return gpibAddress_; }
  // Absolute path of lib/libgpib_standin.so.
  std::string gpibLibrary() const;
  // Sets KANDOR_GPIB_LIBRARY and KANDOR_SIMINST_GPIB in this process's
  // environment so that the stand-in (and any child started afterwards) finds it.
  void ExportGpibEnv() const;
  // Makes <serialDir>/<port> (e.g. "COM3") a symbolic link to the pty slave.
  bool LinkSerialPort(const std::string& serialDir, const std::string& port) const;

  // ---- Control operations ----
  bool Ping();
  // The reading that channel `channel` (e.g. 101) reports from now on.
  bool SetValue(int channel, double value);
  bool SetOverload(int channel) { return SetValue(channel, kOverload); }
  // Back to the function's default reading.
  bool ClearValue(int channel);
  // Every command line received on any front end, in order, exactly as
  // received without its line terminator (LF, and a CR before it).
  std::vector<std::string> Log();
  bool ClearLog();
  // Takes `count` scans of the scan list at once (as if triggered). Fails when
  // the instrument is not initiated (INIT) or its scan list is empty.
  bool ScanNow(int count = 1);
  // Switches the instrument's own trigger timer on or off.
  bool SetTimer(bool on);
  // Per-channel configuration; a channel never configured reads as DC volts,
  // range AUTO. Keys (only those that apply to the channel's function):
  //   func      VOLT:DC VOLT:AC RES FRES FREQ PER TEMP CURR:DC CURR:AC DIG:BYTE TOT
  //   probe     TC THER RTD FRTD (func TEMP)     type   B..T, 2252, 85, ... (func TEMP)
  //   range res nplc aper band freq_low rtd_res rjun delay   numeric texts as sent
  //   imp_auto ocom tc_check delay_auto   ON or OFF
  //   unit C|F|K   rjun_type INT|FIX|EXT   slope POS|NEG   tot_mode READ|RRES
  //   value     the reading the channel reports now
  StateMap ChannelState(int channel);
  // Instrument-wide state. Keys: scan_list (e.g. "101,102,103" or empty),
  //   trig_source (IMM BUS EXT TIM ALAR), trig_timer (text as sent), trig_timer_ms,
  //   trig_count (number or INF), form_alarm form_chan form_time form_unit (0/1),
  //   ese sre, initiated (0/1), scans (scans taken since INIT), readings
  //   (readings in memory), silenced (0/1), delay_ms, timer (0/1), links (open
  //   front-end sessions).
  StateMap State();
  // The error queue, oldest first, e.g. -113,"Undefined header"; not consumed.
  std::vector<std::string> Errors();

  // ---- Faults ----
  // Stop answering (commands are logged, neither executed nor answered) / resume.
  bool Silence(bool on);
  // Close every TCP and GPIB connection and invalidate every VXI-11 link.
  // A pseudo-terminal has no connection and is left as it is.
  bool DropConnections();
  // Lose all instrument state: configuration, scan list, reading memory,
  // error queue (connections stay). The command log is kept.
  bool PowerCycle();
  // Malform the next answer to "R?".
  bool MalformNextReply(Malform kind);
  // Delay every reply by `ms` milliseconds (0: no delay).
  bool SlowReplies(int ms);
  // Refuse every command that starts with prefix (error -221, not executed);
  // an empty prefix ends it.
  bool RefuseCommands(const std::string& prefix);

  // Sends one raw control line and returns the data lines of an OK answer.
  bool Control(const std::string& line, std::vector<std::string>* data = nullptr);

 private:
  bool ReadReady(int fd, int timeoutMs);
  StateMap ControlMap(const std::string& line);

  pid_t pid_ = -1;
  std::string error_;
  std::string workDir_;
  std::string controlPath_;
  std::string gpibSocket_;
  std::string ptyPath_;
  std::string libDir_;
  uint16_t tcpPort_ = 0;
  uint16_t vxi11Port_ = 0;
  int gpibAddress_ = 9;
};

// A plain SCPI client over the raw TCP front end (or any newline-terminated
// TCP instrument port on 127.0.0.1).
class ScpiTcp {
 public:
  ScpiTcp() = default;
  ~ScpiTcp();
  ScpiTcp(const ScpiTcp&) = delete;
  ScpiTcp& operator=(const ScpiTcp&) = delete;

  bool Connect(uint16_t port);
  void Close();
  bool connected() const { return fd_ >= 0; }
  // Sends the text followed by "\n".
  bool Send(const std::string& line);
  // Sends bytes exactly as given.
  bool SendRaw(const std::string& bytes);
  // Reads one line up to LF; the LF (and a CR before it) is removed. False on
  // time-out or a closed connection.
  bool ReadLine(std::string* line, int timeoutMs = 3000);
  // Send + ReadLine; empty on failure.
  std::string Query(const std::string& line, int timeoutMs = 3000);

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace siminst
