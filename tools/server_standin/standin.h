// The server stand-in: builds a shared channel database from a short text
// description the way the supervising server does, starts scanners, sends
// them codes, reads what they publish, and removes every object it made.
//
// Description format: one item per line, '#' starts a comment, fields are
// key=value with values optionally in double quotes. "${NAME}" in a line is
// replaced by the environment variable NAME (an unset one is an error), so
// that a caller can fill in, for example, the simulated instrument's port.
//
//   errors 8
//   device type=TAMUX print="Demo unit" number=1 dir=DEV1 ai=A1 diag=D1
//          interval=1000 link=visa visa="TCPIP::127.0.0.1::${SIMINST_PORT}::SOCKET"
//   processor name=ALARM print="Alarm processor" module=AL eval=0 enabled=1 ext=0 pid=0
//   logger type=hist name=LOG1 active=1 pid=0
//   module code=A1 channels=20 ext=0
//   channel module=A1 index=0 tag=PT101 id=101 func=VOLT:DC range=10 hialarm=5 hiprio=200
//
// device: type (at most 8 characters), print (24), number (1 to 65535), dir
// (11), the module codes ai di ao do ci and diag (two characters each, may be
// left out); autoenable (0/1, default 1), save, savebytag (0/1) and saverate
// (ms) for "config" and "saveconfig"; xml=1 writes the channel files also in
// their XML form. The device configuration (DeviceConfig
// of its "config" file) stays zero unless one of these is given: interval (scan interval in
// ms), link (gpib, serial or visa), visa (resource, 61), port (serial port
// name, 6), speed (baud), parity (0 none, 1 even, 2 odd), flow (0 XON/XOFF,
// 1 DTR/DSR, 2 RTS/CTS), board and address (GPIB).
// processor: name (8), print (24), module, eval (-128 to 127), enabled and
// ext (0/1), pid. logger: type (8), name (134), active, pid.
// module: code, channels (0 to 65535), ext (1: room for extended records),
// subscribe (1: the derived-value process and every logger subscribe to all
// its channels: every bit of its "_event" rows set), records (room of its
// "_conf" block in channel records; default channels: a smaller block is a
// database that does not hold what the header counts).
// errors: the number of records of the error table. Every module code that a
// device, processor or channel names needs its module line.
//
// channel: one analog ChannelRecord of a module: in its device's channel file
// (a device's module), or in the module's "_conf" block (a processor's module).
//   module, index (0-based, below the module's channels), type (ai, ao, ci;
//   default ai), tag (15), desc (32), units (8), enable (0/1, default 1).
//   Instrument settings (ChanDevSpecific): id (slot * 100 + channel), func
//   (the text-line or command form: VOLT:DC, "TEMP TC K", "TEMP RTD", ...),
//   and by their text-line texts range, res, dci, nplc, frqlim, ocomp, unit,
//   rjt (INT, FIX, "EXT (low)", EXT), tccheck, rtdtype, edge; delay (AUTO or
//   ms), rtd (R0 ohms), ref (module code and 1-based channel of the
//   reference junction, e.g. A1:1, for rjt=EXT), rjtvalue (fixed reference
//   temperature, for rjt=FIX).
//   Evaluation (each limit also switches its enable flag on): gain and offset
//   (scaling), relative=1, sigchange, hievent, loevent, hiwarn, lowarn,
//   hialarm, hidb (the deadband is a level: a raised high alarm holds while
//   the value stays at or above it), hiprio, hidelay, hitext, hicommon=1, and the
//   same with lo; erralarm (error-alarm priority), errdelay, errcommon=1.
//
// channel with type=di or type=do: one digital ChannelRecord. module, index,
//   tag, desc, enable as above; hightext and lowtext (the state texts, 31),
//   alarm (the alarming state, 0 or 1; switches the alarm on), alarmprio,
//   alarmdelay, alarmtext (31), alarmcommon=1, event (the event state, 0 or 1;
//   switches events on), erralarm (error-alarm priority), errdelay,
//   errcommon=1, state (0 or 1: the preset state, bit 0 of the channel's
//   status word in the values block).
// device pid=N: the record's ownerPid before a scanner writes its own; "hold"
//   shows every code that reaches that process's mailslot (values written:
//   305). A processor named SYSER with module and eval (its module's
//   evaluation mode minus 1) carries the system-error channels: a DO channel
//   whose desc is a device's print name is that device's.
// errors N format=old: the older table of N 57-byte records (user length
//   4 + 57 x N); format=old-nocount: the same whose user length leaves out
//   the count (57 x N). Default format=new: N records of both forms.
// error index=I kind=K name=TEXT message=TEXT: record I (0-based) of the
//   error table filled in before any process starts (in the table's format).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/module.h"
#include "runtime/shm.h"

