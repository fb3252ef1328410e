// Server requests.
//
// Two-letter requests to the supervising server about its processors (letters
// ending in P), devices (E), loggers (L) and channel values (V, and TC), each
// sent through Srv_Transact to a named server ("." or empty for this
// computer). The result is the reply's leading decimal number, -1 on failure
// with errno set as the transport says. The count and information requests
// fall back to "DATPROC.TXT", "DEVCAP.TXT" and "LOGCAP.TXT" when the server
// does not answer. On top of them: the list of a computer's data modules,
// logger reconfiguration around control requests, two registry switches and
// block reads and writes of channel values.
//
// Arrays given to the information and list requests are filled only up to
// their capacity (in records).
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/txtcfg.h"

// A "TP" record.
struct ProcessorListEntry {
  uint8_t number1;
  uint8_t number2;
  char text[255];
};

// A "TE" record.
struct DeviceListEntry {
  uint8_t number1;
  uint8_t number2;
  int32_t number3;
  char text[256];
};

// A "TL" record. active non-zero: the logger is enabled.
struct LoggerListEntry {
  char name[130];
  uint8_t active;
  uint8_t number2;
  uint8_t number3;
  char text[255];
  int32_t number4;
};

// One entry of the data-module list, written as "%s,%.2s,%1d,%1d;".
struct ModuleListEntry {
  char label[64];
  char moduleCode[2];
  int32_t channelCount;
  int32_t writable;  // 1 when the module's channel file can be written
};

constexpr int SRV_MAX_HELD_LOGGERS = 2000;
constexpr size_t SRV_LOGGER_NAME_SIZE = 25;

// The confirmation asked before loggers are disabled for a reconfiguration:
// non-zero for yes. Without a callback the answer is yes (no user interface).
using SrvConfirm = int (*)(const char* text, const char* caption);
void Srv_SetConfirmCallback(SrvConfirm confirm);

// Processors.
int Srv_ControlProcessor(const char* server, const char* name, int control);
int Srv_DisableProcessor(const char* server, const char* name);
int Srv_EnableProcessor(const char* server, const char* name);
int Srv_CountProcessors(const char* server);
// Records stored, 0 none, -1 failure, -2 a file line rejected.
int Srv_GetProcessorInfo(const char* server, const char* selector, ProcessorInfo* records, int capacity);
int Srv_GetProcessorList(const char* server, const char* selector, ProcessorListEntry* records, int capacity);

// Devices.
int Srv_ControlDevice(const char* server, const char* name, int control);
int Srv_DisableDevice(const char* server, const char* name);
int Srv_EnableDevice(const char* server, const char* name);
// The reply goes to buffer, which holds size + 3 bytes; size at most 32765.
int Srv_RequestSE(const char* server, const char* name, int size, char* buffer);
int Srv_CountDevices(const char* server);
int Srv_GetDeviceInfo(const char* server, const char* selector, DeviceInfo* records, int capacity);
int Srv_GetDeviceList(const char* server, const char* selector, DeviceListEntry* records, int capacity);

// Loggers.
int Srv_ControlLogger(const char* server, const char* name, int control);
int Srv_DisableLogger(const char* server, const char* name);
int Srv_EnableLogger(const char* server, const char* name);
// name (25 bytes) is set when the result is 1, else empty.
int Srv_GetLoggerName(const char* server, int number, char* name);
int Srv_CountLoggers(const char* server);
int Srv_GetLoggerList(const char* server, const char* selector, LoggerListEntry* records, int capacity);
int Srv_RequestRL(const char* server, const char* text);
int Srv_RequestML(const char* server, const char* text1, const char* text2);
int Srv_RequestXL(const char* server, const char* text1, const char* text2);
int Srv_RequestYL(const char* server, const char* text1, const char* text2);

// Values. The reply of "CV" and "RV" goes to the caller's buffer (size bytes).
int Srv_RequestCV(const char* server, const char* text, char* reply, size_t size);
int Srv_RequestRV(const char* server, const char* text, char* reply, size_t size);
// A value name of more than 7 characters gives 0 without a request. "FV"
// carries the value as "%g" writes it: six significant digits.
int Srv_SetTextValue(const char* server, const char* valueName, const char16_t* text);
int Srv_SetFloatValue(const char* server, const char* valueName, float value);
// Copies wordCount 32-bit words of the reply into words.
int Srv_RequestTC(const char* server, const char* text, int wordCount, uint32_t* words);
// Channels first..last (1-based) of the module; 0 / -1.
int Srv_ReadChannelValues(const char* server, const char* moduleCode, int first, int last, float* values);
int Srv_WriteChannelValues(const char* server, const char* moduleCode, int first, int last, const float* values);

// "<n>," and one "label,code,channels,writable;" per visible data module of
// the server, into out (capacity bytes): the number of entries, -1 (234 when
// the text does not fit).
int Srv_ListDataModules(const char* server, char* out, size_t capacity);

// Registry switches of the server.
int Srv_FromDesktopFlag(const char* server, const char* name);
int Srv_ReconfigureLoggersOn(const char* server);
// The logger bracket around a reconfiguration: 0 done or declined, -1 failure.
int Srv_DisableLoggersForReconfigure(const char* server);
int Srv_ReenableLoggers(const char* server);
