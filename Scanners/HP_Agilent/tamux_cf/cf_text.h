// The channel-settings text line: one channel's ChanDevSpecific as 16
// readable fields between separators, in the column order of the header.
//
// The import is strict: a line is either read whole or refused. Unknown texts,
// numbers outside their field, the header line and wrong field counts are all
// refused, so that a refused line never changes a channel. Numbers are
// written and read in the C locale.
#pragma once
#include <string>

#include "chandev.h"

// Number of fields of a line.
constexpr int CF_LINE_FIELDS = 16;

// Index of the first entry of a NULL-terminated list equal to text, case
// ignored; -1 when none matches (or an argument is NULL).
int FindTextIndex(const char* text, const char* const list[]);

// Reads a software-compensation reference such as "AI12" or "ab1K": exactly
// two letters of module code, then a channel 1 to 65535 or the form 1K
// (1000); characters that are neither letters nor digits are skipped.
// Stores the code and the channel and returns 0; -1 for any other text.
int ParseChannelReference(const char* text, char code[2], int* channel);

// Reads a channel number: 1 to 5 digits with a value 1 to 65535, or exactly
// "1K" (1000, K in either case). 0 / -1.
int ParseChannelNumber(const char* text, int* number);

// Reads a whole line into *out. 1 when every one of the 16 fields was read;
// 0 when the line is refused, and then *out is left as it was. Numbers must
// lie in the ranges of the channel dialog: DEL_MS 0 to 60000, a fixed
// reference temperature -20 to 80, RTD_VALUE 49 to 2100 (or 0, for 100).
int ParseChannelLine(const char* line, const char* separator, ChanDevSpecific* out);
// The same, with the reason of a refusal in *why (empty when the line was read).
int Cf_ParseChannelLine(const char* line, const char* separator, ChanDevSpecific* out, std::string* why);

// The header line with the separator between the column names.
std::string Cf_FormatHeader(const char* separator);

// The line of one channel's settings. 0, or -1 when a stored code has no text
// (a corrupt area), and then out is left empty.
int Cf_FormatChannel(const ChanDevSpecific& d, const char* separator, std::string& out);
