// System-error reporting (SYSER).
//
// Each process of the suite has one record in the shared error table
// "qn_errors" that shows its current failure as a short text, and, when the
// suite has a SYSER processor, a digital channel in that processor's module
// that is on while the process has an error and whose state texts show it.
//
// Two record formats: the 386-byte records in use today and the older 57-byte
// ones. The table holds an i32 count, N old records, then N new ones; a table
// whose user length is count x 57 (or 4 + count x 57, with the count itself)
// holds the old records alone.
//
// Every change of the text is also traced as one line on standard error,
// "SYSER <name>: <text>" ("SYSER: <text>" before registration, "cleared" for
// an empty text), so that failures stay visible without the table.
#pragma once
#include <cstddef>
#include <cstdint>

struct SyserRecord {
  uint8_t kind;        // 2 device scanner, 4 logger, 5 export; others are the server's
  char name[130];      // NUL-terminated; empty = free record
  char message[255];   // current error; empty = none; at most 80 characters written
};
static_assert(sizeof(SyserRecord) == 386);
static_assert(offsetof(SyserRecord, name) == 1);
static_assert(offsetof(SyserRecord, message) == 131);

struct SyserRecordOld {
  uint8_t kind;
  char name[25];       // at most 24 characters; the last byte is never written
  char message[31];    // at most 30 characters; the last byte is never written
};
static_assert(sizeof(SyserRecordOld) == 57);
static_assert(offsetof(SyserRecordOld, name) == 1);
static_assert(offsetof(SyserRecordOld, message) == 26);

constexpr int SYSER_KIND_DEVICE = 2;
constexpr int SYSER_KIND_LOGGER = 4;
constexpr int SYSER_KIND_EXPORT = 5;

// Finds or takes the process's record and binds its SYSER channel.
void Syser_Register(int kind, const char* name);
// Formats (printf rules) and shows the current error; an empty text clears it.
// Outside text goes in as an argument ("%s"), never as the format. The error
// number is left as it was on entry.
void Syser_SetError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Syser_ClearError();

// The same for the older format; the three above call them when it is in use.
void Syser_RegisterOld(int kind, const char* name);
void Syser_SetErrorOld(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Syser_ClearErrorOld();
