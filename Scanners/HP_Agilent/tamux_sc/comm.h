// Instrument link: SCPI text between the program and one instrument over
// GPIB, an RS-232 port or a VISA session. A process holds at most one link.
//
// Debug-log traces: every command is printed before it is sent, every
// GPIB and serial response after it arrives, with "Write failure\r\n" and
// "Read failure\r\n" for failed transfers.
#pragma once
#include <cstdint>
#include <memory>

#include "devconfig.h"
#include "platform/serial.h"

// Closes whatever is open and opens the link that settings->commType names.
// 0 on success, -1 on failure with the error number set.
int Comm_Open(const AdvanDevSpecific* settings);

// Sends "ABORT" on the open link and closes everything.
void Comm_Close();

// Sends one command of length bytes (GPIB: as it stands, EOI on the last
// byte; serial and VISA: followed by CR LF). 0, or -1 with the error number set.
int Comm_Write(const char* command, int length);

// Receives one response into buffer as NUL-terminated text of at most
// size - 1 bytes. 0, or -1 with the error number set (1460 time-out,
// 234 response larger than the buffer).
int Comm_Read(char* buffer, unsigned size);

// The RS-232 part of Comm_Open: the port opened with the speed, parity and
// flow codes of AdvanDevSpecific, or null with the error number set. At most
// 6 characters of port are taken.
std::unique_ptr<platform::SerialPort> Comm_OpenSerial(const char* port, int32_t speed, uint8_t parity, uint8_t flow);

// Milliseconds between two tick counts: now minus start modulo 2^32, one less
// when now is smaller than start.
uint32_t Comm_ElapsedMs(uint32_t start, uint32_t now);

// Appends text to the trace file. The trace name is never set, so nothing is
// written. Always 0.
int Comm_Trace(const char* text);

// Thin wrappers of the GPIB driver. All but the Unlocked ones run under an
// unnamed process-local mutex that Gpib_Open creates and Gpib_Close removes.
// The transfer wrappers return the driver's status word; when it has the
// error bit, or the driver is missing, the error number is set as well.
int Gpib_Open(int board, int pad, int sad, int tmo, int eot, int eos);
void Gpib_Close(int ud, int mode);
int Gpib_Write(int ud, const char* text, long count);
int Gpib_Read(int ud, char* buffer, long count);
int Gpib_Clear(int ud);
int Gpib_SerialPoll(int ud, uint8_t* poll);
int Gpib_Wait(int ud, int mask);
int Gpib_WriteUnlocked(int ud, const char* text, long count);
int Gpib_ReadUnlocked(int ud, char* buffer, long count);
int Gpib_SerialPollUnlocked(int ud, uint8_t* poll);
int Gpib_WaitUnlocked(int ud, int mask);
void Gpib_Lock();
void Gpib_Unlock();

// Byte count of the last GPIB transfer (ibcntl), 0 when no driver is loaded.
long Gpib_Count();
