// Value writers.
//
// Processes put states and values into data modules that they do not scan:
// the outputs of a device, the SYSER channel, counters. A self-evaluating
// module (evaluation mode 1) is judged here, with the writer forms of the
// evaluation, inside one alarm batch; its waiters are signalled once per call.
// Any other module (a device's) is only stored into, and its owner is sent
// NOTIFY_VALUES_WRITTEN (305) so that its own scan judges the values.
//
// Channels are 1-based, first and last inclusive; entry 0 of the caller's
// array belongs to channel `first`. Every call is checked against the blocks
// as they really are (values block, "_conf" block, extended records), not
// only against the header's channel count: a refused call writes nothing,
// takes no lock and returns -1 with the error number set (67 for a range
// outside the blocks).
#pragma once
#include <cstdint>

// Digital writer (DO channels). always: store and judge even an unchanged
// state; lock: take the module's lock here (0: the caller holds it).
int Db_PutStates(int always, int lock, const char* code, int first, int last, const uint32_t states[],
                 const char* computer, const char* user);
int Db_WriteStates(const char* code, int first, int last, const uint32_t states[]);
int Db_WriteStatesAs(const char* code, int first, int last, const uint32_t states[], const char* computer,
                     const char* user);
int Db_WriteStatesAlways(const char* code, int first, int last, const uint32_t states[]);
int Db_WriteStatesNoLock(const char* code, int first, int last, const uint32_t states[]);
// On: the digital writer signals every waiter but this process.
void Db_SetStatesNotifyOthers(int on);

// Analog writer (AO channels); the module must have 8 value bytes per channel.
int Db_PutValues(int always, int lock, const char* code, int first, int last, const float values[],
                 const char* computer, const char* user);
int Db_WriteValues(const char* code, int first, int last, const float values[]);
int Db_WriteValuesAs(const char* code, int first, int last, const float values[], const char* computer,
                     const char* user);
int Db_WriteValuesAlways(const char* code, int first, int last, const float values[]);
int Db_WriteValuesNoLock(const char* code, int first, int last, const float values[]);
// On: the analog writer signals every waiter but this process.
void Db_SetValuesNotifyOthers(int on);

// Counter writer (AO channels): always locks, never sends 305, no extended records.
int Db_WriteCounterValues(const char* code, int first, int last, const float values[]);
// Copies the values of channels first..last into out under the module's lock.
int Db_ReadValues(const char* code, int first, int last, float out[]);

// Bit n of a bitmap is 0x80 >> (n mod 8) of byte n / 8. A negative n is no bit.
int Bits_Test(const uint8_t* bitmap, int n);
void Bits_Set(uint8_t* bitmap, int n);
void Bits_Clear(uint8_t* bitmap, int n);
