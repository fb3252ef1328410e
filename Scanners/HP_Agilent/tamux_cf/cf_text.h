// The channel-settings text line: one channel's ChanDevSpecific as 16
// readable fields between separators, in the column order of the header.
//
// The configuration tool writes these lines and users edit them, so the
// import takes what it is given: a text it does not know is index 0, a number
// is read from the start of its text and stored in its 16 bits. Only a line
// without all 15 separators is refused. Numbers are written and read in the C
// locale.
#pragma once
#include <string>

#include "chandev.h"

// Number of fields of a line.
constexpr int CF_LINE_FIELDS = 16;

// Index of the first entry of a NULL-terminated list equal to text, case
// ignored; 0 when none matches (or an argument is NULL).
int FindTextIndex(const char* text, const char* const list[]);

// Reads a software-compensation reference such as "AI12", "A7" or "ab1K":
// one or two letters of module code, then up to five digits, optionally
// followed by K after a final 1 (the form 1K, channel 1000). Characters that
// are neither letters nor digits are skipped. Stores the code, NUL-padded to
// two characters, and the channel and returns 0; -1 for any other text.
int ParseChannelReference(const char* text, char code[2], int* channel);

// Reads a channel number: up to five digits, K right after a 1 making it
// 1000 (the form 1K). 0 / -1. Offered as a facility; nothing calls it.
int ParseChannelNumber(const char* text, int* number);

// Reads a whole line into *out: 1 when all 15 separators were found, else 0
// and *out zeroed. The separator may be longer than one character.
int ParseChannelLine(const char* line, const char* separator, ChanDevSpecific* out);

// The number of separators a refused line holds (at most 15), for messages.
int Cf_CountSeparators(const char* line, const char* separator);

// The header line with the separator between the column names.
std::string Cf_FormatHeader(const char* separator);

// The line of one channel's settings. A stored code that has no text (a
// corrupt area) gives an empty column, which the import reads as index 0.
std::string Cf_FormatChannel(const ChanDevSpecific& d, const char* separator);