namespace standin {

struct DeviceSpec {
  std::string typeName, printName, dirName;
  uint16_t number = 0;
  std::array<std::string, 5> moduleCodes;  // ai, di, ao, do, ci
  std::string diagCode;
  int32_t ownerPid = 0;  // preset ownerPid (pid=)
  // DeviceConfig of the "config" file (zero unless hasConfig).
  bool hasConfig = false;
  uint32_t scanInterval = 0;
  uint8_t commType = 0;  // 0 GPIB, 1 RS-232, 2 VISA
  std::string visaAddress, port;
  uint8_t gpibBoard = 0, gpibAddress = 0;
  int32_t speed = 0;
  uint8_t parity = 0, flow = 0;
  // Common settings of the "config" and "saveconfig" files.
  uint8_t autoEnable = 1;
  uint8_t saveOutputs = 0, saveByTag = 0;
  int32_t saveRate = 0;
  bool xml = false;  // the channel files also in their XML form
};

struct ProcessorSpec {
  std::string name, printName, moduleCode;
  int evalMode = 0;
  bool enabled = true;
  bool extFlag = false;
  int32_t ownerPid = 0;
};

struct LoggerSpec {
  std::string loggerType, name;
  bool active = true;
  int32_t pid = 0;
};

struct ModuleSpec {
  std::string code;
  uint16_t channelCount = 0;
  bool ext = false;  // room for ChannelExtRecords
  bool subscribe = false;  // every "_event" row bit set
  int32_t confRecords = -1;  // room of the "_conf" block; -1: channelCount
};

// One channel record for a module's "_conf" block.
struct ChannelSpec {
  std::string moduleCode;
  uint16_t index = 0;
  std::array<uint8_t, CHANNEL_RECORD_SIZE> record{};
  bool preset = false;        // digital: the status word starts as presetStatus
  uint32_t presetStatus = 0;
  std::vector<std::string> words;  // the words of its line, for EditChannel
};

// The error table's record formats.
enum class ErrorFormat { kNew, kOld, kOldNoCount };

// A record of the error table filled in before any process starts.
struct ErrorRecordSpec {
  int index = 0;
  uint8_t kind = 0;
  std::string name, message;
};

struct Description {
  std::vector<DeviceSpec> devices;
  std::vector<ProcessorSpec> processors;
  std::vector<LoggerSpec> loggers;
  std::vector<ModuleSpec> modules;
  std::vector<ChannelSpec> channels;
  int errorRecords = 0;
  ErrorFormat errorFormat = ErrorFormat::kNew;
  std::vector<ErrorRecordSpec> errorPresets;
};

// Parses a description. False with a message naming the line on bad input.
bool ParseDescription(const std::string& text, Description& out, std::string& error);
bool LoadDescription(const std::string& path, Description& out, std::string& error);

// Sizes of the blocks the stand-in makes (user lengths).
int32_t DeviceTableLength(const Description& d);
int32_t ValuesBlockLength(const ModuleSpec& m);
int32_t EventBlockLength(const ModuleSpec& m, size_t loggers);
int32_t ErrorTableLength(const Description& d);

// What a person can do about objects that are in the way of a new database:
// "; ..." naming the objects under the current prefix and how to remove them.
std::string LeftoverHint();

// A database in shared memory under the current KANDOR_SHM_PREFIX.
class Database {
 public:
  // Creates every block and mutex of the description. nullptr with a message
  // when a block exists already or cannot be made (nothing is left behind);
  // a block in the way is named with LeftoverHint().
  static std::unique_ptr<Database> Create(const Description& d, std::string& error);
  ~Database();  // removes every shared-memory and mutex object it made
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const Description& description() const { return desc_; }
  const std::vector<std::string>& blockNames() const { return made_; }

  SharedBlock* Block(const std::string& name) const;
  DeviceRecord* Device(uint16_t number) const;
  ProcessorRecord* Processor(const std::string& name) const;
  ModuleHeader* Header(const std::string& code) const;
  uint32_t* Status(const std::string& code) const;  // channelCount words
  float* Values(const std::string& code) const;     // channelCount values
  uint8_t* ChannelRecords(const std::string& code) const;  // "_conf" data

  // Writes raw 216-byte channel records into a module's "_conf" block from
  // channel index `first` (0-based). False when they do not fit.
  bool WriteChannelRecords(const std::string& code, int first, std::span<const uint8_t> records);
  // Fills the records and device configurations that a scanner would load
  // from its device's files: for tests of peers that run without a scanner.
  void LoadAsScanner();
  // Writes bytes into a device record's 704-byte config. False when out of range.
  bool SetDeviceConfig(uint16_t number, size_t offset, std::span<const uint8_t> bytes);

  // The error record of the named process (case-blind; either format) as
  // "error record N kind=K name="..." message="..."", or "no error record".
  std::string DescribeErrorRecord(const std::string& name) const;
  // The SYSER channel of the named process: "SYSER channel XX:N state=S
  // status=... high="..." alarm="..."", or "no SYSER channel".
  std::string DescribeSyserChannel(const std::string& name) const;

