// Per-kind scan state of the scanner: for each data kind (ai, di, ao, do, ci)
// the located module, its channel records, the "new" and "previous" status
// and value arrays, the significant-change references and the initial values
// of relative channels, all laid out in one zeroed working buffer.
//
// Input kinds (ai, di, ci): the new arrays are the scanner's own (the read
// handler fills them) and the previous ones are the module's words. Output
// kinds (ao, do): the new arrays are the module's words (other processes write
// them) and the previous ones are the scanner's own copy.
#pragma once
#include <cstdint>
#include <vector>

#include "devconfig.h"
#include "runtime/chanrec.h"
#include "runtime/module.h"
#include "runtime/shm.h"

struct ScanKind {
  bool located = false;
  char code[3] = {};                 // module code, NUL-terminated
  SharedBlock* block = nullptr;      // values block "qn_XX"
  ModuleHeader* header = nullptr;
  SharedBlock* confBlock = nullptr;  // "qn_XX_conf"; nullptr leaves the kind without channels
  ChannelRecord* records = nullptr;  // the module's records, read in place
  uint8_t* extArea = nullptr;        // ChannelExtRecords of the module, or nullptr
  uint16_t count = 0;                // channels scanned: limit, channelCount and block sizes
  uint32_t* newStatus = nullptr;
  float* newValues = nullptr;        // even kinds only
  uint32_t* prevStatus = nullptr;
  float* prevValues = nullptr;       // even kinds only
  float* references = nullptr;       // even kinds: Val_None() until a first good value
  float* initialValues = nullptr;    // ai and ci
  // Per channel, noted when the kind is configured: 1 for an enabled analog
  // record without the significant-change rule, which the scan passes over
  // when unchanged without reading the record; 0 for any other record, which
  // is read. Empty (or of another size) means every record is read.
  std::vector<uint8_t> noted;
};

// The five kinds, indexed by DataKind.
extern ScanKind g_kinds[DEVICE_KINDS];
// Output-change marks, one per ChannelType (AI..CI): set when a channel of that
// type is judged with a good value; the save of output values reads and clears
// those of AO and DO.
extern uint8_t g_outputChanged[DEVICE_KINDS];
// Names sent in every alarm message, taken once at start-up.
extern char g_scanComputer[16];
extern char g_scanUser[257];

// Locates the device's kinds (each module code of the record whose values
// block opens), lowers each kind's channel limit to its module's channelCount
// and to what its blocks really hold, lays out the zeroed working buffer and
// sets the arrays, the references (none) and the initial values (0). Every
// kind is located, also after one whose module has extended records. Tells
// the analog-input read where its initial values are. 0, or -1 with the last
// error set (8: no memory for the working buffer). Replaces any earlier layout.
int Kinds_Locate(const DeviceRecord* device);

// Takes this computer's name (at most 15 characters) and the current user's
// name (at most 256) for the alarm messages.
void Kinds_TakeNames();

// Runs the configure handler of each located kind in order with the device
// configuration, the kind's count and its records; stops at the first -1 or
// when the running flag is cleared. 0 / -1.
int Kinds_Configure(DeviceConfig* config);
// The same for one located kind: notes its records' flags for the scan, then
// runs its configure handler. The handler's result.
int Kinds_ConfigureKind(int kind, DeviceConfig* config);

// Marks every located kind's values bad: the device's scanDurationMs 0; per
// kind under the module's lock and inside a batch: lastError = code,
// scanDurationMs 0, each scanned channel's word loses its alarm, latch and
// due bits and gets STATUS_BAD (extended records quality 13), the scanner's
// own status copy is refreshed; then the waiters are signalled. The last
// error is set to code. Returns 0. A kind whose lock cannot be had (a stop
// while another process holds it) is left alone. A module whose lock was
// taken abandoned records 735 when code is 0.
int Kinds_SetValuesBad(int code);
// The same for one kind whose module lock the caller holds.
void Kinds_MarkKindBad(int kind, int code);

// Forgets the layout and frees the working buffer.
void Kinds_Release();

// True for a relative channel: enabled, of Type AI or CI, with ReferenceEnable.
bool Kinds_IsRelative(const ChannelRecord& record);
// ai and ci: the initial values of channels that are not relative become 0.
void Kinds_ZeroNotRelative(int kind);
// ai and ci: the initial values from the device's saved-value file, by
// position; without a file they stay as they are. Then Kinds_ZeroNotRelative.
// A failed read is reported (SaveReport_Result).
void Kinds_LoadInitialValues(int kind, const char* dirName);
// ao and do: the saved values go straight into the module, over its whole
// channelCount and under its lock (ao: the value words; do: bit 0 of the
// status words), by tag when byTag is set. Without a file nothing changes.
// A failed read is reported (SaveReport_Result).
void Kinds_RestoreOutputs(int kind, const char* dirName, int byTag);
// ao and do: writes the module's values (ao) or status words (do) with the
// channels' current tags, over its whole channelCount, to the saved-value file
// (Save_WriteValues) when the kind's output-change mark is set or, with saving
// on, a word or a tag differs from what was last saved or restored; the mark
// is cleared. 1 when written, 0 when nothing was to be written, -1 when the
// write failed (errno set).
int Kinds_SaveOutputs(int kind, const char* dirName);

// Input kinds: ai, di, ci. Output kinds: ao, do.
constexpr bool Kinds_IsOutput(int kind) { return kind == KIND_AO || kind == KIND_DO; }
