// Diagnostics channels.
//
// A device may have a sixth data module, its diagnostics module. It holds
// groups of ten channels: the first group for the device as a whole, further
// groups for its sub-units. Each group has a status channel (statistics on),
// a reset switch and eight counters (bytes, packets, timeouts and errors
// received and sent). The module is self-evaluating: what is published here
// goes through the value writers, which judge the channels themselves.
//
// Channel 10 x g + r (1-based) of the module is row r of group g (g from 0).
// The number of groups is the module's channel count / 10, bounded by what
// its values and "_conf" blocks really hold; channels beyond the last whole
// group are never touched.
#pragma once
#include <cstdint>

struct DeviceRecord;
struct ChannelRecord;

constexpr int DIAG_ROWS = 10;

// One row of a group: its tag code, its description, the on-state text of a
// digital row (the units of an analog row) and the off-state text.
struct DiagCounterRow {
  char code[16];
  char description[32];
  char firstText[32];
  char secondText[32];
};
static_assert(sizeof(DiagCounterRow) == 112);

extern const DiagCounterRow DiagCounterTable[DIAG_ROWS];

// Builds the groups' channel records in the module `code` and publishes them.
// A second call (reconfiguration) starts afresh with every counter at zero.
// Every failure is silent: the diagnostics then stay not started.
void Diag_Init(DeviceRecord* device, const char code[2]);

// Turns the counters into states and values and writes what changed. A reset
// switch that another process turned on zeroes its group's counters here.
void Diag_Publish();

// Adds amount to counter row (1 to 10) of the group, marks the group's
// statistics on (group 0 totals every group) and publishes. A group or row
// out of range is ignored.
void Diag_AddCount(int group, int amount, int row);
void Diag_AddReceiveBytes(int group, int amount);
void Diag_AddReceivePackets(int group, int amount);
void Diag_AddReceiveTimeouts(int group, int amount);
void Diag_AddReceiveCommErrors(int group, int amount);
void Diag_AddReceiveCrcErrors(int group, int amount);
void Diag_AddTransmitBytes(int group, int amount);
void Diag_AddTransmitPackets(int group, int amount);
void Diag_AddTransmitErrors(int group, int amount);

// Switches every group's statistics off, publishes and releases the state.
void Diag_Close();

// Fills the ten records of one group. Tags are at most 15 characters: a tag
// that the pattern makes longer keeps its number, group and row code and
// gives up characters of the name, so that the rows stay distinct. The port
// text of the last Diag_Init is appended to group 0's status texts.
void Diag_BuildGroup(const char* name, int number, int group, ChannelRecord records[DIAG_ROWS]);
