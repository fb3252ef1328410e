// Text configuration files.
//
// The suite describes its data processors, devices and logger types in
// "DATPROC.TXT", "DEVCAP.TXT" and "LOGCAP.TXT" in the configuration root: one
// record per line in comma-separated fields, lines of at most 499 characters,
// "*" starting a comment. This is the reader (one state per thread), the
// grammar of each file's lines with their error texts, the visibility filters
// that decide which devices, processors and loggers a client is shown, and the
// search for a processor family's companion library or program.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int TXT_LINE_SIZE = 500;  // 499 characters and the NUL
constexpr int TXT_PATH_SIZE = 260;
constexpr int TXT_ERROR_SIZE = 520;
constexpr int TXT_REJECTED = -2;

// A processor as "DATPROC.TXT" lists it.
struct ProcessorInfo {
  char name[10];          // 1-8 characters, upper case
  char printName[26];     // 1-24 characters, upper case; the name when none is given
  char moduleCode[2];     // two letters, or one and NUL; empty without channels
  uint16_t channelCount;  // channels of the module; the alarm queue length for "ALARM"
  uint8_t run;            // 1 when the fourth field is "run"
  uint8_t kind;           // DataKind of the channels (2 AO, 3 DO, 6 for "modb..." processors)
};
static_assert(sizeof(ProcessorInfo) == 42);
static_assert(offsetof(ProcessorInfo, channelCount) == 38);

// One data module of a device.
struct ChannelRange {
  char moduleCode[2];
  uint16_t channelCount;  // 1-62500 when used
};
static_assert(sizeof(ChannelRange) == 4);

// A device as "DEVCAP.TXT" lists it.
struct DeviceInfo {
  char typeName[10];  // 1-8 characters, case as written
  uint16_t number;    // 1-99
  char printName[25]; // 1-24 characters, upper case
  char dirName[13];   // "%s_%d" of type name and number, upper case
  ChannelRange ranges[6];
};
static_assert(sizeof(DeviceInfo) == 74);
static_assert(offsetof(DeviceInfo, ranges) == 50);

// The part of a logger record the logger filter reads; copied whole.
struct LoggerEntry {
  char typeName[10];
  uint16_t number;
  char printName[26];
  uint8_t rest[124];  // fields this reader does not read
};
static_assert(sizeof(LoggerEntry) == 162);

// Reader of the calling thread (general instance).
// Number of data lines, or -1 (the file cannot be opened, or its path does
// not fit 259 characters: 206). A second open closes the first file.
int Txt_Open(const char* fileName);
// 1 a data line was read; 0 at the end (the file is rewound); -1 without reader.
int Txt_NextLine();
// Fields of the next data line (split in place), 0 at the end, -1 without reader.
int Txt_NextFields(char** fields, int* offsets, int max);
void Txt_Close();
const char* Txt_GetErrorText();
int Txt_GetLineNumber();
const char* Txt_GetLine();
const char* Txt_GetFileName();
void Txt_SetErrorText(const char* text);
// "Can't Parse <file>\nLine <n> : **** <message> ****\n", the line with the
// bad span between '>' and '<' (length 0: the whole line unmarked), and
// "\nError : <code>\n" for a code that is not 0; cut to 519 characters.
void Txt_ReportError(int code, const char* message, int offset, int length);
// Splits the line in place at commas into at most max fields; fields are not trimmed.
int Txt_SplitFields(char* line, char** fields, int* offsets, int max);

// The plug-in loader's own reader instance (its own state on each thread).
int TxtLoader_Open(const char* fileName);
int TxtLoader_NextLine();
int TxtLoader_NextFields(char** fields, int* offsets, int max);
void TxtLoader_Close();

// Line parsers: 1 accepted, -2 rejected with the error text set. list is the
// first record of the list the record belongs to (records before it are
// checked for duplicates); file is not read.
int Txt_ParseProcessorLine(const char* file, char** fields, const int* offsets, int count, ProcessorInfo* info,
                           const ProcessorInfo* list);
int Txt_ParseDeviceLine(const char* file, char** fields, const int* offsets, int count, DeviceInfo* info,
                        const DeviceInfo* list);
// Stores the lower-cased type name (9 bytes).
int Txt_ParseLoggerLine(const char* file, char** fields, const int* offsets, int count, char* typeName);
// 1 when the code is a letter and a letter or NUL and the count, taken as an
// unsigned 16-bit value, is 1..62500; otherwise reports the error for the
// span and gives 0.
int Txt_CheckChannelRange(const ChannelRange* range, unsigned count, int offset, int length);

// Visibility and search. Server: "." or empty for this computer, a computer
// name, or a URL.
int Srv_NameListed(const char* key, const char* name);
int Srv_PathAccessible(const char* path, uint32_t access);
int Srv_DeviceVisible(const char* server, const DeviceInfo* info, uint32_t access);
int Srv_ProcessorVisible(const char* server, const ProcessorInfo* info, uint32_t access);
int Srv_LoggerVisible(const char* server, const LoggerEntry* logger, uint32_t access);
// Copy the visible ones of the count records to records[count..], in order;
// the number copied.
int Srv_FilterDevices(const char* server, int count, DeviceInfo* records, uint32_t access);
int Srv_FilterProcessors(const char* server, int count, ProcessorInfo* records, uint32_t access);
int Srv_FilterLoggers(const char* server, int count, LoggerEntry* records, uint32_t access);
// "LOGGERS/<type>_<number>" in a static buffer.
const char* Srv_LoggerFileName(const char* typeName, int number);
// Full path of "<name>.so" (or "%.5s_%.2s.so" with a suffix) in the binary
// directories, or NULL. Names holding a path separator are refused.
const char* Srv_FindCompanionLibrary(const char* server, const char* name, const char* suffix);
// The same for a program, also along PATH, enclosed in double quotes.
const char* Srv_FindCompanionProgram(const char* server, const char* name, const char* suffix);
