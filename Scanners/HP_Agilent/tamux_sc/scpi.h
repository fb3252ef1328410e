// SCPI configuration of the instrument and the reading of its scans.
//
// The handler tables give each data kind its configure and read function;
// this family serves analog inputs only. Scpi_ConfigScan brings the
// instrument into a known state (every enabled channel, the trigger timer,
// the reading format and the scan list); Scpi_ReadScan fetches the stored
// readings with "R?" and turns them into channel values.
#pragma once
#include <cstddef>
#include <cstdint>

#include "devconfig.h"
#include "runtime/chanrec.h"
#include "runtime/module.h"

// int (config, count, records) -> 0 / -1.
using ConfigureHandlerFn = int (*)(DeviceConfig* config, uint16_t count, ChannelRecord* records);
// int (config, count, records, status, values) -> 0, 2 (no data) or -1.
using ReadHandlerFn = int (*)(DeviceConfig* config, uint16_t count, ChannelRecord* records, uint32_t status[],
                              float values[]);

// Indexed by DataKind (ai, di, ao, do, ci).
extern const ConfigureHandlerFn ConfigureHandler[DEVICE_KINDS];
extern const ReadHandlerFn ReadHandler[DEVICE_KINDS];
// Most channels the start-up takes from each kind's module: 10000 ai, 0 else.
extern const uint16_t ChannelLimits[DEVICE_KINDS];

// Handlers of the kinds this family does not serve: Noop does nothing and
// returns 0, Fail does nothing and returns -1.
int Scan_HandlerNoop(DeviceConfig* config, uint16_t count, ChannelRecord* records);
int Scan_HandlerNoop(DeviceConfig* config, uint16_t count, ChannelRecord* records, uint32_t status[],
                     float values[]);
int Scan_HandlerFail(DeviceConfig* config, uint16_t count, ChannelRecord* records);

// The analog-input ConfigureHandler: "ABORT", the error queue emptied, every
// enabled channel with an ID (the thermistor or RTD on channel s01 of a card
// whose thermocouples take their reference junction there first), the
// scan-level commands, the scan list of the channels the instrument took
// (runs of consecutive IDs as ranges) and "INIT", then the settling wait.
// After each channel's commands the error queue is read ("SYST:ERR?" until
// 0): a channel with errors, with corrupt settings or without its card's
// reference channel is refused alone ("Bad settings for channel %d" in the
// debug log), left out of the scan list and marked bad by every read. The
// queue is read again before "*CLS" and after "INIT": an error there fails
// the set-up with the instrument's error number (221 for -221). A scan
// interval beyond the trigger timer's 359999 s fails with 222 before any
// channel is sent. 0 / -1 (also for the first failing write).
int Scpi_ConfigScan(DeviceConfig* config, uint16_t count, ChannelRecord* records);
// Configures one channel and reads the error queue after it. A
// software-compensated thermocouple is rewritten in the record into a
// DC-volts channel on the 0.1 V range. 0 / -1 (a refused channel or a link failure).
int Scpi_ConfigChannel(ChannelRecord* record);
// Sets STATUS_BAD for the records refused at the last Scpi_ConfigScan.
void Scpi_MarkRefused(uint16_t count, uint32_t status[]);

// The wait after "INIT": `rounds` waits of `ms` milliseconds, ended early when
// running() returns 0. Defaults: 10 rounds of 1000 ms, always running. The
// device start-up passes its running flag; tests shorten the wait.
void Scpi_SetSettleWait(int rounds, unsigned ms, bool (*running)());

// What the analog-input read needs beyond the ReadHandler arguments. The
// device initialisation sets it once it has its module and initial values
// (the arrays must stay valid while the process scans).
struct ScanReadInfo {
  char aiModule[2] = {0, 0};              // this device's analog-input module code
  const float* initialValues = nullptr;  // per channel, for ReferenceEnable; nullptr = none
  uint16_t initialCount = 0;             // entries in initialValues
};
void Scpi_SetReadInfo(const ScanReadInfo& info);
const ScanReadInfo& Scpi_GetReadInfo();

// Most readings asked for in one request ("R? %d"), so that a block always
// fits the 8400-byte receive buffer.
constexpr int SCPI_READ_MAX_COUNT = 350;
constexpr size_t SCPI_READ_BUFFER = 8400;
// Overload value of the instrument: a reading of this size or more is bad.
constexpr float SCPI_OVERLOAD = 9.9E+37f;

// The reading clock. After "INIT" the instrument scans every intervalMs, so
// a read that brings no reading when none has arrived for more than two
// intervals and SCPI_READING_MARGIN_MS (counted from the first read after
// "INIT" at the latest) fails: an instrument that was reset or switched off
// and on again no longer scans, and its last readings must not pass as
// current. Without a started scan (false) empty replies are no failure.
void Scpi_ExpectReadings(bool scanning, uint32_t intervalMs);
constexpr uint32_t SCPI_READING_MARGIN_MS = 500;

// The analog-input ReadHandler: asks for the stored readings in bounded
// requests until the instrument has no more, and stores them. 0 when every
// reply was handled (with or without readings), -1 on a link or format failure
// (readings stored before the failure stay stored) and, with error number
// 1460, when the instrument has stopped delivering readings (the reading
// clock above). config is not used.
int Scpi_ReadScan(DeviceConfig* config, uint16_t count, ChannelRecord* records, uint32_t status[], float values[]);

// Indexes the enabled records by instrument channel number for the scan
// read. The set-up does it for the records it configures; a reply for those
// records (the same array and count) is then only looked up, while one for
// any other records indexes them for itself.
void Scpi_IndexChannels(uint16_t count, const ChannelRecord* records);

// Parses one reply to "R?" (a definite-length block, NUL-terminated text)
// and stores its readings into the channels whose ID matches: status bit
// STATUS_BAD cleared (set for an overload), software thermocouple
// compensation, gain and offset, relative value. Returns the number of
// readings in the block (0 for an empty block), or -1 with the reason logged.
int Scpi_ParseReadings(const char* reply, const ScanReadInfo& info, uint16_t count, ChannelRecord* records,
                       uint32_t status[], float values[]);