 private:
  Database() = default;
  bool Make(const std::string& name, int32_t userLength, std::string& error);
  Description desc_;
  std::vector<std::string> made_;
};

// A child process with its output (stdout and stderr) captured.
class Child {
 public:
  // Starts `program` with argv (argv[0] as given, so the program's own name is
  // kept). With echoPrefix set, every output line is also written to our
  // standard output behind that prefix. nullptr with errno set when it cannot start.
  static std::unique_ptr<Child> Spawn(const std::string& program, const std::vector<std::string>& argv,
                                      const std::string& echoPrefix = "");
  ~Child();  // kills and reaps a child that is still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  // Waits for the exit. True when it ended; status is the exit code, or 128 +
  // the signal number.
  bool Wait(int timeoutMs, int* status);
  bool Running();
  void Kill(int signal);
  std::string Output() const;
  // Waits until `text` has appeared `count` times in the output; false on
  // time-out or a stop request of the stand-in command.
  bool WaitForOutput(const std::string& text, int timeoutMs, int count = 1) const;
  // Writes to the child's standard input, or closes it (empty data and close).
  bool WriteInput(const std::string& data, bool close);

 private:
  Child() = default;
  void ReadOutput(int fd);
  struct Impl;
  std::shared_ptr<Impl> impl_;
  int pid_ = -1;
  int inputFd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Waits up to timeoutMs for child process `pid` to end and reaps it. True
// when it ended: status is the exit code, or 128 + the signal number.
bool ReapChild(int pid, int timeoutMs, int* status);

// Starts a scanner for device `number` under its path (the program's name
// gives its family).
std::unique_ptr<Child> StartScanner(const std::string& program, uint16_t number, const std::string& echoPrefix = "");

// Switches on the debug log of the scanner whose device directory is
// dirName, with its console sink (the scanner's standard error): there the
// scanner traces each request it receives ("received 300") and serves
// ("serving 300 (scan)"), with its other debug texts. False when the registry
// values cannot be written.
bool TraceScannerRequests(const std::string& dirName);

// Makes the configuration directory `root` and the directory of each device
// (its dirName) below it, as KND_CURRENT_CONFIG names them for the scanners,
// with the text configuration files of WriteTextConfigFiles in `root`.
bool MakeConfigDirs(const Description& d, const std::string& root);

// The device's configuration files as the configuration tool writes them,
// each whole by temporary file and rename: "config" (AutoEnable, then the
// DeviceConfig of the device line), "saveconfig" (SaveOutputs, SaveByTag,
// SaveRate) and the channel file of each of its kinds (a time stamp, then
// one record per channel of the module). The database leaves the record's
// configuration and these modules' "_conf" blocks zero: the scanner loads them.
bool WriteDeviceFiles(const Description& d, const DeviceSpec& device, const std::string& dir);
bool WriteConfigFile(const DeviceSpec& device, const std::string& dir);
bool WriteChannelFile(const Description& d, const std::string& code, const std::string& path);
// The XML form "<kind>.xml" (with xml=1 on the device line, beside the binary one).
bool WriteChannelXml(const Description& d, const std::string& code, const std::string& path);
std::vector<uint8_t> DeviceConfigBytes(const DeviceSpec& device);  // the 704 bytes
std::vector<uint8_t> ChannelRecordBytes(const Description& d, const std::string& code);  // channelCount records
// True when some device of the description names the module code.
bool IsDeviceModule(const Description& d, const std::string& code);
// Sets one key of a channel line (module code, 0-based index) as if the line
// had it: "range=1", "relative=0". False with a message on bad input.
bool EditChannel(Description& d, const std::string& code, int index, const std::string& setting, std::string& error);

// The configuration-file items of "run": chan:CODE:N:KEY=VALUE (channel N of
// the module, from 1, gets that setting in its channel file), touch:FILE (a
// file of the device's directory gets a new write time, same bytes) and
// interval:MS (the scan interval in "config").
bool IsFileItem(const std::string& item);
// Carries one out on device `number`, whose directory is dir; false with a message.
bool DoFileItem(Description& d, uint16_t number, const std::string& dir, const std::string& item, std::string& error);

// Writes "DATPROC.TXT", "DEVCAP.TXT" and "LOGCAP.TXT" into root from the
// description (each file whole, by temporary file and rename).
bool WriteTextConfigFiles(const Description& d, const std::string& root);
// Their texts.
std::string DatprocText(const Description& d);
std::string DevcapText(const Description& d);
std::string LogcapText(const Description& d);

// Polls a condition every few ms until it holds or the time runs out (or the
// stand-in command is asked to stop, see standin_stop.h).
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs);

// The set bits of a channel status word by name, e.g. "ANALOG|ALARM|ALARM_HIGH";
// "-" for none.
std::string DescribeStatus(uint32_t status);

// Counts the occurrences of `text` in `haystack`.
int CountOf(const std::string& haystack, const std::string& text);

// Sends a code to a process's mailslot as every process of the suite does
// (Proc_Send: a full receiver is waited for within the mailslot's bound).
// 0 / -1 with errno set.
int SendCode(uint32_t pid, uint32_t code);
// Sends raw bytes as one message to a process's mailslot. 0 / -1.
int SendRaw(uint32_t pid, std::span<const uint8_t> bytes);

}  // namespace standin
